/*
 * Checks how deployment sandboxes are named, dated, listed, cleaned and removed, by running the
 * static functions of CSandbox against real files on the host. Windows paths go through
 * Platform::MapPath, so a test can prepare and inspect on the host what the code under test
 * reaches by its Windows name. Time comes from a manual clock, which makes the folder names
 * predictable. The cleanup tests share one pattern: queue paths in ToDelete.txt, run the cleanup,
 * then look at the files left, the trace lines and the operations pending for the next restart.
 */
#include "Deployment/KVDeployment/Sandbox.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "Deployment/KVDeployment/tests/OptionsTestSupport.h"
#include "NativeFramework/KVCore/KVCore/IO/FileStream.h"
#include "Platform/TestSupport/TestSupport.h"
#include "Platform/Windows/Files/FileApi.h"
#include "Platform/Windows/Files/PendingFileRenames.h"
#include "Platform/Windows/System/Clock.h"
#include "Platform/Windows/System/PlatformRoot.h"

namespace KVDeployment {
namespace {

using Testing::Narrow;
using ::testing::HasSubstr;
namespace fs = std::filesystem;

// Googletest builds a new fixture for each test. Several tests reuse C:\Box, so they depend on the
// root starting out without the files of an earlier test.
class SandboxTest : public ::testing::Test {
protected:
    static fs::path Host(const std::wstring& windowsPath) { return Platform::MapPath(windowsPath); }
    static void Write(const std::wstring& windowsPath, const std::string& content = "x") {
        fs::create_directories(Host(windowsPath).parent_path());
        Orvena::Testing::WriteFile(Host(windowsPath), content);
    }
    // Looks at the entry itself and does not follow links, so a link whose target is gone still
    // counts as existing. The error code overload keeps a missing path from throwing.
    static bool Exists(const std::wstring& windowsPath) {
        std::error_code ec;
        return fs::exists(fs::symlink_status(Host(windowsPath), ec));
    }

