/*
 * Drives a deployment package through acceptance: the verified open, the list of allowed signers,
 * the required parts and the extraction into the sandbox. The fixture builds a package from a map
 * of parts and a JSON recipe fragment, copies it to the sandbox as package.zip and opens it; the
 * later steps work on the container that the open returns. Many outcomes are judged by trace
 * messages, so a DeployTraceCapture has to exist before the call whose messages it should hold. A
 * group of helpers rewrites a signature part with unchanged length and CRC-32, for the test that
 * changes the file during the open.
 */
#include "Deployment/KVDeploy/PackageAcceptance.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>

#include "Deployment/KVDeployment/tests/OptionsTestSupport.h"
#include "Lib/Opc/VersionedContainer.h"
#include "Lib/Opc/tests/OpcTestSupport.h"
#include "NativeFramework/KVCore/KVCore/Convert.h"
#include "NativeFramework/KVCore/KVCore/IO/Compression/ZipArchive.h"
#include "NativeFramework/KVCore/KVCore/Security/Cryptography/X509Certificate.h"
#include "NativeFramework/KVCore/KVWin32/RegistryKey.h"
#include "Platform/Windows/System/PlatformRoot.h"

namespace KVDeploy {
namespace {

namespace fs = std::filesystem;
using KVDeployment::Testing::DeployTraceCapture;
using KVDeployment::Testing::Narrow;
using ::testing::Contains;
using ::testing::HasSubstr;

// A Windows path: the functions under test take it as it is, while the tests' own file access has
// to pass it through Platform::MapPath.
constexpr const wchar_t* kSandbox = L"C:\\Sandbox";

// Every part a deployable package needs.
std::map<std::string, std::string> FullParts() {
    std::map<std::string, std::string> parts;
    for (const char* name :
         {"externalIdentifiers.xml", "machineManifest.xml", "patchSpecifiers.xml", "coreDeploymentOptions.xml",
          "nonCoreDeploymentOptions.xml", "deployment/deployActions.obf", "deployment/languages.xml",
          "deployment/patchDeployments.obf", "deployment/urls.obf", "deployment/KVDeployerCore.dll",
          "deployment/vendorCertificates.xml", "supportFiles/7z.dll", "supportFiles/RZ4.exe",
          "supportFiles/Vorlenta.exe", "supportFiles/Vorlenta64.exe"}) {
        // The text holds the part's own name, so no two parts have the same content.
        parts[name] = std::string("content of ") + name;
    }
    return parts;
}

// Gives the hex form that the signer list holds, that OpenDeploymentPackage takes and that the
// refusal message prints after 0x, so tests can compare the strings directly.
std::wstring Thumbprint(const std::string& certificate) {
    const auto der = Orvena::Testing::GetCodeSigningCertificates().Der(certificate);
    const KVCore::Security::Cryptography::CX509Certificate parsed(der.data(), static_cast<std::uint32_t>(der.size()));
    return KVCore::CConvert::ToHexString(parsed.GetThumbprint());
}

class PackageAcceptanceTest : public OpcTesting::PackageTest {
protected:
    // This override hides the base version, so the package support has to be set up by an explicit
    // call.
    void SetUp() override {
        PackageTest::SetUp();
        fs::create_directories(Platform::MapPath(kSandbox));
    }

    // Makes the package into the sandbox and opens it with `signers`.
    OpenedPackage Open(const std::map<std::string, std::string>& parts, const std::string& recipe,
                       const std::vector<std::wstring>& signers = {}) {
        const fs::path made = Make(parts, recipe);
        // The name is fixed and an older copy is replaced, so one test can open several packages
        // in turn, each as package.zip.
        fs::copy_file(made, Platform::MapPath(kSandbox) / "package.zip", fs::copy_options::overwrite_existing);
        return OpenDeploymentPackage(kSandbox, L"package.zip", signers);
    }

