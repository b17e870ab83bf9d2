// Removal of old files from a folder, by each entry's own modification time on a driven clock.
#include "Platform/AgentCommon/RemoveFilesManager.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <memory>

#include "Platform/TestSupport/TestSupport.h"
#include "Platform/Windows/System/Clock.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Orvena::Common::RemoveFilesManager;

class RemoveFilesFromDirectoryTest : public ::testing::Test {
protected:
    // Gives the entry itself (a link, not its target) this age on the driven clock.
    void Age(const fs::path& path, std::chrono::seconds age) {
        const auto when = _clock->Now() - age;
        const auto since = when.time_since_epoch();
        timespec times[2];
        times[0].tv_sec = times[1].tv_sec = std::chrono::duration_cast<std::chrono::seconds>(since).count();
        times[0].tv_nsec = times[1].tv_nsec = 0;
        ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
    }
    fs::path File(const fs::path& path, std::chrono::seconds age) {
        fs::create_directories(path.parent_path());
        Orvena::Testing::WriteFile(path, "x");
        Age(path, age);
        return path;
    }

    static constexpr std::int32_t kSevenDays = 10080;
    static constexpr std::chrono::seconds kDay{86400};
    Orvena::Testing::TempDir _folder;
    fs::path _downloads = _folder.Path() / "Downloads";
    std::shared_ptr<Platform::ManualClock> _clock =
        std::make_shared<Platform::ManualClock>(std::chrono::system_clock::from_time_t(1'750'000'000));
    Platform::ScopedClock _scoped{_clock};
};

TEST_F(RemoveFilesFromDirectoryTest, OnlyFilesDirectlyInTheFolderAndOlderThanTheLimitGo) {
    const fs::path old = File(_downloads / "old.bin", 8 * kDay);
    const fs::path young = File(_downloads / "young.bin", 6 * kDay);
    const fs::path nested = File(_downloads / "Policy" / "old.bin", 8 * kDay);
    Age(_downloads / "Policy", 8 * kDay);
    const fs::path outside = File(_folder.Path() / "outside.bin", 8 * kDay);
    fs::create_symlink(outside, _downloads / "link.bin");
    Age(_downloads / "link.bin", 8 * kDay);
    fs::create_directory_symlink(_downloads / "Policy", _downloads / "young-link");
    Age(_downloads / "young-link", 1 * kDay);

    EXPECT_EQ(RemoveFilesManager::RemoveFilesFromDirectory(_downloads.string(), kSevenDays), 2u);
    EXPECT_FALSE(fs::exists(old));
    EXPECT_FALSE(fs::exists(fs::symlink_status(_downloads / "link.bin")));
    EXPECT_TRUE(fs::exists(young));
    EXPECT_TRUE(fs::exists(nested));
    EXPECT_TRUE(fs::exists(outside));
    EXPECT_TRUE(fs::exists(fs::symlink_status(_downloads / "young-link")));

    // The limit is in minutes of the clock the agent runs on.
    _clock->Advance(kDay + 1s);
    EXPECT_EQ(RemoveFilesManager::RemoveFilesFromDirectory(_downloads.string(), kSevenDays), 1u);
    EXPECT_FALSE(fs::exists(young));
    EXPECT_EQ(RemoveFilesManager::RemoveFilesFromDirectory(_downloads.string(), 1), 1u);
    EXPECT_FALSE(fs::exists(fs::symlink_status(_downloads / "young-link")));
    EXPECT_TRUE(fs::exists(nested));
}

TEST_F(RemoveFilesFromDirectoryTest, AMissingFolderIsNoError) {
    EXPECT_EQ(RemoveFilesManager::RemoveFilesFromDirectory((_folder.Path() / "none").string(), kSevenDays), 0u);
    EXPECT_EQ(RemoveFilesManager::RemoveFilesFromDirectory("", kSevenDays), 0u);
    // A file given as the folder is no folder.
    const fs::path plain = File(_folder.Path() / "plain.bin", 8 * kDay);
    EXPECT_EQ(RemoveFilesManager::RemoveFilesFromDirectory(plain.string(), kSevenDays), 0u);
    EXPECT_TRUE(fs::exists(plain));

}

}  // namespace
