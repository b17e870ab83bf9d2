/*
 * Encrypts secrets in process memory and decrypts them into buffers that wipe themselves. A text
 * enters through the CProtectedString constructor, becomes UTF-16 bytes, and is padded and
 * encrypted by Protect; GetValue takes the reverse path through Unprotect. The encrypted buffer
 * and the plain length must stay in step, since the length is what cuts the padding off again.
 */
#include "NativeFramework/KVCore/KVCore/Security/Cryptography/ProtectedMemory.h"

#include <cstring>

#include "NativeFramework/KVCore/KVCore/Convert.h"
#include "NativeFramework/KVCore/KVCore/Security/Cryptography/CryptoErrors.h"
#include "Platform/Windows/Crypto/ProtectedMemory.h"

namespace KVCore::Security::Cryptography {

void CProtectedMemory::Protect(std::span<const std::uint8_t> userData, CProtectedString& target,
                               std::uint32_t length) {
    if (length > userData.size()) {
        KV_THROW(CArgumentOutOfRangeException, L"length", CConvert::ToString(length), nullptr);
    }
    constexpr std::uint32_t block = Platform::CRYPTPROTECTMEMORY_BLOCK_SIZE;
    // The platform encrypts whole blocks, so the size is rounded up: with 16-byte blocks, 20 gives
    // (20 + 15) / 16 * 16 = 32, while 16 stays 16. Length 0 still takes one block, so a protected
    // empty secret differs from a string that was never protected, whose buffer is empty.
    const std::uint32_t size = length == 0 ? block : (length + block - 1) / block * block;
    // Earlier protected bytes are overwritten too, so nothing of an older secret lingers in the
    // padding.
    target.m_protected.assign(size, 0);
    // An empty span may have a null data pointer, which memcpy must not receive even for zero
    // bytes.
    if (length > 0) std::memcpy(target.m_protected.data(), userData.data(), length);
    if (!Platform::CryptProtectMemory(target.m_protected.data(), size, Platform::CRYPTPROTECTMEMORY_SAME_PROCESS)) {
        // The buffer may still hold the plain bytes here. The wipe must precede clear(), which
        // sets the size to 0 without overwriting the storage.
        SecureZero(target.m_protected.data(), target.m_protected.size());
        target.m_protected.clear();
        target.m_length = 0;
        KV_THROW_LAST_ERROR();
    }
    target.m_length = length;
}

SecureByteVector CProtectedMemory::Unprotect(const CProtectedString& protectedString) {
    if (protectedString.m_protected.empty()) KV_THROW(CArgumentNullException, L"userData", nullptr);
    // Decrypts a copy, so the stored bytes stay encrypted and the call can be repeated. The copy
    // is wiped by its allocator, also when the call below fails.
    SecureByteVector plain(protectedString.m_protected.begin(), protectedString.m_protected.end());
    if (!Platform::CryptUnprotectMemory(plain.data(), static_cast<Platform::DWORD>(plain.size()),
                                        Platform::CRYPTPROTECTMEMORY_SAME_PROCESS)) {
        KV_THROW_LAST_ERROR();
    }
    // Drops the padding: a 20-byte secret held in 32 bytes loses the last 12.
    plain.resize(protectedString.m_length);
    return plain;
}

CProtectedString::CProtectedString(const std::wstring& text) {
    SecureByteVector units;
    units.reserve(text.size() * 2);
    for (wchar_t c : text) {
        // UTF-16 code units, little-endian, as the platform's credential calls take them.
        auto put = [&units](char16_t unit) {
            units.push_back(static_cast<std::uint8_t>(unit & 0xFF));
            units.push_back(static_cast<std::uint8_t>(unit >> 8));
        };
        const auto code = static_cast<std::uint32_t>(c);
        // A code point above 0xFFFF is split into a surrogate pair. For 0x1F600 the offset is
        // 0xF600, so the units are 0xD800 + 0x3D = 0xD83D and 0xDC00 + 0x200 = 0xDE00.
        if (code >= 0x10000 && code <= 0x10FFFF) {
            put(static_cast<char16_t>(0xD800 + ((code - 0x10000) >> 10)));
            put(static_cast<char16_t>(0xDC00 + ((code - 0x10000) & 0x3FF)));
        } else {
            put(static_cast<char16_t>(code));
        }
    }
    CProtectedMemory::Protect(units, *this, static_cast<std::uint32_t>(units.size()));
}

CProtectedString::~CProtectedString() { SecureZero(m_protected.data(), m_protected.size()); }

void CProtectedString::GetValue(std::wstring& value) const {
    value.clear();
    // Unprotect throws for a string that was never protected, so that case ends here with the
    // empty text.
    if (m_protected.empty() || m_length == 0) return;
    const SecureByteVector plain = CProtectedMemory::Unprotect(*this);
    value.reserve(plain.size() / 2);
    for (std::size_t i = 0; i + 1 < plain.size(); i += 2) {
        const char16_t unit = static_cast<char16_t>(plain[i] | (plain[i + 1] << 8));
        // A high surrogate is joined with the next unit when that is a low one; the bound keeps
        // the read inside the buffer. An unpaired surrogate is copied as it stands below.
        if (unit >= 0xD800 && unit <= 0xDBFF && i + 3 < plain.size()) {
            const char16_t low = static_cast<char16_t>(plain[i + 2] | (plain[i + 3] << 8));
            if (low >= 0xDC00 && low <= 0xDFFF) {
                value.push_back(static_cast<wchar_t>(0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00)));
                // Together with the loop's own step this passes all 4 bytes of the pair.
                i += 2;
                continue;
            }
        }
        value.push_back(static_cast<wchar_t>(unit));
    }
}

}  // namespace KVCore::Security::Cryptography