    // Stores the path of the signer list where ParseAuthorizedMachineRemediatorsFile looks it up.
    // A second call replaces the value, which lets a test move from one list to another.
    void SetSignerListPath(const std::wstring& value) {
        const auto key = KVWin32::CRegistryKey::LocalMachine.OpenSubKey(L"SOFTWARE", Platform::KEY_ALL_ACCESS)
                             .CreateSubKey(L"QUIVORA\\KVDeployment");
        // The byte count includes the terminating null, as REG_SZ data should: C:\signers.xml has
        // 14 characters, so 15 units of wchar_t are stored.
        ASSERT_EQ(Platform::RegSetValueExW(key.GetHandle(), L"AuthorizedMachineRemediatorsPath", 0, Platform::REG_SZ,
                                           reinterpret_cast<const Platform::BYTE*>(value.c_str()),
                                           static_cast<Platform::DWORD>((value.size() + 1) * sizeof(wchar_t))),
                  Platform::ERROR_SUCCESS);
    }
    // Returns the Windows form of the path, not the mapped one, because that is what belongs in
    // the registry value; the result can go straight into SetSignerListPath.
    std::wstring WriteSignerList(const std::string& content) {
        Orvena::Testing::WriteFile(Platform::MapPath(L"C:\\signers.xml"), content);
        return L"C:\\signers.xml";
    }

