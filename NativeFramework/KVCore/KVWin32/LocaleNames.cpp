/*
 * Turns a Windows locale identifier into its Windows name by way of ICU. LCIDToLocaleName checks
 * its arguments, replaces the default identifiers by the system language, and has NameOf rewrite
 * ICU's underscore form with hyphens. The result is then measured against the caller's buffer, and
 * failures are reported through the last error.
 */
#include "NativeFramework/KVCore/KVWin32/LocaleNames.h"

#include <unicode/uloc.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "NativeFramework/KVCore/KVWin32/SystemSettings.h"
#include "Platform/Windows/System/LastError.h"

namespace KVWin32 {
namespace {

constexpr LCID kLocaleNeutral = 0x0000;
constexpr LCID kLocaleCustomDefault = 0x0C00;

LCID SystemDefault() {
    // Unreadable settings are no error here: the language of a default-constructed SystemSettings
    // is used.
    const std::optional<SystemSettings> settings = ReadSystemSettings();
    return settings ? settings->language : SystemSettings().language;
}

std::vector<std::string> Split(const std::string& text) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    // "sr_Latn_RS" gives "sr", "Latn" and "RS". Empty text still gives one empty part, which
    // NameOf rejects.
    while (start <= text.size()) {
        const std::size_t end = text.find('_', start);
        parts.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return parts;
}

// The Windows name of an identifier, or nothing.
std::optional<std::wstring> NameOf(LCID locale, bool allowNeutral) {
    if (locale == LOCALE_INVARIANT) return std::wstring();
    char buffer[ULOC_FULLNAME_CAPACITY] = {};
    UErrorCode status = U_ZERO_ERROR;
    const int32_t length = uloc_getLocaleForLCID(locale, buffer, sizeof(buffer), &status);
    // U_FAILURE does not cover warnings, so ICU's fall-back to its default locale is tested
    // separately; otherwise an unknown identifier would get an unrelated name.
    if (U_FAILURE(status) || length <= 0 || status == U_USING_DEFAULT_WARNING) return std::nullopt;
    std::string icu(buffer, static_cast<std::size_t>(length));
    icu = icu.substr(0, icu.find('@'));  // sort variants keep the locale's own name
    std::vector<std::string> parts = Split(icu);
    if (parts.empty() || parts[0].empty()) return std::nullopt;
    // Windows names Chinese locales by region alone ("zh-CN", "zh-TW").
    if (parts[0] == "zh" && parts.size() == 3 && (parts[1] == "Hans" || parts[1] == "Hant")) {
        parts.erase(parts.begin() + 1);
    }
    // A language alone ("en") or with a four-letter script ("sr_Latn") is neutral; "en_US" is not,
    // as its second part has two letters.
    const bool neutral = parts.size() == 1 || (parts.size() == 2 && parts[1].size() == 4);
    if (neutral && !allowNeutral) return std::nullopt;
    std::wstring name;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i > 0) name += L'-';
        name.append(parts[i].begin(), parts[i].end());
    }
    return name;
}

}  // namespace

int LCIDToLocaleName(LCID locale, wchar_t* lpName, int cchName, DWORD dwFlags) {
    if (cchName < 0 || (cchName > 0 && lpName == nullptr) || (dwFlags & ~LOCALE_ALLOW_NEUTRAL_NAMES) != 0) {
        Platform::SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    if (locale == LOCALE_USER_DEFAULT || locale == LOCALE_SYSTEM_DEFAULT || locale == kLocaleNeutral ||
        locale == kLocaleCustomDefault) {
        locale = SystemDefault();
    }
    const std::optional<std::wstring> name = NameOf(locale, (dwFlags & LOCALE_ALLOW_NEUTRAL_NAMES) != 0);
    if (!name) {
        Platform::SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    // The count includes the terminator: "en-US" needs 6, and the empty invariant name 1.
    const int needed = static_cast<int>(name->size()) + 1;
    // Must precede the size comparison, which would report a length query as a short buffer.
    if (cchName == 0) return needed;
    if (cchName < needed) {
        Platform::SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    std::copy(name->begin(), name->end(), lpName);
    lpName[name->size()] = L'\0';
    return needed;
}

}  // namespace KVWin32
