// The configuration file and its backup stay loadable whatever happens around a save: managers
// saving at once, a process killed half-way, a backup that cannot be refreshed.
#include <gtest/gtest.h>

#include <boost/property_tree/ptree.hpp>
#include <boost/property_tree/xml_parser.hpp>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "CORE/Business/ConfigurationManager.h"
#include "CORE/Business/tests/ConfigurationTestSupport.h"
#include "Platform/TestSupport/TestSupport.h"

// Handed to posix_spawn, so the child gets this process's environment.
extern char** environ;

namespace Orvena::CORE::Testing {
namespace {

using Orvena::Testing::ReadFile;

// ExpectLoadableWithOneOf looks for this port, 2222, and this profile id, 22. Tests change just
// the address.
const FileValues kFile{"2222", "22", "22", {"https://n1.cfgsecret.example"}};

// Finds the unfinished files of both the configuration and its backup, since the two names contain
// ".tmp.". The order is whatever the folder gives.
std::vector<std::string> TemporaryFiles() {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(ConfigurationMachine::ConfigFolder())) {
        const std::string name = entry.path().filename().string();
        if (name.find(".tmp.") != std::string::npos) names.push_back(name);
    }
    return names;
}

// The file (or its backup) decrypts to a whole configuration whose first address is one of
// `urls`.
void ExpectLoadableWithOneOf(const std::set<std::string>& urls,
                             const std::filesystem::path& path = ConfigurationMachine::ConfigFile()) {
    boost::property_tree::ptree tree;
    try {
        std::istringstream xml(ConfigurationMachine::Decrypted(path));
        boost::property_tree::read_xml(xml, tree);
    } catch (const std::exception& error) {
        // FAIL leaves this helper, so the checks below do not run on an empty tree.
        FAIL() << path << " cannot be read: " << error.what();
    }
    // The empty default turns a missing element into a failed comparison instead of an exception.
    EXPECT_EQ(tree.get<std::string>("Configuration.communication.<xmlattr>.port", ""), "2222");
    EXPECT_EQ(tree.get<std::string>("Configuration.profile.<xmlattr>.id", ""), "22");
    EXPECT_EQ(urls.count(tree.get<std::string>("Configuration.communication.serverAddress.url", "")), 1u);
}

TEST(ConfigurationFileSafetyTest, ManagersSavingAtOnceLeaveALoadableFile) {
    ConfigurationMachine machine;
    ConfigurationMachine::WritePlain(ConfigurationMachine::ConfigFile(), Xml(kFile));
    { ConfigurationManager first(machine.Db()); }

    constexpr int kThreads = 4;
    constexpr int kRounds = 12;
    // Which thread saves last is not known, so the original address and each thread's own are
    // accepted.
    std::set<std::string> urls{"https://n1.cfgsecret.example"};
    for (int t = 0; t < kThreads; ++t) urls.insert("https://thread" + std::to_string(t) + ".cfgsecret.example");
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // The thread's number is captured by value, because the loop goes on changing it while the
        // threads run.
        threads.emplace_back([&, t] {
            for (int round = 0; round < kRounds; ++round) {
                try {
                    // Each round loads the file anew while other threads may be replacing it, so 4
                    // threads with 12 rounds make 48 chances to read a half-written one.
                    ConfigurationManager manager(machine.Db());
                    manager.UpdateConserverUrl("https://thread" + std::to_string(t) + ".cfgsecret.example");
                    manager.UpdateConfigurationHashInDB();
                } catch (...) {
                    // An exception that left the thread's function would end the whole process, so
                    // it is counted and checked after the join.
                    ++failures;
                }
            }
        });
    }
    for (auto& thread : threads) thread.join();

    EXPECT_EQ(failures.load(), 0);
    EXPECT_FALSE(machine.Logged("invalid file"));
    EXPECT_FALSE(machine.Logged("is corrupt"));
    ExpectLoadableWithOneOf(urls);
    // The backup may lag behind the file by a save, so it is held to the same set of addresses and
    // not to the file's current one.
    ExpectLoadableWithOneOf(urls, ConfigurationMachine::BackupFile());
    EXPECT_TRUE(TemporaryFiles().empty());
    ConfigurationManager last(machine.Db());
    EXPECT_EQ(last.GetAgentConfiguration().communications.port, 2222);
    machine.ExpectNoConfigurationInLog();
}

// Starts the saver program with the progress file as its argument and its output discarded.
// Returns its process id, or -1 if it did not start. The caller has to kill it and wait for it.
pid_t StartSaver(const std::filesystem::path& progress) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    const std::string program = ORV_CONFIGURATION_SAVER;
    const std::string argument = progress.string();
    char* argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>(argument.c_str()), nullptr};
    pid_t pid = -1;
    const int result = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    return result == 0 ? pid : -1;
}