    std::vector<std::string> SandboxListing() {
        std::vector<std::string> names;
        for (const auto& entry : fs::recursive_directory_iterator(Platform::MapPath(kSandbox))) {
            names.push_back(fs::relative(entry.path(), Platform::MapPath(kSandbox)).string());
        }
        // Directory iteration has no fixed order, so the names are sorted before a test compares
        // them with a list.
        std::sort(names.begin(), names.end());
        return names;
    }
};

TEST_F(PackageAcceptanceTest, OnlyAnIntactPackageSignedUnderATrustedRootOpens) {
    struct Case {
        const char* name;
        std::string recipe;
        std::uint32_t result;
    };
    // SignedBy yields the start of a recipe, and further settings are appended to it as text
    // beginning with a comma.
    const Case cases[] = {
        {"signed", SignedBy("signer"), 0},
        {"unsigned", "", kErrorPackageRefused},
        {"listed part rewritten", SignedBy("signer") + R"(, "tamper": [{"item": "machineManifest.xml", "text": "<x/>"}])",
         kErrorPackageRefused},
        {"untrusted CA", SignedBy("straysigner"), kErrorPackageRefused},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DeployTraceCapture trace;
        const OpenedPackage opened = Open(FullParts(), c.recipe);
        EXPECT_EQ(opened.result, c.result);
        // The container is present exactly when the result is 0, so a refused package leaves the
        // caller nothing to read from.
        EXPECT_EQ(opened.container != nullptr, c.result == 0);
        if (c.result == 0) {
            EXPECT_THAT(trace.Messages(),
                        Contains(L"Deploy package 'package.zip' successfully opened and verified signed for package IO"));
        }
    }
    // The fixture itself put package.zip there. Nothing else may appear, whether the open
    // succeeded or was refused, because extraction is a separate step.
    EXPECT_THAT(SandboxListing(), ::testing::ElementsAre("package.zip"));
    // An absent file gets the same code as a refused package, not a code of its own.
    const OpenedPackage missing = OpenDeploymentPackage(kSandbox, L"absent.zip", {});
    EXPECT_EQ(missing.result, kErrorPackageRefused);
}

// The code is shared with other refusals, so only the message tells an unsigned package from one
// with a bad signature. RefusalsNameTheirReason checks the reverse, that a signed package never
// gets this text.
TEST_F(PackageAcceptanceTest, UnsignedPackageIsRefusedWithItsOwnMessage) {
    DeployTraceCapture trace;
    EXPECT_EQ(Open(FullParts(), "").result, kErrorPackageRefused);
    EXPECT_THAT(trace.Messages(), Contains(L"Deploy package 'package.zip' is not signed."));
}

TEST_F(PackageAcceptanceTest, ConfiguredSignerListDecidesWhoMayDeploy) {
    // The second entry has a foreign element before its thumbprint and another thumbprint after
    // it. The parser has to skip the first and take only the first signingCertThumbprint of an
    // entry, which gives two results in file order.
    SetSignerListPath(WriteSignerList(
        "<authorizedMachineRemediators><machineRemediator><signingCertThumbprint>" + Narrow(Thumbprint("second")) +
        "</signingCertThumbprint></machineRemediator><machineRemediator><other/><signingCertThumbprint>" +
        Narrow(Thumbprint("signer")) +
        "</signingCertThumbprint><signingCertThumbprint>ignored</signingCertThumbprint></machineRemediator>"
        "</authorizedMachineRemediators>"));
    const AuthorizedSigners signers = ParseAuthorizedMachineRemediatorsFile();
    ASSERT_EQ(signers.result, 0u);
    EXPECT_EQ(signers.thumbprints, (std::vector<std::wstring>{Thumbprint("second"), Thumbprint("signer")}));

    // The signer stands second in the list, so a match at any position has to count, not just one
    // at the front.
    EXPECT_EQ(Open(FullParts(), SignedBy("signer"), signers.thumbprints).result, 0u);

    // The same file and registry value are overwritten, now without the signer of the package.
    SetSignerListPath(WriteSignerList("<authorizedMachineRemediators><machineRemediator><signingCertThumbprint>" +
                                      Narrow(Thumbprint("second")) +
                                      "</signingCertThumbprint></machineRemediator></authorizedMachineRemediators>"));
    DeployTraceCapture trace;
    const OpenedPackage refused = Open(FullParts(), SignedBy("signer"), ParseAuthorizedMachineRemediatorsFile().thumbprints);
    // The signature itself is valid here, so the refusal has its own code, apart from
    // kErrorPackageRefused.
    EXPECT_EQ(refused.result, kErrorSignerRefused);
    EXPECT_EQ(refused.container, nullptr);
    EXPECT_THAT(trace.Messages(),
                Contains(L"Deploy package not signed by an authorized signer: '0x" + Thumbprint("signer") + L"'"));
}

// The archive entry that holds the signature in the test packages. The recipe, the archive lookup
// and the expected messages all use this text, so it must match the name the package builder
// gives.
constexpr const char* kSignaturePart =
    "package/services/digital-signature/xml-signature/3f1c9a7e0b5d4e2c8a6f1b0d9e7c5a31.psdsxs";

// The CRC-32 that ZIP archives use, worked out bytewise from a table built on the first call. It
// must agree with the archive's own sum, since the rewritten part is made to match it. Empty data
// gives 0, as the start value is simply inverted again.
std::uint32_t Crc32(const std::string& data) {
    static const std::array<std::uint32_t, 256> table = [] {
        std::array<std::uint32_t, 256> entries{};
        for (std::uint32_t i = 0; i < 256; ++i) {
            std::uint32_t value = i;
            // Subtracting the low bit from 0 gives a mask of all ones or all zeros, so the
            // polynomial is applied only when a 1 is shifted out. For i = 128, seven shifts bring
            // the value to 1 and the eighth leaves exactly 0xEDB88320.
            for (int bit = 0; bit < 8; ++bit) value = (value >> 1) ^ (0xEDB88320u & (0u - (value & 1u)));
            entries[i] = value;
        }
        return entries;
    }();
    std::uint32_t crc = 0xFFFFFFFFu;
    for (const unsigned char c : data) crc = (crc >> 8) ^ table[(crc ^ c) & 0xFFu];
    return ~crc;
}

// Sets the low five bits of the letters `text[at, at + count)` (each '@' to '_', which any XML
// comment may hold) so that the CRC-32 of `text` becomes `target`. CRC-32 is affine over the
// bits of a text of fixed length, so this is a linear system over GF(2); false when it has no
// solution.
bool ForceCrc32(std::string& text, std::size_t at, std::size_t count, std::uint32_t target) {
    // With '@' everywhere the free bits are all 0, which makes this text the reference for the
    // flips below. The caller has to provide count letters from position at. A count above 12
    // would not fit: five bits for each of 13 letters is 65, more than the 64-bit mask holds.
    for (std::size_t i = 0; i < count; ++i) text[at + i] = '@';
    const std::uint32_t base = Crc32(text);
    // Each row: what flipping one free bit does to the CRC, and which bits it stands for.
    std::vector<std::pair<std::uint32_t, std::uint64_t>> rows;
    for (std::size_t i = 0; i < count; ++i) {
        for (int bit = 0; bit < 5; ++bit) {
            text[at + i] = static_cast<char>('@' | (1 << bit));
            // The XOR with base leaves just the effect of this one bit, whatever the rest of the
            // text is. The mask records the bit as number i * 5 + bit, so bit 2 of letter 3 is
            // number 17.
            rows.emplace_back(Crc32(text) ^ base, std::uint64_t{1} << (i * 5 + static_cast<std::size_t>(bit)));
            text[at + i] = '@';
        }
    }
    // The CRC bits that still have to change. The loop below clears them from the top by Gaussian
    // elimination, XORing in rows and collecting their masks in chosen.
    std::uint32_t want = base ^ target;
    std::uint64_t chosen = 0;
    for (int bit = 31; bit >= 0 && want != 0; --bit) {
        const auto pivot =
            std::find_if(rows.begin(), rows.end(), [&](const auto& row) { return (row.first >> bit) & 1u; });
        // No row left can change this CRC bit. If want has it set, it stays set and the function
        // returns false after the loop.
        if (pivot == rows.end()) continue;
        // Copied because the erase makes the iterator invalid, while the row is still needed
        // below.
        const auto row = *pivot;
        rows.erase(pivot);
        // The bit is cleared from the remaining rows even when want does not need it. Otherwise a
        // row used for a lower bit could set this one again.
        for (auto& other : rows) {
            if ((other.first >> bit) & 1u) other = {other.first ^ row.first, other.second ^ row.second};
        }
        if ((want >> bit) & 1u) {
            want ^= row.first;
            chosen ^= row.second;
        }
    }
    if (want != 0) return false;
    // Takes the mask apart five bits to a letter: the value 3 turns '@' (0x40) into 'C' (0x43),
    // and 31 gives '_' (0x5F).
    for (std::size_t i = 0; i < count; ++i) text[at + i] = static_cast<char>('@' | ((chosen >> (i * 5)) & 0x1Fu));
    // The sum is taken again over the finished text, so true rests on the real CRC and not on the
    // algebra alone.
    return Crc32(text) == target;
}

// The Base64 of a certificate's DER bytes, from its PEM file.
std::string CertificateBase64(const std::string& name) {
    std::ifstream in(Orvena::Testing::GetCodeSigningCertificates().Pem(name));
    std::string line;
    std::string text;
    while (std::getline(in, line)) {
        // Drops the BEGIN and END lines and joins the rest without line breaks, giving one
        // unbroken Base64 text to place in an XML element.
        if (line.rfind("-----", 0) != 0) text += line;
    }
    return text;
}

// Rewrites the stored XML signature part of `package` in place with a copy that names
// `certificate` as the signer: the same length and the same CRC-32, so that the archive's own
// checks pass on reading it.
void RewriteSignerInPlace(const fs::path& package, const std::string& certificate) {
    // Returns nothing because the gtest ASSERT macros need a void function. They leave only this
    // helper, so the calling test goes on after a failure here.
    std::string original;
    {
        // The inner block closes the archive before the same file is opened for writing below.
        KVCore::IO::Compression::CZipArchive archive(package.wstring(), KVCore::IO::Compression::ZipArchiveMode::Read);
        auto entry = archive.GetEntry(OpcTesting::Widen(kSignaturePart));
        ASSERT_NE(entry, nullptr);
        original.resize(entry->GetUncompressedSize());
        ASSERT_EQ(entry->GetStream().GreedyRead(original.data(), static_cast<std::uint32_t>(original.size())),
                  original.size());
    }
    // Everything up to the certificate's text stays as it was; past it the copy names the other
    // certificate and ends the document, which a reader of the signer never reads further.
    const std::string open = "<X509Certificate>";
    const std::size_t start = original.find(open);
    ASSERT_NE(start, std::string::npos);
    // The closing tags are written out by hand since the rest of the original is dropped here; the
    // kept part leaves these four elements open.
    std::string copy = original.substr(0, start + open.size()) + CertificateBase64(certificate) +
                       "</X509Certificate></X509Data></KeyInfo></Signature>";
    // A comment after the document's end takes the letters that keep the CRC-32.
    constexpr std::size_t kLetters = 12;
    const std::string comment = "<!--" + std::string(kLetters, '@') + "-->";
    // The copy may be shorter than the original but not longer, since the sizes recorded in the
    // archive stay as they are.
    ASSERT_LE(copy.size() + comment.size(), original.size());
    // Spaces fill the gap, which XML allows after the root element. With an original of 20000
    // bytes, a copy of 3000 and the comment of 19, 16981 spaces are added.
    copy.append(original.size() - comment.size() - copy.size(), ' ');
    // The 4 skips the opening mark of the comment, so only the letters change. In the same example
    // they take positions 19985 to 19996, and the closing mark takes the last three bytes.
    const std::size_t letters = copy.size() + 4;
    copy += comment;
    ASSERT_TRUE(ForceCrc32(copy, letters, kLetters, Crc32(original)));

    std::fstream file(package, std::ios::in | std::ios::out | std::ios::binary);
    // Reading through the stream buffer sets no end-of-file flag on the stream, so the seek and
    // the write below still work.
    const std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    // The search for the plain text can succeed only because the entry is stored without
    // compression. The next check rules out a second match, which would leave the place to write
    // in doubt.
    const std::size_t offset = bytes.find(original);
    ASSERT_NE(offset, std::string::npos);
    ASSERT_EQ(bytes.find(original, offset + 1), std::string::npos);
    file.seekp(static_cast<std::streamoff>(offset));
    file.write(copy.data(), static_cast<std::streamsize>(copy.size()));
    // Flushing before the check brings a failed write to light here; the destructor would swallow
    // it.
    file.flush();
    ASSERT_TRUE(file.good());
}

// The signer list judges the certificate that the verified open accepted. A process that can
// write to the sandbox rewrites the signature in place right after that open, naming a listed
// signer in a copy the archive's CRC check still passes: the package stays refused.
TEST_F(PackageAcceptanceTest, SignerListJudgesTheSignerTheVerifiedOpenAccepted) {
    // Stored, so that it can be rewritten in place, and larger than what the archive reader
    // keeps of the file in memory, so that a reading after the open reaches the file.
    const fs::path made = Make(FullParts(), SignedBy("signer") + R"(, "signatureFiller": 20000, "storedItems": [")" +
                                                kSignaturePart + R"("])");
    const fs::path package = Platform::MapPath(kSandbox) / "package.zip";
    fs::copy_file(made, package, fs::copy_options::overwrite_existing);

