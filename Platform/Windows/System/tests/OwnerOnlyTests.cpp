/*
 * Checks that files, folders and SQLite databases end up accessible to their owner alone, by
 * reading back the mode bits after each call. The cases cover paths that are created, existing
 * ones that are tightened, and ones that must be left as they are, such as a link's target. The
 * database test also runs the real engine, because the engine makes further files of its own
 * beside the database.
 */
#include <gtest/gtest.h>

#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "Platform/TestSupport/TestSupport.h"
#include "Platform/Windows/System/OwnerOnly.h"

namespace {

namespace fs = std::filesystem;
using Orvena::Testing::TempDir;
using Orvena::Testing::WriteFile;

// Uses lstat so that a link would report itself and not its target. The mask drops the file type
// but keeps the special bits along with the permissions. A missing path gives 0, which matches
// none of the expected modes.
mode_t ModeOf(const fs::path& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0 ? (info.st_mode & 07777) : 0;
}

TEST(OwnerOnlyTest, FilesAreCreatedAndTightenedOwnerOnlyWithoutFollowingALink) {
    TempDir folder;
    const fs::path made = folder.Path() / "made";
    EXPECT_TRUE(Platform::OwnerOnlyFile(made, true));
    EXPECT_EQ(ModeOf(made), 0600u);
    // Absent and not asked for: nothing is made.
    EXPECT_TRUE(Platform::OwnerOnlyFile(folder.Path() / "absent", false));
    EXPECT_FALSE(fs::exists(folder.Path() / "absent"));

    const fs::path open = folder.Path() / "open";
    WriteFile(open, "secret");
    ::chmod(open.c_str(), 0644);
    EXPECT_TRUE(Platform::OwnerOnlyFile(open, false));
    EXPECT_EQ(ModeOf(open), 0600u);
    EXPECT_EQ(Orvena::Testing::ReadFile(open), "secret");

    // A link in the file's place: its target keeps its mode.
    const fs::path target = folder.Path() / "target";
    WriteFile(target, "x");
    ::chmod(target.c_str(), 0644);
    const fs::path link = folder.Path() / "link";
    ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
    EXPECT_FALSE(Platform::OwnerOnlyFile(link, true));
    EXPECT_EQ(ModeOf(target), 0644u);
}

TEST(OwnerOnlyTest, AFileOfAnotherAccountIsLeftAsItIs) {
    // Only root can give a file away, so under an ordinary account the test is skipped.
    if (::geteuid() != 0) GTEST_SKIP() << "giving a file to another account needs root";
    TempDir folder;
    const fs::path theirs = folder.Path() / "theirs";
    WriteFile(theirs, "x");
    ::chmod(theirs.c_str(), 0644);
    ASSERT_EQ(::chown(theirs.c_str(), 65534, 65534), 0);
    // The call reports success although the mode stays 0644: a file owned by someone else does not
    // count as a failure.
    EXPECT_TRUE(Platform::OwnerOnlyFile(theirs, false));
    EXPECT_EQ(ModeOf(theirs), 0644u);
}

TEST(OwnerOnlyTest, FoldersAreMadeOwnerOnlyAndTightenedOnlyWhenAsked) {
    TempDir folder;
    const fs::path made = folder.Path() / "a" / "b";
    EXPECT_TRUE(Platform::OwnerOnlyFolder(made, false));
    EXPECT_EQ(ModeOf(made), 0700u);

    const fs::path existing = folder.Path() / "existing";
    fs::create_directories(existing);
    ::chmod(existing.c_str(), 0755);
    // With false, a folder that already exists keeps its mode; only the second call, with true,
    // takes 0755 down to 0700.
    EXPECT_TRUE(Platform::OwnerOnlyFolder(existing, false));
    EXPECT_EQ(ModeOf(existing), 0755u);
    EXPECT_TRUE(Platform::OwnerOnlyFolder(existing, true));
    EXPECT_EQ(ModeOf(existing), 0700u);
}

TEST(OwnerOnlyTest, ADatabaseAndTheFilesTheEngineMakesBesideItAreOwnerOnly) {
    TempDir folder;
    const fs::path file = folder.Path() / "Database" / "store.sqlite3";
    // Has to run before the open, since SQLite does not create the missing parent folder.
    ASSERT_TRUE(Platform::OwnerOnlyDatabase(file));
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr), SQLITE_OK);
    // WAL mode together with a write makes the engine create the -wal and -shm files, which take
    // their mode from the database file.
    ASSERT_EQ(sqlite3_exec(db, "PRAGMA journal_mode=WAL; CREATE TABLE t(x); INSERT INTO t VALUES(1);", nullptr, nullptr,
                           nullptr),
              SQLITE_OK);
    for (const char* suffix : {"", "-wal", "-shm"}) EXPECT_EQ(ModeOf(file.string() + suffix), 0600u) << suffix;
    EXPECT_EQ(ModeOf(file.parent_path()), 0700u);

    // Left open by an earlier run: tightened before the next open.
    for (const char* suffix : {"", "-wal", "-shm"}) ::chmod((file.string() + suffix).c_str(), 0644);
    EXPECT_TRUE(Platform::OwnerOnlyDatabase(file));
    for (const char* suffix : {"", "-wal", "-shm"}) EXPECT_EQ(ModeOf(file.string() + suffix), 0600u) << suffix;
    // Closing the last connection normally removes the -wal and -shm files, so it waits until both
    // rounds of checks are over.
    sqlite3_close(db);

    for (const char* name : {"", ":memory:", "file:x?mode=memory"}) EXPECT_TRUE(Platform::OwnerOnlyDatabase(name));
    EXPECT_FALSE(fs::exists(":memory:"));
}

}  // namespace
