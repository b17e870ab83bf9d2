/*
 * Checks the signature verdicts of the authenticode functions against real signed files. One set
 * of PE and ELF fixtures is built on first use and shared by the tests, which trust the test root
 * certificate in their own set-up and then query the fixtures by file name. The verdicts are
 * checked in a table, under a clock moved ahead, against osslsigncode as a second opinion, and on
 * files with damaged signature data. Tests that need a damaged file write it under a new name,
 * because changing a shared fixture would alter what later tests see.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "Lib/SignatureVerifier/Authenticode.h"
#include "Lib/SignatureVerifier/PublisherNames.h"
#include "NativeFramework/KVCore/KVWin32/Win32Exception.h"
#include "Platform/TestSupport/CodeSigning.h"
#include "Platform/TestSupport/CodeSigningCertificates.h"
#include "Platform/TestSupport/TestSupport.h"
#include "Platform/Windows/System/Clock.h"

namespace {

using authenticode::VerificationResult;
namespace fs = std::filesystem;

const std::vector<const wchar_t*> kSubjects(authenticode::MakerPublisherNames.begin(),
                                            authenticode::MakerPublisherNames.end());
const std::vector<const wchar_t*> kIssuers = {L"Orvena Code Signing CA"};

// Inverts the lowest bit, so the byte is certain to change whatever it held. An offset past the
// end throws from at() before anything is written back.
void FlipByte(const fs::path& path, std::size_t offset) {
    std::string bytes = Orvena::Testing::ReadFile(path);
    bytes.at(offset) ^= 0x01;
    Orvena::Testing::WriteFile(path, bytes);
}

// Signed files made once per test process: tiny PE images signed with osslsigncode and the
// test program with an appended signature, under the shared test certificates.
struct Fixtures {
    Orvena::Testing::TempDir dir;
    fs::path Path(const std::string& name) const { return dir.Path() / name; }

    // The order matters: each signed file is made from the unsigned one, and the damaged copies
    // are taken from files already signed, so that their signature was valid before the byte
    // changed.
    Fixtures() {
        using namespace Orvena::Testing;
        const auto pe = Path("unsigned.exe");
        MakePe(pe, 8192);
        WriteFile(Path("text.txt"), "no signature in here\n");
        SignPe(pe, Path("publisher.exe"), "publisher");
        SignPe(pe, Path("publisher-sha1.exe"), "publisher", "sha1");
        SignPe(pe, Path("thirdparty.exe"), "thirdparty", "sha256", "thirdparty-chain.pem");
        SignPe(pe, Path("unlisted.exe"), "unlisted");
        SignPe(pe, Path("lowercase.exe"), "lowercase");
        SignPe(pe, Path("serverauth.exe"), "serverauth");
        SignPe(pe, Path("stray.exe"), "straypublisher");
        fs::copy_file(Path("publisher.exe"), Path("tampered.exe"));
        FlipByte(Path("tampered.exe"), 0x200 + 100);  // inside the code section
        fs::copy_file(Path("publisher.exe"), Path("checksum.exe"));
        // 0x40 is where the PE header starts, 24 skips its 4-byte signature and 20-byte file
        // header, and 64 is the checksum's place in the optional header: byte 152. The
        // Authenticode digest leaves this field out, which is why the table expects GoodDigest for
        // this file and BadDigest for tampered.exe.
        FlipByte(Path("checksum.exe"), 0x40 + 24 + 64);  // the optional header's checksum

        fs::copy_file(SIGNED_TEST_PROGRAM, Path("unsigned.elf"));
        SignElf(Path("unsigned.elf"), Path("publisher.elf"), "publisher");
        SignElf(Path("unsigned.elf"), Path("thirdparty.elf"), "thirdparty", "codesigningca.pem");
        SignElf(Path("unsigned.elf"), Path("unlisted.elf"), "unlisted");
        SignElf(Path("unsigned.elf"), Path("stray.elf"), "straypublisher");
        fs::copy_file(Path("publisher.elf"), Path("tampered.elf"));
        // The signature is appended behind the program, so this early byte belongs to the signed
        // content and not to the signature.
        FlipByte(Path("tampered.elf"), 200);
    }
};

// The local static is built on the first call and kept until the process ends, so the signing is
// paid for once. If the constructor throws, the next call tries again.
const Fixtures& Files() {
    static const auto fixtures = std::make_unique<Fixtures>();
    return *fixtures;
}

class AuthenticodeTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Builds the fixtures now if no earlier test has, so a signing failure shows up here and
        // not in the middle of a check.
        Files();
        // The fixture object, and m_root with it, is new for each test, so the root certificate is
        // registered each time.
        Orvena::Testing::TrustRootCertificate(Orvena::Testing::GetCodeSigningCertificates().Der("root"));
    }
    static std::wstring W(const std::string& name) { return Files().Path(name).wstring(); }

    Orvena::Testing::ScopedPlatformRoot m_root;
};

TEST_F(AuthenticodeTest, VerdictTable) {
    // A match in either list is enough: publisher.exe passes by its subject and thirdparty.exe by
    // its issuer. BadDigest is wider than its name, since stray.exe and serverauth.exe get it
    // although no byte was changed after signing.
    struct Case {
        std::string file;
        VerificationResult listed;  // against the maker's subjects and the listed issuer
        bool trusted;               // IsSignedByOSTrustedSigner
    } cases[] = {
        {"unsigned.exe", VerificationResult::NoTrustedSignature, false},
        {"text.txt", VerificationResult::NoTrustedSignature, false},
        {"missing.exe", VerificationResult::InvalidFile, false},
        // Listed subject, unlisted issuer (the test root).
        {"publisher.exe", VerificationResult::GoodDigest, true},
        {"publisher-sha1.exe", VerificationResult::GoodDigest, true},
        // Unlisted subject under a listed issuer.
        {"thirdparty.exe", VerificationResult::GoodDigest, true},
        {"unlisted.exe", VerificationResult::NoTrustedSignature, true},
        {"lowercase.exe", VerificationResult::NoTrustedSignature, true},
        {"tampered.exe", VerificationResult::BadDigest, false},
        {"checksum.exe", VerificationResult::GoodDigest, true},
        {"stray.exe", VerificationResult::BadDigest, false},
        {"serverauth.exe", VerificationResult::BadDigest, false},
        {"unsigned.elf", VerificationResult::NoTrustedSignature, false},
        {"publisher.elf", VerificationResult::GoodDigest, true},
        {"thirdparty.elf", VerificationResult::GoodDigest, true},
        {"unlisted.elf", VerificationResult::NoTrustedSignature, true},
        {"stray.elf", VerificationResult::BadDigest, false},
        {"tampered.elf", VerificationResult::BadDigest, false},
    };
    for (const auto& c : cases) {
        // Comparing the text forms makes a failure print the verdict names instead of bare
        // numbers.
        EXPECT_EQ(authenticode::ToString(authenticode::IsSignedByOneOf(W(c.file), kSubjects, kIssuers)),
                  authenticode::ToString(c.listed))
            << c.file;
        EXPECT_EQ(authenticode::IsSignedByOSTrustedSigner(W(c.file)), c.trusted) << c.file;
        // Two empty lists let nothing pass.
        EXPECT_NE(authenticode::IsSignedByOneOf(W(c.file), {}, {}), VerificationResult::GoodDigest) << c.file;
    }
}

TEST_F(AuthenticodeTest, ExpiredSignerIsBadDigest) {
    // Moves the platform clock 240 hours ahead. The test relies on the signing certificates
    // running out within those ten days, while the other tests need them valid now.
    Platform::ScopedClock later(
        std::make_shared<Platform::ManualClock>(std::chrono::system_clock::now() + std::chrono::hours(24 * 10)));
    EXPECT_EQ(authenticode::IsSignedByOneOf(W("publisher.exe"), kSubjects, kIssuers), VerificationResult::BadDigest);
    EXPECT_EQ(authenticode::IsSignedByOneOf(W("publisher.elf"), kSubjects, kIssuers), VerificationResult::BadDigest);
    // The names are matched before trust is judged: an expired signer that is on neither list
    // gives NoTrustedSignature, not BadDigest.
    EXPECT_EQ(authenticode::IsSignedByOneOf(W("unlisted.exe"), kSubjects, kIssuers),
              VerificationResult::NoTrustedSignature);
}

TEST_F(AuthenticodeTest, TrustAgreesWithOsslsigncode) {
    // Read once, so that the clock set for Verify and the time passed to osslsigncode stem from
    // the same instant in both rounds.
    const auto now = std::chrono::system_clock::now();
    for (const auto offset : {std::chrono::hours(0), std::chrono::hours(24 * 10)}) {
        Platform::ScopedClock clock(std::make_shared<Platform::ManualClock>(now + offset));
        const long long unixTime = std::chrono::duration_cast<std::chrono::seconds>((now + offset).time_since_epoch()).count();
        // Only the PE fixtures are compared, as the signature appended to the ELF files is not a
        // format osslsigncode reads.
        for (const char* file : {"unsigned.exe", "publisher.exe", "publisher-sha1.exe", "thirdparty.exe", "unlisted.exe",
                                 "lowercase.exe", "tampered.exe", "checksum.exe", "stray.exe", "serverauth.exe"}) {
            EXPECT_EQ(authenticode::Verify(W(file)), Orvena::Testing::OsslsigncodeVerifies(Files().Path(file), unixTime))
                << file << " at +" << offset.count() << " h";
        }
    }
}

TEST_F(AuthenticodeTest, SignerLookupAndNames) {
    // GetName(false) gives the subject's name and GetName(true) the issuer's, the two names the
    // subject and issuer lists are matched against.
    const auto signed_ = authenticode::TryGetSignerCertContext(W("thirdparty.exe"));
    ASSERT_TRUE(signed_.fileValid);
    ASSERT_TRUE(signed_.certificate.has_value());
    EXPECT_EQ(signed_.certificate->GetName(false), L"Third Party Tools");
    EXPECT_EQ(signed_.certificate->GetName(true), L"Orvena Code Signing CA");
    const auto elf = authenticode::TryGetSignerCertContext(W("publisher.elf"));
    ASSERT_TRUE(elf.certificate.has_value());
    EXPECT_EQ(elf.certificate->GetName(false), std::wstring(authenticode::MakerPublisherNames[0]));

    // A readable file without a signature is still valid and merely lacks a certificate, while a
    // missing one is not valid. This is the difference between NoTrustedSignature and InvalidFile
    // in the verdict table.
    const auto text = authenticode::TryGetSignerCertContext(W("text.txt"));
    EXPECT_TRUE(text.fileValid);
    EXPECT_FALSE(text.certificate.has_value());
    const auto missing = authenticode::TryGetSignerCertContext(W("missing.exe"));
    EXPECT_FALSE(missing.fileValid);

    // An empty name in a list matches nothing (it would let every trusted file pass).
    const std::vector<const wchar_t*> empty = {L""};
    EXPECT_EQ(authenticode::IsSignedByOneOf(W("unlisted.exe"), empty, empty), VerificationResult::NoTrustedSignature);
    // Caught by hand because EXPECT_THROW would check the type alone, and the parameter and
    // function names count here too.
    try {
        authenticode::IsSignedByOneOf(L"", kSubjects, kIssuers);
        FAIL() << "an empty path was accepted";
    } catch (const KVCore::CArgumentException& e) {
        EXPECT_EQ(e.GetParamName(), L"filePath");
        EXPECT_EQ(e.GetFunction(), L"authenticode::WinTrustVerifier::IsSignedByOneOf");
    }
    EXPECT_THROW(authenticode::ToString(static_cast<VerificationResult>(4)), KVCore::CArgumentOutOfRangeException);
}

TEST_F(AuthenticodeTest, MalformedSignaturesStayInsideTheFile) {
    // A certificate table that claims more than the file holds, and an ELF trailer whose
    // length runs past the start of the file.
    const auto& files = Files();
    const fs::path table = files.Path("table.exe");
    std::string pe = Orvena::Testing::ReadFile(files.Path("publisher.exe"));
    // The certificate table's entry in a 32-bit PE image: 64 for the header's start, 24 to the
    // optional header, 96 to the data directories, and four entries of 8 bytes before it, which
    // makes 216. The entry holds an offset in its first 4 bytes and a size in the next 4.
    const std::size_t entry = 0x40 + 24 + 96 + 4 * 8;
    // Sets the low two bytes of the little-endian size, so the table claims at least 65535 bytes.
    pe[entry + 4] = '\xff';
    pe[entry + 5] = '\xff';
    Orvena::Testing::WriteFile(table, pe);
    EXPECT_EQ(authenticode::IsSignedByOneOf(table.wstring(), kSubjects, kIssuers), VerificationResult::NoTrustedSignature);

    const fs::path trailer = files.Path("trailer.elf");
    std::string elf = Orvena::Testing::ReadFile(files.Path("publisher.elf"));
    // The length is the little-endian number that starts 12 bytes before the end. It becomes
    // 0x7fffffff, or 2147483647, far more than lies in front of it.
    elf.replace(elf.size() - 12, 4, "\xff\xff\xff\x7f");
    Orvena::Testing::WriteFile(trailer, elf);
    EXPECT_EQ(authenticode::IsSignedByOneOf(trailer.wstring(), kSubjects, kIssuers),
              VerificationResult::NoTrustedSignature);

    // A message that does not decode is an error of the query, not a verdict.
    const fs::path garbled = files.Path("garbled.elf");
    // Read afresh, since the buffer still holds the broken length from the step above.
    elf = Orvena::Testing::ReadFile(files.Path("publisher.elf"));
    // Puts the two low length bytes together: 0x34 followed by 0x12 gives 0x1234, or 4660. This
    // holds as long as the signature is shorter than 65536 bytes.
    const std::size_t length = static_cast<unsigned char>(elf[elf.size() - 12]) |
                               (static_cast<unsigned char>(elf[elf.size() - 11]) << 8);
    // The message ends where the 12-byte trailer begins, so going back by its length lands on its
    // first byte. A DER message opens with the SEQUENCE tag 0x30; 0x05 is the tag of NULL. The
    // length stays right, so the reader gets as far as decoding.
    elf[elf.size() - 12 - length] = '\x05';
    Orvena::Testing::WriteFile(garbled, elf);
    EXPECT_THROW(authenticode::IsSignedByOneOf(garbled.wstring(), kSubjects, kIssuers), KVWin32::CWin32Exception);
}

}  // namespace