    int rewrites = 0;
    // The hook runs its callback when this message is traced, which falls between the verified
    // open and the signer check. That is the moment at which the file has to change.
    DeployTraceCapture trace(std::make_shared<KVDeployment::Testing::TraceHook>(
        L"Deploy package 'package.zip' successfully opened and verified signed for package IO", [&] {
            ++rewrites;
            RewriteSignerInPlace(package, "second");
        }));
    // Only the certificate named by the rewritten copy is listed, so the result shows which of the
    // two signers was judged.
    const OpenedPackage opened = OpenDeploymentPackage(kSandbox, L"package.zip", {Thumbprint("second")});

    // If the message text changed, the hook would not run, and the refusal checks below would pass
    // with nothing rewritten.
    ASSERT_EQ(rewrites, 1);
    EXPECT_EQ(opened.result, kErrorSignerRefused);
    EXPECT_EQ(opened.container, nullptr);
    EXPECT_THAT(trace.Messages(),
                Contains(L"Deploy package not signed by an authorized signer: '0x" + Thumbprint("signer") + L"'"));
    // The rewritten file does name the listed signer: a reader that asked the file again would
    // have taken it.
    EXPECT_EQ(KVCore::CConvert::ToHexString(Opc::LookAtSignature(package.wstring()).thumbprint),
              Thumbprint("second"));
}

