// The self-update's decisions against a scripted communication system: versions, the status of
// every answer, the download requests and the installer command line. Starting a really signed
// installer from a test node is tested in tests/integration/SelfUpdate.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "CORE/Business/UpdateManager.h"
#include "Platform/AgentCommon/Paths.h"
#include "Platform/AgentCommon/TimedMutexInfo.h"
#include "Platform/TestSupport/CapturedAgentLog.h"
#include "Platform/Windows/Process/Process.h"
#include "Platform/Windows/System/WideText.h"

namespace Orvena::CORE {

// Reaches the private steps that the entry points combine.
class UpdateManagerTestAccess {
public:
    static bool ValidateUpdateNeeded(UpdateManager& manager, bool byOze) { return manager.ValidateUpdateNeeded(byOze); }
    // The result points into the manager and may be null, so callers keep the manager in a named
    // variable and assert on the pointer before reading through it.
    static const UpdateManager::RemoteVersion* Remote(const UpdateManager& manager) { return manager._remoteVersion.get(); }
    // Building the line has side effects the tests below rely on: it writes log lines and removes
    // an installer log left from an earlier run.
    static std::string CommandLine(UpdateManager& manager, const std::string& installerPath) {
        return manager.setupCommandInstructions(installerPath);
    }
};

namespace {

namespace fs = std::filesystem;
using Access = UpdateManagerTestAccess;

// A communication system that answers from a script and records what it was asked.
class ScriptedCommunication final : public Common::ICommunicationSystem {
public:
    // Left empty, the query is answered with a null pointer, which is how a test scripts "no
    // answer".
    std::optional<Common::AgentInstallerInfo> installerInfo;
    // Kept as a plain number and cast without a check, so a test can also script values such as 9
    // or -1.
    std::int32_t fileStatus = 0;
    bool fileInformationThrows = false;
    // The downloaded file's path; none: the download fails.
    std::optional<std::string> downloadedFile;
    // Runs while the download is under way.
    std::function<void()> duringDownload;

    // One entry per installer query, holding the flag it was asked with, so the vector shows both
    // how often and on whose behalf the manager asked.
    std::vector<bool> installerQueries;
    std::vector<Common::FileVersionInformationRequest> fileQueries;
    // A request is recorded before its outcome is decided, so a failed download still counts here.
    std::vector<Common::DownloadFileRequestInfo> downloads;

    // The checks on the two request values do not end the call: a mismatch fails the test, but the
    // query is still recorded and answered. The answer is a fresh copy, so the script stays in
    // place for the next manager in the same test.
    std::unique_ptr<Common::AgentInstallerInfo> GetAgentInstallerInfo(const Common::AgentInstallerRequestInfo& request,
                                                                      bool fromUpdateService) override {
        EXPECT_EQ(request.value1, 1);
        EXPECT_EQ(request.value2, 1);
        installerQueries.push_back(fromUpdateService);
        return installerInfo ? std::make_unique<Common::AgentInstallerInfo>(*installerInfo) : nullptr;
    }
    // The query is recorded before the scripted exception is thrown, so a test can count queries
    // that failed as well.
    Common::FileStatusCode GetRemoteFileInformationStatus(const Common::FileVersionInformationRequest& request) override {
        fileQueries.push_back(request);
        if (fileInformationThrows) throw std::runtime_error("node gone");
        return static_cast<Common::FileStatusCode>(fileStatus);
    }
    // The order matters: the request is recorded, then the hook runs, and the path is read last.
    // Nothing is written to disk here, so a test that scripts a path must create the file itself,
    // beforehand or from the hook.
    std::unique_ptr<Common::DownloadFileResponseInfo> DownloadFile(const Common::DownloadFileRequestInfo& request) override {
        downloads.push_back(request);
        if (duringDownload) duringDownload();
        if (!downloadedFile) return nullptr;
        auto result = std::make_unique<Common::DownloadFileResponseInfo>();
        result->filePath = *downloadedFile;
        return result;
    }

