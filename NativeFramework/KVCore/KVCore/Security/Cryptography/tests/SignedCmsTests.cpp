/*
 * Feeds prepared messages to CSignedCms::DecodeAndVerify and checks what comes back: the content,
 * certificates and signers of good messages, and the exception raised for bad ones. The messages
 * come from the shared Material() set, and Decode turns a byte vector into the pointer and length
 * that the call takes. The last test moves the clock forward to separate verifying a signature
 * from building the signer's chain.
 */
#include <gtest/gtest.h>

#include "NativeFramework/KVCore/KVCore/Exception.h"
#include "NativeFramework/KVCore/KVCore/String.h"
#include "NativeFramework/KVCore/KVCore/Security/Cryptography/SignedCms.h"
#include "NativeFramework/KVCore/KVCore/Security/Cryptography/X509Chain.h"
#include "NativeFramework/KVCore/KVCore/Security/Cryptography/tests/CertificateMaterial.h"
#include "NativeFramework/KVCore/KVWin32/Win32Exception.h"
#include "Platform/Windows/System/Clock.h"

namespace {

using namespace KVCore;
using namespace KVCore::Security::Cryptography;
using namespace CryptoTesting;
using Bytes = std::vector<std::uint8_t>;

CSignedCms Decode(const Bytes& message) {
    return CSignedCms::DecodeAndVerify(message.data(), static_cast<std::uint32_t>(message.size()));
}

class SignedCmsTest : public ::testing::Test {
protected:
    // The fixture's members are built before SetUp, so m_root is already in place when Material()
    // is called here.
    void SetUp() override { Material(); }
    Orvena::Testing::ScopedPlatformRoot m_root;
};

TEST_F(SignedCmsTest, SignedMessageYieldsContentCertificatesAndSigner) {
    const auto& m = Material();
    for (const Bytes* message : {&m.signedMessage, &m.noAttributes}) {
        const CSignedCms cms = Decode(*message);
        EXPECT_EQ(cms.GetContent(), m.content);
        ASSERT_EQ(cms.GetCertificates().size(), 1u);
        ASSERT_EQ(cms.GetSigners().size(), 1u);
        // Comparing with a certificate built straight from the signer's DER bytes shows that the
        // right certificate was matched, not just that one signer was found.
        EXPECT_EQ(cms.GetSigners()[0].GetThumbprint(), CX509Certificate(m.signerDer.data(), static_cast<std::uint32_t>(m.signerDer.size())).GetThumbprint());
    }
}

TEST_F(SignedCmsTest, SignersComeInSignerOrder) {
    const auto& m = Material();
    const CSignedCms cms = Decode(m.twoSigners);
    ASSERT_EQ(cms.GetSigners().size(), 2u);
    EXPECT_EQ(cms.GetSigners()[0].GetName(false), L"Package Signer");
    EXPECT_EQ(cms.GetSigners()[1].GetName(false), L"Second Signer");
    EXPECT_EQ(cms.GetCertificates().size(), 2u);
}

TEST_F(SignedCmsTest, MessagesThatCannotBeTrusted) {
    const auto& m = Material();
    struct Case {
        const Bytes* message;
        const wchar_t* invalidOperation;  // null: a Win32 failure is expected
        // Compared only when a Win32 failure is expected; the rows with a message text leave it 0.
        std::uint32_t code;
    };
    const Case cases[] = {
        {&m.noCertificates, L"At least one certificate must be present", 0},
        {&m.noSigners, L"At least one signer must be present", 0},
        {&m.wrongCertificates, L"The signer is not found", 0},
        {&m.enveloped, nullptr, 0x80091004u},
        {&m.tampered, nullptr, 0x80091007u},
    };
    for (const Case& c : cases) {
        try {
            Decode(*c.message);
            // Reached when Decode returns normally. ADD_FAILURE records the failure and lets the
            // loop go on to the next case.
            ADD_FAILURE() << "no exception";
        } catch (const CInvalidOperationException& e) {
            // A null text means the other exception type was expected. ASSERT ends the test here,
            // before find is handed the null pointer.
            ASSERT_NE(c.invalidOperation, nullptr) << CString::ToMultiByte(e.GetMessage());
            EXPECT_NE(e.GetMessage().find(c.invalidOperation), std::wstring::npos);
        } catch (const KVWin32::CWin32Exception& e) {
            ASSERT_EQ(c.invalidOperation, nullptr) << CString::ToMultiByte(e.GetMessage());
            EXPECT_EQ(static_cast<std::uint32_t>(e.GetCode()), c.code);
        }
    }
    EXPECT_EQ(Catch<CArgumentNullException>([] { CSignedCms::DecodeAndVerify(nullptr, 0); }).GetParamName(),
              L"encodedMessage");
    const Bytes garbage = Pattern(64);
    Catch<KVWin32::CWin32Exception>([&] { Decode(garbage); });
}

TEST_F(SignedCmsTest, ExpiredSignerStillVerifiesButItsChainDoesNot) {
    const auto& m = Material();
    // Ten days ahead the signer has expired. The clock stays moved until the end of the test, so
    // both the decoding and the chain build run under it.
    Platform::ScopedClock scoped(
        std::make_shared<Platform::ManualClock>(std::chrono::system_clock::now() + std::chrono::hours(24 * 10)));
    const CSignedCms cms = Decode(m.signedMessage);
    EXPECT_EQ(cms.GetContent(), m.content);

    Platform::HCERTSTORE root = Platform::CertOpenStore(Platform::CERT_STORE_PROV_SYSTEM_W, 0, 0,
                                                        Platform::CERT_SYSTEM_STORE_LOCAL_MACHINE, L"Root");
    // With the root installed as trusted, a missing root cannot be the reason why Build returns
    // false below.
    ASSERT_TRUE(Platform::CertAddEncodedCertificateToStore(root, Platform::X509_ASN_ENCODING, m.rootDer.data(),
                                                           static_cast<Platform::DWORD>(m.rootDer.size()),
                                                           Platform::CERT_STORE_ADD_NEW, nullptr));
    Platform::CertCloseStore(root, 0);
    CX509Chain chain;
    EXPECT_FALSE(chain.Build(cms.GetSigners()[0]));
}

}  // namespace
