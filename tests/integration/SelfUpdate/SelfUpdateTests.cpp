// The self-update end to end: the service-mode communication system asks a test communication
// node over HTTPS for the installer, downloads a really signed installer stand-in and starts
// it; the stand-in records what it received under the test's platform root.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "CORE/Business/UpdateManager.h"
#include "CORE/CommunicationSystem/Client/tests/ClientManagerTestSupport.h"
#include "CORE/CommunicationSystem/Facade/CommunicationSystem.h"
#include "Platform/Outside/FakeSupport/OutsideFake.h"
#include "Platform/TestSupport/CapturedAgentLog.h"
#include "Platform/TestSupport/CodeSigning.h"
#include "Platform/TestSupport/CodeSigningCertificates.h"
#include "Platform/TestSupport/TestServer.h"
#include "Platform/Windows/Process/Process.h"
#include "Platform/Windows/System/Clock.h"
#include "Platform/Windows/System/PlatformRoot.h"
#include "Platform/Windows/System/WideText.h"

namespace Orvena::CORE {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using Orvena::Testing::Eventually;
using Testing::Nodes;

// Serves as the file name in the download's Content-Disposition, as the name of the prepared file
// on disk and as the name looked for in the installer folder, so all three stay in step.
constexpr const char* kInstallerName = "OrvenaAgentSetup.exe";
constexpr const char* kFake = "AgentInstaller";
// The number also stands as the last segment of kOvlFilePath and names the folder the download
// lands in; a change here has to be made in that path too.
constexpr std::int64_t kInstallerId = 4711;
// The paths begin with /node because the facade is given the test server's address with /node
// appended.
const std::string kOzeVersionPath = "/node/api/agentupdate/com.orvenasoft.ovl.agent.windows/version";
const std::string kOzeFilePath = "/node/api/agentupdate/com.orvenasoft.ovl.agent.windows";
const std::string kOvlVersionPath = "/node/CommunicationNodeV2/fileVersion";
const std::string kOvlFilePath = "/node/CommunicationNodeV2/File/5/4711";

// Built with json::array on purpose: nlohmann's json turns a braced list of pairs that start with
// a string into an object, while the script wants a list of two-element arrays.
json Header(const std::string& name, const std::string& value) { return json::array({name, value}); }

fs::path InstallerFolder() {
    return fs::path(Common::Paths(Common::Paths::Data, true).AppData()) / UpdateManager::kInstallerFolderName;
}

fs::path InstallerLog() {
    return fs::path(Common::Paths(Common::Paths::Logs, true).AppData()) / UpdateManager::kInstallerLogName;
}

// Reads the state letter from /proc. The program name stands in parentheses and may itself hold
// spaces or a closing parenthesis, so the search is for the last one: in "812 (a) b) S 1" the
// state is the S two places after it. A process that has ended but was not waited for shows Z and
// counts as not running, as does a missing entry.
bool Running(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return false;
    const auto close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

class SelfUpdateTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The code-signing certificates are valid from when they were made: the machine's time
        // starts at the real time.
        _clock->SetAutoAdvance(true);
        Testing::FreshHttpMutex();
        // Two separate roots are needed: this one lets the HTTPS connection to the test node
        // succeed, the next one lets the installer's signature lead to a trusted root.
        Orvena::Testing::TrustInMachineRoot(Orvena::Testing::StandardTlsMaterial().ca.certificate);
        Orvena::Testing::TrustRootCertificate(Orvena::Testing::GetCodeSigningCertificates().Der("root"));
        // The certificates may have been made (here or by another test program sharing them) after
        // this clock was set: its time must not lie before theirs.
        if (const auto behind = std::chrono::system_clock::now() - _clock->Now(); behind.count() > 0) {
            _clock->Advance(std::chrono::duration_cast<Platform::Clock::Duration>(behind));
        }
        // The server starts without rules; each test puts its own in with SetScript, which can be
        // done after the facade already has the address.
        _node = std::make_unique<Orvena::Testing::TestServer>(Orvena::Testing::TestServerOptions::Https(
            Orvena::Testing::StandardTlsMaterial().server, json{{"rules", json::array()}}));
        _facade = std::make_shared<CommunicationSystem>(_machine.Db(), Common::CodeModes::Service, _machine.identification);
        _facade->Set(Nodes({_node->Url("/node")}));
        _facade->StartFileProvider();
        // The signed copy keeps the installer's name and gets a folder of its own, so differently
        // prepared installers can lie side by side under the same file name.
        _signed = _files.Path() / "signed" / kInstallerName;
        fs::create_directories(_signed.parent_path());
        Orvena::Testing::SignElf(ORV_AGENT_INSTALLER, _signed, "publisher");
    }
    void TearDown() override {
        // Let go before the log is read, so that whatever is logged while the facade is destroyed
        // is part of the printed text.
        _facade.reset();
        if (HasFailure()) std::cerr << "Agent log:\n" << _machine.Log().substr(0, 30000) << std::endl;
    }

