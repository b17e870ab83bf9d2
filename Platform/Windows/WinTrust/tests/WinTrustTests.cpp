/*
 * Checks the signature calls end to end on small PE files made and signed during the test. The
 * fixture sets up a platform root, registers a test root certificate and writes an unsigned
 * program, from which each test derives the signed files it needs. VerifyFile wraps the trust
 * call, so the tests compare plain result codes. One test also makes sure that signing leaves a
 * program's version resource readable.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "Platform/TestSupport/CodeSigning.h"
#include "Platform/TestSupport/CodeSigningCertificates.h"
#include "Platform/TestSupport/TestSupport.h"
#include "Platform/Windows/Process/VersionResource.h"
#include "Platform/Windows/System/Clock.h"
#include "Platform/Windows/System/LastError.h"
#include "Platform/Windows/WinTrust/WinTrust.h"

namespace {

namespace fs = std::filesystem;

// Fills just the fields the generic verify action needs; the rest stay zero.
Platform::LONG VerifyFile(const fs::path& path, const Platform::GUID& action = Platform::WINTRUST_ACTION_GENERIC_VERIFY_V2) {
    // The file record keeps a bare pointer to this text, so the string must live until the call
    // returns.
    const std::wstring name = path.wstring();
    Platform::WINTRUST_FILE_INFO file{sizeof(Platform::WINTRUST_FILE_INFO), name.c_str(), nullptr, nullptr};
    Platform::WINTRUST_DATA data{};
    data.cbStruct = sizeof(data);
    data.dwUIChoice = Platform::WTD_UI_NONE;
    data.dwUnionChoice = Platform::WTD_CHOICE_FILE;
    data.pFile = &file;
    data.dwStateAction = Platform::WTD_STATEACTION_VERIFY;
    return Platform::WinVerifyTrustEx(Platform::INVALID_HANDLE_VALUE, &action, &data);
}

// Members are constructed before SetUp runs, so the platform root and the temporary directory are
// in place when the certificate is registered and the first file is written.
class WinTrustTest : public ::testing::Test {
protected:
    void SetUp() override {
        Orvena::Testing::TrustRootCertificate(Orvena::Testing::GetCodeSigningCertificates().Der("root"));
        Orvena::Testing::MakePe(Path("plain.exe"));
    }
    fs::path Path(const std::string& name) const { return m_temp.Path() / name; }
    // The output is named after the certificate, so Signed("publisher") leaves a publisher.exe
    // that later steps can reach through Path.
    fs::path Signed(const std::string& certificate) {
        const fs::path out = Path(certificate + ".exe");
        Orvena::Testing::SignPe(Path("plain.exe"), out, certificate);
        return out;
    }

    Orvena::Testing::ScopedPlatformRoot m_root;
    Orvena::Testing::TempDir m_temp;
};

TEST_F(WinTrustTest, ResultCodes) {
    // This line also creates publisher.exe, which the action, tampering and expiry checks below
    // reuse; it has to stay first.
    EXPECT_EQ(VerifyFile(Signed("publisher")), 0);
    EXPECT_EQ(VerifyFile(Path("plain.exe")), Platform::TRUST_E_NOSIGNATURE);
    EXPECT_EQ(VerifyFile(Path("missing.exe")), static_cast<Platform::LONG>(0x80070002u));
    // The message carries the leaf alone, and its root is on no store of this machine.
    EXPECT_EQ(VerifyFile(Signed("straypublisher")), static_cast<Platform::LONG>(Platform::CERT_E_CHAINING));
    // The chain of this certificate is good and only its usage is not, so the result shows that
    // the usage check runs after the chain has passed.
    EXPECT_EQ(VerifyFile(Signed("serverauth")), static_cast<Platform::LONG>(Platform::CERT_E_WRONG_USAGE));
    // The file is one that verified above, so the failure can come from the action alone.
    EXPECT_EQ(VerifyFile(Path("publisher.exe"), Platform::GUID{}), Platform::TRUST_E_PROVIDER_UNKNOWN);

    std::string bytes = Orvena::Testing::ReadFile(Path("publisher.exe"));
    // XOR with 0x10 flips one bit, so the byte differs whatever it held. Offset 0x300 has to lie
    // in the part of the image that the digest covers.
    bytes[0x300] ^= 0x10;
    Orvena::Testing::WriteFile(Path("tampered.exe"), bytes);
    EXPECT_EQ(VerifyFile(Path("tampered.exe")), Platform::TRUST_E_BAD_DIGEST);

    // Moves the platform clock 240 hours ahead, beyond the end of the publisher certificate. It
    // stays last because the other checks need the present time.
    Platform::ScopedClock later(
        std::make_shared<Platform::ManualClock>(std::chrono::system_clock::now() + std::chrono::hours(24 * 10)));
    EXPECT_EQ(VerifyFile(Path("publisher.exe")), static_cast<Platform::LONG>(Platform::CERT_E_EXPIRED));
}

TEST_F(WinTrustTest, QueryGivesTheMessageAndItsCertificates) {
    const fs::path signedFile = Signed("publisher");
    Platform::HCERTSTORE store = nullptr;
    Platform::HCRYPTMSG message = nullptr;
    Platform::DWORD contentType = 0;
    const std::wstring name = signedFile.wstring();
    // The encoding and format outputs are passed as null, which covers the rule that a caller may
    // leave them out.
    ASSERT_TRUE(Platform::CryptQueryObject(Platform::CERT_QUERY_OBJECT_FILE, name.c_str(),
                                           Platform::CERT_QUERY_CONTENT_FLAG_PKCS7_SIGNED_EMBED,
                                           Platform::CERT_QUERY_FORMAT_FLAG_ALL, 0, nullptr, &contentType, nullptr,
                                           &store, &message, nullptr));
    EXPECT_EQ(contentType, Platform::CERT_QUERY_CONTENT_PKCS7_SIGNED_EMBED);
    Platform::DWORD signers = 0;
    Platform::DWORD size = sizeof(signers);
    EXPECT_TRUE(Platform::CryptMsgGetParam(message, Platform::CMSG_SIGNER_COUNT_PARAM, 0, &signers, &size));
    EXPECT_EQ(signers, 1u);
    EXPECT_NE(Platform::CertEnumCertificatesInStore(store, nullptr), nullptr);
    // The caller owns both handles after a successful query and closes them itself.
    Platform::CertCloseStore(store, 0);
    Platform::CryptMsgClose(message);

    // Text begins with neither the PE nor the ELF mark, so the query must report that nothing
    // matched, not that decoding failed.
    Orvena::Testing::WriteFile(Path("text.txt"), "plain text");
    const std::wstring text = Path("text.txt").wstring();
    EXPECT_FALSE(Platform::CryptQueryObject(Platform::CERT_QUERY_OBJECT_FILE, text.c_str(),
                                            Platform::CERT_QUERY_CONTENT_FLAG_PKCS7_SIGNED_EMBED,
                                            Platform::CERT_QUERY_FORMAT_FLAG_ALL, 0, nullptr, nullptr, nullptr, nullptr,
                                            nullptr, nullptr));
    EXPECT_EQ(Platform::GetLastError(), Platform::CRYPT_E_NO_MATCH);
}

TEST_F(WinTrustTest, ASignedProgramKeepsItsVersionResource) {
    Orvena::Testing::MakePe(Path("versioned.exe"), 1000, "9.25.1.7");
    Orvena::Testing::SignPe(Path("versioned.exe"), Path("versioned-signed.exe"), "publisher");
    // The unsigned program is the control: if both fail, the cause is the resource and not the
    // signing.
    for (const char* name : {"versioned.exe", "versioned-signed.exe"}) {
        const std::wstring file = Path(name).wstring();
        const Platform::DWORD size = Platform::GetFileVersionInfoSizeW(file.c_str(), nullptr);
        ASSERT_GT(size, 0u) << name;
        std::vector<std::uint8_t> block(size);
        ASSERT_TRUE(Platform::GetFileVersionInfoW(file.c_str(), 0, size, block.data()));
        void* value = nullptr;
        Platform::UINT length = 0;
        // The value points into block, so block has to outlive the reads of fixed below.
        ASSERT_TRUE(Platform::VerQueryValueW(block.data(), L"\\", &value, &length));
        const auto* fixed = static_cast<const Platform::VS_FIXEDFILEINFO*>(value);
        // Two version parts share one 32-bit word, the first in the high half: 9.25 gives 9 *
        // 65536 + 25 = 589849, and 1.7 gives 65543.
        EXPECT_EQ(fixed->dwFileVersionMS, (9u << 16) | 25u) << name;
        EXPECT_EQ(fixed->dwFileVersionLS, (1u << 16) | 7u) << name;
    }
    // Shows that the signature holds on a file with a version resource, and that the source file
    // stayed unsigned.
    EXPECT_EQ(VerifyFile(Path("versioned-signed.exe")), 0);
    EXPECT_EQ(VerifyFile(Path("versioned.exe")), Platform::TRUST_E_NOSIGNATURE);
}

}  // namespace
