#include "NativeFramework/KVCore/KVCore/Version.h"

#include <climits>
#include <optional>
#include <string_view>

#include "NativeFramework/KVCore/KVCore/Convert.h"
#include "NativeFramework/KVCore/KVCore/Exception.h"
#include "NativeFramework/KVCore/KVCore/String.h"

namespace KVCore {
namespace {

// One number as the C run-time's wcstol reads it: leading white space, a sign, digits; an
// empty part reads as 0 and consumes nothing. Nothing when the number leaves 32 bits: a
// clamped part would be a different version.
std::optional<std::int32_t> ReadPart(std::wstring_view text, std::size_t& pos) {
    std::size_t i = pos;
    while (i < text.size() && (text[i] == L' ' || (text[i] >= L'\t' && text[i] <= L'\r'))) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == L'+' || text[i] == L'-')) negative = text[i++] == L'-';
    const std::size_t digits = i;
    long long value = 0;
    while (i < text.size() && text[i] >= L'0' && text[i] <= L'9') {
        value = value * 10 + (text[i] - L'0');
        if (value > static_cast<long long>(INT_MAX) + 1) return std::nullopt;
        ++i;
    }
    if (i == digits) return 0;  // nothing read: the position stays where it was
    if (negative) value = -value;
    if (value > INT_MAX || value < INT_MIN) return std::nullopt;
    pos = i;
    return static_cast<std::int32_t>(value);
}

}  // namespace

CVersion::CVersion(const wchar_t* text) {
    if (text == nullptr) KV_THROW(CArgumentNullException, L"version", nullptr);
    if (!TryParse(text, *this)) KV_THROW(CArgumentException, L"version", text);
}

CVersion::CVersion(std::int32_t major, std::int32_t minor, std::int32_t build, std::int32_t revision)
    : m_major(major), m_minor(minor), m_build(build), m_revision(revision) {
    ValidateInternal(major, minor, build, revision);
}

void CVersion::ValidateInternal(std::int32_t major, std::int32_t minor, std::int32_t build, std::int32_t revision) {
    if (major < 0) KV_THROW(CArgumentOutOfRangeException, L"major", CConvert::ToString(major), nullptr);
    if (minor < 0) KV_THROW(CArgumentOutOfRangeException, L"minor", CConvert::ToString(minor), nullptr);
    if (build < 0) KV_THROW(CArgumentOutOfRangeException, L"build", CConvert::ToString(build), nullptr);
    if (revision < 0) KV_THROW(CArgumentOutOfRangeException, L"revision", CConvert::ToString(revision), nullptr);
}

bool CVersion::TryParse(const wchar_t* text, CVersion& version) {
    if (text == nullptr || *text == L'\0') return false;
    const std::wstring_view view(text);
    std::int32_t parts[4] = {0, 0, -1, -1};
    std::size_t pos = 0;
    for (int k = 0; k < 4; ++k) {
        const std::optional<std::int32_t> part = ReadPart(view, pos);
        if (!part || *part < 0) return false;
        parts[k] = *part;
        const bool atEnd = pos == view.size();
        const bool dot = !atEnd && view[pos] == L'.';
        // The major number needs a minor after it; the revision must end the text.
        if (k == 0 && !dot) return false;
        if (k == 3 && !atEnd) return false;
        if (atEnd) break;
        if (!dot) return false;
        ++pos;
        if (k < 3 && pos == view.size()) {
            parts[k + 1] = 0;
            break;
        }
    }
    version.m_major = parts[0];
    version.m_minor = parts[1];
    version.m_build = parts[2];
    version.m_revision = parts[3];
    return true;
}

std::wstring CVersion::ToString() const {
    if (m_build == -1) return CString::Format(L"%d.%d", m_major, m_minor);
    if (m_revision == -1) return CString::Format(L"%d.%d.%d", m_major, m_minor, m_build);
    return CString::Format(L"%d.%d.%d.%d", m_major, m_minor, m_build, m_revision);
}

}  // namespace KVCore