    Orvena::Testing::ScopedPlatformRoot root;
    // Has to stay declared before scopedClock, which is initialized from it; members are
    // constructed in declaration order.
    std::shared_ptr<Platform::ManualClock> clock = std::make_shared<Platform::ManualClock>(
        std::chrono::system_clock::time_point(std::chrono::seconds(1'706'695'507)));  // 2024-01-31T10:05:07Z
    Platform::ScopedClock scopedClock{clock};
};

TEST_F(SandboxTest, SecurityAttributesLeaveFoldersToAdministratorsAndSystem) {
    const auto attributes = CSandbox::MakeSecurityAttributes();
    // 12 bytes is the 32-bit Windows size of the structure: a four-byte length, a four-byte
    // pointer and a four-byte flag. The host's own sizeof would differ with eight-byte pointers.
    EXPECT_EQ(attributes->Get()->nLength, 12u);
    EXPECT_EQ(attributes->Get()->bInheritHandle, 0);
    // The raw pointer leads into the attributes object, so that object has to outlive every use of
    // the structure.
    EXPECT_EQ(attributes->Get()->lpSecurityDescriptor, &attributes->GetDescriptor());
    EXPECT_EQ(attributes->GetDescriptor().owner->text, L"S-1-5-32-544");
    EXPECT_TRUE(attributes->GetDescriptor().daclPresent);
    const auto& entries = attributes->GetAcl().entries;
    ASSERT_EQ(entries.size(), 2u);
    // S-1-5-32-544 is the Administrators group and S-1-5-18 the local system account. The order of
    // the entries is checked too.
    EXPECT_EQ(entries[0].sid.text, L"S-1-5-32-544");
    EXPECT_EQ(entries[1].sid.text, L"S-1-5-18");
    for (const auto& entry : entries) {
        EXPECT_EQ(entry.accessMask, Platform::GENERIC_ALL);
        // Both inheritance flags are needed: one passes the entry on to files, the other to
        // subfolders.
        EXPECT_EQ(entry.flags, Platform::OBJECT_INHERIT_ACE | Platform::CONTAINER_INHERIT_ACE);
    }
}

TEST_F(SandboxTest, SandboxesAreNamedByTheSecondAndASecondOneWaits) {
    // The second sandbox waits for the next second, so the manual clock has to move during that
    // wait; the expected names go from 10-05-07 to 10-05-08.
    clock->SetAutoAdvance(true);
    Testing::DeployTraceCapture trace;
    const std::wstring first = CSandbox::CreateDeploymentSandbox(L"C:\\ProgramData\\Sandboxes");
    EXPECT_EQ(first, L"C:\\ProgramData\\Sandboxes\\InstallationSandbox#2024-01-31-T-10-05-07");
    const std::wstring second = CSandbox::CreateDeploymentSandbox(L"C:\\ProgramData\\Sandboxes");
    EXPECT_EQ(second, L"C:\\ProgramData\\Sandboxes\\InstallationSandbox#2024-01-31-T-10-05-08");
    bool warned = false;
    for (const auto& line : trace.Lines()) {
        // The level mark and the message must stand in the same trace line; a warning about
        // something else does not count.
        warned = warned || (Narrow(line).find(" W ") != std::string::npos &&
                            Narrow(line).find("Another deployment has already created sandbox 'C:\\ProgramData\\"
                                              "Sandboxes\\InstallationSandbox#2024-01-31-T-10-05-07'. Waiting one "
                                              "second.") != std::string::npos);
    }
    EXPECT_TRUE(warned);
    for (const std::wstring& folder : {first, second, CSandbox::CreateBaseDirectorySubFolder(first, L"Fixes")}) {
        struct stat st {};
        ASSERT_EQ(::stat(Host(folder).c_str(), &st), 0);
        // The mask 07777 drops the file type but keeps the set-id and sticky bits, so 0700 also
        // proves that none of those is set.
        EXPECT_EQ(st.st_mode & 07777, 0700u) << Narrow(folder);
    }
    EXPECT_EQ(CSandbox::GetSandboxCreationTime(second)->ToString(L"s"), L"2024-01-31T10:05:08");
}

TEST_F(SandboxTest, SandboxesAreListedAndDated) {
    // This folder is made now but dated 2024 below, which shows that the creation time is read
    // from the name and not from the file system.
    fs::create_directories(Host(L"C:\\Boxes#old\\InstallationSandbox#2024-01-31-T-10-05-07"));
    fs::create_directories(Host(L"C:\\Boxes#old\\InstallationSandbox"));
    fs::create_directories(Host(L"C:\\Boxes#old\\Other"));
    // Has the right prefix but is a file, so it must not be listed; Other is a folder without the
    // prefix.
    Write(L"C:\\Boxes#old\\InstallationSandboxFile");
    auto sandboxes = CSandbox::GetDeploymentSandboxes(L"C:\\Boxes#old");
    // Directory order is not fixed. After sorting, the name without a stamp comes first, being a
    // prefix of the other, and the checks below rely on index 0 and 1.
    std::sort(sandboxes.begin(), sandboxes.end());
    EXPECT_EQ(sandboxes, (std::vector<std::wstring>{L"C:\\Boxes#old\\InstallationSandbox",
                                                     L"C:\\Boxes#old\\InstallationSandbox#2024-01-31-T-10-05-07"}));
    Testing::DeployTraceCapture trace;
    EXPECT_EQ(CSandbox::GetSandboxCreationTime(sandboxes[1])->ToString(L"s"), L"2024-01-31T10:05:07");
    // With no "#" anywhere in the path there is no stamp to parse, so the result is empty and
    // nothing is traced.
    EXPECT_FALSE(CSandbox::GetSandboxCreationTime(L"C:\\Boxes\\InstallationSandbox"));
    EXPECT_TRUE(trace.Lines().empty());
    // The last "#" is a parent folder's: its text is no time stamp.
    EXPECT_FALSE(CSandbox::GetSandboxCreationTime(sandboxes[0]));
    ASSERT_EQ(trace.Lines().size(), 1u);
    EXPECT_THAT(Narrow(trace.Lines()[0]), HasSubstr("Cannot determine create date from directory 'C:\\Boxes#old\\"
                                                    "InstallationSandbox': "));
}

TEST_F(SandboxTest, EmptyArgumentsAreNamed) {
    // Each row leaves one argument empty and gives the parameter name the exception must carry.
    // Where there are two text arguments, the other one is filled, so the name shows which was
    // rejected.
    const std::pair<std::function<void()>, const wchar_t*> cases[] = {
        {[] { CSandbox::CreateDeploymentSandbox(L""); }, L"sandboxLocation"},
        {[] { CSandbox::CreateBaseDirectorySubFolder(L"", L"x"); }, L"baseDirectory"},
        {[] { CSandbox::CreateBaseDirectorySubFolder(L"C:\\x", L""); }, L"subFolder"},
        {[] { CSandbox::GetDeploymentSandboxes(L""); }, L"sandboxLocation"},
        {[] { CSandbox::GetSandboxCreationTime(L""); }, L"sandboxDirectory"},
        {[] { CSandbox::QueueFileForTempFileCleanup(L"", L"C:\\f"); }, L"sandboxDirectory"},
        {[] { CSandbox::QueueFileForTempFileCleanup(L"C:\\s", L""); }, L"filePath"},
        {[] { CSandbox::CleanupSandboxTempFiles(true, L"", false); }, L"topLevelCleanupDirectory"},
    };
    for (const auto& [call, name] : cases) {
        const auto e = Testing::Caught<KVCore::CArgumentException>(call);
        ASSERT_TRUE(e);
        EXPECT_EQ(e->GetParamName(), name);
    }
}

TEST_F(SandboxTest, CleanupListIsUtf8WithAMarkAndOneLineFeedPerEntry) {
    fs::create_directories(Host(L"C:\\Box"));
    CSandbox::QueueFileForTempFileCleanup(L"C:\\Box", L"C:\\Box\\a.tmp");
    CSandbox::QueueFileForTempFileCleanup(L"C:\\Box", L"C:\\Box\\Pr\u00fcfung \u65e5\u672c.tmp");
    // Each entry is written after a line feed, so the first line holds just the mark and the file
    // does not end in a line feed. The literal is split after \xBC because the f of "fung" is a
    // hex digit and would extend the escape.
    EXPECT_EQ(Orvena::Testing::ReadFile(Host(L"C:\\Box\\ToDelete.txt")),
              "\xEF\xBB\xBF\nC:\\Box\\a.tmp\nC:\\Box\\Pr\xC3\xBC" "fung \xE6\x97\xA5\xE6\x9C\xAC.tmp");
    EXPECT_EQ(CSandbox::ReadTempFileCleanupList(L"C:\\Box"),
              (std::vector<std::wstring>{L"C:\\Box\\a.tmp", L"C:\\Box\\Pr\u00fcfung \u65e5\u672c.tmp"}));

    // Reading is more lenient than writing: carriage returns, blank lines, and spaces or tabs
    // around a path are dropped.
    Orvena::Testing::WriteFile(Host(L"C:\\Box\\ToDelete.txt"), "\xEF\xBB\xBF\r\n  C:\\x.tmp \t\r\n\n\n C:\\y.tmp");
    EXPECT_EQ(CSandbox::ReadTempFileCleanupList(L"C:\\Box"), (std::vector<std::wstring>{L"C:\\x.tmp", L"C:\\y.tmp"}));
    // Without the mark the same layout yields no entries at all, and a missing list file gives an
    // empty result instead of an exception.
    Orvena::Testing::WriteFile(Host(L"C:\\Box\\ToDelete.txt"), "\nC:\\x.tmp");
    EXPECT_TRUE(CSandbox::ReadTempFileCleanupList(L"C:\\Box").empty());
    EXPECT_TRUE(CSandbox::ReadTempFileCleanupList(L"C:\\Nowhere").empty());
}

TEST_F(SandboxTest, CleanupKeepsTopLevelLogsAndRetriesWhatCannotGoYet) {
    const std::wstring box = L"C:\\Box";
    Write(box + L"\\KVDeploy.log");
    // The upper-case extension shows that the log check ignores case. The log in sub gets no such
    // protection and goes with its folder.
    Write(box + L"\\Other.LOG");
    Write(box + L"\\a.tmp");
    Write(box + L"\\sub\\x.log");
    Write(box + L"\\sub\\deep\\y.txt");
    Write(L"C:\\Outside\\keep.txt");
    // Cleanup must remove the link without descending into it; otherwise keep.txt, outside the
    // box, would be lost.
    fs::create_directory_symlink(Host(L"C:\\Outside"), Host(box + L"\\link"));
    Write(L"C:\\Elsewhere\\readonly.bin");
    // The read-only attribute makes the delete fail, which leads to scheduling for the next
    // restart, unlike a sharing conflict.
    ASSERT_TRUE(Platform::SetFileAttributesW(L"C:\\Elsewhere\\readonly.bin", Platform::FILE_ATTRIBUTE_READONLY));
    CSandbox::QueueFileForTempFileCleanup(box, L"C:\\Elsewhere\\gone-already.tmp");
    CSandbox::QueueFileForTempFileCleanup(box, L"C:\\Elsewhere\\readonly.bin");

    Testing::DeployTraceCapture trace;
    CSandbox::CleanupSandboxTempFiles(true, box, false);

    // ToDelete.txt survives because one of its entries, readonly.bin, could not be deleted yet.
    for (const wchar_t* kept : {L"C:\\Box\\KVDeploy.log", L"C:\\Box\\Other.LOG", L"C:\\Box\\ToDelete.txt",
                                L"C:\\Outside\\keep.txt", L"C:\\Elsewhere\\readonly.bin"}) {
        EXPECT_TRUE(Exists(kept)) << Narrow(kept);
    }
    for (const wchar_t* gone : {L"C:\\Box\\a.tmp", L"C:\\Box\\sub", L"C:\\Box\\link"}) {
        EXPECT_FALSE(Exists(gone)) << Narrow(gone);
    }
    bool preserved = false, scheduled = false;
    for (const auto& line : trace.Lines()) {
        const std::string text = Narrow(line);
        preserved = preserved || text.find("DoSandboxCleanup: Preserving 'C:\\Box\\ToDelete.txt' for retry") != std::string::npos;
        scheduled = scheduled || text.find("Cannot delete filename='C:\\Elsewhere\\readonly.bin', file in use. "
                                           "Scheduled delete at next bootup.") != std::string::npos;
    }
    EXPECT_TRUE(preserved);
    EXPECT_TRUE(scheduled);
    const auto pending = Platform::GetPendingFileRenameOperations();
    // One operation, not two: the listed file that was already gone needs no scheduling.
    ASSERT_EQ(pending.size(), 1u);
    EXPECT_EQ(pending[0].source, L"C:\\Elsewhere\\readonly.bin");
    // Plays the part of the restart, where the scheduled delete succeeds despite the attribute.
    Platform::ProcessPendingFileRenameOperations();
    EXPECT_FALSE(Exists(L"C:\\Elsewhere\\readonly.bin"));
}

TEST_F(SandboxTest, ListedMissingFilesCountAsDeleted) {
    Write(L"C:\\Box\\a.tmp");
    CSandbox::QueueFileForTempFileCleanup(L"C:\\Box", L"C:\\Box\\never-made.tmp");
    CSandbox::QueueFileForTempFileCleanup(L"C:\\Box", L"C:\\Box\\a.tmp");
    CSandbox::CleanupSandboxTempFiles(true, L"C:\\Box", false);
    // An empty folder means the list file is gone as well, so the entry that never existed did not
    // hold it back.
    EXPECT_TRUE(fs::is_empty(Host(L"C:\\Box")));
    // With both flags reversed the call also removes the folder itself, which the previous call
    // left in place.
    CSandbox::CleanupSandboxTempFiles(false, L"C:\\Box", true);
    EXPECT_FALSE(Exists(L"C:\\Box"));
}

// A file open without delete sharing cannot be deleted (32): the list stays for a later try,
// and nothing is scheduled for the restart.
TEST_F(SandboxTest, FileInUseKeepsTheList) {
    Write(L"C:\\Box\\busy.tmp");
    CSandbox::QueueFileForTempFileCleanup(L"C:\\Box", L"C:\\Box\\busy.tmp");
    {
        // The handle stays open until the end of this block, so the first cleanup meets the
        // conflict and the one after the block does not.
        KVCore::IO::CFileStream open(L"C:\\Box\\busy.tmp", Platform::GENERIC_READ, Platform::FILE_SHARE_READ, nullptr,
                                     Platform::OPEN_EXISTING, Platform::FILE_ATTRIBUTE_NORMAL);
        Testing::DeployTraceCapture trace;
        CSandbox::CleanupSandboxTempFiles(true, L"C:\\Box", false);
        bool traced = false;
        for (const auto& line : trace.Lines()) {
            traced = traced || Narrow(line).find("Exception attempting to delete filename = 'C:\\Box\\busy.tmp'") != std::string::npos;
        }
        EXPECT_TRUE(traced);
    }
    EXPECT_TRUE(Exists(L"C:\\Box\\ToDelete.txt"));
    EXPECT_TRUE(Exists(L"C:\\Box\\busy.tmp"));
    EXPECT_TRUE(Platform::GetPendingFileRenameOperations().empty());
    // Nothing is queued again: the kept list is what lets this second run finish, after which the
    // list goes too.
    CSandbox::CleanupSandboxTempFiles(true, L"C:\\Box", false);
    EXPECT_TRUE(fs::is_empty(Host(L"C:\\Box")));
}

TEST_F(SandboxTest, SafeRemoveDirectoryNeverThrows) {
    Testing::DeployTraceCapture trace;
    Write(L"C:\\Tree\\a\\b.txt");
    CSandbox::SafeRemoveDirectory(L"C:\\Tree");
    EXPECT_FALSE(Exists(L"C:\\Tree"));
    EXPECT_THAT(Narrow(trace.Lines().back()), HasSubstr("Deleted directory 'C:\\Tree'."));
    // The parent was removed just above, so this path lacks its parent as well, and still no
    // exception may escape.
    EXPECT_NO_THROW(CSandbox::SafeRemoveDirectory(L"C:\\Tree\\missing"));
}

}  // namespace
}  // namespace KVDeployment
