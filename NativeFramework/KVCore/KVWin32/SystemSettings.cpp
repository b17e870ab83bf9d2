/*
 * Reads the machine's Windows description from an ini file under the platform root, line by line,
 * into one settings object that starts with its default values. Each line that holds a setting is
 * trimmed, split at its first equals sign and passed on with a lower-case key, and the value
 * readers write straight into that object. One line that does not read drops the whole result, so
 * a caller never sees half-read settings.
 */
#include "NativeFramework/KVCore/KVWin32/SystemSettings.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <fstream>
#include <string_view>

#include "NativeFramework/KVCore/KVCore/String.h"
#include "Platform/Windows/System/LastError.h"
#include "Platform/Windows/System/PlatformRoot.h"

namespace KVWin32 {
namespace {

std::string_view TrimBlanks(std::string_view text) {
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
    return text;
}

std::string Lower(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
    return out;
}

// The whole text has to be the number, so an empty text or "12abc" fails. The latter still leaves
// 12 in value, so use value only after true.
template <class T>
bool ReadNumber(std::string_view text, T& value) {
    int base = 10;
    // from_chars does not accept a "0x" prefix, so it is cut off first: "0x10" reads as 16. A bare
    // "0x" stays decimal and fails at the x.
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        text.remove_prefix(2);
        base = 16;
    }
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
    return error == std::errc() && end == text.data() + text.size();
}

// Takes two or three parts: "10.0.19045" gives 10, 0 and 19045, while "10.0" sets the build to 0
// rather than keeping the default. Settings change only once every part has been read.
bool ReadVersion(std::string_view text, SystemSettings& settings) {
    DWORD parts[3] = {0, 0, 0};
    int count = 0;
    while (count < 3) {
        const std::size_t dot = text.find('.');
        if (!ReadNumber(text.substr(0, dot), parts[count++])) return false;
        if (dot == std::string_view::npos) break;
        text.remove_prefix(dot + 1);
        if (count == 3) return false;
    }
    if (count < 2) return false;
    settings.majorVersion = parts[0];
    settings.minorVersion = parts[1];
    settings.buildNumber = parts[2];
    return true;
}

// The key must already be in lower case, since it is compared exactly. False means an unknown key
// or an unreadable value.
bool ReadSetting(const std::string& key, std::string_view value, SystemSettings& settings) {
    if (key == "version") return ReadVersion(value, settings);
    if (key == "producttype") {
        const std::string name = Lower(value);
        if (name == "workstation") settings.productType = VER_NT_WORKSTATION;
        else if (name == "domaincontroller") settings.productType = VER_NT_DOMAIN_CONTROLLER;
        else if (name == "server") settings.productType = VER_NT_SERVER;
        else return ReadNumber(value, settings.productType) && settings.productType >= 1 && settings.productType <= 3;
        return true;
    }
    if (key == "servicepack") {
        settings.servicePack = KVCore::CString::FromUtf8(value);
        return true;
    }
    if (key == "servicepackmajor") return ReadNumber(value, settings.servicePackMajor);
    if (key == "servicepackminor") return ReadNumber(value, settings.servicePackMinor);
    if (key == "suitemask") return ReadNumber(value, settings.suiteMask);
    if (key == "platformid") return ReadNumber(value, settings.platformId);
    if (key == "language") return ReadNumber(value, settings.language);
    if (key == "administrator") {
        const std::string flag = Lower(value);
        if (flag == "yes" || flag == "true" || flag == "1") settings.administrator = true;
        else if (flag == "no" || flag == "false" || flag == "0") settings.administrator = false;
        else return false;
        return true;
    }
    return false;
}

}  // namespace

std::optional<SystemSettings> ReadSystemSettings() {
    SystemSettings settings;
    std::ifstream file(Platform::Root() / "windows" / "system.ini");
    if (!file) return settings;
    std::string line;
    while (std::getline(file, line)) {
        // Trimming also removes the carriage return that getline leaves on lines ending in "\r\n".
        std::string_view text = TrimBlanks(line);
        // Section headers are skipped like comments, so keys count the same under any section, and
        // a repeated key takes its last value.
        if (text.empty() || text.front() == '#' || text.front() == ';' || text.front() == '[') continue;
        const std::size_t equals = text.find('=');
        if (equals == std::string_view::npos ||
            !ReadSetting(Lower(TrimBlanks(text.substr(0, equals))), TrimBlanks(text.substr(equals + 1)), settings)) {
            Platform::SetLastError(ERROR_INVALID_DATA);
            return std::nullopt;
        }
    }
    return settings;
}

}  // namespace KVWin32