    // The update service announces `version` and serves `file`.
    void ServeByOze(const fs::path& file, const std::string& version = "9.25.1.6") {
        _node->SetScript({{"rules",
                           {{{"method", "GET"}, {"path", kOzeVersionPath}, {"body", json{{"version", version}}.dump()}},
                            {{"method", "GET"},
                             {"path", kOzeFilePath},
                             {"bodyFile", file.string()},
                             {"headers", json::array({Header("Content-Disposition",
                                                             std::string("attachment; filename=") + kInstallerName)})}}}}});
    }

    // The device-management server announces the installer and has a newer one than ours.
    void ServeByOvl(const fs::path& file) {
        // The size is taken from the file actually served, so the header agrees with the body
        // whichever installer a test passes in.
        const std::string disposition = std::string("attachment; filename=") + kInstallerName +
                                        "; size=" + std::to_string(fs::file_size(file)) +
                                        "; modification-date=\"Wed, 12 Feb 2025 16:29:51 GMT\"";
        // The version is asked for with POST here, where the update service's rule expects GET.
        // The answer carries installerId 4711, and the file rule only answers on the path ending
        // in that number.
        _node->SetScript({{"rules",
                           {{{"method", "POST"},
                             {"path", kOvlVersionPath},
                             {"body", json{{"version", "9.25.1.6"}, {"installerId", kInstallerId}}.dump()}},
                            {{"path", kOvlFilePath},
                             {"bodyFile", file.string()},
                             {"headers", json::array({Header("Content-Disposition", disposition)})}}}}});
    }

    UpdateManager Manager(const std::string& address = "https://node.example:8443/CommunicationNodeV2") {
        return UpdateManager(_facade, 7, address);
    }

    std::vector<json> Calls() const { return Orvena::Outside::ReadFakeCalls(Platform::Root(), kFake); }
    // The installer's one run, once it has recorded itself.
    json TheRun() const {
        // The polling lambda assigns to this vector, so the checks below see the very read that
        // ended the wait. If nothing is recorded in time it stays empty, and a null value is
        // returned instead of indexing into it.
        std::vector<json> calls;
        EXPECT_TRUE(Eventually([&] { return !(calls = Calls()).empty(); }));
        EXPECT_EQ(calls.size(), 1u);
        return calls.empty() ? json() : calls[0];
    }

    void ExpectStartedWithTheSilentLine(const fs::path& installer) {
        const json run = TheRun();
        const std::string log = InstallerLog().string();
        EXPECT_EQ(run["arguments"], json::array({"/s", "/V/qn /norestart AGENT_USE_CONFIGURATION_FILE=NO "
                                                       "AGENT_SERVER_ADDRESS=https://node.example:8443 "
                                                       "AGENT_PROFILE_ID=7 /lv \"" + log + "\""}));
        EXPECT_EQ(run["options"], json::array({"/qn", "/norestart"}));
        EXPECT_EQ(run["properties"], (json{{"AGENT_USE_CONFIGURATION_FILE", "NO"},
                                           {"AGENT_SERVER_ADDRESS", "https://node.example:8443"},
                                           {"AGENT_PROFILE_ID", "7"}}));
        EXPECT_EQ(run["log"], log);
        // The run can be recorded before the log is complete, so the closing line is waited for
        // before the contents are checked. A failed ASSERT leaves only this helper, not the test
        // that called it.
        ASSERT_TRUE(Eventually([&] {
            return fs::exists(InstallerLog()) &&
                   Orvena::Testing::ReadFile(InstallerLog()).find("=== Logging stopped ===") != std::string::npos;
        }));
        EXPECT_NE(Orvena::Testing::ReadFile(InstallerLog()).find("Property(S): AGENT_PROFILE_ID = 7"), std::string::npos);
        EXPECT_TRUE(fs::exists(installer));
        EXPECT_EQ(Orvena::Testing::ReadFile(installer), Orvena::Testing::ReadFile(_signed));
        EXPECT_TRUE(_machine.Logged("New agent installation started"));
        EXPECT_TRUE(_machine.Logged("About to run \"" + installer.string() + "\" /s /V\""));
    }