    // This overload and the next one fail the test when called, yet still return a value so that
    // the run goes on and the remaining expectations are reported.
    Common::FileStatusCode GetRemoteFileInformationStatus(const Common::FileInformationResponseInfo&,
                                                          const Common::FileVersionInformationRequest&) override {
        ADD_FAILURE() << "not used by the self-update";
        return Common::FileStatusCode::Unknown;
    }
    std::unique_ptr<Common::FileInformationResponseInfo> GetRemoteFileInformation(
        const Common::FileInformationRequestInfo&) override {
        ADD_FAILURE() << "not used by the self-update";
        return nullptr;
    }
    // From here on the answers are inert: a call to one of these changes nothing and does not fail
    // a test.
    bool SendFilesInOutFolder() override { return false; }
    void SetFileExtensionListToUpload(std::vector<std::string>) override {}
    std::unique_ptr<std::string> DownloadConfigurationString(std::int32_t) override { return nullptr; }
    std::unique_ptr<std::string> DownloadGatewaysString(std::int32_t) override { return nullptr; }
    std::unique_ptr<Common::DownloadFileResponseInfo> DownloadPolicy(std::int32_t) override { return nullptr; }
    bool IPCSendMessage(Common::IPCMessage&, std::uint64_t) override { return false; }
    std::map<std::uint64_t, Common::UserProcessInfo> GetUsersList() override { return {}; }
    void SendAsyncProcessMessage(const Common::ProcessMessageRequest&) override {}
    bool SendProcessMessage(const Common::ProcessMessageRequest&, Common::ProcessMessageResponse&) override { return false; }
    bool IsMessagingConnected() override { return false; }
};

// The defaults describe a usable answer, so a test names just the part it wants to vary. For
// example, Info("10", 204) keeps installer id 4711.
Common::AgentInstallerInfo Info(const std::string& version, std::uint16_t httpStatus = 200, std::int64_t installerId = 4711) {
    Common::AgentInstallerInfo info;
    info.version = version;
    info.httpStatus = httpStatus;
    info.installerId = installerId;
    return info;
}

fs::path InstallerFolder() {
    return fs::path(Common::Paths(Common::Paths::Data, true).AppData()) / UpdateManager::kInstallerFolderName;
}

fs::path InstallerLog() {
    return fs::path(Common::Paths(Common::Paths::Logs, true).AppData()) / UpdateManager::kInstallerLogName;
}

// Returns the permission bits including set-id and sticky bits. A path that cannot be read gives
// 0, so a missing folder fails a comparison with 0700 instead of passing unnoticed.
unsigned ModeOf(const fs::path& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 ? (info.st_mode & 07777) : 0;
}

// The test framework builds a new fixture for each test, so the captured log and the recorded
// requests start fresh there. Within one test they add up over all managers, which is why loops
// either count upwards or clear the records.
class UpdateManagerTest : public ::testing::Test {
protected:
    // Each call makes a new manager on the same scripted communication system, so a version read
    // by one manager does not carry over to the next. The default address includes the
    // communication node part that the command line must drop.
    UpdateManager Manager(const std::string& address = "https://node.example:8443/CommunicationNodeV2",
                          std::int32_t profile = 7) {
        return UpdateManager(_communication, profile, address);
    }

