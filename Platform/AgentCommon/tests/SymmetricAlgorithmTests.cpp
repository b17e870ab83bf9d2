/*
 * Checks the default cipher and that assignment replaces another one; comparing pointers works
 * because OpenSSL returns the same static object per cipher.
 */
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include "Platform/AgentCommon/SymmetricAlgorithm.h"

namespace {

TEST(SymmetricAlgorithmTest, DefaultsToAes256CbcAndCopiesItsState) {
    const Orvena::Common::SymmetricAlgorithm aes;
    EXPECT_EQ(aes.Cipher(), EVP_aes_256_cbc());
    Orvena::Common::SymmetricAlgorithm other(EVP_des_ede3_cbc());
    other = aes;
    EXPECT_EQ(other.Cipher(), EVP_aes_256_cbc());
}

}  // namespace
