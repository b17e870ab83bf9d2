// Action 32021 on the agent's data folder: old downloads go, by the age the configuration gives.
#include "CORE/Actions/Service/FileProviderActions.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "Platform/AgentCommon/Paths.h"
#include "tests/integration/ConfigurationProfile/ConfigurationProfileSupport.h"

namespace Orvena::CORE::Testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr std::chrono::seconds kDay{86400};

class FileProviderActionsTest : public ProfileTest {
protected:
    // The action system stops before the actions object goes, and the base fixture, whose members
    // that object was built from, is taken down last.
    void TearDown() override {
        if (actionSystem) actionSystem->Stop();
        actions.reset();
        ProfileTest::TearDown();
    }

    // Left to each test rather than done in a SetUp, so that a test can change the configuration
    // first; it has to come before Run.
    void MakeActions() { actions = std::make_unique<FileProviderActions>(dependencies, core->actions, getter, manager); }
    Common::ActionResponse Run() {
        return actionSystem->RunAction(core->GetAction(FileProviderActions::kDeleteOldDownloadsAction, {}));
    }
    // The entry itself (a link, not its target) gets this age on the driven clock.
    void Age(const fs::path& path, std::chrono::seconds age) {
        // The fraction of a second is dropped, which makes an entry at most a second older than
        // asked; the tests keep well clear of the limit.
        const auto seconds =
            std::chrono::duration_cast<std::chrono::seconds>((_clock->Now() - age).time_since_epoch()).count();
        // Access and modification time are set alike, so the outcome does not hang on which of the
        // two is read.
        const timespec times[2] = {{seconds, 0}, {seconds, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
    }
    fs::path File(const fs::path& path, std::chrono::seconds age) {
        fs::create_directories(path.parent_path());
        Orvena::Testing::WriteFile(path, "x");
        // Last, because writing the file sets its modification time anew.
        Age(path, age);
        return path;
    }

    fs::path downloads = fs::path(Common::Paths(Common::Paths::Data, true).AppData()) / "Downloads";
    std::unique_ptr<FileProviderActions> actions;
};

TEST_F(FileProviderActionsTest, DownloadsOlderThanSevenDaysGoAndNothingElse) {
    MakeActions();
    const fs::path old = File(downloads / "package.zip", 8 * kDay);
    const fs::path young = File(downloads / "catalog.cab", 6 * kDay);
    // As old as package.zip but one folder down: age alone does not remove it.
    const fs::path nested = File(downloads / "Policy" / "policy.xml", 8 * kDay);
    // Old enough to go as well, so a deletion that followed the link below would show.
    const fs::path outside = File(fs::path(Common::Paths(Common::Paths::Data, true).AppData()) / "kept.bin", 8 * kDay);
    fs::create_symlink(outside, downloads / "link.bin");
    Age(downloads / "link.bin", 8 * kDay);

    const auto response = Run();
    EXPECT_TRUE(response.results.empty());
    EXPECT_FALSE(response.message.has_value());
    EXPECT_FALSE(fs::exists(old));
    // symlink_status looks at the link itself; a plain exists would also be false for a link left
    // dangling.
    EXPECT_FALSE(fs::exists(fs::symlink_status(downloads / "link.bin")));
    EXPECT_TRUE(fs::exists(young));
    EXPECT_TRUE(fs::exists(nested));
    EXPECT_TRUE(fs::exists(outside));
    EXPECT_EQ(Logged("cleaning old downloads..."), 1u);

    // Without a folder of downloads there is nothing to do.
    fs::remove_all(downloads);
    EXPECT_TRUE(Run().results.empty());
    EXPECT_FALSE(fs::exists(downloads));
    // The count runs on from the first run: the line is logged even when the folder is missing.
    EXPECT_EQ(Logged("cleaning old downloads..."), 2u);
}

TEST_F(FileProviderActionsTest, TheAgeComesFromTheConfigurationHeldWhenTheActionsWereMade) {
    Common::AgentConfigurationInfo configuration = manager->GetAgentConfiguration();
    // In minutes: 1440 make one day, so the two-day file goes and the half-day one stays. Under
    // the seven days of the test above, both would stay.
    configuration.communications.downloadsMaxAge = 24 * 60;
    ASSERT_TRUE(manager->Update(Common::ToJsonText(configuration)));
    MakeActions();
    const fs::path twoDays = File(downloads / "a.bin", 2 * kDay);
    const fs::path halfDay = File(downloads / "b.bin", kDay / 2);
    Run();
    EXPECT_FALSE(fs::exists(twoDays));
    EXPECT_TRUE(fs::exists(halfDay));
}

}  // namespace
}  // namespace Orvena::CORE::Testing
