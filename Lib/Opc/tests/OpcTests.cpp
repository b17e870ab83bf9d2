/*
 * Builds signed packages in a temporary folder, damages some of them on purpose, and checks what
 * the container makes of them. A test composes a JSON recipe from the signer's keys, the shared
 * part options and its own additions, has the fixture make the archive, then opens it with or
 * without a certificate validator. Failures at the open are compared by message through
 * OpenFailure; failures of later calls are caught in place. The later tests cover the size limit,
 * changes written back to the archive, empty parts and a package file altered while it is open.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <map>
#include <memory>
#include <string>

#include "Lib/Opc/OpcConstants.h"
#include "Lib/Opc/tests/OpcTestSupport.h"
#include "NativeFramework/KVCore/KVCore/String.h"
#include "NativeFramework/KVCore/KVXml/XmlException.h"
#include "Platform/Windows/System/Clock.h"

namespace {

using namespace OpcTesting;
using Opc::COpc;

// Names are relative paths with "/" that become files on disk and items in the archive. The
// cabinet entry gives its length, 22 (4 letters, 4 zero bytes, 14 more characters), because a
// std::string built from the bare literal would end at the first zero byte after "MSCF".
const std::map<std::string, std::string> kParts = {
    {"readme.txt", "read me first\n"},
    {"cabs/x.cab", std::string("MSCF\0\0\0\0 cabinet bytes", 22)},
    {"cabs/sub/y.txt", "inner text"},
    {"a b.txt", "a part whose item name is escaped"},
    {"cabs/unlisted.bin", "not signed"},
};
// A fragment of the recipe, without outer braces, to be joined to other keys with ", ". It leaves
// "cabs/unlisted.bin" in the archive but outside the signature, and stores "a b.txt" under an
// escaped item name; several tests rely on both.
const std::string kPartOptions =
    R"("parts": {"cabs/x.cab": {"contentType": "application/vnd.ms-cab-compressed", "compress": false},
                 "a b.txt": {"itemName": "a%20b.txt"},
                 "cabs/unlisted.bin": {"listed": "none"}})";

// The expected value comes from the test certificate itself, not from a package, so it can be held
// against what the container reports.
std::vector<std::uint8_t> Thumbprint(const std::string& name) {
    const auto der = Orvena::Testing::GetCodeSigningCertificates().Der(name);
    return KVCore::Security::Cryptography::CX509Certificate(der.data(), static_cast<std::uint32_t>(der.size()))
        .GetThumbprint();
}

// Adds the shared parts and options to the package fixture; a test that needs other parts calls
// Make directly.
class OpcTest : public PackageTest {
protected:
    // `extra` holds further recipe keys without a leading comma. When it is empty the comma is
    // left out too, since a trailing one would not be valid JSON.
    std::filesystem::path MakeSigned(const std::string& extra = "") {
        return Make(kParts, SignedBy("signer") + ", " + kPartOptions + (extra.empty() ? "" : ", " + extra));
    }
};

// Checks that either digest and either form of signature file opens with the validator, and that
// the same packages also open without one.
TEST_F(OpcTest, SignedPackagesOpenWithEverySignatureForm) {
    struct Case {
        const char* what;
        std::string recipe;
    } cases[] = {
        {"sha256, p7s", R"("digest": "sha256", "p7s": true)"},
        {"sha1, p7s", R"("digest": "sha1", "p7s": true)"},
        {"sha256, bin only", R"("digest": "sha256", "p7s": false, "bin": true)"},
        {"sha1, bin only", R"("digest": "sha1", "p7s": false, "bin": true)"},
        {"both", R"("p7s": true, "bin": true)"},
        // The ".p7s" decides; the ".bin" beside it is not looked at.
        {"good p7s beside a wrong bin", R"("p7s": true, "bin": true, "broken": {"binKey": )" + KeyOf("second") + "}"},
    };
    // A new package is made for each recipe, and `what` names the failing row in the output.
    for (const auto& c : cases) {
        const auto package = MakeSigned(c.recipe);
        COpc container(package.wstring(), Trusted(), true);
        EXPECT_EQ(container.GetPartBytes(L"readme.txt", true), ToBytes(kParts.at("readme.txt"))) << c.what;
        // The leading "/" and the capitals are deliberate: the lookup must still find
        // "cabs/x.cab".
        EXPECT_EQ(container.GetPartBytes(L"/CABS/X.CAB", true), ToBytes(kParts.at("cabs/x.cab"))) << c.what;
        EXPECT_EQ(container.GetSigningCertificateThumbprint(), Thumbprint("signer")) << c.what;
        EXPECT_EQ(container.GetPackagePath(), package.wstring());

        // Opened with no validator, yet the part is still read with its digest check on.
        COpc unchecked(package.wstring(), nullptr, true);
        EXPECT_EQ(unchecked.GetPartBytes(L"cabs/sub/y.txt", true), ToBytes(kParts.at("cabs/sub/y.txt"))) << c.what;
    }
}

// Pins down what is skipped when no validator is given: the manifest, the relationship digests and
// the certificate are not required then, while the same packages fail or are checked more strictly
// with one.
TEST_F(OpcTest, WithoutValidatorOnlyTheXmlSignatureCounts) {
    // No manifest, no ".p7s", no ".bin": nothing but the XML signature's digests.
    const auto bare = MakeSigned(R"("manifest": false)");
    // Opens although the manifest is absent, and the part still verifies against the XML
    // signature.
    COpc container(bare.wstring(), nullptr, true);
    EXPECT_EQ(container.GetPartBytes(L"readme.txt", true), ToBytes(kParts.at("readme.txt")));
    // With a validator the manifest is needed, so the open fails at the lookup of that item.
    EXPECT_EQ(OpenFailure(bare, Trusted()),
              L"Unable extract '" + std::wstring(Opc::Constants::SignatureManifestPart) +
                  L"' part-content from the zip archive.: Zip error: 2 (the archive holds no such item).");

    // A relationship part's digest is not checked without a validator, but is with one.
    const auto rels = MakeSigned(R"("tamper": [{"item": "_rels/.rels", "text": )"
                                 R"("<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">)"
                                 R"(<Relationship Id=\"rId1\" Type=\"http://schemas.openxmlformats.org/package/2006/relationships/digital-signature/origin\")"
                                 R"( Target=\"/package/services/digital-signature/origin.psdor\"/></Relationships>"}])");
    // The replaced relationships still lead to the signature origin, so the container can find its
    // signature and opens; only their bytes differ from what was signed.
    EXPECT_EQ(OpenFailure(rels, nullptr), L"");
    // Only the start of the message is compared, as the computed and expected hashes may follow
    // it.
    EXPECT_NE(OpenFailure(rels, Trusted()).find(L"Computed hash does not match precomputed hash for container part named "
                                                L"'_rels/.rels'"),
              std::wstring::npos);

    // Of two relationships of one type only the first counts, so a second origin is no error.
    EXPECT_EQ(OpenFailure(MakeSigned(R"("broken": {"originRelationships": 2})"), Trusted()), L"");

    // No certificate: the thumbprint is empty without a validator; with one it cannot open.
    const auto anonymous = MakeSigned(R"("broken": {"omitCertificate": true})");
    // A missing certificate gives an empty thumbprint here rather than an exception, so a caller
    // must test for empty.
    EXPECT_TRUE(COpc(anonymous.wstring(), nullptr, true).GetSigningCertificateThumbprint().empty());
    EXPECT_EQ(OpenFailure(anonymous, Trusted()),
              L"Missing or malformed X509Certificate element in '" + anonymous.wstring() + L"'.");
}

// Each row breaks a package in one way and names a piece of the message that the refusal must
// contain. The `validator` flag matters: some faults are found by the XML signature's digests
// alone, others need the manifest and its signature to be checked.
TEST_F(OpcTest, MaliciousPackagesAreRefused) {
    const std::string origin = "http://schemas.openxmlformats.org/package/2006/relationships/digital-signature/origin";
    struct Case {
        const char* what;
        std::string recipe;
        bool validator;
        std::wstring message;  // a part of the message
    } cases[] = {
        {"tampered listed part", R"("tamper": [{"item": "readme.txt", "flip": 3}])", false,
         L"Computed hash does not match precomputed hash for container part named 'readme.txt'"},
        {"tampered listed part, validator", R"("tamper": [{"item": "cabs/x.cab", "flip": 0}])", true,
         L"Computed hash does not match precomputed hash for container part named 'cabs/x.cab'"},
        {"tampered signature part",
         R"("tamper": [{"item": "package/services/digital-signature/xml-signature/3f1c9a7e0b5d4e2c8a6f1b0d9e7c5a31.psdsxs", "flipText": "2026-01-01T00:00:00Z"}])",
         true, L"Failed computed/precomputed hash match for package part"},
        {"CMS content differs from the manifest", R"("broken": {"p7sContent": "another manifest digest"})", true,
         L"Container is not properly signed"},
        {"p7s by another signer",
         R"("broken": {"p7sSigner": {"certificate": )" +
             Quoted(Orvena::Testing::GetCodeSigningCertificates().Pem("second")) + R"(, "key": )" + KeyOf("second") +
             "}}",
         true, L"Container is not properly signed"},
        {"wrong bin", R"("p7s": false, "bin": true, "broken": {"binKey": )" + KeyOf("second") + "}", true,
         L"Container is not properly signed"},
        {"manifest without the signature part",
         R"("broken": {"manifestOmits": ["package/services/digital-signature/xml-signature/3f1c9a7e0b5d4e2c8a6f1b0d9e7c5a31.psdsxs"]})",
         true, L"Missing hash information in 'package/services/digital-signature/bin-signature/KVSignatureManifest.xml'"},
        {"no certificate", R"("broken": {"omitCertificate": true})", true, L"Missing or malformed X509Certificate element"},
        {"no origin relationship", R"("broken": {"originRelationships": 0})", false,
         L"Unexpected number '0' of relationships '" + Widen(origin) + L"' in '"},
        {"empty reference URI", R"("broken": {"referenceUri": {"readme.txt": ""}})", false,
         L"Unable to unescape URI ''"},
        {"empty reference URI, validator", R"("broken": {"referenceUri": {"readme.txt": ""}})", true,
         L"Unable to unescape URI ''"},
        {"unsupported digest method", R"("broken": {"digestMethod": "http://www.w3.org/2001/04/xmldsig-more#md5"})", false,
         L"Unsupported digest generator algorithm 'http://www.w3.org/2001/04/xmldsig-more#md5'"},
        {"unsupported digest method, validator",
         R"("broken": {"digestMethod": "http://www.w3.org/2001/04/xmldsig-more#md5"})", true,
         L"Unsupported digest generator algorithm 'http://www.w3.org/2001/04/xmldsig-more#md5'."},
        // An unsigned item in front of the signed one it would shadow: the archive reader
        // already refuses two entries whose names differ only in case.
        {"duplicate name by case", R"("extraItems": [{"itemName": "README.TXT", "text": "evil", "first": true}])", false,
         L"entries 'README.TXT' and 'readme.txt' have the same name"},
        {"duplicate name by escape", R"("extraItems": [{"itemName": "A b.txt", "text": "evil", "first": true}])", true,
         L"Duplicate part name 'a b.txt'"},
        {"duplicate name by escaped letter", R"("extraItems": [{"itemName": "readm%65.txt", "text": "evil"}])", false,
         L"Duplicate part name 'readme.txt'"},
        {"DOCTYPE in the package relationships", R"("broken": {"relsDoctype": true})", false, L""},
    };
    // Two checks per row: the package must not open, and it must fail for the expected reason, so
    // that an unrelated error does not pass for the right one.
    for (const auto& c : cases) {
        const auto package = MakeSigned(c.recipe);
        const std::wstring message = OpenFailure(package, c.validator ? Trusted() : nullptr);
        EXPECT_FALSE(message.empty()) << c.what << " opened";
        // The DOCTYPE row has an empty expected text, which is found at position 0 of any message,
        // so for that row this check proves nothing and the exception type is tested below.
        EXPECT_NE(message.find(c.message), std::wstring::npos) << c.what << ": " << std::string(message.begin(), message.end());
    }
    // The DOCTYPE is refused by the XML reader itself.
    const auto doctype = MakeSigned(R"("broken": {"relsDoctype": true})");
    // OpenFailure catches the base exception and keeps only its message, so the type has to be
    // checked on a direct open.
    EXPECT_THROW(COpc(doctype.wstring(), nullptr, true), KVXml::CXmlException);
}

// The offending item is an extra one that the signature does not list, and the open still fails:
// names are checked for the whole archive, not just for signed parts.
TEST_F(OpcTest, ItemNamesThatAreNoPartNamesAreRefused) {
    // The name as decoded counts: "%2e%2e" is "..", "%3A" a colon that would name a drive or a
    // stream where the part becomes a file.
    for (const char* name : {"../evil.txt", "cabs/../../evil.txt", "/etc/evil.txt", "cabs//x.txt", "cabs/./x.txt",
                             "cabs\\\\x.txt", "cabs/x.", "cabs./x.txt", "cabs%2fx.txt", "cabs%5Cx.txt", "dir/",
                             "bad%zzescape", "nul%00byte", "cabs/%2e%2e/%2e%2e/evil.txt", "cabs/%2E/x.txt",
                             "cabs/x%2e", "cabs/a%3Ab.txt", "cabs/a:b.txt", "C%3A/evil.txt", "cabs/x%20",
                             "cabs/a%3Fb.txt", "cabs/a%2Ab.txt", "cabs/a%7Cb.txt", "cabs/a%0Ab.txt"}) {
        // The name is pasted into JSON unescaped, so it must already be valid there. For the
        // backslash case the C++ literal yields two backslashes, which JSON reads as one.
        const auto package = MakeSigned(std::string(R"("extraItems": [{"itemName": ")") + name + R"(", "text": "x"}])");
        const std::wstring message = OpenFailure(package, nullptr);
        // Only the common start is compared, because the rest of the message depends on the name.
        EXPECT_TRUE(message.starts_with(L"Invalid part name '")) << name << ": " << std::string(message.begin(), message.end());
    }
}

// A name longer than the file systems take (a folder or file name past 255 bytes, as written here
// in UTF-8, or a whole name past 1,024) is refused at the open, as the other name rules are,
// before any part is written; a name at those bounds is a part.
TEST_F(OpcTest, NamesLongerThanAFileSystemTakesAreRefused) {
    // The letter takes two bytes in UTF-8, so 200 of them make 400 bytes although a count of
    // characters would stay below 255.
    std::string accented;
    // Each letter is written as six characters, 1,200 in all, but decodes to the same 400 bytes;
    // both spellings must be refused.
    std::string escaped;
    for (int i = 0; i < 200; ++i) {
        accented += "\u00e9";
        escaped += "%C3%A9";
    }
    // The loop stops at 715 folders, 5,005 bytes, and "x.txt" brings the name to 5,010. No single
    // folder is long, so only the whole length can be the cause.
    std::string deep;
    while (deep.size() < 5000) deep += "folder/";
    // 5 bytes for "cabs/" and four times 251 make 1,009, so 15 more give exactly 1,024 and 16 give
    // 1,025. The folders have 250 bytes to stay under the limit for a single name.
    std::string folders = "cabs/";
    for (int i = 0; i < 4; ++i) folders += std::string(250, 'f') + "/";
    const struct {
        const char* what;
        std::string name;  // as written in the recipe's JSON
        bool refused;
    } cases[] = {
        {"a 256-byte file name", "cabs/" + std::string(256, 'a'), true},
        {"a 255-byte file name", "cabs/" + std::string(255, 'a'), false},
        {"200 accented letters (400 bytes)", "cabs/" + accented, true},
        {"200 accented letters, escaped", "cabs/" + escaped, true},
        {"a 5,000-byte name", deep + "x.txt", true},
        {"a 1,024-byte name", folders + std::string(15, 'x'), false},
        {"a 1,025-byte name", folders + std::string(16, 'x'), true},
    };
    // The accepted rows sit right at the bounds, so a limit that is off by one in either direction
    // fails a row.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto package = MakeSigned(R"("extraItems": [{"itemName": ")" + c.name + R"(", "text": "x"}])");
        const std::wstring message = OpenFailure(package, nullptr);
        if (c.refused) {
            EXPECT_TRUE(message.starts_with(L"Invalid part name '")) << std::string(message.begin(), message.end());
        } else {
            EXPECT_TRUE(message.empty()) << std::string(message.begin(), message.end());
        }
    }
}

// A part whose item name is percent-encoded is one part, under its decoded name, whether the
// XML signature, the manifest or the archive names it: listed once, read from its item.
TEST_F(OpcTest, APercentEncodedPartIsOnePartUnderItsDecodedName) {
    // The accented letters are spelled as their UTF-8 bytes, which makes the file name independent
    // of how the compiler encodes literals.
    const std::map<std::string, std::string> parts = {
        {"vendorPatches/\xC3\xA9t\xC3\xA9.msu", "accented"},
        {"vendorPatches/plain.msu", "plain"},
        {"supportFiles/sub dir/tool.exe", "tool"},
    };
    const std::string options =
        R"("parts": {"vendorPatches/\u00e9t\u00e9.msu": {"itemName": "vendorPatches/%C3%A9t%C3%A9.msu"},
                     "supportFiles/sub dir/tool.exe": {"itemName": "supportFiles/sub%20dir/tool.exe"}})";
    for (const char* digest : {"sha256", "sha1"}) {
        const auto package = Make(parts, SignedBy("signer") + ", " + options + R"(, "digest": ")" + digest + "\"");
        // Both modes are needed: with a validator the manifest's names join the list, and an
        // undecoded name there would show up as a second entry.
        for (const bool validator : {true, false}) {
            SCOPED_TRACE(std::string(digest) + (validator ? ", validator" : ""));
            COpc container(package.wstring(), validator ? Trusted() : nullptr, true);
            // The names come back relative to the section and in sorted order: "p" comes before
            // U+00E9.
            EXPECT_EQ(container.GetSectionPartNames(L"vendorPatches"),
                      (std::vector<std::wstring>{L"plain.msu", L"\u00e9t\u00e9.msu"}));
            EXPECT_EQ(container.GetSectionPartNames(L"supportFiles"), (std::vector<std::wstring>{L"sub dir/tool.exe"}));
            EXPECT_EQ(container.GetPartBytes(L"vendorPatches/\u00e9t\u00e9.msu", true), ToBytes("accented"));
            EXPECT_EQ(container.GetPartBytes(L"supportFiles/sub dir/tool.exe", true), ToBytes("tool"));
            // The escaped spelling is not a second name for the part; callers must ask with the
            // decoded one.
            EXPECT_FALSE(container.PartExists(L"vendorPatches/%C3%A9t%C3%A9.msu"));
        }
    }
}

// Fixes the order of checks at the open: an unacceptable signer must be reported even when a
// digest would fail as well.
TEST_F(OpcTest, TheSignerIsValidatedBeforeAnyDigest) {
    // Every package here also has a tampered part: the certificate's verdict comes first.
    const std::string tampered = R"("tamper": [{"item": "readme.txt", "flip": 0}])";
    // Signed with a certificate that the trust check refuses, so the expected message speaks of
    // the signer although "readme.txt" was altered too.
    const auto stray = Make(kParts, SignedBy("straysigner") + ", " + kPartOptions + ", " + tampered);
    EXPECT_EQ(OpenFailure(stray, Trusted()), L"Signing certificate validation failed in '" + stray.wstring() + L"'.");

    const auto good = MakeSigned(tampered);
    {
        // Moves the clock ten days ahead, where the signer's certificate no longer passes. The
        // block ends the override, since the last check of the test needs the same certificate to
        // be accepted again.
        Platform::ScopedClock later(std::make_shared<Platform::ManualClock>(std::chrono::system_clock::now() +
                                                                            std::chrono::hours(24 * 10)));
        EXPECT_EQ(OpenFailure(good, Trusted()), L"Signing certificate validation failed in '" + good.wstring() + L"'.");
    }
    int calls = 0;
    // The comma expression counts the call and then returns false, so this validator refuses
    // whatever it is shown.
    EXPECT_EQ(OpenFailure(good, [&](const auto&) { return ++calls, false; }),
              L"Signing certificate validation failed in '" + good.wstring() + L"'.");
    // One open must ask the validator once; a second call would repeat whatever work or prompting
    // a caller's validator does.
    EXPECT_EQ(calls, 1);
    // Once the signer is accepted, the tampered part is what stops the same package.
    EXPECT_NE(OpenFailure(good, Trusted()).find(L"Computed hash does not match"), std::wstring::npos);
}

// The look before the verified open reads the signature alone: it names the signer of a
// package whose parts no longer match, which the open then refuses, and fails as the open
// does where it reads the same things.
TEST_F(OpcTest, SignerThumbprintIsReadWithoutOpeningTheContainer) {
    const auto good = MakeSigned();
    // Compared with the signer on an intact package first, as the baseline for the damaged ones.
    EXPECT_EQ(Opc::LookAtSignature(good.wstring()).thumbprint, Thumbprint("signer"));
    const auto anonymous = MakeSigned(R"("broken": {"omitCertificate": true})");
    // As with a container opened without a validator, a missing certificate gives an empty
    // thumbprint and no exception.
    EXPECT_TRUE(Opc::LookAtSignature(anonymous.wstring()).thumbprint.empty());

    const auto tampered = MakeSigned(R"("tamper": [{"item": "readme.txt", "flip": 0}])");
    // The thumbprint is still reported for a tampered package, so having one says nothing about
    // whether the parts match their digests.
    EXPECT_EQ(Opc::LookAtSignature(tampered.wstring()).thumbprint, Thumbprint("signer"));
    EXPECT_NE(OpenFailure(tampered, nullptr).find(L"Computed hash does not match"), std::wstring::npos);

    const auto badName = MakeSigned(R"("extraItems": [{"itemName": "../evil.txt", "text": "x"}])");
    const auto missing = m_temp.Path() / "absent.zip";
    // One package has a forbidden item name and the other path does not exist; the look and the
    // open must word both failures alike.
    for (const auto& package : {badName, missing}) {
        std::wstring message;
        try {
            Opc::LookAtSignature(package.wstring());
            // Records a failure without leaving the loop, so the second package is still tried.
            ADD_FAILURE() << package << ": nothing thrown";
        } catch (const KVCore::CException& e) {
            message = e.GetMessage();
        }
        EXPECT_EQ(message, OpenFailure(package, nullptr)) << package;
    }
}

// The signer is the one the opening read: asked later, the container does not read the file
// again, so a package file emptied in place after the opening (past what the archive reader
// holds of it in memory) changes nothing.
TEST_F(OpcTest, SignerIsTheOneTheOpeningRead) {
    // The filler makes the signature part large and it is stored uncompressed, so that a late read
    // would have to go back to the file and would find it empty.
    const auto package = MakeSigned(
        R"("signatureFiller": 20000, "storedItems": ["package/services/digital-signature/xml-signature/)"
        R"(3f1c9a7e0b5d4e2c8a6f1b0d9e7c5a31.psdsxs"])");
    // Both containers are opened before the file is emptied, because the rule must hold with and
    // without a validator.
    COpc verified(package.wstring(), Trusted(), true);
    COpc unchecked(package.wstring(), nullptr, true);
    { std::ofstream(package, std::ios::binary | std::ios::trunc); }
    // Stops here if the file was not emptied, since the checks below would then prove nothing.
    ASSERT_EQ(std::filesystem::file_size(package), 0u);
    EXPECT_EQ(verified.GetSigningCertificateThumbprint(), Thumbprint("signer"));
    EXPECT_EQ(unchecked.GetSigningCertificateThumbprint(), Thumbprint("signer"));

    // Without a validator the certificate is only decoded when asked for.
    const auto notDer = MakeSigned(R"("broken": {"certificateText": "bm90IGEgY2VydGlmaWNhdGU="})");
    // Opens without complaint because the malformed certificate has not been decoded yet; the
    // exception comes with the first request for the thumbprint.
    COpc container(notDer.wstring(), nullptr, true);
    EXPECT_THROW(container.GetSigningCertificateThumbprint(), KVCore::CException);
    // A validator needs the decoded certificate, so here the same fault already fails the open.
    EXPECT_NE(OpenFailure(notDer, Trusted()).find(L"ASN1 bad tag value met."), std::wstring::npos);
}

// The container opens with unsigned parts inside, so the protection lies in the read: with
// verification on, a part outside the signature is refused.
TEST_F(OpcTest, PartsAddedAfterSigningAreNotHandedOutAsSigned) {
    const auto package = MakeSigned(R"("tamper": [{"add": "cabs/late.cab", "text": "added later"}])");
    COpc container(package.wstring(), Trusted(), true);
    // Existence is a matter of the archive, not of the signature; a caller must not take it as a
    // sign that the part is signed.
    EXPECT_TRUE(container.PartExists(L"cabs/late.cab"));
    // One part was added after signing, the other was there but left out of the signature; both
    // must be refused with the same message.
    for (const wchar_t* name : {L"cabs/late.cab", L"cabs/unlisted.bin"}) {
        try {
            container.GetPartBytes(name, true);
            ADD_FAILURE() << "an unsigned part was handed out";
        } catch (const Opc::CContainerException& e) {
            EXPECT_EQ(e.GetMessage(), L"Part '" + std::wstring(name) + L"' is not covered by the signature of '" +
                                          package.wstring() + L"'.");
        }
    }
    // With verification off the bytes are returned, so the caller who passes false takes on
    // unsigned content.
    EXPECT_EQ(container.GetPartBytes(L"cabs/late.cab", false), ToBytes("added later"));
    // The content types item can be read with verification on and does not fall under the refusal
    // above.
    EXPECT_FALSE(container.GetPartBytes(L"[Content_Types].xml", true).empty());
    // The section lists signed parts only: both unsigned names are absent although they exist in
    // the archive.
    EXPECT_EQ(container.GetSectionPartNames(L"cabs"), (std::vector<std::wstring>{L"sub/y.txt", L"x.cab"}));
}

TEST_F(OpcTest, LookupsSectionsAndContentTypes) {
    // Without a validator the listed parts are those of the XML signature alone (with one,
    // the manifest's names, as written, join them).
    const auto package = MakeSigned(R"("version": "1.2.3.4")");
    COpc container(package.wstring(), nullptr, true);
    struct Exists {
        const wchar_t* name;
        bool exists;
    } exists[] = {{L"readme.txt", true},  {L"/README.TXT", true}, {L"Cabs/Sub/Y.TXT", true},
                  {L"a b.txt", true},     {L"a%20b.txt", false}, {L"cabs/unlisted.bin", true},
                  {L"//readme.txt", false}, {L"nothing", false}};
    // The name's length stands in for the wide name in the failure output.
    for (const auto& e : exists) EXPECT_EQ(container.PartExists(e.name), e.exists) << std::wstring(e.name).size();
    // Upper case and a leading "/" find the part under its decoded name, and its digest is still
    // checked.
    EXPECT_EQ(container.GetPartBytes(L"/A B.TXT", true), ToBytes(kParts.at("a b.txt")));

    // A named section includes parts in its subfolders, with the rest of the path kept
    // ("sub/y.txt"), while the empty name gives just the parts outside any folder. An unknown
    // section gives an empty list, not an error.
    struct Section {
        const wchar_t* name;
        std::vector<std::wstring> parts;
    } sections[] = {
        {L"", {L"a b.txt", L"readme.txt"}},
        {L"cabs", {L"sub/y.txt", L"x.cab"}},
        {L"CABS", {L"sub/y.txt", L"x.cab"}},
        {L"cabs/sub", {L"y.txt"}},
        {L"docProps", {L"core.xml"}},
        {L"missing", {}},
    };
    for (const auto& s : sections) EXPECT_EQ(container.GetSectionPartNames(s.name), s.parts) << s.parts.size();
    try {
        // A trailing "/" is an error rather than being trimmed, so callers must pass "cabs".
        container.GetSectionPartNames(L"cabs/");
        ADD_FAILURE() << "a section name ending in '/' was accepted";
    } catch (const Opc::CContainerException& e) {
        EXPECT_EQ(e.GetMessage(), L"Section name 'cabs/' cannot end with a '/'");
    }

    // The row "cabs.d/noextension" guards the search for the extension: the dot belongs to the
    // folder, so no type may be derived from it. Where nothing matches the result is an empty
    // string.
    struct ContentType {
        const wchar_t* name;
        const wchar_t* type;
    } types[] = {
        {L"/cabs/x.cab", L"application/vnd.ms-cab-compressed"},
        // Overrides are keyed as written, with their "/": without it only the extension counts.
        {L"cabs/x.cab", L""},
        {L"/docProps/core.xml", L"application/vnd.openxmlformats-package.core-properties+xml"},
        {L"docProps/core.xml", L"application/xml"},
        {L"_rels/.rels", L"application/vnd.openxmlformats-package.relationships+xml"},
        {L"cabs.d/noextension", L""},
        {L"readme.txt", L""},
    };
    for (const auto& t : types) EXPECT_EQ(container.GetContentType(t.name), t.type) << std::wstring(t.name).size();
    EXPECT_EQ(container.GetContainerVersion(), KVCore::CVersion(1, 2, 3, 4));

    // An empty name and a null one must fail alike in the three lookups, with the exception naming
    // the parameter.
    for (auto call : std::vector<std::function<void()>>{[&] { container.GetPartBytes(L"", true); },
                                                        [&] { container.PartExists(L""); },
                                                        [&] { container.GetContentType(nullptr); }}) {
        try {
            call();
            ADD_FAILURE() << "an empty part name was accepted";
        } catch (const KVCore::CArgumentException& e) {
            EXPECT_EQ(e.GetParamName(), L"partName");
        }
    }
    try {
        container.GetPartBytes(L"nothing", true);
        ADD_FAILURE() << "a missing part was handed out";
    } catch (const KVCore::CArgumentException& e) {
        // A missing part is reported under another parameter name than an empty one, which lets a
        // caller tell the two apart.
        EXPECT_EQ(e.GetParamName(), L"partPath");
        EXPECT_NE(e.GetMessage().find(L"Unable to find 'nothing' part in the container"), std::wstring::npos);
    }
}

// The error column has three meanings: empty says that the package opens with the given version,
// "*" says that it must fail with some message, and other text must match exactly.
TEST_F(OpcTest, ContainerVersionTable) {
    struct Case {
        const char* recipe;
        KVCore::CVersion version;
        std::wstring error;
    } cases[] = {
        {"", KVCore::CVersion(), L""},
        {R"(, "version": "5.6")", KVCore::CVersion(L"5.6"), L""},
        {R"(, "version": "10.20.30.40")", KVCore::CVersion(10, 20, 30, 40), L""},
        {R"(, "version": "1.2a")", {}, L"Badly formed OPC container version number."},
        {R"(, "version": "1.2", "created": "not a date")", {}, L"*"},
    };
    for (const auto& c : cases) {
        // The recipe column begins with its own comma, since it is appended straight after the
        // signer's keys.
        const auto package = Make(kParts, SignedBy("signer") + c.recipe);
        if (c.error.empty()) {
            EXPECT_EQ(OpenFailure(package, Trusted()), L"") << c.recipe;
            // The first row has no version in its recipe, so the container must report the default
            // one.
            EXPECT_EQ(COpc(package.wstring(), Trusted(), true).GetContainerVersion(), c.version) << c.recipe;
        } else {
            const std::wstring message = OpenFailure(package, Trusted());
            EXPECT_FALSE(message.empty()) << c.recipe;
            if (c.error != L"*") {
                EXPECT_EQ(message, c.error) << c.recipe;
            }
        }
    }
}

// A part of exactly the limit is read, and one byte more is refused.
TEST_F(OpcTest, PartSizeLimitIsInclusive) {
    // 134,217,728 bytes, so the second package's part has 134,217,729, the number in the expected
    // message.
    const std::string exact(Opc::Constants::MaxPartSize, 'z');
    const auto fits = Make({{"big.bin", exact}}, SignedBy("signer") + R"(, "parts": {"big.bin": {"compress": false}})");
    {
        // The block closes the first container before the second large package is made.
        COpc container(fits.wstring(), Trusted(), true);
        EXPECT_EQ(container.GetPartBytes(L"big.bin", true).size(), Opc::Constants::MaxPartSize);
    }
    const auto tooBig =
        Make({{"big.bin", exact + "z"}}, SignedBy("signer") + R"(, "parts": {"big.bin": {"compress": false}})");
    try {
        // The part is not asked for: the open itself reads it to check its digest, so the limit
        // already applies there, even without a validator.
        COpc container(tooBig.wstring(), nullptr, true);
        FAIL() << "a part above the limit was read";
    } catch (const Opc::CContainerException& e) {
        EXPECT_EQ(e.GetCode(), 223);
        EXPECT_EQ(e.GetMessage(),
                  L"Parts larger than 128 MB are currently not supported. Extracted size of 'big.bin' = '134217729'.: "
                  L"Zip error: 223 (the item is larger than a part may be).");
    }
}

}  // namespace

namespace {

using namespace OpcTesting;

// No members of its own; it exists to group the tests that change a package under a separate suite
// name.
class OpcWritingTest : public PackageTest {};

// Changes are first checked in the open container and then, after it is destroyed, in a second one
// that reads the archive afresh.
TEST_F(OpcWritingTest, AddDeleteAndRenameReachTheArchive) {
    const auto package = Make({{"readme.txt", "read me"}, {"keep.txt", "kept"}}, SignedBy("signer"));
    {
        // The third argument is false here, unlike in the reading tests, and the block matters:
        // the archive is written when this container is destroyed.
        Opc::COpc container(package.wstring(), nullptr, false);
        // The leading "/" and the backslash are normalized, so the part is found as "new/part.txt"
        // just below.
        container.AddPart(L"/new\\part.txt", ToBytes("added"), true);
        EXPECT_EQ(container.GetPartBytes(L"new/part.txt", true), ToBytes("added"));
        try {
            // Names are compared without regard to case, so this is the same part; the message
            // repeats the name as the caller wrote it.
            container.AddPart(L"NEW/PART.TXT", ToBytes("again"), false);
            ADD_FAILURE() << "a part was added twice";
        } catch (const KVCore::CInvalidOperationException& e) {
            EXPECT_EQ(e.GetMessage(), L"partName = 'NEW/PART.TXT' already exists in container");
        }
        container.RenamePart(L"/readme.txt", L"docs/readme.txt", false);
        // The old name must be gone at once, before anything is written back.
        EXPECT_FALSE(container.PartExists(L"readme.txt"));
        EXPECT_EQ(container.GetPartBytes(L"docs/readme.txt", true), ToBytes("read me"));
        container.DeletePart(L"new/part.txt");
        EXPECT_FALSE(container.PartExists(L"new/part.txt"));
        try {
            // Deleting a part a second time throws instead of passing silently.
            container.DeletePart(L"new/part.txt");
            ADD_FAILURE() << "a missing part was deleted";
        } catch (const KVCore::CInvalidOperationException& e) {
            EXPECT_EQ(e.GetMessage(), L"Failed to find partName = 'new/part.txt' in m_partNameToInfoMap");
        }
        try {
            container.RenamePart(L"", L"x", false);
            ADD_FAILURE() << "an empty name was renamed";
        } catch (const KVCore::CArgumentException& e) {
            EXPECT_EQ(e.GetParamName(), L"fromPartName");
        }
    }
    // Written back when the container went: the renamed part is there, unsigned.
    Opc::COpc reopened(package.wstring(), nullptr, true);
    EXPECT_FALSE(reopened.PartExists(L"new/part.txt"));
    EXPECT_FALSE(reopened.PartExists(L"readme.txt"));
    // Verification is off because the signature covers the old name and not this one.
    EXPECT_EQ(reopened.GetPartBytes(L"docs/readme.txt", false), ToBytes("read me"));
    // A part that was not touched keeps its signature through the rewriting, so it still passes
    // with verification on.
    EXPECT_EQ(reopened.GetPartBytes(L"keep.txt", true), ToBytes("kept"));
}

}  // namespace

namespace {

// A part that holds nothing is read as nothing: stored or deflated, through its digest check.
TEST_F(OpcTest, AnEmptyPartReadsAsZeroBytes) {
    // A copy, because kParts is shared by the other tests and constant.
    std::map<std::string, std::string> parts = kParts;
    parts["empty/stored.bin"] = "";
    parts["empty/deflated.bin"] = "";
    const auto package =
        Make(parts, SignedBy("signer") + R"(, "parts": {"empty/stored.bin": {"compress": false}})");
    // With a validator the open checks the digests too, so an empty part has to pass there as well
    // as in the reads below.
    COpc container(package.wstring(), Trusted(), true);
    EXPECT_TRUE(container.GetPartBytes(L"empty/stored.bin", true).empty());
    EXPECT_TRUE(container.GetPartBytes(L"empty/deflated.bin", true).empty());
}

// The file changes under the open container: the part no longer reads, and that is a failure of
// the container that names the part and says why, as the opening would have.
TEST_F(OpcTest, APartThatNoLongerReadsIsAContainerFailureInWords) {
    // A stored filler before the part keeps it out of what the archive last read into its
    // buffer (the content types, at the start).
    std::map<std::string, std::string> parts = kParts;
    // 256 KiB of filler, to put distance between the part and the data the archive reader has
    // buffered.
    std::string filler(256 * 1024, '\0');
    // A multiplicative pattern gives varied bytes that are the same on each run: for i = 1 the
    // shifted value is 324,027, whose low eight bits are 187.
    for (std::size_t i = 0; i < filler.size(); ++i) filler[i] = static_cast<char>((i * 2654435761u) >> 13);
    parts["big/filler.bin"] = filler;
    // "readme.txt" has to be stored uncompressed, or its text could not be found in the raw bytes
    // of the package below.
    const auto package = Make(parts, SignedBy("signer") + ", " + kPartOptions +
                                         R"(, "storedItems": ["readme.txt", "big/filler.bin"])");
    // The container must be opened before the file is changed; otherwise the open would already
    // refuse the package.
    COpc container(package.wstring(), Trusted(), true);
    {
        std::string bytes = Orvena::Testing::ReadFile(package);
        const std::size_t at = bytes.find("read me first");
        ASSERT_NE(at, std::string::npos);
        // One letter is replaced by another, so sizes and offsets in the archive stay valid and
        // only the entry's checksum is wrong.
        bytes[at] = 'R';
        // Opening for both input and output keeps the existing file and overwrites it in place, so
        // the container's open handle sees the change.
        std::fstream file(package, std::ios::in | std::ios::out | std::ios::binary);
        file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }
    try {
        // The archive's own checksum fails before a digest can be compared, which is why the
        // message speaks of CRC-32.
        container.GetPartBytes(L"readme.txt", true);
        FAIL() << "a changed part was read";
    } catch (const Opc::CContainerException& e) {
        // An rfind that starts at position 0 and returns 0 means that the message begins with this
        // text.
        const std::wstring message = e.GetMessage();
        // The archive's reason in words first, its detail after, and no bare library code.
        EXPECT_EQ(message.rfind(L"Unable to read part 'readme.txt' of '" + package.wstring() +
                                    L"': the entry's data is not what was stored (CRC-32 mismatch",
                                0),
                  0u)
            << KVCore::CString::ToMultiByte(message);
        // Neither a bare numeric code nor a C++ type name may leak into the message.
        EXPECT_EQ(message.find(L"'-3'"), std::wstring::npos);
        EXPECT_EQ(message.find(L"class "), std::wstring::npos);
    }
}

}  // namespace
