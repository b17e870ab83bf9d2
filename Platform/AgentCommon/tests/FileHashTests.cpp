/*
 * Checks the SHA-256 digest of a file and the removal of one named file from a folder, both
 * against real files in a temporary directory. The hash test rewrites a single path several times,
 * so each expectation holds for the content written last before its Get call. The removal test
 * runs in order too: its first refusal relies on the removal just before it.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "Platform/AgentCommon/FileHash.h"
#include "Platform/AgentCommon/RemoveFilesManager.h"
#include "Platform/TestSupport/TestSupport.h"

namespace {

using Orvena::Common::FileHash;
using Orvena::Common::RemoveFilesManager;

TEST(FileHashTest, DigestsTheBytesAndNothingWhenUnreadable) {
    Orvena::Testing::TempDir dir;
    const auto file = dir.Path() / "a.bin";
    // Larger than one read, with a NUL inside: every byte counts.
    std::string content(200 * 1024, 'a');
    content[100] = '\0';
    Orvena::Testing::WriteFile(file, "abc");
    const auto abc = FileHash(file.string(), FileHash::Sha256).Get();
    ASSERT_NE(abc, nullptr);
    EXPECT_EQ(*abc, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(FileHash::OfBytes("abc"), *abc);

    Orvena::Testing::WriteFile(file, content);
    const FileHash hash(file.string(), FileHash::Sha256);
    // Starts on a path that is never written, so a digest from the copy can only come through the
    // assignment.
    FileHash copy = FileHash((dir.Path() / "other").string(), FileHash::Sha256);
    copy = hash;
    ASSERT_NE(copy.Get(), nullptr);
    EXPECT_EQ(*copy.Get(), FileHash::OfBytes(content));
    content[100] = 'a';
    EXPECT_NE(*copy.Get(), FileHash::OfBytes(content));

    Orvena::Testing::WriteFile(file, "");
    // This object was built while the file held 200 KiB, yet must digest zero bytes: the file is
    // read at Get, not at construction. Empty content is still a digest, not null.
    EXPECT_EQ(*hash.Get(), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(FileHash((dir.Path() / "missing").string(), FileHash::Sha256).Get(), nullptr);
    EXPECT_EQ(FileHash(dir.Path().string(), FileHash::Sha256).Get(), nullptr);
    // The file is readable here, so null can only come from the type.
    EXPECT_EQ(FileHash(file.string(), static_cast<FileHash::Type>(3)).Get(), nullptr);
}

TEST(RemoveFilesManagerTest, RemovesOneFileOfTheFolderAndSaysWhetherItDid) {
    Orvena::Testing::TempDir dir;
    const auto folder = dir.Path() / "Agent";
    std::filesystem::create_directories(folder / "sub");
    Orvena::Testing::WriteFile(folder / "agent.config.bak", "b");
    Orvena::Testing::WriteFile(folder / "Host.jsonokt", "i");
    Orvena::Testing::WriteFile(dir.Path() / "outside", "o");

    EXPECT_TRUE(RemoveFilesManager::RemoveFile(folder.string(), "AGENT.config.BAK"));
    EXPECT_FALSE(std::filesystem::exists(folder / "agent.config.bak"));
    EXPECT_FALSE(RemoveFilesManager::RemoveFile(folder.string(), "agent.config.bak"));
    // The full path of the file in place of its folder.
    EXPECT_TRUE(RemoveFilesManager::RemoveFile((folder / "Host.jsonokt").string(), "Host.jsonokt"));
    EXPECT_FALSE(std::filesystem::exists(folder / "Host.jsonokt"));

    EXPECT_FALSE(RemoveFilesManager::RemoveFile(folder.string(), "sub"));
    EXPECT_TRUE(std::filesystem::is_directory(folder / "sub"));
    // Two of these names resolve to the existing outside file, so their refusal is not mere
    // absence.
    for (const char* name : {"../outside", "..", "", "sub/../../outside"}) {
        EXPECT_FALSE(RemoveFilesManager::RemoveFile(folder.string(), name)) << name;
    }
    EXPECT_TRUE(std::filesystem::exists(dir.Path() / "outside"));
}

}  // namespace