// Every refusal says why in words, never as a bare code.
TEST_F(PackageAcceptanceTest, RefusalsNameTheirReason) {
    const std::string relationships = R"(<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/)"
                                      R"(relationships\">\u0000</Relationships>)";
    struct Case {
        const char* name;
        std::string recipe;
        std::wstring reason;  // a part of the error line
    };
    const Case cases[] = {
        {"signature without a certificate", SignedBy("signer") + R"(, "broken": {"omitCertificate": true})",
         L"Deploy package 'package.zip' is signed, but its signature '" + OpcTesting::Widen(kSignaturePart) +
             L"' carries no signing certificate."},
        {"certificate before the first DigestMethod",
         SignedBy("signer") + R"(, "broken": {"certificateFirst": true})",
         L"Deploy package 'package.zip' is signed, but the signing certificate of its signature '" +
             OpcTesting::Widen(kSignaturePart) +
             L"' is misplaced: it stands before the signature's first DigestMethod element, where it is not looked "
             L"for."},
        {"certificate text that is not DER",
         SignedBy("signer") + R"(, "broken": {"certificateText": "bm90IGEgY2VydGlmaWNhdGU="})",
         L"ASN1 bad tag value met."},
        {"document type definition", SignedBy("signer") + R"(, "broken": {"relsDoctype": true})",
         L"Document type definitions are not allowed: Error 3222072911: A document type definition was found, but is "
         L"prohibited."},
        {"null character in a part",
         SignedBy("signer") + R"(, "tamper": [{"item": "_rels/.rels", "text": ")" + relationships + R"("}])",
         L"Possible null character in stream: Error 3222072877: Incorrect document syntax."},
        {"content after the root of a part",
         SignedBy("signer") + R"(, "tamper": [{"item": "_rels/.rels", "text": "<Relationships/><x/>"}])",
         L"Extra content at the end of the document: Error 3222072877: Incorrect document syntax."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DeployTraceCapture trace;
        const OpenedPackage opened = Open(FullParts(), c.recipe);
        EXPECT_EQ(opened.result, kErrorPackageRefused);
        const std::vector<std::wstring> messages = trace.Messages();
        EXPECT_THAT(messages, Contains(HasSubstr(c.reason)));
        // A known cause must not end in the fallback text, and since these packages do carry a
        // signature, they must not be called unsigned either.
        EXPECT_THAT(messages, ::testing::Not(Contains(HasSubstr(L"Unknown error"))));
        EXPECT_THAT(messages, ::testing::Not(Contains(HasSubstr(L"is not signed"))));
        // One case expects this wording itself. In the others it would point to the wrong cause.
        if (c.reason.find(L"null character") == std::wstring::npos) {
            EXPECT_THAT(messages, ::testing::Not(Contains(HasSubstr(L"null character"))));
        }
    }
}

// No setting at all is a success with no signers, but a configured list that is absent or has the
// wrong root is an error. It must not pass for an empty list, because an open without listed
// signers accepts any validly signed package under a trusted root.
TEST_F(PackageAcceptanceTest, SignerListThatCannotBeReadStopsTheRun) {
    EXPECT_EQ(ParseAuthorizedMachineRemediatorsFile().result, 0u);  // no setting: the empty list
    SetSignerListPath(L"C:\\no-such-list.xml");
    EXPECT_EQ(ParseAuthorizedMachineRemediatorsFile().result, kErrorInvalidData);
    SetSignerListPath(WriteSignerList("<machineRemediators/>"));
    EXPECT_EQ(ParseAuthorizedMachineRemediatorsFile().result, kErrorInvalidData);
    SetSignerListPath(L"");
    EXPECT_EQ(ParseAuthorizedMachineRemediatorsFile().result, 0u);
}

TEST_F(PackageAcceptanceTest, RequiredPartsAreNamedInTableOrder) {
    struct Case {
        const char* name;
        std::vector<std::string> removed;
        std::string extra;  // recipe text
        std::uint32_t result;
        std::wstring message;
    };
    const std::wstring prefix = L"Deployment package is missing the following required part names: ";
    // The second removal case drops RZ4.exe first, yet the message names externalIdentifiers.xml
    // first, so the order comes from the checker's table. The support files go as a group: with
    // all four gone the package is complete, with one gone that file is missing. A part that is in
    // the archive but not listed counts as missing too.
    const Case cases[] = {
        {"complete", {}, "", 0, L"All required parts found in the deployment package."},
        {"one support file", {"supportFiles/Vorlenta64.exe"}, "", kErrorMissingPart,
         prefix + L"supportFiles/Vorlenta64.exe"},
        {"two parts",
         {"supportFiles/RZ4.exe", "externalIdentifiers.xml"},
         "",
         kErrorMissingPart,
         prefix + L"externalIdentifiers.xml, supportFiles/RZ4.exe"},
        {"no support files",
         {"supportFiles/7z.dll", "supportFiles/RZ4.exe", "supportFiles/Vorlenta.exe", "supportFiles/Vorlenta64.exe"},
         "",
         0,
         L"All required parts found in the deployment package."},
        {"unlisted part", {}, R"(, "parts": {"deployment/urls.obf": {"listed": "none"}})", kErrorMissingPart,
         prefix + L"deployment/urls.obf"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto parts = FullParts();
        for (const auto& name : c.removed) parts.erase(name);
        const OpenedPackage opened = Open(parts, SignedBy("signer") + c.extra);
        // Packages that lack parts still open, as completeness is a later step. ASSERT stops the
        // test here because the container is dereferenced next.
        ASSERT_EQ(opened.result, 0u);
        // Started after the open, so it holds only the messages of the parts check.
        DeployTraceCapture trace;
        EXPECT_EQ(VerifyDeploymentPackageHasRequiredParts(*opened.container), c.result);
        EXPECT_THAT(trace.Messages(), Contains(c.message));
    }
}

TEST_F(PackageAcceptanceTest, VendorPatchesLandDecodedAndReplaceFiles) {
    // An older file under the same name, to show that extraction overwrites it.
    Orvena::Testing::WriteFile(Platform::MapPath(L"C:\\Sandbox\\a.exe"), "old");
    auto parts = FullParts();
    parts["vendorPatches/a.exe"] = "vendor a";
    parts["vendorPatches/sub/b.msu"] = "vendor b";
    // Only a.exe is encoded, while b.msu is kept plain, and both must arrive with their original
    // text. The vendorPatches prefix is dropped and subfolders are kept, so
    // vendorPatches/sub/b.msu lands in C:\Sandbox\sub.
    const OpenedPackage opened =
        Open(parts, SignedBy("signer") + R"(, "parts": {"vendorPatches/a.exe": {"encode": {}}})");
    ASSERT_EQ(opened.result, 0u);
    EXPECT_EQ(ExtractPatchInstallerPartsToSandbox(*opened.container, kSandbox), 0u);
    EXPECT_EQ(Orvena::Testing::ReadFile(Platform::MapPath(L"C:\\Sandbox\\a.exe")), "vendor a");
    EXPECT_EQ(Orvena::Testing::ReadFile(Platform::MapPath(L"C:\\Sandbox\\sub\\b.msu")), "vendor b");

    const OpenedPackage without = Open(FullParts(), SignedBy("signer"));
    DeployTraceCapture trace;
    // Vendor patches are optional: a package without them is a success that is merely reported.
    EXPECT_EQ(ExtractPatchInstallerPartsToSandbox(*without.container, kSandbox), 0u);
    EXPECT_THAT(trace.Messages(), Contains(L"No vendor patch installers in the deployment package."));
}

// A name longer than the file systems take (a file name of 200 accented letters, 400 bytes, legal
// on Windows) makes the package invalid at the open, with the other name rules: nothing is
// extracted, rather than the parts before it and then a failure at its own.
TEST_F(PackageAcceptanceTest, AVendorPatchNameLongerThanAFileSystemTakesRefusesThePackage) {
    std::string accented = "vendorPatches/";
    // Each letter takes six characters here and two bytes once decoded, so the loop adds 1200
    // characters that stand for 400 bytes, well past the 255 that common file systems allow in one
    // name.
    for (int i = 0; i < 200; ++i) accented += "%C3%A9";
    auto parts = FullParts();
    parts["vendorPatches/x.exe"] = "vendor";
    DeployTraceCapture trace;
    const OpenedPackage opened =
        Open(parts, SignedBy("signer") + R"(, "parts": {"vendorPatches/x.exe": {"itemName": ")" + accented + R"(.exe"}})");
    EXPECT_EQ(opened.result, kErrorPackageRefused);
    EXPECT_FALSE(opened.container);
    EXPECT_THAT(trace.Messages(), Contains(HasSubstr(L"Invalid part name 'vendorPatches/%C3%A9%C3%A9")));
}

// A name that leaves the sandbox once decoded makes the package invalid at the open, before
// any part is extracted.
TEST_F(PackageAcceptanceTest, AnEncodedVendorPatchNameLeavingTheSandboxRefusesThePackage) {
    auto parts = FullParts();
    parts["vendorPatches/x.exe"] = "vendor";
    DeployTraceCapture trace;
    // Decoded and without its prefix, the name reads a/../../x.exe: one step down and two up,
    // which from C:\Sandbox ends at C:\x.exe. That is the file the last check looks for.
    const OpenedPackage opened =
        Open(parts, SignedBy("signer") + R"(, "parts": {"vendorPatches/x.exe": {"itemName": "vendorPatches/a/%2E%2E/%2E%2E/x.exe"}})");
    EXPECT_EQ(opened.result, kErrorPackageRefused);
    EXPECT_FALSE(opened.container);
    EXPECT_THAT(trace.Messages(), Contains(HasSubstr(L"Invalid part name 'vendorPatches/a/%2E%2E/%2E%2E/x.exe'")));
    EXPECT_FALSE(fs::exists(Platform::MapPath(L"C:\\x.exe")));
}

// An empty result is the refusal, so callers have to test for it before using the path. The list
// covers parent steps with either slash, drive and root prefixes, and empty or dot segments; ./x
// is refused although it would stay inside.
TEST_F(PackageAcceptanceTest, SandboxPathsTakeOnlyPlainNames) {
    for (const wchar_t* name : {L"../x", L"a/../../x", L"C:\\x", L"C:x", L"/x", L"a//b", L"./x", L"a\\..\\x"}) {
        SCOPED_TRACE(Narrow(name));
        EXPECT_EQ(MakeSandboxFilePath(kSandbox, name), L"");
    }
    EXPECT_EQ(MakeSandboxFilePath(kSandbox, L"a/b.txt"), L"C:\\Sandbox\\a\\b.txt");
    // Building the path also creates its missing parent folder, so the caller can open the file
    // straight away.
    EXPECT_TRUE(fs::is_directory(Platform::MapPath(L"C:\\Sandbox\\a")));
}

class DeployerCoreExtractionTest : public PackageAcceptanceTest {
protected:
    // Builds and opens a package whose core library has the given content, stored encoded. The
    // result is checked with EXPECT because ASSERT cannot leave a function that returns a value.
    // The caller owns the container.
    std::unique_ptr<Opc::CVersionedContainer> Package(const std::string& core) {
        auto parts = FullParts();
        parts["deployment/KVDeployerCore.dll"] = core;
        OpenedPackage opened = Open(parts, SignedBy("signer") + R"(, "parts": {"deployment/KVDeployerCore.dll": {"encode": {}}})");
        EXPECT_EQ(opened.result, 0u);
        return std::move(opened.container);
    }
    const fs::path m_target = Platform::MapPath(L"C:\\Sandbox\\KVDeployerCore.dll");
};

TEST_F(DeployerCoreExtractionTest, PackagedLibraryIsWrittenDecoded) {
    const auto container = Package("the library");
    // The content is plain text that carries no version, yet asking for 9.9 succeeds: a library
    // taken from the package is not compared with the expected version.
    const DeployerCoreExtraction extraction = ExtractDeployerCoreToSandbox(*container, kSandbox, KVCore::CVersion(L"9.9"));
    EXPECT_EQ(extraction.result, 0u);
    EXPECT_EQ(extraction.path, L"C:\\Sandbox\\KVDeployerCore.dll");
    EXPECT_EQ(Orvena::Testing::ReadFile(m_target), "the library");
}

TEST_F(DeployerCoreExtractionTest, PushedLibraryMustExistWithTheExactVersion) {
    // The package does not supply the library in this test, so the one at the target path counts.
    // The first call finds none there; after the copy the same call succeeds.
    const auto container = Package("");
    EXPECT_EQ(ExtractDeployerCoreToSandbox(*container, kSandbox, KVCore::CVersion(L"7.3.120.4")).result,
              kErrorFileNotFound);
    fs::copy_file(KVDEPLOY_DEPLOYER_CORE, m_target);  // carries version 7.3.120.4
    EXPECT_EQ(ExtractDeployerCoreToSandbox(*container, kSandbox, KVCore::CVersion(L"7.3.120.4")).result, 0u);
    DeployTraceCapture trace;
    EXPECT_EQ(ExtractDeployerCoreToSandbox(*container, kSandbox, KVCore::CVersion(L"7.3")).result,
              kErrorVersionMismatch);
    EXPECT_THAT(trace.Messages(), Contains(L"'C:\\Sandbox\\KVDeployerCore.dll' version mismatch. Expected version "
                                           L"('7.3'), actual version ('7.3.120.4')"));
}

}  // namespace
}  // namespace KVDeploy