// A file that is missing, empty or not a number makes the read or stoul throw, and counts as no
// saves yet.
unsigned long Progress(const std::filesystem::path& progress) {
    try {
        return std::stoul(ReadFile(progress));
    } catch (...) {
        return 0;
    }
}

TEST(ConfigurationFileSafetyTest, ASaveKilledHalfWayLeavesALoadableFile) {
    ConfigurationMachine machine;
    // A large file keeps each save busy long enough for kills to land inside the writes.
    ConfigurationMachine::WritePlain(ConfigurationMachine::ConfigFile(),
                                     Xml(kFile, "<padding>" + std::string(256 * 1024, 'p') + "</padding>\n"));
    { ConfigurationManager first(machine.Db()); }
    std::set<std::string> urls{"https://n1.cfgsecret.example"};
    for (int i = 0; i < 5; ++i) urls.insert("https://saver" + std::to_string(i) + ".cfgsecret.example");

    // Kept beside the configuration folder and not in it, away from the files under test.
    const auto progress = machine.ConfigFolder().parent_path() / "saver.progress";
    // Even rounds kill the saver while its new file is being written (the temporary file is
    // there); odd rounds at spread-out moments of a whole save, each a further share of the
    // time one save takes after a save has finished.
    constexpr int kRounds = 8;
    int killedWhileWriting = 0;
    std::chrono::steady_clock::duration savePeriod{};
    for (int round = 0; round < kRounds; ++round) {
        // Without this the last round's count would make the new saver look as if it had already
        // saved.
        std::filesystem::remove(progress);
        const pid_t saver = StartSaver(progress);
        ASSERT_GT(saver, 0);
        // One deadline for the whole round. When it passes, the waits below simply stop, and the
        // checks after the kill decide.
        const auto deadline = std::chrono::steady_clock::now() + Orvena::Testing::Scaled(std::chrono::seconds(120));
        // The saver rewrites its progress file after each save, so a read can land on an empty
        // file: keep the highest count seen rather than the last one read.
        unsigned long saved = 0;
        // Waits until at least this many saves have been counted and returns the moment that was
        // seen.
        auto waitFor = [&](unsigned long saves) {
            while ((saved = std::max(saved, Progress(progress))) < saves &&
                   std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            return std::chrono::steady_clock::now();
        };
        const auto first = waitFor(2);
        const auto second = waitFor(3);
        // The time from the second save to the third is taken as the length of one save. It is
        // measured in the first round and used in the odd ones.
        if (round == 0) savePeriod = second - first;
        if (round % 2 == 0) {
            // The temporary file carries the saver's process id. It exists only briefly, so the
            // loop watches for it without sleeping.
            const auto temporary = ConfigurationMachine::ConfigFile().string() + ".tmp." + std::to_string(saver);
            while (!std::filesystem::exists(temporary) && std::chrono::steady_clock::now() < deadline) {
            }
        } else {
            // Rounds 1, 3, 5 and 7 wait 1/8, 3/8, 5/8 and 7/8 of a save. With a save of 40 ms that
            // is 5, 15, 25 and 35 ms.
            std::this_thread::sleep_for(savePeriod * round / kRounds);
        }
        // SIGKILL cannot be caught, so the saver has no chance to tidy up or finish its write.
        ASSERT_EQ(::kill(saver, SIGKILL), 0);
        int status = 0;
        // Also reaps the saver. Until then its process id still exists, and its leftovers could
        // pass for those of a running process.
        ASSERT_EQ(::waitpid(saver, &status, 0), saver);
        ASSERT_TRUE(WIFSIGNALED(status)) << "the saver ended by itself: " << status;
        ASSERT_GE(std::max(saved, Progress(progress)), 3u) << "the saver did not save";
        // Has to be looked at before the next manager is built, because that one removes the
        // leftovers.
        if (!TemporaryFiles().empty()) ++killedWhileWriting;

        // Loading is what is under test here: the manager must find a whole file and must not
        // report it as invalid.
        ConfigurationManager after(machine.Db());
        EXPECT_EQ(after.GetAgentConfiguration().communications.port, 2222);
        EXPECT_FALSE(machine.Logged("invalid file")) << "round " << round;
        ExpectLoadableWithOneOf(urls);
        ExpectLoadableWithOneOf(urls, ConfigurationMachine::BackupFile());
        // Whatever the killed save left behind is gone.
        EXPECT_TRUE(TemporaryFiles().empty()) << "round " << round;
    }
    // If each kill had fallen between writes, the rounds would have shown nothing about
    // interrupted ones.
    EXPECT_GT(killedWhileWriting, 0) << "no kill landed inside a write";
    machine.ExpectNoConfigurationInLog();
}

TEST(ConfigurationFileSafetyTest, LeftoversOfDeadProcessesAreRemovedOthersKept) {
    ConfigurationMachine machine;
    ConfigurationMachine::WriteEncrypted(ConfigurationMachine::ConfigFile(), Xml(kFile));
    // A process that has ended, and one that runs (the first process of the machine).
    pid_t deadPid = 0;
    {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        char program[] = "/bin/true";
        char* argv[] = {program, nullptr};
        ASSERT_EQ(posix_spawn(&deadPid, program, &actions, nullptr, argv, environ), 0);
        posix_spawn_file_actions_destroy(&actions);
        // Once waited for, the process is gone and its id belongs to a dead one.
        ASSERT_EQ(::waitpid(deadPid, nullptr, 0), deadPid);
    }
    const auto folder = ConfigurationMachine::ConfigFolder();
    // 20 bytes are one cipher block of 16 and a piece of the next, so none of these files could be
    // loaded.
    const std::string cut = ToText(ConfigurationEncryptor().Encrypt(Xml(kFile))).substr(0, 20);
    Orvena::Testing::WriteFile(folder / ("agent.config.tmp." + std::to_string(deadPid)), cut);
    Orvena::Testing::WriteFile(folder / ("agent.config.bak.tmp." + std::to_string(deadPid)), cut);
    // Two files that must stay: one belongs to process 1, which is running, and the other ends in
    // "x1", which is not a process id.
    Orvena::Testing::WriteFile(folder / "agent.config.tmp.1", cut);
    Orvena::Testing::WriteFile(folder / "agent.config.tmp.x1", cut);

    ConfigurationManager manager(machine.Db());
    EXPECT_EQ(manager.GetAgentConfiguration().communications.port, 2222);
    auto left = TemporaryFiles();
    // Folder order is not fixed, so the names are sorted before they are compared.
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"agent.config.tmp.1", "agent.config.tmp.x1"}));
}