    Orvena::Testing::CapturedAgentLog _log;
    // Shared with the managers, so the records can still be read after a temporary manager is
    // gone.
    std::shared_ptr<ScriptedCommunication> _communication = std::make_shared<ScriptedCommunication>();
};

TEST_F(UpdateManagerTest, TheRemoteVersionIsReadPieceByPieceAndComparedInOrder) {
    struct Case {
        const char* text;
        UpdateManager::Version read;
        bool newer;
    };
    const std::vector<Case> cases = {
        {"9.25.1.6", {9, 25, 1, 6}, true},
        {"10", {10, 0, 0, 0}, true},
        {"9.25.1.5", {9, 25, 1, 5}, false},
        {"9.x.1.5", {9, 0, 1, 5}, false},
        {"9..1.9", {9, 0, 1, 9}, false},
        {"9.25.2", {9, 25, 2, 0}, true},
        {"9.25.1.5.99", {9, 25, 1, 5}, false},
        {"9.24.99999.99999", {9, 24, 99999, 99999}, false},
        {"9.25.1.4294967295", {9, 25, 1, 4294967295u}, true},
        {"09.025.1.6", {9, 25, 1, 6}, true},
        {"-10.25.1.6", {0, 25, 1, 6}, false},
    };
    for (const auto& [text, read, newer] : cases) {
        SCOPED_TRACE(text);
        _communication->installerInfo = Info(text);
        // A named manager, because the remote version examined below lives inside it.
        UpdateManager manager = Manager();
        EXPECT_EQ(Access::ValidateUpdateNeeded(manager, false), newer);
        // Stops the test here on null, since the next two expectations read through the pointer.
        ASSERT_NE(Access::Remote(manager), nullptr);
        EXPECT_EQ(Access::Remote(manager)->version, read);
        EXPECT_EQ(Access::Remote(manager)->installerId, 4711);
    }
}

TEST_F(UpdateManagerTest, AVersionPieceBeyond32BitsRaisesTheOutOfRangeErrorFromEitherEntryPoint) {
    // The largest value a piece can hold is 4294967295, so 4294967296 is one too many. In the last
    // text the fifth piece is the bad one: it plays no part in the comparison but is still
    // converted, and so still raises the error.
    for (const char* text : {"9.4294967296", "4294967296", "9.25.1.5.99999999999999999999"}) {
        SCOPED_TRACE(text);
        _communication->installerInfo = Info(text);
        UpdateManager manager = Manager();
        // Caught by hand instead of with EXPECT_THROW because the text of the error is checked
        // too.
        try {
            manager.UpdateAgentByOVL();
            ADD_FAILURE() << "no error";
        } catch (const std::out_of_range& e) {
            EXPECT_STREQ(e.what(), "stoul argument out of range");
        }
        EXPECT_THROW(Manager().UpdateAgentByOZE(), std::out_of_range);
    }
    // The error leaves the entry point before a download is requested.
    EXPECT_TRUE(_communication->downloads.empty());
}

TEST_F(UpdateManagerTest, UpdateServiceAnswersWithoutAUsableVersionGive14AndNothingIsDownloaded) {
    struct Case {
        const char* name;
        std::optional<Common::AgentInstallerInfo> answer;
    };
    // The rows separate the two conditions: with 204 or 500 even version 10, newer than the local
    // one, is not used, and with 200 an empty version is not enough.
    const std::vector<Case> cases = {
        {"204", Info("", 204)},
        {"204 with a version", Info("10", 204)},
        {"500 with a version", Info("10", 500)},
        {"no answer", std::nullopt},
        {"200 with an empty version", Info("", 200)},
    };
    for (const auto& [name, answer] : cases) {
        SCOPED_TRACE(name);
        _communication->installerInfo = answer;
        EXPECT_EQ(Manager().UpdateAgentByOZE(), UpdateManager::NoRemoteVersion);
    }
    // Expects exactly one query per row, each made with the update service flag set, so a repeated
    // query would fail here as well.
    EXPECT_EQ(_communication->installerQueries, std::vector<bool>(cases.size(), true));
    EXPECT_TRUE(_communication->downloads.empty());
    // The log is not cleared between rows, so the count must equal the number of rows.
    EXPECT_EQ(_log.Count("Unable to download remoteVersion"), cases.size());
    EXPECT_FALSE(_log.Contains("Agent remote version ["));
    EXPECT_FALSE(_log.Contains("Agent remote version not greater than local version"));
}

TEST_F(UpdateManagerTest, AnEqualOrOlderVersionIsUpToDateOnBothRoads) {
    _communication->installerInfo = Info("9.25.1.5");
    EXPECT_EQ(Manager().UpdateAgentByOZE(), UpdateManager::UpToDate);
    // The device-management server's answer is read whatever its HTTP status.
    _communication->installerInfo = Info("9.25.1.4", 500);
    // The answer carries HTTP status 500, yet its version is compared and found older. On the
    // update service road the same status gives NoRemoteVersion.
    EXPECT_EQ(Manager().UpdateAgentByOVL(), UpdateManager::UpToDate);
    _communication->installerInfo = Info("");
    EXPECT_EQ(Manager().UpdateAgentByOVL(), UpdateManager::NoRemoteVersion);
    // Two lines for three runs: the run with the empty version ends before a comparison is made.
    EXPECT_EQ(_log.Count("Agent remote version not greater than local version"), 2u);
    EXPECT_TRUE(_log.Contains("Agent remote version [9.25.1.4]"));
    EXPECT_TRUE(_communication->downloads.empty());
    // The version decision comes first, so without a newer version the server is not even asked
    // about the file.
    EXPECT_TRUE(_communication->fileQueries.empty());
}

// No file is scripted, so the download returns null. This road requests with identifier -1 and
// straight into the installer folder, although the answer carries installer id 4711.
TEST_F(UpdateManagerTest, AFailedUpdateServiceDownloadGives10) {
    _communication->installerInfo = Info("9.25.1.6");
    EXPECT_EQ(Manager().UpdateAgentByOZE(), UpdateManager::DownloadFailed);
    ASSERT_EQ(_communication->downloads.size(), 1u);
    const auto& request = _communication->downloads[0];
    EXPECT_EQ(request.kind, 7);
    EXPECT_EQ(request.identifier, -1);
    EXPECT_EQ(fs::path(request.destination), InstallerFolder());
    // Made before the download, for the agent's account alone.
    EXPECT_EQ(ModeOf(InstallerFolder()), 0700u);
    EXPECT_TRUE(_log.Contains("Agent remote version [9.25.1.6]"));
    EXPECT_TRUE(_log.Contains("unable to download file"));
    EXPECT_TRUE(_log.Contains("Installer download failed"));
}

// A download the agent's stop ends is no failure of the update: on both roads, no ERR or WRN line
// (the download's own line tells its end); the status is still a failed download.
TEST_F(UpdateManagerTest, ADownloadTheStopEndsLogsNoFailure) {
    const auto mutex = Common::TimedMutexInfo::GetHttpMutex();
    _communication->installerInfo = Info("9.25.1.6");
    // The hook plays the agent's stop arriving in the middle of the download. The download then
    // returns null as in any failure, so the manager can tell the two apart just by the mutex's
    // state.
    _communication->duringDownload = [&] { mutex->SkipSpacing(); };
    EXPECT_EQ(Manager().UpdateAgentByOZE(), UpdateManager::DownloadFailed);
    // Undoes the hook's effect. Without it the second run below would still look like a stop and
    // log no failure.
    mutex->KeepSpacing();
    ASSERT_EQ(_communication->downloads.size(), 1u);
    EXPECT_FALSE(_log.Contains(" ERR  ")) << _log.Text();
    EXPECT_FALSE(_log.Contains(" WRN  ")) << _log.Text();
    // Without the stop the same download is a failure.
    _communication->duringDownload = {};
    EXPECT_EQ(Manager().UpdateAgentByOZE(), UpdateManager::DownloadFailed);
    // The counterpart to the checks above: it shows that the failure line does reach the captured
    // log when no stop is involved.
    EXPECT_TRUE(_log.Contains("Installer download failed"));
}

// Statuses 9 and -1 stand for answers without a meaning of their own and both give 11. Status 2
// gives 13 although its download fails here, as no file is scripted; the update service road
// reports 10 for a failed download.
TEST_F(UpdateManagerTest, DeviceManagementFileStatusesMapToUpdateStatuses) {
    struct Case {
        std::int32_t fileStatus;
        std::int32_t expected;
    };
    const std::vector<Case> cases = {{0, 0}, {1, 8}, {2, 13}, {3, 14}, {4, 12}, {9, 11}, {-1, 11}};
    std::size_t failures = 0;
    for (const auto& [fileStatus, expected] : cases) {
        SCOPED_TRACE(fileStatus);
        _communication->installerInfo = Info("9.25.1.6", 200, 4711);
        _communication->fileStatus = fileStatus;
        // The request records are emptied for each row so that index 0 is this row's request. The
        // log is not emptied, hence the running failure count below.
        _communication->downloads.clear();
        _communication->fileQueries.clear();
        EXPECT_EQ(Manager().UpdateAgentByOVL(), expected);
        EXPECT_EQ(_log.Count("Installer download failed"), ++failures);
        // Must be an ASSERT, since the following lines index the vector.
        ASSERT_EQ(_communication->fileQueries.size(), 1u);
        EXPECT_EQ(_communication->fileQueries[0].fileKind, 5);
        EXPECT_EQ(_communication->fileQueries[0].fileId, 4711);
        // Only a newer file on the server is fetched, into the installer id's own folder.
        if (fileStatus == 2) {
            ASSERT_EQ(_communication->downloads.size(), 1u);
            EXPECT_EQ(_communication->downloads[0].kind, 5);
            EXPECT_EQ(_communication->downloads[0].identifier, 4711);
            EXPECT_EQ(fs::path(_communication->downloads[0].destination), InstallerFolder() / "4711");
            EXPECT_EQ(ModeOf(InstallerFolder() / "4711"), 0700u);
        } else {
            EXPECT_TRUE(_communication->downloads.empty());
        }
    }
    EXPECT_TRUE(_log.Contains("about to download [9.25.1.6]"));
    EXPECT_TRUE(_log.Contains("id for agent installer = 4711"));
}

TEST_F(UpdateManagerTest, AThrowingFileInformationQueryGives0) {
    _communication->installerInfo = Info("9.25.1.6");
    _communication->fileInformationThrows = true;
    // The exception stays inside the manager: the caller gets a status, and the download is not
    // attempted.
    EXPECT_EQ(Manager().UpdateAgentByOVL(), UpdateManager::Unknown);
    EXPECT_TRUE(_log.Contains("error in CommunicationSystem"));
    EXPECT_TRUE(_log.Contains("unable to download file"));
    EXPECT_TRUE(_log.Contains("Installer download failed"));
    EXPECT_TRUE(_communication->downloads.empty());
}

TEST_F(UpdateManagerTest, AnInstallerIdBeyondTheRequestsFieldIsRefusedNotCut) {
    // The shift binds tighter than the "or", so the value is 4294967296 + 4711 = 4294972007.
    const std::int64_t tooLarge = std::int64_t{1} << 32 | 4711;  // cut to 32 bits it would name file 4711
    _communication->installerInfo = Info("9.25.1.6", 200, tooLarge);
    // Status 2 and a scripted file would let a download succeed, so the failure expected below can
    // come from the refusal alone.
    _communication->fileStatus = 2;
    _communication->downloadedFile = "/nonexistent/never-used";
    EXPECT_EQ(Manager().UpdateAgentByOVL(), UpdateManager::UpdateUnderWay);
    ASSERT_EQ(_communication->fileQueries.size(), 1u);
    // The file query carries the full 64-bit id; the limit applies to the download request, which
    // is why one query but no download is expected.
    EXPECT_EQ(_communication->fileQueries[0].fileId, tooLarge);
    EXPECT_TRUE(_communication->downloads.empty());
    EXPECT_TRUE(_log.Contains("Installer download failed"));
}

TEST_F(UpdateManagerTest, WithoutTheCommunicationSystemNoVersionIsKnown) {
    // Leaves the fixture's pointer null, so both managers are built without a communication
    // system. Nothing after this line may read the scripted object.
    _communication.reset();
    EXPECT_EQ(Manager().UpdateAgentByOZE(), UpdateManager::NoRemoteVersion);
    EXPECT_EQ(Manager().UpdateAgentByOVL(), UpdateManager::NoRemoteVersion);
}

TEST_F(UpdateManagerTest, TheCommandLineIsTheSilentInstallationLineCharacterByCharacter) {
    UpdateManager manager = Manager();
    // The space in the path shows that the installer path is quoted; unquoted, it would split into
    // two arguments.
    const std::string installer = "/opt/agent setup/AgentSetup.exe";
    const std::string log = InstallerLog().string();
    // Two levels of quoting meet here. The quote after /V opens a single argument that runs to the
    // end of the line, and the quotes around the log path are escaped so that they survive the
    // first split and reach the installer inside that argument.
    const std::string expected = "\"/opt/agent setup/AgentSetup.exe\" /s /V\"/qn /norestart AGENT_USE_CONFIGURATION_FILE=NO "
                                 "AGENT_SERVER_ADDRESS=https://node.example:8443 AGENT_PROFILE_ID=7 /lv \\\"" +
                                 log + "\\\"\"";
    EXPECT_EQ(Access::CommandLine(manager, installer), expected);
    // What the installer receives, split as every program splits its command line.
    EXPECT_EQ(Platform::CommandLineToArgv(Platform::FromUtf8(expected)),
              (std::vector<std::wstring>{
                  Platform::FromUtf8(installer), L"/s",
                  Platform::FromUtf8("/V/qn /norestart AGENT_USE_CONFIGURATION_FILE=NO AGENT_SERVER_ADDRESS=https://"
                                     "node.example:8443 AGENT_PROFILE_ID=7 /lv \"" + log + "\"")}));
    EXPECT_TRUE(_log.Contains("Installer update log path: " + log));
    // No log was there beforehand, so the removal step has nothing to report.
    EXPECT_FALSE(_log.Contains("Installer log file exists"));
}

TEST_F(UpdateManagerTest, TheServerAddressIsCutAtTheCommunicationNodeOnly) {
    struct Case {
        const char* address;
        const char* inLine;
    };
    const std::vector<Case> cases = {
        {"https://node.example:8443/CommunicationNodeV2", "https://node.example:8443"},
        {"https://node.example/base/CommunicationNode/x/CommunicationNode", "https://node.example/base"},
        {"http://10.0.0.5:80", "http://10.0.0.5:80"},
        {"https://node.example/communicationnodev2", "https://node.example/communicationnodev2"},
    };
    for (const auto& [address, inLine] : cases) {
        SCOPED_TRACE(address);
        UpdateManager manager = Manager(address, -3);
        const std::string line = Access::CommandLine(manager, "/i");
        // The text on both sides of the address is part of the search, so a leftover slash or path
        // piece would fail the match. Profile -3 shows that a negative id is written with its
        // sign.
        EXPECT_NE(line.find(std::string(" AGENT_SERVER_ADDRESS=") + inLine + " AGENT_PROFILE_ID=-3 /lv "), std::string::npos)
            << line;
    }
}

TEST_F(UpdateManagerTest, AnOldInstallerLogIsRemovedBeforeTheLineIsMade) {
    Orvena::Testing::WriteFile(InstallerLog(), "previous run");
    UpdateManager manager = Manager();
    // Called for its side effect on the old log; the returned line does not matter here.
    Access::CommandLine(manager, "/i");
    EXPECT_FALSE(fs::exists(InstallerLog()));
    EXPECT_TRUE(_log.Contains("Installer log file exists and will be removed: " + InstallerLog().string()));
    EXPECT_TRUE(_log.Contains("Previous installer log file removed"));
}

TEST_F(UpdateManagerTest, AnUnsignedDownloadIsDeletedAndNotStarted) {
    const fs::path folder = InstallerFolder() / "4711";
    fs::create_directories(folder);
    const fs::path installer = folder / "AgentSetup.exe";
    // The file is in place before the update starts, and the scripted download merely returns its
    // path. Being a plain script, it carries no signature.
    Orvena::Testing::WriteFile(installer, "#!/bin/sh\ntouch started\n");
    _communication->installerInfo = Info("9.25.1.6");
    _communication->fileStatus = 2;
    _communication->downloadedFile = installer.string();
    EXPECT_EQ(Manager().UpdateAgentByOVL(), UpdateManager::InstallFailed);
    // A refused installer must not stay on disk, so the refusal is checked by the missing file as
    // well as by the status.
    EXPECT_FALSE(fs::exists(installer));
    EXPECT_TRUE(_log.Contains("is not started: it is not signed"));
    EXPECT_TRUE(_log.Contains("Agent update failed"));
    EXPECT_FALSE(_log.Contains("New agent installation started"));
}

TEST_F(UpdateManagerTest, AnInstallerInAFolderOthersMayWriteIsDeletedAndNotStarted) {
    const fs::path folder = InstallerFolder() / "4711";
    const fs::path installer = folder / "AgentSetup.exe";
    _communication->installerInfo = Info("9.25.1.6");
    _communication->fileStatus = 2;
    _communication->downloadedFile = installer.string();
    // Write access is opened from the hook because the manager sets the folder to 0700 before the
    // download; a change made earlier would be undone. It is opened on the parent folder, not on
    // the "4711" folder holding the file, so the check has to look above the installer's own
    // folder.
    _communication->duringDownload = [&] {
        Orvena::Testing::WriteFile(installer, "downloaded");
        fs::permissions(InstallerFolder(), fs::perms::group_write | fs::perms::others_write, fs::perm_options::add);
    };
    EXPECT_EQ(Manager().UpdateAgentByOVL(), UpdateManager::InstallFailed);
    EXPECT_FALSE(fs::exists(installer));
    EXPECT_TRUE(_log.Contains("is not started: its folder may be written by other accounts"));
    // The next attempt makes the folder private again.
    _communication->duringDownload = [&] { Orvena::Testing::WriteFile(installer, "downloaded"); };
    // The status is the same as in the first attempt, so the log line tells them apart: with the
    // folder private again, the update gets as far as the signature check and is refused there.
    EXPECT_EQ(Manager().UpdateAgentByOVL(), UpdateManager::InstallFailed);
    EXPECT_EQ(ModeOf(InstallerFolder()), 0700u);
    EXPECT_TRUE(_log.Contains("is not started: it is not signed"));
}

}  // namespace
}  // namespace Orvena::CORE
