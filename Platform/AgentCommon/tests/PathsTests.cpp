#include <gtest/gtest.h>

#include "Platform/AgentCommon/Paths.h"
#include "Platform/TestSupport/TestSupport.h"

namespace {

using Orvena::Common::Paths;

TEST(PathsTest, FoldersLieBelowThePlatformRoot) {
    Orvena::Testing::ScopedPlatformRoot root;
    const auto base = root.Path() / "drive_c";
    EXPECT_EQ(Paths(Paths::Configuration, false).AppData(), (base / "Program Files (x86)/Orvena/Agent").string());
    EXPECT_EQ(Paths(Paths::Logs, false).AppData(), (base / "ProgramData/Orvena/Agent/Logs").string());
    EXPECT_EQ(Paths(Paths::Data, false).AppData(), (base / "ProgramData/Orvena/Agent").string());
    EXPECT_EQ(Paths(Paths::Database, false).AppData(), (base / "ProgramData/Orvena/Agent/Database").string());
    EXPECT_EQ(Paths(Paths::Configuration, false).LogFile(), (base / "Program Files (x86)/Orvena/Agent/agent.config").string());
    EXPECT_EQ(Paths(Paths::Database, false).LogFile(),
              (base / "ProgramData/Orvena/Agent/Database/Agent.9.25.1.0.sqlite3").string());
    EXPECT_EQ(Paths(Paths::Configuration, false).ExecutablePath(), Paths(Paths::Configuration, false).AppData());
}

TEST(PathsTest, TheFlagCreatesTheFolderAndCreateFolderStructureAllOfThem) {
    Orvena::Testing::ScopedPlatformRoot root;
    EXPECT_FALSE(std::filesystem::exists(Paths(Paths::Logs, false).AppData()));
    EXPECT_TRUE(std::filesystem::is_directory(Paths(Paths::Logs, true).AppData()));
    EXPECT_TRUE(Paths(Paths::Configuration, false).CreateFolderStructure());
    for (auto type : {Paths::Configuration, Paths::Logs, Paths::Data, Paths::Database}) {
        EXPECT_TRUE(std::filesystem::is_directory(Paths(type, false).AppData())) << type;
    }
}

TEST(PathsTest, ExecutablePathWithNameIsTheRunningProgram) {
    Paths paths(Paths::Configuration, false);
    EXPECT_EQ(std::filesystem::path(paths.ExecutablePathWithName()).filename(), "AgentCommonTests");
}

}  // namespace
