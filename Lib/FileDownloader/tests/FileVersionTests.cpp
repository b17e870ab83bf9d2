/*
 * Checks how a downloadable file record finds the version of the file at its destination and
 * decides from it whether that file is current. The fixture builds records for C:\dest below a
 * temporary root, and the tests put XML, executables, packages or encoded files there before
 * asking the record. Lower-level tests call the XML reader and the text decoder directly. The last
 * group runs real downloads from a share and checks which signers are accepted.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "Lib/FileDownloader/FileDownloader.h"
#include "NativeFramework/KVCore/KVCore/Diagnostics/tests/CoreTraceCapture.h"
#include "NativeFramework/KVCore/KVCore/Exception.h"
#include "Platform/TestSupport/CodeSigning.h"
#include "Platform/TestSupport/CodeSigningCertificates.h"
#include "Platform/TestSupport/PackageMaker.h"
#include "Platform/TestSupport/TestSupport.h"
#include "Platform/Windows/Process/VersionNote.h"
#include "Platform/Windows/System/WideText.h"

// This program carries the version note of the platform's own programs; its note section,
// copied out into a small ELF file, is a program with a version.
ORV_VERSION_NOTE(6, 1, 7, 2);

namespace {

using fileDownloader::CDownloadableFile;
using fileDownloader::CDownloadSource;
using fileDownloader::CFileSet;
using fileDownloader::CFileSetDownload;
using fileDownloader::CSingleFileDownload;
using KVCore::CVersion;
using Orvena::Testing::WriteFile;

class FileVersionTest : public ::testing::Test {
protected:
    std::filesystem::path Destination(const std::string& name) const { return root.Path() / "drive_c" / "dest" / name; }

    // The file need not exist yet, and nothing marks it as fetched, so any later answer about
    // currency rests on the expected version and on what is on disk.
    CDownloadableFile Record(const std::string& name, const CVersion& expected) const {
        CDownloadableFile file;
        file.destinationFolder = L"C:\\dest";
        file.fileName = Platform::FromUtf8(name);
        file.expectedVersion = expected;
        return file;
    }
    // The file is written first because the version is read from the destination at the time of
    // the question.
    bool Current(const std::string& name, const std::string& content, const CVersion& expected) {
        WriteFile(Destination(name), content);
        return Record(name, expected).DestinationIsCurrent();
    }

    Orvena::Testing::ScopedPlatformRoot root;
};

// Wraps the attributes in one empty Data element after an XML declaration, the smallest document
// the version reader is given here.
std::string Xml(const std::string& attributes) { return "<?xml version=\"1.0\"?>\n<Data " + attributes + "/>\n"; }

TEST_F(FileVersionTest, CurrencyFollowsTheVersionAtTheDestination) {
    struct Case {
        const char* name;
        std::string content;
        CVersion expected;
        bool current;
    } cases[] = {
        {"a.xml", Xml("Version=\"2.0.0.0\""), CVersion(L"2.0"), true},
        {"b.xml", Xml("Version=\"2.0\""), CVersion(L"2.0.1"), false},
        {"c.xml", Xml("Version=\"2.1\""), CVersion(L"2.0.5.5"), true},
        {"d.xml", Xml("DataVersion=\"3.1\" Version=\"9.9\""), CVersion(L"3.2"), false},
        {"e.xml", Xml("DataVersion=\"3.1\" Version=\"9.9\""), CVersion(L"3.1"), true},
        {"f.xml", Xml("Version=\"not a version\""), CVersion(L"1.0"), false},
        {"g.xml", Xml("Version=\"5.0\" Date=\"2024.01.02\""), CVersion(L"1.0"), false},
        {"h.xml", Xml("Name=\"x\""), CVersion(L"1.0"), false},
        {"i.cab", "MSCF", CVersion(L"0.1"), false},
        {"j.msi", "msi", CVersion(L"1.0"), false},
        {"k.zip", "not a zip", CVersion(L"1.0"), false},
    };
    for (const auto& c : cases) EXPECT_EQ(Current(c.name, c.content, c.expected), c.current) << c.name;
}

TEST_F(FileVersionTest, WithoutExpectedVersionOnlyAFetchMakesAFileCurrent) {
    // An empty expected version means that none is demanded. Presence alone proves nothing then,
    // and the flag set by a successful fetch has to decide.
    auto file = Record("n.bin", CVersion());
    EXPECT_FALSE(file.DestinationIsCurrent());
    WriteFile(Destination("n.bin"), "x");
    EXPECT_FALSE(file.DestinationIsCurrent());
    file.fetchedSuccessfully = true;
    EXPECT_TRUE(file.DestinationIsCurrent());
}

TEST_F(FileVersionTest, ExecutablesAreReadByTheirVersionResource) {
    // An empty name gives the destination folder itself, which must exist before the helper
    // programs write into it.
    std::filesystem::create_directories(Destination(""));
    Orvena::Testing::MakePe(Destination("p.exe"), 4096, "4.3.2.1");
    auto file = Record("p.exe", CVersion(L"4.3.2.1"));
    EXPECT_EQ(file.GetDestinationVersion(), CVersion(L"4.3.2.1"));
    EXPECT_TRUE(file.DestinationIsCurrent());
    file.expectedVersion = CVersion(L"4.3.3");
    EXPECT_FALSE(file.DestinationIsCurrent());
    Orvena::Testing::MakePe(Destination("bare.exe"));
    // An executable without version information yields no value at all, which is distinct from a
    // version of zero.
    EXPECT_EQ(Record("bare.exe", CVersion(L"1.0")).GetDestinationVersion(), std::nullopt);
}

TEST_F(FileVersionTest, ProgramsOfThisPlatformAreReadByTheirVersionNote) {
    std::filesystem::create_directories(Destination(""));
    // The link is resolved here, in the test process. Passed on as it stands, /proc/self/exe would
    // name objcopy itself in the child process, and the note would be looked for in the wrong
    // program.
    const auto made = Orvena::Testing::RunProcess(
        "/usr/bin/objcopy", {"--only-section=.note.orvena.version", std::filesystem::read_symlink("/proc/self/exe").string(),
                               Destination("tool").string()});
    ASSERT_EQ(made.exitStatus, 0) << made.output;
    // The name has no extension, so the kind of file has to be recognised by its content.
    auto file = Record("tool", CVersion(L"6.1.7.2"));
    EXPECT_EQ(file.GetDestinationVersion(), CVersion(L"6.1.7.2"));
    EXPECT_TRUE(file.DestinationIsCurrent());
    file.expectedVersion = CVersion(L"6.1.8");
    EXPECT_FALSE(file.DestinationIsCurrent());
    // An ELF program without the note has no version and is never current.
    std::filesystem::copy_file("/bin/true", Destination("plain"));
    EXPECT_EQ(Record("plain", CVersion(L"1.0")).GetDestinationVersion(), std::nullopt);
    EXPECT_FALSE(Record("plain", CVersion(L"1.0")).DestinationIsCurrent());
}

TEST_F(FileVersionTest, PackagesAreReadByTheirContainerVersion) {
    Orvena::Testing::TempDir work;
    // The part inside carries 9.9, higher than any version expected below. If it were read by
    // mistake, the cases that must fail would pass.
    Orvena::Testing::WriteFile(work.Path() / "parts" / "content.xml", Xml("Version=\"9.9\""));
    std::filesystem::create_directories(Destination(""));
    Orvena::Testing::MakePackage(work.Path() / "parts", R"({"version": "2.5.0.0"})", Destination("stamped.zip"));
    Orvena::Testing::MakePackage(work.Path() / "parts", "{}", Destination("bare.zip"));
    struct Case {
        const char* name;
        CVersion expected;
        bool current;
    } cases[] = {
        {"stamped.zip", CVersion(L"2.5"), true},
        {"stamped.zip", CVersion(L"2.4.9"), true},
        {"stamped.zip", CVersion(L"2.5.0.1"), false},
        {"bare.zip", CVersion(L"0.1"), false},
    };
    for (const auto& c : cases) {
        auto file = Record(c.name, c.expected);
        EXPECT_EQ(file.DestinationIsCurrent(), c.current) << c.name << " " << Platform::ToUtf8(c.expected.ToString());
    }
    // The version is the container's, not that of a part inside it.
    EXPECT_EQ(Record("stamped.zip", CVersion()).GetDestinationVersion(), CVersion(L"2.5.0.0"));
}

TEST_F(FileVersionTest, EncodedXmlIsReadByItsHeaderElseByItsText) {
    Orvena::Testing::TempDir temp;
    WriteFile(temp.Path() / "plain.xml", Xml("Version=\"3.0\""));
    std::filesystem::create_directories(Destination(""));
    // Both files are encoded from the same text with the same key and vector, so the version stamp
    // is the one difference between them.
    const std::vector<std::string> key = {"--key", "0123456789abcdef", "--iv", "fedcba9876543210"};
    auto stamped = key;
    stamped.insert(stamped.end(), {"--version", "5.6.7.8"});
    Orvena::Testing::EncodeFile(temp.Path() / "plain.xml", Destination("stamped.xml"), stamped);
    Orvena::Testing::EncodeFile(temp.Path() / "plain.xml", Destination("unstamped.xml"), key);
    EXPECT_EQ(Record("stamped.xml", CVersion(L"1.0")).GetDestinationVersion(), CVersion(L"5.6.7.8"));
    EXPECT_EQ(Record("unstamped.xml", CVersion(L"1.0")).GetDestinationVersion(), CVersion(L"3.0"));
}

TEST_F(FileVersionTest, MsiIsNotSupported) {
    WriteFile(Destination("j.msi"), "msi");
    auto file = Record("j.msi", CVersion(L"1.0"));
    // Asking for the version directly lets the exception through. DestinationIsCurrent below
    // catches the same problem, writes a warning and answers false, so one unsupported file does
    // not stop its caller.
    EXPECT_THROW(file.GetDestinationVersion(), KVCore::CNotImplementedException);
    KVCore::Testing::CoreTraceCapture trace(KVCore::Diagnostics::TraceSources::Net());
    EXPECT_FALSE(file.DestinationIsCurrent());
    EXPECT_TRUE(trace.Contains(KVCore::Diagnostics::TraceEventKind::Warning, L"'C:\\dest\\j.msi' may be corrupt: "));
}

TEST_F(FileVersionTest, DatesWithDashesAndSlashesAgree) {
    // With dashes the order is year, month, day; with slashes it is month, day, year. Both texts
    // therefore mean 7 March 2024. The two files also name the attribute differently,
    // LastDataUpdate and Date.
    WriteFile(Destination("a.xml"), Xml("Version=\"1.0\" LastDataUpdate=\"2024-03-07\""));
    WriteFile(Destination("b.xml"), Xml("Version=\"1.0\" Date=\"03/07/2024\""));
    const auto a = CDownloadableFile::GetXmlVersionAndDate(Destination("a.xml").wstring());
    const auto b = CDownloadableFile::GetXmlVersionAndDate(Destination("b.xml").wstring());
    // Both dates are optional values, so the test stops here if one is missing instead of reading
    // an empty one below.
    ASSERT_TRUE(a.date && b.date);
    EXPECT_EQ(a.date->GetTicks(), b.date->GetTicks());
    EXPECT_EQ(a.date->GetYear(), 2024);
    EXPECT_EQ(a.date->GetMonth(), 3);
    EXPECT_EQ(a.date->GetDay(), 7);
    WriteFile(Destination("c.xml"), Xml("Date=\"2024.03.07\""));
    // A date with dots makes the whole read fail with an exception; it is not returned as a
    // missing date.
    EXPECT_THROW(CDownloadableFile::GetXmlVersionAndDate(Destination("c.xml").wstring()), KVCore::CInvalidOperationException);
}

// Writes little-endian UTF-16 by putting a zero byte after each character, so "A" becomes 41 00.
// This holds for ASCII input only. The mark is built with an explicit length of two bytes.
std::string Utf16(const std::string& ascii, bool mark) {
    std::string out = mark ? std::string("\xFF\xFE", 2) : std::string();
    for (char c : ascii) {
        out.push_back(c);
        out.push_back('\0');
    }
    return out;
}

TEST_F(FileVersionTest, TextIsDecodedByMarkAndDeclaration) {
    // The bytes C3 A9 are the UTF-8 form of U+00E9. A wrong decoding would show in this character,
    // while plain ASCII would look the same in many encodings.
    const std::string body = "<Data Version=\"1.2\" Name=\"\xC3\xA9\"/>";
    const std::wstring expected = L"<Data Version=\"1.2\" Name=\"\u00e9\"/>";
    // Neither the byte order mark nor the XML declaration may remain in the result. Unmarked
    // UTF-16 has nothing but its byte pattern to go by. In the UTF-7 case "+AOk-" is base64 for
    // the bytes 00 E9, the same character again. The two-byte input checks that text too short for
    // a mark or a declaration is returned as it is.
    struct Case {
        const char* name;
        std::string bytes;
        std::wstring text;
    } cases[] = {
        {"utf-8 mark", "\xEF\xBB\xBF<?xml version=\"1.0\"?>" + body, expected},
        {"declared utf-8", "<?xml version=\"1.0\" encoding=\"UTF-8\"?>" + body, expected},
        {"single quotes", "<?xml version='1.0' encoding='utf-8'?>" + body, expected},
        {"no declaration", body, expected},
        {"utf-16 mark", Utf16("<?xml version=\"1.0\"?><Data Version=\"1.2\"/>", true), L"<Data Version=\"1.2\"/>"},
        {"utf-16 unmarked", Utf16("<Data Version=\"1.2\"/>", false), L"<Data Version=\"1.2\"/>"},
        {"declared utf-7", "<?xml version=\"1.0\" encoding=\"utf-7\"?><Data Version=\"1.2\" Name=\"+AOk-\"/>", expected},
        {"short", "ab", L"ab"},
    };
    for (const auto& c : cases) {
        // The length goes along with the pointer because the UTF-16 texts contain zero bytes and
        // would end early as C strings.
        EXPECT_EQ(CDownloadableFile::DecodeXmlText(reinterpret_cast<const std::uint8_t*>(c.bytes.data()), c.bytes.size()), c.text)
            << c.name;
    }
    WriteFile(Destination("u.xml"), Utf16("<?xml version=\"1.0\"?><Data DataVersion=\"7.1\"/>", true));
    EXPECT_EQ(CDownloadableFile::GetXmlVersionAndDate(Destination("u.xml").wstring()).version, CVersion(L"7.1"));
}

// Signed files delivered from a share, checked by their signer.
class SignatureCheckTest : public FileVersionTest {
protected:
    // The root is trusted before anything is checked, so the publisher's signature can lead to a
    // trusted certificate. pub.exe and plain.exe come from one program and differ in the signature
    // alone.
    void SetUp() override {
        Orvena::Testing::TrustRootCertificate(Orvena::Testing::GetCodeSigningCertificates().Der("root"));
        std::filesystem::create_directories(share);
        std::filesystem::create_directories(Destination(""));
        Orvena::Testing::MakePe(unsigned_, 4096, "1.0.0.0");
        Orvena::Testing::SignPe(unsigned_, share / "pub.exe", "publisher");
        std::filesystem::copy_file(unsigned_, share / "plain.exe");
    }

    // The record expects no version, so the signature check is what can turn the file down. The
    // state comes from the first download, which is the one for this file because the set holds no
    // other.
    std::shared_ptr<CDownloadableFile> Fetch(const std::string& name, bool required, std::vector<std::wstring> providers,
                                             std::int32_t& state) {
        auto file = std::make_shared<CDownloadableFile>(Record(name, CVersion()));
        file->signatureRequired = required;
        file->signerProviders = std::move(providers);
        auto set = std::make_shared<CFileSet>();
        set->files.push_back(file);
        auto download = std::make_shared<CFileSetDownload>(set, true, -1);
        download->sources.push_back(std::make_shared<CDownloadSource>(L"file://srv/share", L"distro"));
        download->StartFileSet();
        state = download->Downloads().front()->GetState();
        return file;
    }

    // May use root, since a base class is fully built before the members of a derived one.
    std::filesystem::path share = root.Path() / "unc" / "srv" / "share";
    Orvena::Testing::TempDir work;
    // Depends on work, which must stay declared above it because members are initialised in the
    // order of declaration.
    std::filesystem::path unsigned_ = work.Path() / "plain.exe";
};

TEST_F(SignatureCheckTest, SignersAreAcceptedByProviderList) {
    // An empty provider list accepts any trusted signer but still demands a signature. A list that
    // does not cover the signer rejects even a valid one, as the fifth case shows. When no
    // signature is required the list has no effect, so the unsigned file passes in the last case.
    struct Case {
        const char* name;
        const char* file;
        bool required;
        std::vector<std::wstring> providers;
        bool passes;
    } cases[] = {
        {"any trusted signer", "pub.exe", true, {}, true},
        {"unsigned, any signer", "plain.exe", true, {}, false},
        {"maker through the fallback", "pub.exe", true, {L"Microsoft Corporation"}, true},
        {"named provider", "pub.exe", true, {L"Orvena Deployment Publisher"}, true},
        {"other provider", "pub.exe", true, {L"Third Party Tools"}, false},
        {"not required", "plain.exe", false, {L"Third Party Tools"}, true},
    };
    for (const auto& c : cases) {
        std::int32_t state = 0;
        auto file = Fetch(c.file, c.required, c.providers, state);
        EXPECT_EQ(state, c.passes ? CSingleFileDownload::Succeeded : CSingleFileDownload::SignatureFailed) << c.name;
        EXPECT_EQ(file->result, c.passes ? 0 : CSingleFileDownload::kSignatureRejected) << c.name;
        // The fourth case leaves pub.exe at the destination, so in the fifth its absence shows
        // that a rejected file is removed.
        EXPECT_EQ(std::filesystem::exists(Destination(c.file)), c.passes) << c.name;
    }
}

}  // namespace
