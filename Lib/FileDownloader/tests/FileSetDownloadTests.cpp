/*
 * Runs whole file set downloads against a temporary platform root and a local test server, then
 * checks the delivered files, the result codes and the order of reported events. The fixture owns
 * one file set: File() adds a record to it, and Run() joins the set to an ordered list of sources
 * and starts the download. During StartFileSet the overridden handlers of RecordingDownload turn
 * each callback into a text line, which the tests compare or count afterwards. Records must be in
 * the set before the run starts, and a test that runs several rounds empties the set in between.
 * One group without the fixture checks how a source builds its URLs.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "Lib/FileDownloader/FileDownloader.h"
#include "NativeFramework/KVCore/KVCore/Diagnostics/tests/CoreTraceCapture.h"
#include "NativeFramework/KVCore/KVCore/Exception.h"
#include "NativeFramework/KVCore/KVCore/Security/Cryptography/HashAlgorithm.h"
#include "Platform/TestSupport/TestCertificates.h"
#include "Platform/TestSupport/TestServer.h"
#include "Platform/TestSupport/TestSupport.h"
#include "Platform/Windows/Files/FileApi.h"
#include "Platform/Windows/Files/ShareAccess.h"
#include "Platform/Windows/System/Accounts.h"
#include "Platform/Windows/Process/Handles.h"
#include "Platform/Windows/System/WideText.h"

namespace {

using fileDownloader::CDownloadableFile;
using fileDownloader::CDownloadSource;
using fileDownloader::CFileSet;
using fileDownloader::CFileSetDownload;
using fileDownloader::CSingleFileDownload;
using nlohmann::json;
using Orvena::Testing::ReadFile;
using Orvena::Testing::TestServer;
using Orvena::Testing::TestServerOptions;
using Orvena::Testing::WriteFile;

// Every event of a run, one line each, in order.
class RecordingDownload : public CFileSetDownload {
public:
    using CFileSetDownload::CFileSetDownload;

    void ProcessStart(std::uint64_t count, std::uint64_t size, std::int32_t code, const std::wstring& text) override {
        Add("ProcessStart " + std::to_string(count) + " " + std::to_string(size) + " " + std::to_string(code) + " " + Platform::ToUtf8(text));
    }
    void StatusFileStart(const std::shared_ptr<CDownloadableFile>& file, std::uint64_t, std::int32_t, const std::wstring&) override {
        Add("StatusFileStart " + Platform::ToUtf8(file->fileName));
    }
    // An empty text marks a plain progress report. Calls that carry a text are logged too, but do
    // not touch the byte list, the identity or the cancel switch.
    void FileProgress(const std::shared_ptr<CDownloadableFile>& file, std::uint64_t bytes, std::int32_t code,
                      const std::wstring& text) override {
        // The size is read from the record at the moment of the call, so the pair keeps what the
        // record said then, even if the size changes later.
        if (text.empty()) progressBytes.push_back({bytes, file->size});
        // The identity belongs to the calling thread, so it has to be looked up inside the
        // callback. A report without one leaves the earlier value in place: the field ends up
        // holding the last identity seen, or stays empty if there was none.
        if (std::wstring user, domain; text.empty() && Platform::GetThreadNetworkIdentity(user, domain)) identity = user;
        if (cancelAtProgress && text.empty()) Cancel();
        Add("FileProgress " + Platform::ToUtf8(file->fileName) + " " + std::to_string(code) + " " + Platform::ToUtf8(text));
    }
    void FileComplete(const std::shared_ptr<CDownloadableFile>& file, std::uint64_t, std::int32_t code,
                      const std::wstring& text) override {
        Add("FileComplete " + Platform::ToUtf8(file->fileName) + " " + std::to_string(code) + " " + Platform::ToUtf8(text));
    }
    void StatusComplete(std::uint64_t, std::uint64_t, std::int32_t code, const std::wstring& text) override {
        Add("StatusComplete " + std::to_string(code) + " " + Platform::ToUtf8(text));
    }

    // Matches line beginnings, so the argument sets how narrow the count is: "StatusFileStart"
    // counts the attempts for all files, "StatusFileStart B.bin" those for one. A hit further
    // inside a line does not count, because rfind may look at position 0 alone.
    std::size_t Count(const std::string& prefix) const {
        std::size_t count = 0;
        for (const auto& line : events) count += line.rfind(prefix, 0) == 0 ? 1 : 0;
        return count;
    }

    std::vector<std::string> events;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> progressBytes;
    // Has to be set before StartFileSet, since the callbacks that read it run during that call.
    bool cancelAtProgress = false;
    std::wstring identity;  // the thread's network identity seen during a copy

private:
    void Add(std::string line) { events.push_back(std::move(line)); }
};

class FileSetDownloadTest : public ::testing::Test {
protected:
    // Stands for drive C: in the records' paths, so C:\dest\A.bin is checked on disk as
    // drive_c/dest/A.bin below the temporary root.
    std::filesystem::path Drive() const { return root.Path() / "drive_c"; }
    std::filesystem::path Share() const { return root.Path() / "unc" / "srv" / "share"; }
    std::filesystem::path Destination(const std::string& name) const { return Drive() / "dest" / name; }

    // The returned record is the same object the set holds, so a test can read result, size and
    // fetchedSuccessfully from it after the run.
    std::shared_ptr<CDownloadableFile> File(const std::wstring& name) {
        auto file = std::make_shared<CDownloadableFile>();
        file->destinationFolder = L"C:\\dest";
        file->fileName = name;
        set->files.push_back(file);
        return file;
    }
    // The order of the sources is the order in which they are tried. The run is finished when this
    // returns, and the download is handed back so that its events and per-file states can still be
    // read. Tests that must change the download before it starts build it themselves.
    std::shared_ptr<RecordingDownload> Run(std::vector<std::shared_ptr<CDownloadSource>> sources, bool verify = true,
                                           std::int32_t throttle = -1) {
        auto download = std::make_shared<RecordingDownload>(set, verify, throttle);
        download->sources = std::move(sources);
        download->StartFileSet();
        return download;
    }
    static std::shared_ptr<CDownloadSource> Source(const std::string& uri, const wchar_t* name = L"distro") {
        return std::make_shared<CDownloadSource>(Platform::FromUtf8(uri), name);
    }
    std::shared_ptr<CDownloadSource> ShareSource() const { return Source("file://srv/share"); }

    void SetUp() override { std::filesystem::create_directories(Drive() / "dest"); }

    Orvena::Testing::ScopedPlatformRoot root;
    Orvena::Testing::TempDir served;
    // Shared by all runs of one test. Records left from an earlier round would be downloaded again
    // and would change the counts in the events.
    std::shared_ptr<CFileSet> set = std::make_shared<CFileSet>();
};

// The same run over plain HTTP and over verified TLS (the test CA in the machine's trust).
TEST_F(FileSetDownloadTest, EachFileComesFromTheFirstSourceThatHasIt) {
    // A.bin exists on the server alone and B.bin on the share alone. The first is done after one
    // attempt, while the second has to fail at the server before the share is asked.
    WriteFile(served.Path() / "A.bin", "alpha from the server");
    WriteFile(Share() / "B.bin", std::string(3000, 'b'));
    Orvena::Testing::TrustInMachineRoot(Orvena::Testing::StandardTlsMaterial().ca.certificate);
    const json script = {{"rules", json::array({{{"prefix", "/patches/"}, {"serveFolder", served.Path().string()}}})}};
    for (const bool secure : {false, true}) {
        SCOPED_TRACE(secure ? "https" : "http");
        TestServer server(secure ? TestServerOptions::Https(Orvena::Testing::StandardTlsMaterial().server, script)
                                 : TestServerOptions::Http(script));
        ASSERT_EQ(server.Url().rfind(secure ? "https://" : "http://", 0), 0u);
        // The second round needs new records as well as an empty set. The files of the first round
        // still lie at the destination, but a new record has fetchedSuccessfully unset and no
        // expected version, so they do not count as current and are fetched again.
        set->files.clear();
        auto a = File(L"A.bin");
        auto b = File(L"B.bin");

        auto run = Run({Source(server.Url("/patches")), ShareSource()});

        EXPECT_EQ(ReadFile(Destination("A.bin")), "alpha from the server");
        EXPECT_EQ(ReadFile(Destination("B.bin")), std::string(3000, 'b'));
        EXPECT_EQ(run->Count("StatusFileStart A.bin"), 1u);
        EXPECT_EQ(run->Count("StatusFileStart B.bin"), 2u);
        // Two files, and a total size of 2 because each record still counts as 1 before its real
        // size is known.
        EXPECT_EQ(run->events.front(), "ProcessStart 2 2 0 Starting download");
        EXPECT_EQ(run->events.back(), "StatusComplete 0 Download finished");
        // The failed attempt at the server reports its transfer error, then the failure itself.
        EXPECT_EQ(run->Count("FileComplete B.bin 404 Error 404 downloading"), 1u);
        // This number is 0x80004005, the general failure code E_FAIL, read as a signed 32-bit
        // value.
        EXPECT_EQ(run->Count("FileComplete B.bin -2147467259 Failed to download"), 1u);
        // The share copy reports the real size in place of the record's 1.
        ASSERT_FALSE(run->progressBytes.empty());
        EXPECT_EQ(run->progressBytes.back(), std::make_pair(std::uint64_t{3000}, std::uint64_t{3000}));
        EXPECT_EQ(b->size, 3000u);
        EXPECT_EQ(a->result, 0);
        EXPECT_EQ(b->result, 0);
        EXPECT_TRUE(a->fetchedSuccessfully);
        EXPECT_TRUE(b->DestinationIsCurrent());
        const auto records = server.Records();
        // One request for A.bin and one for B.bin that ended in 404. The share copy leaves no
        // trace at the server.
        ASSERT_EQ(records.size(), 2u);
        EXPECT_EQ(records[0]["target"], "/patches/A.bin");
        EXPECT_EQ(records[0]["tls"], secure);
    }
}

TEST_F(FileSetDownloadTest, AFileNoSourceHasFailsTheRun) {
    auto file = File(L"missing.bin");
    // A source built without arguments takes a file's own address as its URL instead of joining
    // one, and this record sets no address.
    auto run = Run({std::make_shared<CDownloadSource>()});
    EXPECT_EQ(run->events.back(), "StatusComplete -1 Download finished");
    EXPECT_EQ(file->result, CSingleFileDownload::kInvalidArgument);
    // The cast goes through 32 signed bits before widening, so 0x80070057 is expected as
    // -2147024809 and not as 2147942487.
    EXPECT_EQ(file->result, static_cast<std::int64_t>(static_cast<std::int32_t>(0x80070057u)));
    EXPECT_FALSE(file->fetchedSuccessfully);
}

TEST_F(FileSetDownloadTest, NoSourceIsRefused) {
    File(L"a.bin");
    // The list of sources stays empty here, which StartFileSet must answer with an exception and
    // not with a failed run.
    auto download = std::make_shared<RecordingDownload>(set, true, -1);
    try {
        download->StartFileSet();
        // Reached if nothing was thrown. An exception of another type passes the catch below and
        // is reported as a failure by the test framework.
        FAIL() << "no exception";
    } catch (const KVCore::CInvalidOperationException& e) {
        EXPECT_EQ(e.GetMessage(), L"Attempt to download from no source.");
    }
}

TEST_F(FileSetDownloadTest, FileNamesLeavingTheFolderFailBeforeAnythingIsWritten) {
    // The share does hold an x.bin, so a failure below comes from the name and not from a file
    // that could not be found.
    WriteFile(Share() / "x.bin", "x");
    // The parent folder itself, a climb out of the folder, a subfolder written with a forward
    // slash, and a path relative to a drive's current folder.
    for (const wchar_t* name : {L"..", L"..\\x.bin", L"sub/x.bin", L"C:x.bin"}) {
        set->files.clear();
        auto file = File(name);
        auto run = Run({ShareSource()});
        EXPECT_EQ(file->result, CSingleFileDownload::kInvalidArgument) << Platform::ToUtf8(name);
        EXPECT_EQ(run->events.back(), "StatusComplete -1 Download finished");
    }
    // This is where "..\x.bin" would land when joined to C:\dest.
    EXPECT_FALSE(std::filesystem::exists(Drive() / "x.bin"));
}

TEST_F(FileSetDownloadTest, ALockedDestinationFailsBeforeAnyRequest) {
    // The rule has no path condition and would answer with "new", so both an empty request list
    // and the unchanged "old" show that the run stopped before the transfer.
    TestServer server(TestServerOptions::Http({{"rules", json::array({{{"status", 200}, {"body", "new"}}})}}));
    WriteFile(Destination("held.bin"), "old");
    auto file = File(L"held.bin");
    // The open handle shares reading but not deletion, so removing the file fails with a sharing
    // violation, code 32 or 0x20. It must stay open until the run is over.
    Platform::HANDLE held = Platform::CreateFileW(L"C:\\dest\\held.bin", Platform::GENERIC_READ, Platform::FILE_SHARE_READ, nullptr,
                                                  Platform::OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(held, Platform::INVALID_HANDLE_VALUE);
    auto run = Run({Source(server.Url("/"))});
    Platform::CloseHandle(held);
    EXPECT_EQ(run->Count("FileComplete held.bin 32 Error 0x20 trying to delete C:\\dest\\held.bin before downloading."), 1u);
    EXPECT_EQ(file->result, 32);
    EXPECT_TRUE(server.Records().empty());
    EXPECT_EQ(ReadFile(Destination("held.bin")), "old");
}

TEST_F(FileSetDownloadTest, ACancelDuringAShareCopyRemovesThePartialFile) {
    WriteFile(Share() / "big.bin", std::string(3 * 1024 * 1024, 'z'));
    auto file = File(L"big.bin");
    auto download = std::make_shared<RecordingDownload>(set, true, -1);
    download->cancelAtProgress = true;
    // The same share is listed twice, so the file would be available again after the cancelled
    // attempt.
    download->sources = {ShareSource(), ShareSource()};
    download->StartFileSet();
    EXPECT_FALSE(std::filesystem::exists(Destination("big.bin")));
    EXPECT_EQ(download->events.back(), "StatusComplete -1 Download finished");
    // A second start would mean that the cancel was taken for an ordinary failure and the next
    // source was tried.
    EXPECT_EQ(download->Count("StatusFileStart"), 1u);
    EXPECT_NE(file->result, 0);
}

std::vector<std::uint8_t> Digest(const wchar_t* algorithm, const std::string& bytes) {
    KVCore::Security::Cryptography::CHashAlgorithm hash(algorithm);
    return hash.ComputeHash(reinterpret_cast<const std::uint8_t*>(bytes.data()), static_cast<std::uint32_t>(bytes.size()));
}

TEST_F(FileSetDownloadTest, DigestsDecideAndARejectedFileIsRemoved) {
    const std::string content = "digest me";
    WriteFile(Share() / "d.bin", content);
    // Besides two matching digests there is one of other content and an empty one. The empty value
    // must not pass as "nothing to check": with a digest set on the record, it is a mismatch.
    struct Case {
        const wchar_t* algorithm;
        std::vector<std::uint8_t> expected;
        bool passes;
    } cases[] = {
        {L"SHA1", Digest(L"SHA1", content), true},
        {L"SHA256", Digest(L"SHA256", content), true},
        {L"SHA256", Digest(L"SHA256", "other"), false},
        {L"SHA1", {}, false},
    };
    for (const auto& c : cases) {
        set->files.clear();
        auto file = File(L"d.bin");
        file->digest = CDownloadableFile::Digest{c.algorithm, c.expected};
        auto run = Run({ShareSource()});
        // The passing rounds leave d.bin behind, so for the two rejected cases its absence proves
        // a removal and not just that nothing was written.
        EXPECT_EQ(std::filesystem::exists(Destination("d.bin")), c.passes);
        EXPECT_EQ(file->result, c.passes ? 0 : CSingleFileDownload::kDigestMismatch);
        EXPECT_EQ(run->Downloads().front()->GetState(), c.passes ? CSingleFileDownload::Succeeded : CSingleFileDownload::DigestFailed);
    }
}

TEST_F(FileSetDownloadTest, AFileIsTakenFromACurrentPackageFetchedFirst) {
    const auto input = served.Path() / "input";
    WriteFile(input / "inner.txt", "from the cabinet");
    std::filesystem::create_directories(Share());
    // The two paths reach the shell as $0 and $1, outside the script text, so special characters
    // in them need no escaping. Changing into the input folder first lets the cabinet store the
    // bare name inner.txt, and exec makes the exit status that of gcab.
    const auto made = Orvena::Testing::RunProcess(
        "/bin/sh", {"-c", "cd \"$0\" && exec gcab -c \"$1\" inner.txt", input.string(), (Share() / "pack.cab").string()});
    ASSERT_EQ(made.exitStatus, 0) << made.output;
    TestServer server(TestServerOptions::Http({{"rules", json::array({{{"status", 200}, {"body", "from the server"}}})}}));

    // Not current yet: the file is requested from the server.
    auto stale = std::make_shared<CDownloadableFile>();
    stale->destinationFolder = L"C:\\dest";
    stale->fileName = L"pack.cab";
    auto fetched = File(L"inner.txt");
    // The package record is not part of the set, so this run does not fetch it. It has no current
    // file at its destination and is passed over as a source for inner.txt.
    fetched->package = stale;
    Run({Source(server.Url("/"))});
    EXPECT_EQ(ReadFile(Destination("inner.txt")), "from the server");
    EXPECT_EQ(server.Records().size(), 1u);

    // Fetched first in the same run: the file comes out of the package.
    set->files.clear();
    auto package = File(L"pack.cab");
    package->first = true;
    auto inner = File(L"inner.txt");
    // Now the package is a member of the set and is fetched in the same run, which makes it
    // current by the time inner.txt needs it.
    inner->package = package;
    std::swap(set->files[0], set->files[1]);  // the package is listed last but goes first
    // The share holds pack.cab but no inner.txt, so the cabinet is the one place the new content
    // can come from. It also has to replace the inner.txt left by the first run.
    Run({ShareSource()});
    EXPECT_EQ(ReadFile(Destination("inner.txt")), "from the cabinet");
    EXPECT_EQ(inner->result, 0);
    EXPECT_EQ(server.Records().size(), 1u);
}

struct UrlCase {
    const char* uri;
    const wchar_t* subFolder;
    const wchar_t* expected;
};

TEST(DownloadSourceTest, FileUrlsJoinPathSubFolderAndName) {
    // The parts are joined by exactly one slash, whether or not the base ends in one. An empty
    // subfolder adds nothing, and backslashes within a subfolder become slashes: "sub\deeper"
    // gives sub/deeper.
    const UrlCase cases[] = {
        {"http://h/patches", L"", L"http://h/patches/a.msu"},
        {"http://h/patches/", L"", L"http://h/patches/a.msu"},
        {"http://h", L"", L"http://h/a.msu"},
        {"http://h/patches", L"sub", L"http://h/patches/sub/a.msu"},
        {"http://h/patches", L"sub\\deeper", L"http://h/patches/sub/deeper/a.msu"},
        {"file://srv/share", L"", L"file://srv/share/a.msu"},
    };
    for (const auto& c : cases) {
        CDownloadSource source(Platform::FromUtf8(c.uri), L"distro");
        EXPECT_EQ(source.GetFileUrl(L"", c.subFolder, L"a.msu"), c.expected) << c.uri;
    }
    CDownloadSource vendor;
    EXPECT_EQ(vendor.name, L"Vendor");
    // The default source returns the address it is given unchanged and ignores both the subfolder
    // and the file name.
    EXPECT_EQ(vendor.GetFileUrl(L"https://v/x.msu", L"sub", L"a.msu"), L"https://v/x.msu");
}

TEST_F(FileSetDownloadTest, AShareWithARuleServesOnlyItsAccount) {
    Platform::SetShareAccessRule(L"srv", L"share", L"deployer", L"right password");
    Platform::SetShareAccessRule(L"other", L"share", L"deployer", L"second password");
    // The two shares hold different text under one name, so the delivered content tells which of
    // them served the file.
    WriteFile(Share() / "r.bin", "ruled");
    WriteFile(root.Path() / "unc" / "other" / "share" / "r.bin", "from the second share");
    // Code 1326 is the Windows logon failure and 5 is access denied. A wrong password or a missing
    // user name gives the first, an account the rule does not name gives the second.
    struct Case {
        const char* name;
        const wchar_t* user;
        const wchar_t* password;
        std::int64_t firstResult;  // of the first share's attempt
    } cases[] = {
        {"right credentials", L"deployer", L"right password", 0},
        {"wrong password", L"deployer", L"wrong", 1326},
        {"another account", L"someone", L"right password", 5},
        {"no user name", L"", L"", 1326},
    };
    for (const auto& c : cases) {
        set->files.clear();
        auto file = File(L"r.bin");
        auto first = ShareSource();
        first->userName = c.user;
        first->password = KVCore::Security::Cryptography::CProtectedString(c.password);
        auto second = Source("file://other/share");
        second->userName = L"deployer";
        second->password = KVCore::Security::Cryptography::CProtectedString(L"second password");
        auto run = Run({first, second});
        EXPECT_EQ(run->events.back(), "StatusComplete 0 Download finished") << c.name;
        EXPECT_EQ(ReadFile(Destination("r.bin")), c.firstResult == 0 ? "ruled" : "from the second share") << c.name;
        // Refused credentials still count as an attempt for the file, so there is one start at
        // each share. Compare the next test, where the source drops out before any file is
        // started.
        EXPECT_EQ(run->Count("StatusFileStart"), c.firstResult == 0 ? 1u : 2u) << c.name;
        if (c.firstResult != 0) {
            // The prefix stops at "Error 0x", which leaves the hexadecimal digits and the rest of
            // the message open.
            EXPECT_EQ(run->Count("FileComplete r.bin " + std::to_string(c.firstResult) + " Error 0x"), 1u) << c.name;
        }
        // Whichever share delivers the file, the copy runs as deployer. If the first share
        // refused, the value comes from the second.
        EXPECT_EQ(run->identity, L"deployer") << c.name;
        std::wstring user, domain;
        // The run must take the identity off the calling thread again, or it would carry over into
        // the next round.
        EXPECT_FALSE(Platform::GetThreadNetworkIdentity(user, domain)) << c.name;
    }
}

TEST_F(FileSetDownloadTest, ASourceWhoseLogonFailsIsSkipped) {
    WriteFile(root.Path() / "unc" / "other" / "share" / "s.bin", "from the open share");
    WriteFile(Share() / "s.bin", "never read");
    auto file = File(L"s.bin");
    auto refused = ShareSource();
    refused->name = L"ruled share";
    refused->userName = L"CORP\\";  // a domain without an account: the logon itself fails
    refused->password = KVCore::Security::Cryptography::CProtectedString(L"any password");
    // Must exist before the run, because the warning is written while the sources are being
    // connected.
    KVCore::Testing::CoreTraceCapture trace(KVCore::Diagnostics::TraceSources::Net());

    auto run = Run({refused, Source("file://other/share")});

    EXPECT_TRUE(trace.Contains(KVCore::Diagnostics::TraceEventKind::Warning, L"Cannot connect to ruled share for downloading"));
    EXPECT_EQ(ReadFile(Destination("s.bin")), "from the open share");
    EXPECT_EQ(run->Count("StatusFileStart"), 1u);
    EXPECT_EQ(run->events.back(), "StatusComplete 0 Download finished");
    // The source that did the copying has no user name, so no identity was set on the thread while
    // it ran.
    EXPECT_TRUE(run->identity.empty());
    std::wstring user, domain;
    EXPECT_FALSE(Platform::GetThreadNetworkIdentity(user, domain));

    // With no other source the file is never tried and the run fails.
    auto alone = Run({refused});
    // The unusable source leaves no event for the file. The failure shows in the final code of the
    // run alone.
    EXPECT_EQ(alone->Count("StatusFileStart"), 0u);
    EXPECT_EQ(alone->events.back(), "StatusComplete -1 Download finished");
}

TEST_F(FileSetDownloadTest, AShareWithoutUserNameConnectsWithoutImpersonation) {
    auto source = ShareSource();
    // Without a user name there is nothing to log on with. Connecting still succeeds and leaves
    // the thread's identity unset.
    EXPECT_TRUE(source->Connect());
    std::wstring user, domain;
    EXPECT_FALSE(Platform::GetThreadNetworkIdentity(user, domain));
    source->Disconnect();
}

}  // namespace
