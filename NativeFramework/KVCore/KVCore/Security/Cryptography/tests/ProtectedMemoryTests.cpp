/*
 * Takes text and raw bytes through protection and back, checking that the content and its byte
 * length survive. It also separates a protected empty value, which unprotects to nothing, from an
 * object that never received one, which Unprotect rejects.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "NativeFramework/KVCore/KVCore/Exception.h"
#include "NativeFramework/KVCore/KVCore/Security/Cryptography/ProtectedMemory.h"
#include "NativeFramework/KVCore/KVCore/Security/Cryptography/tests/CryptoTestSupport.h"

namespace {

using namespace KVCore;
using namespace KVCore::Security::Cryptography;
using namespace CryptoTesting;

TEST(ProtectedStringTest, SizesFollowTheUtf16Length) {
    struct Case {
        std::wstring text;
        std::uint32_t plain;
    };
    // The size is two bytes for each UTF-16 unit with no terminator: nine characters give 18. The
    // key symbol lies outside the basic plane and takes a surrogate pair, so with "key" it makes 5
    // units and 10 bytes, even where wchar_t has 32 bits.
    for (const Case& c : {Case{L"", 0}, Case{L"Passw0rd!", 18}, Case{L"12345678", 16}, Case{L"\U0001F511key", 10}}) {
        CProtectedString secret(c.text);
        EXPECT_EQ(secret.GetLength(), c.plain);
        const SecureByteVector plain = CProtectedMemory::Unprotect(secret);
        EXPECT_EQ(plain.size(), c.plain);
        std::wstring back;
        secret.GetValue(back);
        EXPECT_EQ(back, c.text);
    }
}

TEST(ProtectedStringTest, CopiesAndReprotectionKeepTheText) {
    const std::wstring text = L"correct horse battery staple";
    CProtectedString secret(text);
    CProtectedString copy = secret;
    std::wstring back;
    copy.GetValue(back);
    EXPECT_EQ(back, text);

    SecureByteVector plain = CProtectedMemory::Unprotect(secret);
    CProtectedString reprotected;
    // The length counts bytes, not characters, so the size of the unprotected vector is passed as
    // it is.
    CProtectedMemory::Protect(plain, reprotected, static_cast<std::uint32_t>(plain.size()));
    reprotected.GetValue(back);
    EXPECT_EQ(back, text);
}

TEST(ProtectedMemoryTest, ProtectSizesAndArguments) {
    const std::vector<std::uint8_t> data(9, 0x41);
    CProtectedString target;
    CProtectedMemory::Protect(data, target, 9);
    EXPECT_EQ(CProtectedMemory::Unprotect(target).size(), 9u);
    // Protecting zero bytes replaces the nine stored before with a valid empty value.
    CProtectedMemory::Protect(data, target, 0);
    EXPECT_TRUE(CProtectedMemory::Unprotect(target).empty());
    EXPECT_EQ(Catch<CArgumentOutOfRangeException>([&] { CProtectedMemory::Protect(data, target, 10); }).GetParamName(),
              L"length");

    CProtectedString never;
    EXPECT_EQ(Catch<CArgumentNullException>([&] { CProtectedMemory::Unprotect(never); }).GetParamName(), L"userData");
    // Starting from "x" shows that GetValue clears the string instead of leaving it untouched.
    std::wstring value = L"x";
    never.GetValue(value);
    EXPECT_TRUE(value.empty());
}

}  // namespace
