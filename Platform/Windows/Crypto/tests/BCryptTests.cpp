/*
 * Checks SHA-256, reached through the BCrypt calls, against two published digests. Hash runs the
 * full sequence from opening a provider to closing it and returns the raw digest, which Hex turns
 * into lowercase text to compare with the expected string.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Platform/Windows/Crypto/BCrypt.h"

namespace {

using namespace Platform;

std::vector<BYTE> Hash(const wchar_t* algorithm, const std::string& data) {
    BCRYPT_ALG_HANDLE provider = nullptr;
    // EXPECT rather than ASSERT, since ASSERT returns without a value and this function must
    // return one; after a failure the later calls still run.
    EXPECT_TRUE(BCRYPT_SUCCESS(BCryptOpenAlgorithmProvider(&provider, algorithm, nullptr, 0)));
    BCRYPT_HASH_HANDLE hash = nullptr;
    EXPECT_TRUE(BCRYPT_SUCCESS(BCryptCreateHash(provider, &hash, nullptr, 0, nullptr, 0, 0)));
    // In two pieces: the digest covers everything hashed so far.
    const std::size_t half = data.size() / 2;
    EXPECT_TRUE(BCRYPT_SUCCESS(BCryptHashData(hash, reinterpret_cast<const BYTE*>(data.data()), static_cast<ULONG>(half), 0)));
    EXPECT_TRUE(BCRYPT_SUCCESS(BCryptHashData(hash, reinterpret_cast<const BYTE*>(data.data()) + half,
                                              static_cast<ULONG>(data.size() - half), 0)));
    // 32 bytes is the SHA-256 digest length; an algorithm with another length needs this changed.
    std::vector<BYTE> digest(32);
    EXPECT_TRUE(BCRYPT_SUCCESS(BCryptFinishHash(hash, digest.data(), static_cast<ULONG>(digest.size()), 0)));
    BCryptDestroyHash(hash);
    BCryptCloseAlgorithmProvider(provider, 0);
    return digest;
}

std::string Hex(const std::vector<BYTE>& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (BYTE b : bytes) {
        text += digits[b >> 4];
        text += digits[b & 15];
    }
    return text;
}

// The standard test vectors (FIPS 180-2).
TEST(BCryptTest, HashesMatchTheStandardVectors) {
    EXPECT_EQ(Hex(Hash(BCRYPT_SHA256_ALGORITHM, "abc")),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    // These 56 bytes leave no room in one 64-byte block for the padding and length, so a second
    // block is hashed.
    EXPECT_EQ(Hex(Hash(BCRYPT_SHA256_ALGORITHM, "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq")),
              "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
}

}  // namespace
