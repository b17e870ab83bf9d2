/*
 * Checks RSA keys opened from key containers and signatures verified with a certificate's public
 * key. The encrypted session key and the signature come from openssl by way of Material, so the
 * code under test is never compared only with itself. Tests that need a private key first import
 * the signer's PEM key into a container and then open it by name and scope.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "NativeFramework/KVCore/KVCore/Exception.h"
#include "NativeFramework/KVCore/KVCore/Security/Cryptography/Rsa.h"
#include "NativeFramework/KVCore/KVCore/Security/Cryptography/X509Certificate.h"
#include "NativeFramework/KVCore/KVCore/Security/Cryptography/tests/CertificateMaterial.h"
#include "NativeFramework/KVCore/KVWin32/Win32Exception.h"

namespace {

using namespace KVCore;
using namespace KVCore::Security::Cryptography;
using namespace CryptoTesting;
using Bytes = std::vector<std::uint8_t>;

class RsaTest : public ::testing::Test {
protected:
    // Prepares the shared files before the test body; if that throws, the body does not run. Later
    // calls in the same process return the object already loaded.
    void SetUp() override { Material(); }
    // The framework creates a new fixture for each test, so this is constructed before SetUp and
    // destroyed after the test ends.
    Orvena::Testing::ScopedPlatformRoot m_root;
};

TEST_F(RsaTest, KeyContainerDecryptsWhatItsCertificateEncrypted) {
    const auto& m = Material();
    // The true flag selects the machine scope and must be the same in the import, the path lookup
    // and OpenKey.
    ASSERT_EQ(Platform::ImportKeyContainer(L"{Orvena-Distribution-Key}", true, m.signerKeyPem), 0);
    struct stat info {};
    ASSERT_EQ(stat(Platform::KeyContainerPath(L"{ORVENA-DISTRIBUTION-KEY}", true).c_str(), &info), 0)
        << "container names ignore case";
    // The mask removes the file type bits. The file holds a private key, so only its owner may
    // read or write it.
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    CRsa key = RsaCng::OpenKey(L"{Orvena-Distribution-Key}", true);
    EXPECT_EQ(key.GetProviderName(), L"Microsoft Software Key Storage Provider");
    EXPECT_TRUE(key.IsMachineKey());
    // The tool encrypted the 32-byte session key with the public key in signer.pem, so getting it
    // back proves that the container holds the matching private key.
    const SecureByteVector plain =
        DecryptData(key, m.sessionKeyEncrypted.data(), static_cast<std::uint32_t>(m.sessionKeyEncrypted.size()));
    EXPECT_EQ(Bytes(plain.begin(), plain.end()), m.sessionKey);

    CRsa moved = std::move(key);
    // Reading the moved-from key is deliberate: its handle must be 0, so that it no longer refers
    // to the key now held by moved.
    EXPECT_EQ(key.GetHandle(), 0u);
    EXPECT_EQ(Catch<CArgumentNullException>([&] { DecryptData(moved, nullptr, 4); }).GetParamName(), L"data");
}

TEST_F(RsaTest, MissingContainerAndWrongScope) {
    const auto& m = Material();
    auto missing = Catch<KVWin32::CWin32Exception>([] { RsaCng::OpenKey(L"NoSuchContainer", true); });
    EXPECT_EQ(static_cast<std::uint32_t>(missing.GetCode()), 0x80090016u);
    // The container exists only in the user scope, so opening it in the machine scope must fail.
    // The last call then shows that the name itself is good, as an exception there would fail the
    // test.
    ASSERT_EQ(Platform::ImportKeyContainer(L"UserOnly", false, m.signerKeyPem), 0);
    Catch<KVWin32::CWin32Exception>([] { RsaCng::OpenKey(L"UserOnly", true); });
    RsaCng::OpenKey(L"UserOnly", false);
}

TEST_F(RsaTest, VerifyDataChecksASignatureWithTheCertificatesKey) {
    const auto& m = Material();
    const CX509Certificate signer(m.signerDer.data(), static_cast<std::uint32_t>(m.signerDer.size()));
    const CX509Certificate other(m.secondDer.data(), static_cast<std::uint32_t>(m.secondDer.size()));
    const auto verify = [&](const CX509Certificate& certificate, const wchar_t* hash, const Bytes& data,
                            const Bytes& signature) {
        return VerifyData(&certificate.GetPublicKeyInfo(), hash, data.data(), static_cast<std::uint32_t>(data.size()),
                          signature.data(), static_cast<std::uint32_t>(signature.size()));
    };
    // The valid combination comes first. Each check after it changes one input, so its false
    // result can be put down to that change.
    EXPECT_TRUE(verify(signer, L"SHA256", m.content, m.contentSignatureSha256));
    Bytes changed = m.content;
    changed[0] ^= 1;
    EXPECT_FALSE(verify(signer, L"SHA256", changed, m.contentSignatureSha256));
    // Naming the wrong hash is a failed verification, not an exception.
    EXPECT_FALSE(verify(signer, L"SHA1", m.content, m.contentSignatureSha256));
    EXPECT_FALSE(verify(other, L"SHA256", m.content, m.contentSignatureSha256));
    Bytes badSignature = m.contentSignatureSha256;
    // Flipping one bit keeps the signature's length, so the value is what must fail.
    badSignature.back() ^= 0x80;
    EXPECT_FALSE(verify(signer, L"SHA256", m.content, badSignature));

    EXPECT_EQ(Catch<CArgumentNullException>([&] {
                  VerifyData(&signer.GetPublicKeyInfo(), L"SHA256", m.content.data(), 4, nullptr, 0);
              }).GetParamName(),
              L"signature");
    EXPECT_EQ(Catch<CArgumentNullException>([&] {
                  // Null data is rejected even with a length of zero, unlike in the hash classes,
                  // where null with a zero count is accepted.
                  VerifyData(&signer.GetPublicKeyInfo(), L"SHA256", nullptr, 0, badSignature.data(), 4);
              }).GetParamName(),
              L"data");
}

}  // namespace