    // What a refused installer leaves: nothing started, the file gone, the reason logged.
    void ExpectRefused(const std::string& reason) {
        EXPECT_TRUE(_machine.Logged("is not started: " + reason)) << reason;
        EXPECT_TRUE(_machine.Logged("Agent update failed"));
        EXPECT_FALSE(_machine.Logged("New agent installation started"));
        // Looks directly in the installer folder, where the update service's download lands. A
        // download from the device-management server goes into a subfolder named by its id, which
        // this check would not see.
        EXPECT_FALSE(fs::exists(InstallerFolder() / kInstallerName));
        // A started installer records itself at once; give a wrongly started one the time.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        EXPECT_TRUE(Calls().empty());
    }

    Testing::ClientMachine _machine;
    // Declared before _scoped, which takes the clock in its initializer: members are initialized
    // in the order they are declared.
    std::shared_ptr<Platform::ManualClock> _clock =
        std::make_shared<Platform::ManualClock>(std::chrono::system_clock::now());
    Platform::ScopedClock _scoped{_clock};
    Orvena::Testing::TempDir _files;
    fs::path _signed;
    std::unique_ptr<Orvena::Testing::TestServer> _node;
    std::shared_ptr<CommunicationSystem> _facade;
};

TEST_F(SelfUpdateTest, TheUpdateServicesInstallerIsDownloadedCheckedAndStarted) {
    // A log from an earlier run is put in place first, so the checks below can tell that it was
    // removed and not appended to.
    Orvena::Testing::WriteFile(InstallerLog(), "left by an earlier attempt");
    ServeByOze(_signed);
    EXPECT_EQ(Manager().UpdateAgentByOZE(), UpdateManager::InstallStarted);
    ExpectStartedWithTheSilentLine(InstallerFolder() / kInstallerName);
    EXPECT_EQ(Orvena::Testing::ReadFile(InstallerLog()).find("earlier attempt"), std::string::npos);
    EXPECT_TRUE(_machine.Logged("Installer log file exists and will be removed"));
    EXPECT_TRUE(_machine.Logged("Starting installation of agent downloaded by OZE"));
}

TEST_F(SelfUpdateTest, TheDeviceManagementServersInstallerLandsInItsIdsFolderAndIsStarted) {
    ServeByOvl(_signed);
    EXPECT_EQ(Manager().UpdateAgentByOVL(), UpdateManager::InstallStarted);
    ExpectStartedWithTheSilentLine(InstallerFolder() / std::to_string(kInstallerId) / kInstallerName);
    EXPECT_TRUE(_machine.Logged("Newer version found on server"));
    EXPECT_TRUE(_machine.Logged("Newer version downloaded successfully"));
}

TEST_F(SelfUpdateTest, AnInstallerThatIsNotTheMakersTrustedSignedProgramIsDeletedAndNeverStarted) {
    const fs::path unsignedCopy = _files.Path() / "unsigned" / kInstallerName;
    fs::create_directories(unsignedCopy.parent_path());
    fs::copy_file(ORV_AGENT_INSTALLER, unsignedCopy);

    const fs::path tampered = _files.Path() / "tampered" / kInstallerName;
    fs::create_directories(tampered.parent_path());
    fs::copy_file(_signed, tampered);
    {
        // Opened for both reading and writing, which changes the file in place; opening for output
        // alone would empty it.
        std::fstream file(tampered, std::ios::in | std::ios::out | std::ios::binary);
        file.seekp(4096);
        char byte = 0;
        file.read(&byte, 1);
        // The read moved the position on by one, and a file stream has a single position for
        // reading and writing, so it is set back to hit the same byte. Flipping the lowest bit
        // always gives a different value, 0x41 becoming 0x40, and leaves the file's length as it
        // was.
        file.seekp(4096);
        byte = static_cast<char>(byte ^ 0x01);
        file.write(&byte, 1);
    }
    const auto signedBy = [&](const std::string& folder, const std::string& certificate) {
        const fs::path file = _files.Path() / folder / kInstallerName;
        fs::create_directories(file.parent_path());
        Orvena::Testing::SignElf(ORV_AGENT_INSTALLER, file, certificate);
        return file;
    };
    // The order of the fields matters, as the table fills them by position and the loop unpacks
    // them the same way. Rows that leave out the last one get zero hours, meaning the clock is not
    // moved.
    struct Case {
        const char* name;
        fs::path file;
        std::string reason;
        std::chrono::hours later{0};
    };
    // All files are signed while the table is built, before the loop moves the clock. The last row
    // uses the same file that the other tests see accepted, so only the 72 hours make the
    // difference.
    const std::vector<Case> cases = {
        {"unsigned", unsignedCopy, "it is not signed"},
        {"one byte changed after signing", tampered, "it does not match its signature"},
        {"untrusted root", signedBy("stray", "straypublisher"), "its signer does not lead to a trusted root"},
        {"signer outside the publishers", signedBy("unlisted", "unlisted"),
         "its signer \"Unlisted Publisher\" is not one of the agent's publishers"},
        {"signer expired at the machine's time", _signed, "its signing certificate is not valid at this time",
         std::chrono::hours(72)},
    };
    for (const auto& [name, file, reason, later] : cases) {
        SCOPED_TRACE(name);
        // Last in the table: the machine's time only moves forward.
        if (later.count() != 0) _clock->Advance(later);
        ServeByOze(file);
        EXPECT_EQ(Manager().UpdateAgentByOZE(), UpdateManager::InstallFailed);
        ExpectRefused(reason);
    }
}

