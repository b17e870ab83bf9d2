/*
 * Checks how download sets are built from patch records and how staged files are copied or moved
 * between folders. Build compares the records with the patch store and returns only what is absent
 * there, or null when nothing is. Copy and Move share their rules: an empty source is an error, a
 * name already in the target wins over the staged file, and a source that is its own target loses
 * nothing. Folders live under a scoped platform root, and the tests judge by file content and
 * trace messages.
 */
#include "Deployment/KVDeploy/DeploymentFileSetBuilder.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "Deployment/KVDeployment/tests/OptionsTestSupport.h"
#include "NativeFramework/KVCore/KVCore/Environment.h"
#include "NativeFramework/KVCore/KVCore/Exception.h"
#include "NativeFramework/KVCore/KVWin32/Win32Exception.h"
#include "Platform/TestSupport/TestSupport.h"
#include "Platform/Windows/Files/FileApi.h"
#include "Platform/Windows/System/PlatformRoot.h"

namespace KVDeploy {
namespace {

using KVDeployment::CDownloadInformation;
using KVDeployment::Testing::DeployTraceCapture;
using KVDeployment::Testing::MessageOf;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

const std::wstring kStore = L"C:\\KV\\PatchStore";
const std::wstring kStaging = L"C:\\Staging";
const std::wstring kSandbox = L"C:\\KV\\Sandbox";

class DeploymentFileSetBuilderTest : public ::testing::Test {
protected:
    DeploymentFileSetBuilderTest() {
        for (const auto& folder : {kStore, kStaging, kSandbox}) std::filesystem::create_directories(Host(folder));
    }
    // The tests hold Windows paths as the program does; direct file access has to go through this
    // mapping to reach the same file.
    static std::filesystem::path Host(const std::wstring& path) { return Platform::MapPath(path); }
    static void Write(const std::wstring& path, const std::string& content) {
        Orvena::Testing::WriteFile(Host(path), content);
    }
    // Gives a marker for an absent file, so a comparison fails with readable text and needs no
    // separate existence check.
    static std::string Read(const std::wstring& path) {
        return std::filesystem::exists(Host(path)) ? Orvena::Testing::ReadFile(Host(path)) : "<missing>";
    }
    // Without a url the record keeps its default one, which Build is expected to turn into an
    // empty vendor URL.
    static CDownloadInformation Record(const std::wstring& name, const wchar_t* url = nullptr) {
        CDownloadInformation record;
        record.fileName = name;
        if (url != nullptr) record.url = KVCore::CUri(url);
        return record;
    }