TEST(ConfigurationFileSafetyTest, AFailedBackupRefreshDoesNotFailAGoodFile) {
    ConfigurationMachine machine;
    ConfigurationMachine::WritePlain(ConfigurationMachine::ConfigFile(), Xml(kFile));
    // A folder where the backup belongs: it can be neither removed nor replaced.
    std::filesystem::create_directories(ConfigurationMachine::BackupFile() / "inside");

    // Must load without throwing, although the backup's place is taken by a folder that is not
    // empty.
    ConfigurationManager manager(machine.Db());
    EXPECT_EQ(manager.GetAgentConfiguration().communications.port, 2222);
    EXPECT_TRUE(machine.Logged("Unable to refresh the backup "));
    EXPECT_FALSE(machine.Logged("Agent.config invalid file"));
    // The file was written as plain text, so decrypting it shows that the manager stored it
    // encrypted in spite of the failed backup.
    EXPECT_NO_THROW(ConfigurationMachine::Decrypted(ConfigurationMachine::ConfigFile()));
    EXPECT_TRUE(TemporaryFiles().empty());
    machine.ExpectNoConfigurationInLog();
}

TEST(ConfigurationFileSafetyTest, AFailedSaveLeavesTheFileAndReportsIt) {
    ConfigurationMachine machine;
    ConfigurationMachine::WriteEncrypted(ConfigurationMachine::ConfigFile(), Xml(kFile));
    // Built before the obstacle is set up, so loading goes normally and the save below is the
    // first thing to meet it.
    ConfigurationManager manager(machine.Db());
    // Read after the manager was built and before the save, so a difference could come only from
    // the save.
    const std::string before = ReadFile(ConfigurationMachine::ConfigFile());
    // The temporary file's name is taken by a folder.
    std::filesystem::create_directories(ConfigurationMachine::ConfigFile().string() + ".tmp." +
                                        std::to_string(::getpid()) + "/x");
    // The failure is not thrown to the caller: the call returns, the file keeps its bytes, and the
    // log tells of it.
    manager.UpdateConserverUrl("https://other.cfgsecret.example");
    EXPECT_EQ(ReadFile(ConfigurationMachine::ConfigFile()), before);
    EXPECT_TRUE(machine.Logged("Error write config file\n"));
    std::filesystem::remove_all(ConfigurationMachine::ConfigFile().string() + ".tmp." + std::to_string(::getpid()));
}

}  // namespace
}  // namespace Orvena::CORE::Testing