TEST_F(SelfUpdateTest, AServerAddressThatIsNoPlainUrlStartsNothing) {
    // Each entry breaks one thing: a quote, a character with a meaning to a shell, a space, a line
    // break, a backslash, a scheme other than http or https, a port above 65535, or no address at
    // all.
    for (const std::string address : {"https://node.example:8443/x\"&calc", "https://node.example/a&b",
                                      "https://node.example/a|b", "https://node.example/a;b", "https://node example",
                                      "https://node.example/a\nb", "file:///etc/passwd", "https://node.example:99999",
                                      "", "https://node.example\\x"}) {
        SCOPED_TRACE(address);
        // The installer served is the good one, which leaves the address as the only ground for
        // refusal.
        ServeByOze(_signed);
        EXPECT_EQ(Manager(address).UpdateAgentByOZE(), UpdateManager::InstallFailed);
        EXPECT_TRUE(_machine.Logged("The server address is not a plain http or https URL"));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_TRUE(Calls().empty());
    // The same download with a plain address starts.
    EXPECT_EQ(Manager("https://[::1]:8443/base/CommunicationNodeV2").UpdateAgentByOZE(), UpdateManager::InstallStarted);
    // Only the last segment is cut off: the bracketed IPv6 host, the port and the /base path are
    // kept.
    EXPECT_EQ(TheRun()["properties"]["AGENT_SERVER_ADDRESS"], "https://[::1]:8443/base");
}

TEST_F(SelfUpdateTest, AStartedInstallerIsReapedOnceItEnds) {
    ServeByOze(_signed);
    EXPECT_EQ(Manager().UpdateAgentByOZE(), UpdateManager::InstallStarted);
    const pid_t pid = TheRun()["pid"].get<pid_t>();
    // An ended child keeps its /proc entry until its parent waits for it, so the entry's
    // disappearance shows that it was reaped, not merely that it ended.
    EXPECT_TRUE(Eventually([&] { return !fs::exists("/proc/" + std::to_string(pid)); }));
}

TEST_F(SelfUpdateTest, TheInstallerOutlivesTheProcessThatStartedItAndItsProcessGroup) {
    // Orphans come to this process, so the installer can be waited for once it is released.
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    const fs::path release = _files.Path() / "release";
    // Has to be written before the starter runs. The installer then stays alive until the release
    // file appears, so the checks in between do not race with its end.
    Orvena::Outside::WriteFakeConfiguration(Platform::Root(), kFake,
                                            {{"waitForFile", release.string()}, {"exitCode", 0}});
    // The starter accepts exactly one argument, so the program and its arguments are first joined
    // into one quoted command line.
    const std::string commandLine = Platform::ToUtf8(Platform::ArgvToCommandLine(
        {Platform::FromUtf8(_signed.string()), L"/s", L"/V/qn /norestart AGENT_PROFILE_ID=7 /lv \"" +
                                                          Platform::FromUtf8(InstallerLog().string()) + L"\""}));
    const auto starter = Orvena::Testing::RunProcess(ORV_SELF_UPDATE_STARTER, {commandLine});
    // Ending by SIGKILL shows that the starter got as far as killing its own group; its early
    // failures would end it with an exit code instead.
    EXPECT_EQ(starter.signal, SIGKILL);
    EXPECT_NE(starter.output.find("Run: 0"), std::string::npos) << starter.output;

    const json run = TheRun();
    const pid_t pid = run["pid"].get<pid_t>();
    EXPECT_TRUE(Running(pid));
    // Its own session: a stop of the starter's group or terminal does not reach it.
    EXPECT_EQ(run["sessionId"].get<pid_t>(), pid);

    Orvena::Testing::WriteFile(release, "");
    int status = -1;
    // waitpid only works on a process's own children. The installer became one when its starter
    // died, because of the prctl call at the top of the test.
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace Orvena::CORE