    // Declared ahead of root and so destroyed after it: the current folder is put back last, once
    // the platform root is gone.
    Orvena::Testing::RestoredCurrentFolder currentFolder;
    Orvena::Testing::ScopedPlatformRoot root;
};

TEST_F(DeploymentFileSetBuilderTest, BuildLeavesOutWhatThePatchStoreHoldsAndKeepsRecordOrder) {
    // b.msu sits between the two absent files in the record list, so the test shows both its
    // removal and that c.exe stays ahead of a.msi, which sorting by name would reverse.
    Write(kStore + L"\\b.msu", "present");
    DeployTraceCapture trace;
    const auto set = CDeploymentFileSetBuilder::Build(
        kStore, {Record(L"c.exe", L"https://vendor.example/c.exe"), Record(L"b.msu", L"https://vendor.example/b.msu"),
                 Record(L"a.msi")});
    ASSERT_NE(set, nullptr);
    EXPECT_FALSE(set->IsSingleSource());
    ASSERT_EQ(set->files.size(), 2u);
    EXPECT_EQ(set->files[0]->fileName, L"c.exe");
    EXPECT_EQ(set->files[0]->vendorUrl, L"https://vendor.example/c.exe");
    EXPECT_EQ(set->files[1]->fileName, L"a.msi");
    EXPECT_EQ(set->files[1]->vendorUrl, L"");
    for (const auto& file : set->files) {
        EXPECT_EQ(file->destinationFolder, kStore);
        // The records give no size, digest or signer, and the set is expected to carry these fixed
        // values for them, among them a size of 1 and not 0.
        EXPECT_EQ(file->size, 1u);
        EXPECT_FALSE(file->signatureRequired);
        EXPECT_TRUE(file->signerProviders.empty());
        EXPECT_TRUE(file->subFolder.empty());
        EXPECT_FALSE(file->digest.has_value());
        EXPECT_EQ(file->package, nullptr);
        EXPECT_FALSE(file->first);
    }
    EXPECT_THAT(trace.Messages(),
                ElementsAre(L"Before checking the target machine's Patch Store, number of files to download='3'.",
                            L"After checking the target machine's Patch Store, number of files to download='2'."));
}

TEST_F(DeploymentFileSetBuilderTest, BuildWithEveryFilePresentGivesNothing) {
    Write(kStore + L"\\a.msi", "1");
    Write(kStore + L"\\B.MSU", "2");
    DeployTraceCapture trace;
    // The patch store finds its files whatever the case of the record's name.
    EXPECT_EQ(CDeploymentFileSetBuilder::Build(kStore, {Record(L"a.msi"), Record(L"b.msu")}), nullptr);
    EXPECT_THAT(trace.Messages(),
                Contains(L"No files to download -- they all exist in the target machine's Patch Store."));
    // No records at all also gives null and not an empty set, so a caller has to test the pointer
    // before using it.
    EXPECT_EQ(CDeploymentFileSetBuilder::Build(kStore, {}), nullptr);
}

TEST_F(DeploymentFileSetBuilderTest, CopyLeavesFilesOfTheSameNameUntouched) {
    Write(kStaging + L"\\one.exe", "staged one");
    Write(kStaging + L"\\two.exe", "staged two");
    // The contents differ on purpose: only the text tells which of the two files is in the sandbox
    // afterwards.
    Write(kSandbox + L"\\two.exe", "sandbox two");
    DeployTraceCapture trace;
    CDeploymentFileSetBuilder::Copy(kStaging, kSandbox);
    EXPECT_EQ(Read(kSandbox + L"\\one.exe"), "staged one");
    EXPECT_EQ(Read(kSandbox + L"\\two.exe"), "sandbox two");
    EXPECT_EQ(Read(kStaging + L"\\one.exe"), "staged one");
    EXPECT_EQ(Read(kStaging + L"\\two.exe"), "staged two");
    EXPECT_THAT(trace.Messages(), Contains(L"Not copying 'two.exe' because it already exists in 'C:\\KV\\Sandbox'."));
    EXPECT_THAT(trace.Messages(), Contains(L"Copying 'C:\\Staging\\one.exe' to 'C:\\KV\\Sandbox\\one.exe'."));
}

TEST_F(DeploymentFileSetBuilderTest, MoveDeletesTheSourceCopyOfADuplicate) {
    Write(kStaging + L"\\one.exe", "staged one");
    Write(kStaging + L"\\two.exe", "staged two");
    Write(kSandbox + L"\\two.exe", "sandbox two");
    DeployTraceCapture trace;
    // Ends with an empty source folder: one.exe is moved, and the staged two.exe is deleted
    // although its content differs from the one kept in the sandbox.
    CDeploymentFileSetBuilder::Move(kStaging, kSandbox);
    EXPECT_EQ(Read(kSandbox + L"\\one.exe"), "staged one");
    EXPECT_EQ(Read(kSandbox + L"\\two.exe"), "sandbox two");
    EXPECT_TRUE(std::filesystem::is_empty(Host(kStaging)));
    EXPECT_THAT(trace.Messages(), Contains(L"Not moving 'two.exe' because it already exists in 'C:\\KV\\Sandbox'."));
    EXPECT_THAT(trace.Messages(), Contains(L"Deleted 'two.exe' from 'C:\\Staging'."));
    EXPECT_THAT(trace.Messages(), Contains(L"Moving 'C:\\Staging\\one.exe' to 'C:\\KV\\Sandbox\\one.exe'."));
}

TEST_F(DeploymentFileSetBuilderTest, AnEmptySourceIsMissingDeploymentFilesEvenOntoItself) {
    // A subfolder is present but does not count as a deployment file.
    std::filesystem::create_directories(Host(kStaging + L"\\sub"));
    // The second target is the source itself. It throws too, so the check for files has to come
    // before the one that lets identical folders pass.
    for (const auto& target : {kSandbox, kStaging}) {
        EXPECT_EQ(MessageOf<KVCore::CInvalidOperationException>([&] { CDeploymentFileSetBuilder::Copy(kStaging, target); }),
                  L"Missing deployment files");
        EXPECT_EQ(MessageOf<KVCore::CInvalidOperationException>([&] { CDeploymentFileSetBuilder::Move(kStaging, target); }),
                  L"Missing deployment files");
    }
}

TEST_F(DeploymentFileSetBuilderTest, MoveOntoTheSameFolderDeletesNothing) {
    Write(kStaging + L"\\one.exe", "one");
    Write(kStaging + L"\\two.exe", "two");
    // The link gives the folder a path that no comparison of text could match with the staging
    // path.
    std::filesystem::create_directory_symlink(Host(kStaging), Host(L"C:\\Linked"));
    // As the program changes folders: the platform's view follows the process's current folder.
    KVCore::CEnvironment::SetCurrentDirectoryW(L"C:\\");
    // The same text: nothing at all after the listing. The same folder spelled otherwise: every
    // file is found at its target, and it is the file itself.
    for (const std::wstring& target : {kStaging, std::wstring(L"c:\\STAGING"), kStaging + L"\\", std::wstring(L"Staging"),
                                       std::wstring(L"C:\\Linked")}) {
        DeployTraceCapture trace;
        // Copy runs after Move on the same folder, and the reads below would give the marker for
        // any file that was lost. The relative target Staging resolves because the current folder
        // was set to the drive's root above.
        CDeploymentFileSetBuilder::Move(kStaging, target);
        CDeploymentFileSetBuilder::Copy(kStaging, target);
        EXPECT_EQ(Read(kStaging + L"\\one.exe"), "one") << Platform::MapPath(target);
        EXPECT_EQ(Read(kStaging + L"\\two.exe"), "two") << Platform::MapPath(target);
        EXPECT_THAT(trace.Messages(), Not(Contains(HasSubstr(L"Deleted"))));
        // Only the identical text ends without a message; the other four spellings are expected to
        // name the file they left alone.
        if (target == kStaging) {
            EXPECT_THAT(trace.Messages(), IsEmpty());
        } else {
            EXPECT_THAT(trace.Messages(), Contains(L"Leaving 'one.exe' in 'C:\\Staging': it is the file found in '" +
                                                   target + L"'."));
        }
    }
}

TEST_F(DeploymentFileSetBuilderTest, AFailedCopyOrMoveThrowsTheWin32Error) {
    Write(kStaging + L"\\one.exe", "one");
    // The target folder is not created beforehand, and neither call may create it: both have to
    // fail with the path error.
    for (const bool move : {false, true}) {
        try {
            if (move) {
                CDeploymentFileSetBuilder::Move(kStaging, L"C:\\Absent");
            } else {
                CDeploymentFileSetBuilder::Copy(kStaging, L"C:\\Absent");
            }
            // Reached only when the call returns normally. An exception of another type does not
            // match the handler below and fails the test by itself.
            ADD_FAILURE() << "nothing thrown";
        } catch (const KVWin32::CWin32Exception& e) {
            EXPECT_EQ(e.GetCode(), static_cast<std::int32_t>(Platform::ERROR_PATH_NOT_FOUND));
        }
        // A failed move must not have removed its source, and the second pass needs the file as
        // well.
        EXPECT_EQ(Read(kStaging + L"\\one.exe"), "one");
    }
}

}  // namespace
}  // namespace KVDeploy
