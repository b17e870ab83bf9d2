#pragma once
// Secrets kept encrypted in process memory, readable only by this process.
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "NativeFramework/KVCore/KVCore/Security/Cryptography/SecureByteVector.h"

namespace KVCore::Security::Cryptography {

class CProtectedString;

class CProtectedMemory {
public:
    // Protects the first `length` bytes of `userData` into `target`: the protected buffer is
    // `length` rounded up to a multiple of 16 (16 for 0). A `length` beyond the data throws
    // CArgumentOutOfRangeException ("length"); a platform failure CWin32Exception.
    static void Protect(std::span<const std::uint8_t> userData, CProtectedString& target, std::uint32_t length);
    // The plain bytes. A string that was never protected throws CArgumentNullException
    // ("userData").
    static SecureByteVector Unprotect(const CProtectedString& protectedString);
};

// A secret text held as its UTF-16 code units encrypted in process memory, with the plain
// length in bytes beside them (so emptiness is known without revealing the text).
class CProtectedString {
public:
    CProtectedString() = default;
    // Protects the text's UTF-16 code units (2 bytes each, no terminator); the plain copy is
    // wiped.
    explicit CProtectedString(const std::wstring& text);
    ~CProtectedString();
    CProtectedString(const CProtectedString&) = default;
    CProtectedString& operator=(const CProtectedString&) = default;
    CProtectedString(CProtectedString&&) noexcept = default;
    CProtectedString& operator=(CProtectedString&&) noexcept = default;

    // Reveals the text into `value` (the empty text for an empty string). The caller owns the
    // plain copy from then on.
    void GetValue(std::wstring& value) const;
    std::uint32_t GetLength() const { return m_length; }
    bool IsEmpty() const { return m_length == 0; }

private:
    friend class CProtectedMemory;
    std::vector<std::uint8_t> m_protected;
    std::uint32_t m_length = 0;
};

}  // namespace KVCore::Security::Cryptography
