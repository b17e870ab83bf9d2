#pragma once
// A GUID in the Windows layout, with its text forms:
//   "D" 8-4-4-4-12 lower-case digits, "B" the same in braces, "P" in parentheses, "N" no hyphens.
#include <compare>
#include <cstring>
#include <string>

#include "NativeFramework/KVCore/KVWin32/WinTypes.h"

namespace KVCore {

class CGuid {
public:
    CGuid() = default;
    explicit CGuid(const KVWin32::GUID& guid) : m_guid(guid) {}

    // A new random (version 4) GUID.
    static CGuid NewGuid();
    // Accepts the 36-character hyphenated form in either case, optionally after "{" (whatever
    // follows its 36 characters is ignored). Null throws CArgumentNullException ("guid"); empty
    // or malformed text CArgumentException ("guid").
    static CGuid Parse(const wchar_t* text);
    static CGuid Parse(const std::wstring& text) { return Parse(text.c_str()); }

    // Null or empty means "D"; the letter may be lower case. Any other format throws
    // CArgumentOutOfRangeException ("format").
    std::wstring ToString(const wchar_t* format = nullptr) const;

    const KVWin32::GUID& Get() const { return m_guid; }

    bool operator==(const CGuid& other) const { return std::memcmp(&m_guid, &other.m_guid, sizeof(m_guid)) == 0; }
    std::strong_ordering operator<=>(const CGuid& other) const;

private:
    KVWin32::GUID m_guid;
};

}  // namespace KVCore
