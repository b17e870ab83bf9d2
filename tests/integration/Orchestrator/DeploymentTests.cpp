// Whole deployments through KVDeploy.exe: a package signed at test time, staged with the
// program, deployed through its sandbox by the deployer core stand-in, reported to the status
// handler stand-in, and carried across a simulated reboot by the task service stand-in.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <openssl/sha.h>

#include <zlib.h>

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "Deployment/KVDeployment/StatusRetryQueue.h"
#include "Platform/Outside/FakeSupport/OutsideFake.h"
#include "Platform/TestSupport/CodeSigning.h"
#include "Platform/TestSupport/CodeSigningCertificates.h"
#include "Platform/TestSupport/ElfImageMaker.h"
#include "Platform/TestSupport/OwnProcess.h"
#include "Platform/TestSupport/PackageMaker.h"
#include "Platform/TestSupport/TestServer.h"
#include "Platform/TestSupport/TestSupport.h"
#include "Platform/Windows/Process/ExitStatus.h"
#include "Platform/Windows/Registry/Registry.h"
#include "Platform/Windows/System/PlatformRoot.h"
#include "Platform/Windows/System/WideText.h"
#include "Platform/Windows/Tasks/TaskScheduler.h"
#include "tests/integration/Orchestrator/OrchestratorTestSupport.h"

namespace Orchestrator::Testing {
namespace {

namespace fs = std::filesystem;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::SizeIs;

constexpr const char* kDeploymentId = "6c1f0e58-2b7a-4d8e-9f3a-0b1c2d3e4f50";
constexpr const char* kPatchA = "6f1c2a3b-4d5e-4f60-8172-8394a5b6c7d8";
constexpr const char* kPatchB = "0a0b0c0d-0e0f-4011-9213-141516171819";
constexpr const char* kTaskFolder = "Orvena\\Deployments";
constexpr const char* kHandler = "Offline.dll";
constexpr const char* kCore = "KVDeployerCore.dll";

// The programs a package carries, signed once per test process by the maker's publisher.
struct SupportPrograms {
    std::string rebootTool, postRebootTool, library;
};

const SupportPrograms& Programs() {
    static const SupportPrograms programs = [] {
        Orvena::Testing::TempDir dir;
        Orvena::Testing::SignElf(KVDEPLOY_REBOOT_TOOL, dir.Path() / "Vorlenta.exe", "publisher");
        Orvena::Testing::SignElf(KVDEPLOY_POST_REBOOT_TOOL, dir.Path() / "RZ4.exe", "publisher");
        Orvena::Testing::MakePe(dir.Path() / "plain.dll");
        Orvena::Testing::SignPe(dir.Path() / "plain.dll", dir.Path() / "7z.dll", "publisher");
        return SupportPrograms{Orvena::Testing::ReadFile(dir.Path() / "Vorlenta.exe"),
                               Orvena::Testing::ReadFile(dir.Path() / "RZ4.exe"),
                               Orvena::Testing::ReadFile(dir.Path() / "7z.dll")};
    }();
    return programs;
}

std::string Quoted(const fs::path& path) { return "\"" + path.string() + "\""; }

std::string SignedBy(const std::string& certificate) {
    const auto& certificates = Orvena::Testing::GetCodeSigningCertificates();
    return "\"certificate\": " + Quoted(certificates.Pem(certificate)) + ", \"key\": " + Quoted(certificates.Key(certificate));
}

// What a package says beyond its fixed parts.
struct PackageSpec {
    std::string recipe = SignedBy("signer");
    std::optional<std::string> deployerCore;  // the core library's bytes; the stand-in's by default
    bool vendorFileBInPackage = true;
    std::string distribution;  // distribution servers of the composite options
    std::string simpleOptions = std::string("offlineStatusHandlerPath='") + kHandler +
                                "' postDeployRebootOption='1' taskFolderPath='" + kTaskFolder + "'";
    std::map<std::string, std::string> extraParts;  // added to, or put in place of, the usual parts
    std::string customActions =
        "<customActions><customAction trigger='1' commandString='echo before&gt; before.txt'/>"
        "<customAction trigger='4' commandString='echo after&gt; after.txt'/>"
        "<customAction trigger='5' commandString='echo rebooted&gt; rebooted.txt'/></customActions>";
};

// What the deployer core says about fetching a patch's vendor file.
nlohmann::json Download(const char* patch) {
    return {{"patchId", patch},
            {"url", std::string("http://127.0.0.1:9/vendor/") + patch + "_1033.msp"},
            {"fileName", std::string(patch) + "_1033.msp"},
            {"languageId", 1033}};
}

class DeploymentTest : public OrchestratorTest {
protected:
    void SetUp() override {
        OrchestratorTest::SetUp();
        Orvena::Testing::TrustRootCertificate(Orvena::Testing::GetCodeSigningCertificates().Der("root"));
        Orvena::Testing::InstallCommandInterpreter();
        // Every Windows process inherits these; custom actions find the interpreter by them.
        ::setenv("COMSPEC", "C:\\Windows\\System32\\cmd.exe", 1);
        ::setenv("windir", "C:\\Windows", 1);
        fs::copy_file(KVDEPLOY_STATUS_HANDLER, Platform::MapPath(std::string("C:\\Staging\\") + kHandler));
        ConfigureCore({{"interfaces", {"IDeployer2", "IDeployer3", "IDeployerDownloadInformation"}},
                       {"patchResults", {{kPatchA, {{"cookedResult", 6}}}, {kPatchB, {{"cookedResult", 5}}}}},
                       {"downloads", {Download(kPatchA), Download(kPatchB)}}});
        Write(L"C:\\Staging\\KVDeploy.exe.config", kConsoleListenerOnly);
    }

    void ConfigureCore(const nlohmann::json& configuration) {
        Orvena::Outside::WriteFakeConfiguration(m_root.Path(), kCore, configuration);
    }
    void ConfigureHandler(const nlohmann::json& configuration) {
        Orvena::Outside::WriteFakeConfiguration(m_root.Path(), kHandler, configuration);
    }

    // Makes C:\Staging\p.zip.
    void StagePackage(const PackageSpec& spec = {}) {
        const std::string identifiers = std::string("<externalIdentifiers><deployment id='") + kDeploymentId +
                                        "'/><machine id='7'/><deployerCore version='7.3.120.4'/></externalIdentifiers>";
        const std::string manifest = std::string("<machineManifest machineName='HOST01'><patchesToDeploy><patch uid='") +
                                     kPatchA + "' regionId='1033'/><patch uid='" + kPatchB +
                                     "' regionId='1033'/></patchesToDeploy></machineManifest>";
        const std::string specifiers = std::string("<patchSpecifiers><patch patchId='") + kPatchA +
                                       "' regionId='1033' statusId='101'/><patch patchId='" + kPatchB +
                                       "' regionId='1033' statusId='102'/></patchSpecifiers>";
        const std::string options = "<nonCoreDeploymentOptions><simpleNonCoreOptions " + spec.simpleOptions +
                                    "/><compositeNonCoreOptions>" + spec.customActions + spec.distribution +
                                    "<postDeploymentVorlenta><params dialogTitleText='Updates'/></postDeploymentVorlenta>"
                                    "</compositeNonCoreOptions></nonCoreDeploymentOptions>";
        std::map<std::string, std::string> parts{
            {"externalIdentifiers.xml", identifiers},
            {"machineManifest.xml", manifest},
            {"patchSpecifiers.xml", specifiers},
            {"coreDeploymentOptions.xml", "<coreDeploymentOptions><simpleCoreOptions/></coreDeploymentOptions>"},
            {"nonCoreDeploymentOptions.xml", options},
            {"deployment/deployActions.obf", "actions"},
            {"deployment/languages.xml", "<languages/>"},
            {"deployment/patchDeployments.obf", "deployments"},
            {"deployment/urls.obf", "urls"},
            {"deployment/KVDeployerCore.dll", spec.deployerCore.value_or(Orvena::Testing::ReadFile(KVDEPLOY_DEPLOYER_CORE))},
            {"deployment/vendorCertificates.xml", "<vendorCertificates/>"},
            {"supportFiles/7z.dll", Programs().library},
            {"supportFiles/RZ4.exe", Programs().postRebootTool},
            {"supportFiles/Vorlenta.exe", Programs().rebootTool},
            {"supportFiles/Vorlenta64.exe", Programs().rebootTool},
            {std::string("vendorPatches/") + kPatchA + "_1033.msp", "vendor file A"},
        };
        if (spec.vendorFileBInPackage) parts[std::string("vendorPatches/") + kPatchB + "_1033.msp"] = "vendor file B";
        for (const auto& [name, content] : spec.extraParts) parts[name] = content;
        const fs::path partsDir = m_temp.Path() / "parts";
        fs::remove_all(partsDir);
        for (const auto& [name, content] : parts) {
            fs::create_directories((partsDir / name).parent_path());
            Orvena::Testing::WriteFile(partsDir / name, content);
        }
        Orvena::Testing::MakePackage(partsDir, "{" + spec.recipe + "}", Platform::MapPath(L"C:\\Staging\\p.zip"));
    }

    std::vector<nlohmann::json> CoreOperations() {
        std::vector<nlohmann::json> operations;
        for (auto& call : Orvena::Outside::ReadFakeCalls(m_root.Path(), kCore))
            if (call.contains("call")) operations.push_back(call);
        return operations;
    }
    // "<state>:<statusId>" per patch report, "machine <state>" per machine report, "!" after a
    // final one.
    std::vector<std::string> Reports(const char* handler = kHandler) {
        std::vector<std::string> reports;
        for (const auto& call : Orvena::Outside::ReadFakeCalls(m_root.Path(), handler)) {
            if (!call.contains("fields")) continue;
            const auto& fields = call["fields"];
            std::string text = fields.contains("statusId") ? std::to_string(fields["state"].get<int>()) + ":" +
                                                                 std::to_string(fields["statusId"].get<std::int64_t>())
                                                           : "machine " + std::to_string(fields["state"].get<int>());
            if (fields["isFinal"].get<int>() != 0) text += "!";
            reports.push_back(text);
        }
        return reports;
    }
    std::vector<std::string> DeploymentTasks() {
        std::vector<std::string> names;
        for (const auto& task : Platform::ListTasks()) {
            const std::string name = Platform::ToUtf8(task.name);
            if (name.find(kDeploymentId) != std::string::npos) names.push_back(name);
        }
        return names;
    }
    std::string Boot(const std::map<std::string, std::string>& environment = {}) {
        const auto result = Orvena::Testing::RunProcess(ORV_TASK_SCHEDULER_TOOL, {"boot", "--wait"}, environment, 240);
        EXPECT_EQ(result.exitStatus, 0) << result.output;
        return result.output;
    }
    // Only the named test signer may sign deployment packages on this machine.
    void ListOnlySigner(const std::string& certificate) {
        const auto der = Orvena::Testing::GetCodeSigningCertificates().Der(certificate);
        unsigned char digest[20];
        ::SHA1(der.data(), der.size(), digest);
        std::string thumbprint;
        for (unsigned char byte : digest) {
            char hex[3];
            std::snprintf(hex, sizeof hex, "%02X", byte);
            thumbprint += hex;
        }
        Write(L"C:\\Signers\\signers.xml",
              "<authorizedMachineRemediators><machineRemediator><signingCertThumbprint>" + thumbprint +
                  "</signingCertThumbprint></machineRemediator></authorizedMachineRemediators>");
        Platform::HKEY key = nullptr;
        ASSERT_EQ(Platform::RegCreateKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\QUIVORA\\KVDeployment", 0, nullptr, 0,
                                            Platform::KEY_ALL_ACCESS, nullptr, &key, nullptr),
                  Platform::ERROR_SUCCESS);
        const std::wstring path = L"C:\\Signers\\signers.xml";
        EXPECT_EQ(Platform::RegSetValueExW(key, L"AuthorizedMachineRemediatorsPath", 0, Platform::REG_SZ,
                                           reinterpret_cast<const Platform::BYTE*>(path.c_str()),
                                           static_cast<Platform::DWORD>((path.size() + 1) * sizeof(wchar_t))),
                  Platform::ERROR_SUCCESS);
        Platform::RegCloseKey(key);
    }
    bool TaskFolderVariableSet() {
        Platform::HKEY key = nullptr;
        if (Platform::RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SYSTEM\\CurrentControlSet\\Control\\Session Manager\\Environment",
                                    0, Platform::KEY_READ, &key) != Platform::ERROR_SUCCESS)
            return false;
        const bool set = Platform::RegQueryValueExW(key, L"KVTASKFOLDERPATH", nullptr, nullptr, nullptr, nullptr) ==
                         Platform::ERROR_SUCCESS;
        Platform::RegCloseKey(key);
        return set;
    }
    std::wstring OnlySandbox() {
        const auto sandboxes = SandboxesBelow(L"C:\\KV\\Installation");
        EXPECT_THAT(sandboxes, SizeIs(1));
        return sandboxes.empty() ? std::wstring() : sandboxes[0];
    }

    static constexpr const char* kConsoleListenerOnly =
        R"(<?xml version="1.0" encoding="utf-8"?><configuration><system.diagnostics><sharedListeners>)"
        R"(<add name="console" type="Console" /></sharedListeners><sources><source name="KVN.Deploy" switchValue="All">)"
        R"(<listeners><add name="console" /></listeners></source></sources></system.diagnostics></configuration>)";

    Orvena::Testing::TempDir m_temp;
};

TEST_F(DeploymentTest, APackageIsDeployedThroughItsSandboxAndFinishedAfterTheReboot) {
    StagePackage();
    const ProgramRun first = Run({"package=C:\\Staging\\p.zip", "baseDir=C:\\KV"});
    EXPECT_EQ(first.code, 3010) << Read(L"C:\\KV\\Logs\\KVDeploy.log");
    EXPECT_EQ(first.status, Platform::ToExitStatus(3010));
    EXPECT_EQ(first.status, 194);

    // The sandbox holds the copy with its ".config"; one log holds both processes' lines.
    const std::wstring sandbox = OnlySandbox();
    const std::string sandboxText = Platform::ToUtf8(sandbox);
    EXPECT_EQ(Read(sandbox + L"\\KVDeploy.exe"), Read(kStagedProgram));
    EXPECT_EQ(Read(sandbox + L"\\KVDeploy.exe.config"),
              SandboxConfiguration("C:\\KV\\Logs\\KVDeploy.log", sandboxText, "C:\\KV\\Patches"));
    const std::string initial = Read(kInitialLog);
    const std::string log = Read(L"C:\\KV\\Logs\\KVDeploy.log");
    EXPECT_TRUE(log.starts_with(initial));
    EXPECT_THAT(initial, Not(HasSubstr("Relaunching KVDeploy.exe")));
    EXPECT_THAT(log, HasSubstr("Relaunching KVDeploy.exe to run out of a sandbox at '" + sandboxText + "'."));
    EXPECT_THAT(log, HasSubstr("Current remediation phase completed. Process exit code: 3010."));

    // The core deployed both patches from the package's vendor files; the custom actions ran.
    std::vector<std::string> deployed;
    for (const auto& call : CoreOperations())
        if (call["operation"] == "Deploy") deployed.push_back(call["patch"]["patchId"].get<std::string>());
    EXPECT_THAT(deployed, ElementsAre(kPatchA, kPatchB));
    EXPECT_EQ(Read(sandbox + L"\\before.txt"), "before\n");
    EXPECT_EQ(Read(sandbox + L"\\after.txt"), "after\n");
    EXPECT_FALSE(Exists(sandbox + L"\\rebooted.txt"));
    EXPECT_THAT(Reports(), ElementsAre("machine 43", "4:101", "6:101", "4:102", "5:102!", "machine 34"));
    // The reboot tool asked for the reboot; the post-boot launch waits for it.
    EXPECT_EQ(Orvena::Outside::ReadFakeCalls(m_root.Path(), "Vorlenta.exe").size(), 1u);
    EXPECT_TRUE(fs::exists(m_root.Path() / "boot" / "reboot-requested"));
    EXPECT_THAT(DeploymentTasks(), ElementsAre(std::string("\\") + kTaskFolder +
                                               "\\LaunchKVDeployForPostBootActions (" + kDeploymentId + ")"));

    const std::string booted = Boot();
    EXPECT_THAT(booted, HasSubstr("LaunchKVDeployForPostBootActions (" + std::string(kDeploymentId) + ") pid="));
    EXPECT_THAT(booted, HasSubstr(" exit=0\n"));
    const std::string after = Read(L"C:\\KV\\Logs\\KVDeploy.log");
    EXPECT_THAT(after, HasSubstr(sandboxText + "\\KVDeploy.exe is now executing out of a sandbox: '" + sandboxText + "'."));
    EXPECT_THAT(after, HasSubstr("LaunchCount='1', LaunchReason='5', currentDirectory='" + sandboxText + "'"));
    EXPECT_THAT(Reports(), ElementsAre("machine 43", "4:101", "6:101", "4:102", "5:102!", "machine 34", "machine 99!"));
    EXPECT_EQ(Read(sandbox + L"\\rebooted.txt"), "rebooted\n");
    EXPECT_THAT(DeploymentTasks(), IsEmpty());
}

// A run killed (SIGKILL) under an earlier version, which gave the loader links to the sealed
// copies in a private folder, left that folder in the root's ".loaded". The relaunch right after,
// while the killed process is still a zombie its parent has not reaped, takes it away at its
// first held load and deploys; the folder of a process still running stays.
TEST_F(DeploymentTest, ARelaunchRightAfterAKillSweepsTheKilledRunsFolder) {
    StagePackage();
    // The killed run: the program itself, stopped as it starts (traced) and killed there, so that
    // it does nothing of its own before it ends.
    const std::string program = Platform::MapPath(kStagedProgram).string();
    const pid_t killed = ::fork();
    ASSERT_GE(killed, 0);
    if (killed == 0) {
        ::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr);
        ::execl(program.c_str(), program.c_str(), "package=C:\\Staging\\p.zip", "baseDir=C:\\KV", nullptr);
        ::_exit(127);
    }
    struct Reaped {
        pid_t pid;
        ~Reaped() { ::waitpid(pid, nullptr, 0); }
    } reaped{killed};
    int status = 0;
    ASSERT_EQ(::waitpid(killed, &status, 0), killed);
    ASSERT_TRUE(WIFSTOPPED(status)) << "the program did not stop as it started: status " << status;
    ASSERT_EQ(::kill(killed, SIGKILL), 0);
    siginfo_t ended{};
    ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(killed), &ended, WEXITED | WNOWAIT), 0);
    EXPECT_EQ(ended.si_code, CLD_KILLED);
    ASSERT_EQ(::kill(killed, 0), 0) << "the killed run was reaped: it is no zombie";

    const fs::path loaded = m_root.Path() / ".loaded";
    const fs::path left = loaded / ("orv-loaded-" + std::to_string(killed) + "-Ab12Cd");
    const fs::path running = loaded / ("orv-loaded-" + std::to_string(::getpid()) + "-Ef34Gh");
    for (const fs::path& folder : {left, running}) {
        fs::create_directories(folder / "drive_c" / "KV");
        fs::create_symlink("/proc/self/fd/9", folder / "drive_c" / "KV" / kCore);
    }
    const ProgramRun run = Run({"package=C:\\Staging\\p.zip", "baseDir=C:\\KV"});
    EXPECT_EQ(run.code, 3010) << Read(L"C:\\KV\\Logs\\KVDeploy.log");
    EXPECT_FALSE(fs::exists(fs::symlink_status(left))) << "the killed run's folder is left";
    EXPECT_TRUE(fs::exists(fs::symlink_status(running / "drive_c" / "KV" / kCore)));
}

// KVDeploy.exe killed (SIGKILL) at a step of the deployment across the reboot, with the online
// handler that could take nothing before the reboot: one more boot, and a due status retry
// where one is left, deliver what was queued at least once, send the final report, and leave no
// task.
using Environment = std::map<std::string, std::string>;
Environment KillAt(const char* step) { return Environment{{"KVDEPLOY_TEST_KILL_POINT", step}}; }

struct KillCase {
    const char* name;
    Environment firstRun;                              // the first launch is killed when set
    std::optional<nlohmann::json> killedBootHandler;  // the boot whose post-boot run is killed, if any
    Environment killedBoot;
};

class PostBootKillTest : public DeploymentTest, public ::testing::WithParamInterface<KillCase> {};

TEST_P(PostBootKillTest, TheNextBootCarriesOnAndLeavesNothingBehind) {
    const KillCase& c = GetParam();
    fs::copy_file(KVDEPLOY_STATUS_HANDLER, Platform::MapPath(L"C:\\Staging\\Online.dll"));
    PackageSpec spec;
    spec.simpleOptions = std::string("onlineStatusHandlerPath='Online.dll' onlineTrackingServiceUri='http://127.0.0.1:9/status' "
                                     "postDeployRebootOption='1' taskFolderPath='") + kTaskFolder + "'";
    StagePackage(spec);
    const std::string postBootTask = std::string("\\") + kTaskFolder + "\\LaunchKVDeployForPostBootActions (" + kDeploymentId + ")";

    Orvena::Outside::WriteFakeConfiguration(m_root.Path(), "Online.dll", {{"defaultResult", 1237}});
    const ProgramRun first = Run({"package=C:\\Staging\\p.zip", "baseDir=C:\\KV"}, 240, c.firstRun);
    const std::wstring sandbox = OnlySandbox();
    ASSERT_THAT(DeploymentTasks(), ElementsAre(postBootTask));
    // A process ended by SIGKILL has the code 128 + 9.
    EXPECT_EQ(first.code, c.firstRun.empty() ? 3010 : 137);
    if (!c.firstRun.empty()) {
        EXPECT_TRUE(Exists(sandbox + L"\\PostBootTasks.xml.tmp"));
        EXPECT_FALSE(Exists(sandbox + L"\\PostBootTasks.xml"));
    }
    if (c.killedBootHandler) {
        Orvena::Outside::WriteFakeConfiguration(m_root.Path(), "Online.dll", *c.killedBootHandler);
        const std::string killed = Boot(c.killedBoot);
        EXPECT_THAT(killed, HasSubstr(" exit=137\n"));
        EXPECT_THAT(DeploymentTasks(), Contains(postBootTask));  // the killed run's task is still there
    }

    // What waits in the queue file now must reach the handler at least once.
    std::multiset<std::string> queued;
    if (Exists(sandbox + L"\\r2.txt")) {
        std::istringstream lines(Read(sandbox + L"\\r2.txt"));
        for (std::string line; std::getline(lines, line, '\n');) {
            if (!line.empty() && line.back() == '\r') line.pop_back();
            if (line.empty()) continue;
            const auto record = KVDeployment::CPingRecord::Parse(line);
            queued.insert((record.kind == 1 ? "machine " + std::to_string(record.state)
                                            : std::to_string(record.state) + ":" + std::to_string(record.statusId)) +
                          (record.isFinal ? "!" : ""));
        }
    }
    const std::size_t before = Reports("Online.dll").size();

    Orvena::Outside::WriteFakeConfiguration(m_root.Path(), "Online.dll", nlohmann::json::object());
    EXPECT_THAT(Boot(), HasSubstr("LaunchKVDeployForPostBootActions (" + std::string(kDeploymentId) + ") pid="));
    for (int round = 0; round < 3 && !DeploymentTasks().empty(); ++round) {
        const auto listed = Orvena::Testing::RunProcess(ORV_TASK_SCHEDULER_TOOL, {"list"});
        std::smatch dueAt;
        ASSERT_TRUE(std::regex_search(listed.output, dueAt, std::regex("time@([0-9-]+T[0-9]+:[0-9]+)"))) << listed.output;
        Orvena::Testing::RunProcess(ORV_TASK_SCHEDULER_TOOL, {"run-due", dueAt[1].str(), "--wait"}, {}, 240);
    }

    const std::vector<std::string> reports = Reports("Online.dll");
    ASSERT_GT(reports.size(), before);
    std::multiset<std::string> delivered(reports.begin() + static_cast<std::ptrdiff_t>(before), reports.end());
    for (const std::string& report : queued) {
        EXPECT_GE(delivered.count(report), queued.count(report)) << report;
    }
    EXPECT_EQ(reports.back(), "machine 99!");
    EXPECT_THAT(DeploymentTasks(), IsEmpty());
    EXPECT_FALSE(Exists(sandbox + L"\\r2.txt"));
    EXPECT_FALSE(Exists(sandbox + L"\\PostBootTasks.xml.tmp"));
}

INSTANTIATE_TEST_SUITE_P(
    KillPoints, PostBootKillTest,
    ::testing::Values(
        KillCase{"AtTheFirstQueueFileAppendOfThePostBootRun", {}, nlohmann::json{{"defaultResult", 1237}}, KillAt("r2-append")},
        KillCase{"InsideTheStatusHandlersCall", {}, nlohmann::json{{"killInCall", 2}}, {}},
        KillCase{"BetweenTheTaskFilesWriteAndItsRename", KillAt("post-boot-tasks-rename"), std::nullopt, {}},
        KillCase{"AfterTheFinalReportBeforeTheCleanUp", {}, nlohmann::json::object(), KillAt("post-boot-final-report")}),
    [](const ::testing::TestParamInfo<KillCase>& info) { return std::string(info.param.name); });

// A loopback distribution server serving the files of a folder of its own (none until a test
// writes them there), and a package that does not carry vendor file B but names that server to
// fetch it from, with `options` added to its own.
struct LoopbackDistribution {
    explicit LoopbackDistribution(const std::string& options = "")
        : server(Orvena::Testing::TestServerOptions::Http(
              {{"rules", nlohmann::json::array({{{"prefix", "/patches/"}, {"serveFolder", served.Path().string()}}})}})) {
        spec.vendorFileBInPackage = false;
        spec.simpleOptions += " defaultDistributionServerName='loopback' downloadStartDelayIntervalTicks='0' "
                              "downloadFromVendorFlag='false'" +
                              options;
        spec.distribution = "<distributionServers><distroServer serverName='loopback' uri='" + server.Url("/patches/") +
                            "'/></distributionServers>";
    }

    Orvena::Testing::TempDir served;
    Orvena::Testing::TestServer server;
    PackageSpec spec;
};

TEST_F(DeploymentTest, AVendorFileTheSandboxLacksComesFromALoopbackDistributionServer) {
    LoopbackDistribution distribution;
    Orvena::Testing::WriteFile(distribution.served.Path() / (std::string(kPatchB) + "_1033.msp"),
                               "vendor file B from the server");
    StagePackage(distribution.spec);
    const ProgramRun run = Run({"package=C:\\Staging\\p.zip", "baseDir=C:\\KV"});
    EXPECT_EQ(run.code, 3010) << Read(L"C:\\KV\\Logs\\KVDeploy.log");
    EXPECT_EQ(Read(L"C:\\KV\\Patches\\" + Platform::FromUtf8(std::string(kPatchB) + "_1033.msp")),
              "vendor file B from the server");
    std::vector<std::string> folders;
    for (const auto& call : CoreOperations())
        if (call["operation"] == "Deploy") folders.push_back(call["folder"].get<std::string>());
    EXPECT_THAT(folders, ElementsAre(Platform::ToUtf8(OnlySandbox()), "C:\\KV\\Patches"));
    EXPECT_THAT(Reports(), Contains("5:102!"));
    // Patch A's file was in the package: its failed download holds nothing up.
    EXPECT_THAT(DeploymentTasks(), ElementsAre(std::string("\\") + kTaskFolder +
                                               "\\LaunchKVDeployForPostBootActions (" + kDeploymentId + ")"));
}

TEST_F(DeploymentTest, AnOnlineHandlerThatAsksForARetryAfterTheRebootGetsTheReportFromTheRetryTask) {
    fs::copy_file(KVDEPLOY_STATUS_HANDLER, Platform::MapPath(L"C:\\Staging\\Online.dll"));
    PackageSpec spec;
    spec.simpleOptions = std::string("onlineStatusHandlerPath='Online.dll' onlineTrackingServiceUri='http://127.0.0.1:9/status' "
                                     "postDeployRebootOption='1' taskFolderPath='") + kTaskFolder + "'";
    StagePackage(spec);
    EXPECT_EQ(Run({"package=C:\\Staging\\p.zip", "baseDir=C:\\KV"}).code, 3010);
    const std::size_t before = Reports("Online.dll").size();
    ASSERT_GT(before, 0u);

    Orvena::Outside::WriteFakeConfiguration(m_root.Path(), "Online.dll", {{"defaultResult", 1237}});
    EXPECT_THAT(Boot(), HasSubstr(" exit=1237\n"));
    const std::vector<std::string> retries = DeploymentTasks();
    ASSERT_THAT(retries, SizeIs(1));
    EXPECT_THAT(retries[0], HasSubstr("Status"));

    Orvena::Outside::WriteFakeConfiguration(m_root.Path(), "Online.dll", nlohmann::json::object());
    const auto listed = Orvena::Testing::RunProcess(ORV_TASK_SCHEDULER_TOOL, {"list"});
    std::smatch dueAt;
    ASSERT_TRUE(std::regex_search(listed.output, dueAt, std::regex("time@([0-9-]+T[0-9]+:[0-9]+)"))) << listed.output;
    const auto due = Orvena::Testing::RunProcess(ORV_TASK_SCHEDULER_TOOL, {"run-due", dueAt[1].str(), "--wait"}, {}, 240);
    EXPECT_THAT(due.output, HasSubstr(" exit=0\n"));
    const std::vector<std::string> reports = Reports("Online.dll");
    ASSERT_FALSE(reports.empty());
    EXPECT_EQ(reports.back(), "machine 99!");
    EXPECT_THAT(DeploymentTasks(), IsEmpty());
}

// A package run whose patches fail: each failure is in its patch's status report and the machine
// is reported finished; the run itself ends with 0 (no reboot), whether one patch failed or all.
struct FailedPatches {
    const char* name;
    int firstPatchResult;  // the cooked result of the first patch; the second always fails
    std::vector<std::string> reports;
};

class FailedPatchTest : public DeploymentTest, public ::testing::WithParamInterface<FailedPatches> {};

TEST_P(FailedPatchTest, IsReportedAndTheRunEndsWith0WithoutAReboot) {
    ConfigureCore({{"interfaces", {"IDeployer2", "IDeployer3", "IDeployerDownloadInformation"}},
                   {"patchResults",
                    {{kPatchA, {{"cookedResult", GetParam().firstPatchResult}, {"resultCode", 1603}}},
                     {kPatchB, {{"cookedResult", 1}, {"resultCode", 1603}}}}},
                   {"downloads", {Download(kPatchA), Download(kPatchB)}}});
    PackageSpec spec;
    spec.simpleOptions = std::string("offlineStatusHandlerPath='") + kHandler +
                         "' postDeployRebootOption='3' taskFolderPath='" + kTaskFolder + "'";
    StagePackage(spec);
    const ProgramRun run = Run({"package=C:\\Staging\\p.zip", "baseDir=C:\\KV"});
    const std::string log = Read(L"C:\\KV\\Logs\\KVDeploy.log");
    EXPECT_EQ(run.code, Platform::ERROR_SUCCESS) << log;
    EXPECT_EQ(run.status, 0);
    EXPECT_THAT(log, HasSubstr("Current remediation phase completed. Process exit code: 0."));
    EXPECT_THAT(Reports(), ElementsAreArray(GetParam().reports));
    EXPECT_FALSE(fs::exists(m_root.Path() / "boot" / "reboot-requested"));
    EXPECT_TRUE(Orvena::Outside::ReadFakeCalls(m_root.Path(), "Vorlenta.exe").empty());
}

INSTANTIATE_TEST_SUITE_P(
    Patches, FailedPatchTest,
    ::testing::Values(FailedPatches{"OneOfTwo", 5, {"machine 43", "4:101", "5:101!", "4:102", "1:102!", "machine 99!"}},
                      FailedPatches{"Every", 1, {"machine 43", "4:101", "1:101!", "4:102", "1:102!", "machine 99!"}}),
    [](const ::testing::TestParamInfo<FailedPatches>& info) { return std::string(info.param.name); });

// A step that fails ends the run with its own code, which the log's last line gives too.
struct FailedStep {
    const char* name;
    std::optional<std::string> deployerCore;
    std::optional<std::string> handler;  // the offline status handler's name, when not the usual one
    std::int64_t code;
    const char* line;
};

class FailedStepTest : public DeploymentTest, public ::testing::WithParamInterface<FailedStep> {};

TEST_P(FailedStepTest, EndsTheRunWithItsCode) {
    PackageSpec spec;
    spec.deployerCore = GetParam().deployerCore;
    if (GetParam().handler) {
        spec.simpleOptions = "offlineStatusHandlerPath='" + *GetParam().handler + "' taskFolderPath='" + kTaskFolder + "'";
    }
    StagePackage(spec);
    const ProgramRun run = Run({"package=C:\\Staging\\p.zip", "baseDir=C:\\KV"});
    const std::string log = Read(L"C:\\KV\\Logs\\KVDeploy.log");
    EXPECT_EQ(run.code, GetParam().code) << log;
    EXPECT_EQ(run.status, Platform::ToExitStatus(GetParam().code));
    EXPECT_THAT(log, HasSubstr(GetParam().line));
    // Without its status handler the run reports nothing, and its log ends with the failure.
    if (!GetParam().handler) {
        EXPECT_THAT(log, HasSubstr("Current remediation phase completed. Process exit code: " +
                                   std::to_string(GetParam().code) + "."));
        EXPECT_THAT(Reports(), Contains("machine 1!"));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Steps, FailedStepTest,
    ::testing::Values(FailedStep{"DeployerCoreThatIsNoLibrary", "not a library", std::nullopt, 193,
                                 "Unable to access kvdeployercore.dll."},
                      FailedStep{"StatusHandlerMissing", std::nullopt, "Missing.dll", Platform::ERROR_FILE_NOT_FOUND,
                                 "Cannot open the deployment status handler DLL"}),
    [](const ::testing::TestParamInfo<FailedStep>& info) { return std::string(info.param.name); });

// Sandboxes on a file system that runs no program (mounted noexec): the copy in the sandbox
// cannot start, and the run says so in its log with the error it ends with, instead of ending
// without a line. Runs in a child with a mount namespace of its own, as root.
TEST_F(DeploymentTest, ASandboxWhereNoProgramMayRunEndsTheRunWithAnErrorLine) {
    if (::geteuid() != 0) GTEST_SKIP() << "mounting a file system needs root";
    Orvena::Testing::ExpectInOwnProcess([&] {
        const std::filesystem::path sandboxes = Platform::MapPath(L"C:\\KV\\Installation");
        std::filesystem::create_directories(sandboxes);
        if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount("tmpfs", sandboxes.c_str(), "tmpfs", MS_NOEXEC, "size=1g,mode=0755") != 0) {
            std::cout << "this machine does not mount a tmpfs here: " << std::strerror(errno) << "\n";
            return;
        }
        StagePackage();
        const ProgramRun run = Run({"package=C:\\Staging\\p.zip", "baseDir=C:\\KV"});
        const std::string log = Read(L"C:\\KV\\Logs\\KVDeploy.log");
        EXPECT_EQ(run.code, Platform::ERROR_ACCESS_DENIED) << log;
        EXPECT_THAT(log, HasSubstr("Relaunching KVDeploy.exe to run out of a sandbox at "));
        EXPECT_THAT(log, HasSubstr("Target machine remediation failed: ")) << log;
        ::umount(sandboxes.c_str());
    });
}

TEST_F(DeploymentTest, RefusedPackagesChangeNothingOnTheMachine) {
    struct Case {
        const char* name;
        std::string recipe;
        bool listSecondSignerOnly;
        std::int64_t code;
    };
    const Case cases[] = {
        {"unsigned", "", false, 1011},
        {"tampered", SignedBy("signer") + R"(, "tamper": [{"item": "machineManifest.xml", "text": "<x/>"}])", false, 1011},
        {"untrusted signer", SignedBy("straysigner"), false, 1011},
        {"signer outside the configured list", SignedBy("signer"), true, 1010},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.listSecondSignerOnly) ListOnlySigner("second");
        PackageSpec spec;
        spec.recipe = c.recipe;
        StagePackage(spec);
        const ProgramRun run = Run({"package=C:\\Staging\\p.zip", "baseDir=C:\\KV"});
        EXPECT_EQ(run.code, c.code);
        EXPECT_EQ(run.status, Platform::ToExitStatus(c.code));
        EXPECT_THAT(CoreOperations(), IsEmpty());
        EXPECT_THAT(Reports(), IsEmpty());
        EXPECT_THAT(DeploymentTasks(), IsEmpty());
        EXPECT_FALSE(TaskFolderVariableSet());
        for (const std::wstring& sandbox : SandboxesBelow(L"C:\\KV\\Installation")) {
            for (const wchar_t* file : {L"\\before.txt", L"\\Vorlenta.exe", L"\\RZ4.exe", L"\\7z.dll", L"\\KVDeployerCore.dll"})
                EXPECT_FALSE(Exists(sandbox + file)) << Platform::ToUtf8(sandbox + file);
            for (const char* patch : {kPatchA, kPatchB})
                EXPECT_FALSE(Exists(sandbox + L"\\" + Platform::FromUtf8(std::string(patch) + "_1033.msp")));
        }
    }
}


// The messages of a log's Error lines ("<time> <thread> E <file>:<line> <message>").
std::vector<std::string> ErrorMessages(const std::string& log) {
    std::vector<std::string> messages;
    static const std::regex line("^\\S+ [0-9a-f]+ E \\S+:[0-9]+ (.*)$");
    std::istringstream lines(log);
    for (std::string text; std::getline(lines, text);) {
        if (!text.empty() && text.back() == '\r') text.pop_back();
        std::smatch match;
        if (std::regex_match(text, match, line)) messages.push_back(match[1]);
    }
    return messages;
}

// What an operator's line must not be: a code without words, an insert left unfilled, a class
// name or a source position. Those belong to the detailed trace.
void ExpectEveryErrorLineInWords(const std::string& log) {
    static const std::regex bareNumber("^[^A-Za-z]*$|: '?-?[0-9]+'?\\.?$|error: [0-9]+\\.$");
    static const std::regex insert("%[0-9]");
    static const std::regex className("class [A-Za-z_]+::|\\b[A-Z][A-Za-z]*::C[A-Z][A-Za-z]+");
    static const std::regex sourcePosition("\\bat [A-Za-z_]+\\.(cpp|h):[0-9]+");
    for (const std::string& message : ErrorMessages(log)) {
        SCOPED_TRACE(message);
        EXPECT_FALSE(std::regex_search(message, bareNumber));
        EXPECT_FALSE(std::regex_search(message, insert));
        EXPECT_FALSE(std::regex_search(message, className));
        EXPECT_FALSE(std::regex_search(message, sourcePosition));
        EXPECT_THAT(message, Not(HasSubstr("Zip error: 2.")));
        EXPECT_THAT(message, Not(HasSubstr("Unknown error")));
    }
}

// A zero-length part is a part: read, digested and written to the sandbox as zero bytes, and
// the deployment runs to its normal end.
class EmptyPartTest : public DeploymentTest {
protected:
    void ExpectDeployedWithEmpty(const std::string& part, const std::wstring& sandboxFile) {
        PackageSpec spec;
        spec.extraParts[part] = "";
        StagePackage(spec);
        const ProgramRun run = Run({"package=C:\\Staging\\p.zip", "baseDir=C:\\KV"});
        const std::string log = Read(L"C:\\KV\\Logs\\KVDeploy.log");
        EXPECT_EQ(run.code, 3010) << log;
        EXPECT_THAT(log, Not(HasSubstr("Argument cannot be null")));
        EXPECT_TRUE(Exists(OnlySandbox() + L"\\" + sandboxFile));
        EXPECT_EQ(Read(OnlySandbox() + L"\\" + sandboxFile), "");
        EXPECT_THAT(Reports(), Contains("5:102!"));
    }
};

TEST_F(EmptyPartTest, AnEmptyVendorPatchIsDeployed) {
    ExpectDeployedWithEmpty(std::string("vendorPatches/") + kPatchA + "_1033.msp",
                            Platform::FromUtf8(std::string(kPatchA) + "_1033.msp"));
}

TEST_F(EmptyPartTest, AnEmptySupportFileIsExtracted) {
    ExpectDeployedWithEmpty("supportFiles/empty.config", L"empty.config");
}

// What an operator's line must not show besides: a path of the machine that runs this stand-in
// (the system's own "C:\..." path says where) or a library's bare negative code.
void ExpectNoHostPathOrBareCode(const std::string& log, const fs::path& root) {
    static const std::regex quotedCode("'-[0-9]+'");
    for (const std::string& message : ErrorMessages(log)) {
        SCOPED_TRACE(message);
        EXPECT_THAT(message, Not(HasSubstr(root.string())));
        EXPECT_FALSE(std::regex_search(message, quotedCode));
    }
}

// Other processes that end while this run reads their /proc files (a preloaded library makes
// each read of another process fail at one step): the run goes on as on a quiet machine.
class GoneProcessesTest : public DeploymentTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(GoneProcessesTest, TheRunEndsAsWithoutThem) {
    StagePackage();
    std::string sanitizerOptions = std::getenv("ASAN_OPTIONS") != nullptr ? std::getenv("ASAN_OPTIONS") : "";
    // The library comes before the sanitizer's runtime in each program's list of libraries.
    sanitizerOptions += (sanitizerOptions.empty() ? "" : ":") + std::string("verify_asan_link_order=0");
    const ProgramRun run = Run({"package=C:\\Staging\\p.zip", "baseDir=C:\\KV"}, 240,
                               {{"LD_PRELOAD", ORV_PROC_READ_FAULTS},
                                {"ORV_PROC_READ_FAULT", GetParam()},
                                {"ASAN_OPTIONS", sanitizerOptions}});
    const std::string log = Read(L"C:\\KV\\Logs\\KVDeploy.log");
    EXPECT_EQ(run.code, 3010) << log;
    EXPECT_THAT(log, Not(HasSubstr("Target machine remediation failed")));
    EXPECT_THAT(log, HasSubstr("Current remediation phase completed. Process exit code: 3010."));
    EXPECT_THAT(Reports(), ElementsAre("machine 43", "4:101", "6:101", "4:102", "5:102!", "machine 34"));
}

INSTANTIATE_TEST_SUITE_P(Steps, GoneProcessesTest, ::testing::Values("open", "read", "cut", "short", "empty"),
                         [](const ::testing::TestParamInfo<const char*>& info) { return std::string(info.param); });

// Part names written with percent-escapes, as the packaging conventions allow: each part is one
// part under its decoded name, extracted once.
TEST_F(DeploymentTest, APercentEncodedPartIsExtractedOnceUnderItsDecodedName) {
    PackageSpec spec;
    spec.recipe = SignedBy("signer") +
                  R"(, "parts": {"vendorPatches/\u00e9t\u00e9.msu": {"itemName": "vendorPatches/%C3%A9t%C3%A9.msu"},
                                 "supportFiles/Tools Folder/settings.config": {"itemName": "supportFiles/Tools%20Folder/settings.config"}})";
    spec.extraParts["vendorPatches/\xC3\xA9t\xC3\xA9.msu"] = "accented";
    spec.extraParts["supportFiles/Tools Folder/settings.config"] = "<configuration/>";
    StagePackage(spec);
    const ProgramRun run = Run({"package=C:\\Staging\\p.zip", "baseDir=C:\\KV"});
    const std::string log = Read(L"C:\\KV\\Logs\\KVDeploy.log");
    EXPECT_EQ(run.code, 3010) << log;
    const std::wstring sandbox = OnlySandbox();
    EXPECT_EQ(Read(sandbox + L"\\\u00e9t\u00e9.msu"), "accented");
    EXPECT_EQ(Read(sandbox + L"\\Tools Folder\\settings.config"), "<configuration/>");
    std::vector<std::string> escaped;
    for (const auto& entry : fs::recursive_directory_iterator(Platform::MapPath(L"C:\\KV")))
        if (entry.path().filename().string().find('%') != std::string::npos) escaped.push_back(entry.path().string());
    EXPECT_THAT(escaped, IsEmpty());
    // Each written once: one "Created" line per file.
    const auto created = [&](const std::string& name) {
        std::size_t n = 0;
        std::istringstream lines(log);
        for (std::string line; std::getline(lines, line);)
            if (line.find("Created '") != std::string::npos && line.find(name) != std::string::npos) ++n;
        return n;
    };
    EXPECT_EQ(created("\xC3\xA9t\xC3\xA9.msu"), 1u) << log;
    EXPECT_EQ(created("settings.config"), 1u) << log;
}

// A name whose decoded form is no file name inside the sandbox makes the package invalid: the
// open refuses it, before anything of the package is written.
TEST_F(DeploymentTest, AnEncodedNameOutsideTheSandboxIsRefusedAtTheOpen) {
    for (const char* itemName : {"vendorPatches/%2e%2e/%2e%2e/x.txt", "vendorPatches/%2E%2E/x.txt",
                                 "vendorPatches/C%3A/x.txt", "supportFiles/a%3Ab.exe"}) {
        SCOPED_TRACE(itemName);
        const std::string part = std::string(itemName).starts_with("vendor") ? "vendorPatches/x.txt" : "supportFiles/x.exe";
        PackageSpec spec;
        spec.recipe = SignedBy("signer") + R"(, "parts": {")" + part + R"(": {"itemName": ")" + itemName + R"("}})";
        spec.extraParts[part] = "x";
        StagePackage(spec);
        const auto escapedOrWritten = [&] {
            std::set<std::string> paths;
            for (const auto& entry : fs::recursive_directory_iterator(m_root.Path())) {
                const std::string path = entry.path().string();
                if (path.find("%2") != std::string::npos || path.find("%3") != std::string::npos ||
                    entry.path().filename() == "x.txt" || entry.path().filename() == "x.exe")
                    paths.insert(path);
            }
            return paths;
        };
        const ProgramRun run = Run({"package=C:\\Staging\\p.zip", "baseDir=C:\\KV"});
        const std::string log = Read(L"C:\\KV\\Logs\\KVDeploy.log");
        EXPECT_EQ(run.code, 1011) << log;
        EXPECT_THAT(ErrorMessages(log), Contains(HasSubstr(std::string("Invalid part name '") + itemName + "'"))) << log;
        EXPECT_THAT(escapedOrWritten(), IsEmpty());
        EXPECT_THAT(CoreOperations(), IsEmpty());
        for (const std::wstring& sandbox : SandboxesBelow(L"C:\\KV\\Installation"))
            for (const wchar_t* file : {L"\\Vorlenta.exe", L"\\RZ4.exe", L"\\7z.dll", L"\\KVDeployerCore.dll"})
                EXPECT_FALSE(Exists(sandbox + file)) << Platform::ToUtf8(sandbox + file);
        // The refused name is quoted as the archive spells it, escapes and all.
        ExpectNoHostPathOrBareCode(log, m_root.Path());
    }
}

// CRC-32 is affine in the message bits: four bytes at `at` can be chosen so that the whole has
// any CRC wanted. A tampered part with its old CRC passes the archive's own check and is caught
// by its digest alone.
void KeepCrc(std::string& data, std::size_t at, std::uint32_t wanted) {
    const auto crcOf = [](const std::string& bytes) {
        return static_cast<std::uint32_t>(::crc32(0, reinterpret_cast<const Bytef*>(bytes.data()),
                                                   static_cast<uInt>(bytes.size())));
    };
    data.replace(at, 4, std::string(4, '\0'));
    const std::uint32_t base = crcOf(data);
    std::uint32_t columns[32];
    for (int bit = 0; bit < 32; ++bit) {
        std::string flipped = data;
        flipped[at + bit / 8] = static_cast<char>(flipped[at + bit / 8] ^ (1 << (bit % 8)));
        columns[bit] = crcOf(flipped) ^ base;
    }
    // Gaussian elimination over GF(2): rows are CRC bits, the unknowns the 32 bits at `at`.
    std::uint64_t rows[32];
    const std::uint32_t target = wanted ^ base;
    for (int r = 0; r < 32; ++r) {
        std::uint64_t row = (static_cast<std::uint64_t>((target >> r) & 1) << 32);
        for (int bit = 0; bit < 32; ++bit) row |= static_cast<std::uint64_t>((columns[bit] >> r) & 1) << bit;
        rows[r] = row;
    }
    for (int col = 0, r = 0; col < 32; ++col, ++r) {
        int pivot = r;
        while (pivot < 32 && ((rows[pivot] >> col) & 1) == 0) ++pivot;
        ASSERT_LT(pivot, 32) << "four bytes cannot reach every CRC";
        std::swap(rows[r], rows[pivot]);
        for (int other = 0; other < 32; ++other)
            if (other != r && ((rows[other] >> col) & 1) != 0) rows[other] ^= rows[r];
    }
    for (int bit = 0; bit < 32; ++bit)
        if ((rows[bit] >> 32) & 1) data[at + bit / 8] = static_cast<char>(data[at + bit / 8] ^ (1 << (bit % 8)));
    ASSERT_EQ(crcOf(data), wanted);
}

// Rewrites, in the file itself (the same file an open container holds), one byte near the end of
// the stored item `name`; with `keepCrc` its last four bytes are chosen so that its CRC-32 stays
// what both headers say. Near the end: the archive keeps the start of the file in its buffer.
void RewriteStoredItem(const fs::path& zip, const std::string& name, bool keepCrc) {
    std::string bytes = Orvena::Testing::ReadFile(zip);
    const auto get16 = [&](std::size_t at) {
        return static_cast<std::uint16_t>(static_cast<unsigned char>(bytes[at]) |
                                          static_cast<unsigned char>(bytes[at + 1]) << 8);
    };
    const auto get32 = [&](std::size_t at) {
        return static_cast<std::uint32_t>(get16(at)) | static_cast<std::uint32_t>(get16(at + 2)) << 16;
    };
    bool found = false;
    for (std::size_t at = bytes.find("PK\x03\x04"); at != std::string::npos; at = bytes.find("PK\x03\x04", at + 4)) {
        const std::size_t nameLength = get16(at + 26);
        if (bytes.compare(at + 30, nameLength, name) != 0) continue;
        ASSERT_EQ(get16(at + 8), 0) << "the item must be stored";
        const std::size_t data = at + 30 + nameLength + get16(at + 28);
        std::string content = bytes.substr(data, get32(at + 18));
        ASSERT_GT(content.size(), 16u);
        content[content.size() - 12] = static_cast<char>(content[content.size() - 12] ^ 0x20);
        if (keepCrc) KeepCrc(content, content.size() - 4, get32(at + 14));
        bytes.replace(data, content.size(), content);
        found = true;
        break;
    }
    ASSERT_TRUE(found) << name;
    std::fstream file(zip, std::ios::in | std::ios::out | std::ios::binary);
    file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Flips a byte in the middle of the deflated data of the item `name`, in the file itself: the
// data no longer inflates, or no longer to what was stored.
void CorruptDeflatedItem(const fs::path& zip, const std::string& name) {
    std::string bytes = Orvena::Testing::ReadFile(zip);
    const auto get16 = [&](std::size_t at) {
        return static_cast<std::uint16_t>(static_cast<unsigned char>(bytes[at]) |
                                          static_cast<unsigned char>(bytes[at + 1]) << 8);
    };
    for (std::size_t at = bytes.find("PK\x03\x04"); at != std::string::npos; at = bytes.find("PK\x03\x04", at + 4)) {
        const std::size_t nameLength = get16(at + 26);
        if (bytes.compare(at + 30, nameLength, name) != 0) continue;
        ASSERT_EQ(get16(at + 8), 8) << "the item must be deflated";
        const std::size_t size = get16(at + 18) | static_cast<std::size_t>(get16(at + 20)) << 16;
        const std::size_t middle = at + 30 + nameLength + get16(at + 28) + size / 2;
        bytes[middle] = static_cast<char>(bytes[middle] ^ 0xFF);
        Orvena::Testing::WriteFile(zip, bytes);
        return;
    }
    FAIL() << "no item " << name;
}

// The package changes after the open has checked it, while the run waits for the installer: the
// part read next fails its check, and the run ends as if the open had found it, with the status
// reported through the handler that is known by then.
struct ChangeAfterOpen {
    const char* name;
    const char* item;
    bool keepCrc;
    const char* reason;
};

class ChangeAfterOpenTest : public DeploymentTest, public ::testing::WithParamInterface<ChangeAfterOpen> {};

TEST_P(ChangeAfterOpenTest, IsRefusedAsTheOpenRefusesIt) {
    const ChangeAfterOpen& c = GetParam();
    PackageSpec spec;
    spec.recipe = SignedBy("signer") + R"(, "storedItems": ["machineManifest.xml", "deployment/KVDeployerCore.dll"])";
    StagePackage(spec);
    // Busy until the file goes: the run waits there after the open and after making its reporter.
    const fs::path busy = m_root.Path() / "windows" / "update" / "installer.busy";
    fs::create_directories(busy.parent_path());
    Orvena::Testing::WriteFile(busy, "");
    auto running = std::async(std::launch::async, [&] { return Run({"package=C:\\Staging\\p.zip", "baseDir=C:\\KV"}); });
    const auto deadline = std::chrono::steady_clock::now() + Orvena::Testing::Scaled(std::chrono::minutes(3));
    while (!Exists(L"C:\\KV\\Logs\\KVDeploy.log") ||
           Read(L"C:\\KV\\Logs\\KVDeploy.log").find("Entering KVDeployment::WaitIfInstallerBusy") == std::string::npos) {
        if (std::chrono::steady_clock::now() > deadline) {
            fs::remove(busy);
            running.get();
            FAIL() << "the run never waited for the installer";
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    RewriteStoredItem(Platform::MapPath(OnlySandbox() + L"\\p.zip"), c.item, c.keepCrc);
    fs::remove(busy);
    const ProgramRun run = running.get();
    const std::string log = Read(L"C:\\KV\\Logs\\KVDeploy.log");
    EXPECT_EQ(run.code, 1011) << log;
    EXPECT_THAT(ErrorMessages(log), Contains(HasSubstr(c.reason))) << log;
    EXPECT_THAT(log, Not(HasSubstr("Target machine remediation failed")));
    ExpectEveryErrorLineInWords(log);
    ExpectNoHostPathOrBareCode(log, m_root.Path());
    EXPECT_THAT(Reports(), ElementsAre("machine 1!"));
    EXPECT_THAT(CoreOperations(), IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(
    Parts, ChangeAfterOpenTest,
    ::testing::Values(
        ChangeAfterOpen{"ManifestWithItsArchiveCheckKept", "machineManifest.xml", true,
                        "Computed hash does not match precomputed hash for container part named 'machineManifest.xml'"},
        ChangeAfterOpen{"ManifestFailingTheArchiveCheck", "machineManifest.xml", false,
                        "Unable to read part 'machineManifest.xml' of "},
        ChangeAfterOpen{"DeployerCoreWithItsArchiveCheckKept", "deployment/KVDeployerCore.dll", true,
                        "Computed hash does not match precomputed hash for container part named "
                        "'deployment/KVDeployerCore.dll'"}),
    [](const ::testing::TestParamInfo<ChangeAfterOpen>& info) { return std::string(info.param.name); });

// One table of refused packages over the built program: each ends with its code, as before, and
// every Error line of its log says why in words.
struct Refusal {
    const char* name;
    // After the signer's settings; "unsigned" for none, "stray" for an untrusted signer, "corrupt"
    // for the signer's package with the deployer core's deflated data damaged afterwards.
    std::string recipe;
    std::function<std::map<std::string, std::string>()> parts;
    std::int64_t code;
    const char* reason;  // part of one Error line
};

std::map<std::string, std::string> CoreBytes(const std::function<std::string()>& make) {
    return {{"deployment/KVDeployerCore.dll", make()}};
}

// The deployer core that finds its support library beside it through $ORIGIN, with that library
// carried as a support file of the package (extracted into the sandbox beside the core), signed
// by the maker's publisher: `support` the library's bytes.
std::map<std::string, std::string> CoreWithItsSupport(const std::string& support) {
    Orvena::Testing::TempDir made;
    Orvena::Testing::WriteFile(made.Path() / "unsigned.so", support);
    Orvena::Testing::SignElf(made.Path() / "unsigned.so", made.Path() / "signed.so", "publisher");
    return {{"deployment/KVDeployerCore.dll", Orvena::Testing::ReadFile(KVDEPLOY_DEPLOYER_CORE_BESIDE)},
            {"supportFiles/libKVDeployerCoreSupport.so", Orvena::Testing::ReadFile(made.Path() / "signed.so")}};
}

const Refusal kRefusals[] = {
    {"Unsigned", "unsigned", {}, 1011, "is not signed"},
    {"CertificateLeftOut", R"("broken": {"omitCertificate": true})", {}, 1011, "carries no signing certificate"},
    {"CertificateMisplaced", R"("broken": {"certificateFirst": true})", {}, 1011,
     "is misplaced: it stands before the signature's first DigestMethod element"},
    {"UntrustedSigner", "stray", {}, 1011, "Signing certificate validation failed"},
    {"PartChangedBeforeTheOpen", R"("tamper": [{"item": "machineManifest.xml", "text": "<x/>"}])", {}, 1011,
     "Computed hash does not match precomputed hash for container part named 'machineManifest.xml'"},
    {"ListedPartMissingFromTheArchive", R"("tamper": [{"remove": "machineManifest.xml"}])", {}, 1011,
     "Zip error: 2 (the archive holds no such item)."},
    {"CorruptDeflatedData", "corrupt", {}, 1011, "Unable to read part 'deployment/KVDeployerCore.dll' of "},
    {"DescriptorWithTwoRoots", "",
     [] { return std::map<std::string, std::string>{{"externalIdentifiers.xml", "<externalIdentifiers/><x/>"}}; },
     14109, "Target machine remediation failed: Extra content at the end of the document"},
    {"DeployerCoreThatIsNoLibrary", "", [] { return CoreBytes([] { return std::string("not a library"); }); }, 193,
     "Published deployer core is not a library: it starts with no executable image header."},
    {"DeployerCoreCutShort", "",
     [] { return CoreBytes([] { return Orvena::Testing::ReadFile(KVDEPLOY_DEPLOYER_CORE).substr(0, 100); }); }, 193,
     "Published deployer core is truncated: its headers describe "},
    {"DeployerCoreForX86", "",
     [] {
         return CoreBytes([] {
             Orvena::Testing::TempDir made;
             Orvena::Testing::MakePe(made.Path() / "x86.dll");
             return Orvena::Testing::ReadFile(made.Path() / "x86.dll");
         });
     },
     193, "Published deployer core is x86."},
    {"DeployerCoreForAnotherMachine", "",
     [] {
         return CoreBytes([] {
             std::string header = Orvena::Testing::ReadFile(KVDEPLOY_DEPLOYER_CORE).substr(0, 64);
             header[18] = static_cast<char>(183);  // e_machine: ARM64
             header[19] = 0;
             return header;
         });
     },
     193, "Published deployer core is built for ARM64, not for this machine (x86-64)."},
    {"DeployerCoreBuiltWholeForAnotherMachine", "",
     [] {
         return CoreBytes([] {
             std::string library = Orvena::Testing::ReadFile(KVDEPLOY_DEPLOYER_CORE);
             library[18] = static_cast<char>(183);  // e_machine: ARM64
             library[19] = 0;
             return library;
         });
     },
     193, "Published deployer core is built for ARM64, not for this machine (x86-64)."},
    {"DeployerCoreThatIsTextStartingWithMZ", "",
     [] { return CoreBytes([] { return std::string("MZ, then text as long as any header would be: no image."); }); },
     193, "Published deployer core is not a library: it starts with no executable image header."},
    // The loader writes into a library's dynamic segment where it maps it: in a read-only
    // segment that write would kill the run inside the loader, with no Error line at all.
    {"DeployerCoreWithAReadOnlyDynamicSegment", "",
     [] {
         return CoreBytes([] {
             return Orvena::Testing::WithReadOnlyDynamicSegment(Orvena::Testing::ReadFile(KVDEPLOY_DEPLOYER_CORE));
         });
     },
     193, "lies in a read-only loadable segment, where the loader writes"},
    // A relocation the loader would write outside every segment of the library: refused from
    // the file, before the loader sees it, instead of this run dying of it.
    {"DeployerCoreWithARelocationOutside", "",
     [] {
         return CoreBytes([] {
             return Orvena::Testing::WithARelocationOutside(Orvena::Testing::ReadFile(KVDEPLOY_DEPLOYER_CORE));
         });
     },
     193, "a relocation it makes (RELATIVE at 0x400000000000, 8 bytes) lies outside every segment the loader may write"},
    // A second DT_INIT naming data: the loader keeps the last entry of a tag and would call it.
    {"DeployerCoreWithASecondInitializerAtData", "",
     [] {
         return CoreBytes([] {
             return Orvena::Testing::WithASecondInitializerAtData(Orvena::Testing::ReadFile(KVDEPLOY_DEPLOYER_CORE));
         });
     },
     193, "is not a library this platform can load: its initializer (DT_INIT) lies at "},
    // A support library linked as a filter (--auxiliary, --filter) of a library outside the
    // package: loaded, the loader would map that library with it and run its constructor.
    {"DeployerCoreWhoseSupportLibraryNamesAnAuxiliaryFilteeOutside", "",
     [] { return CoreWithItsSupport(Orvena::Testing::ReadFile(KVDEPLOY_DEPLOYER_CORE_SUPPORT_AUXILIARY)); }, 193,
     "libKVDeployerCoreSupport.so is not a library this platform can load: its dynamic segment holds DT_AUXILIARY "
     "(0x7ffffffd), which is not among those known to be harmless"},
    {"DeployerCoreWhoseSupportLibraryNamesAFilteeOutside", "",
     [] { return CoreWithItsSupport(Orvena::Testing::ReadFile(KVDEPLOY_DEPLOYER_CORE_SUPPORT_FILTER)); }, 193,
     "libKVDeployerCoreSupport.so is not a library this platform can load: its dynamic segment holds DT_FILTER "
     "(0x7fffffff)"},
    // The same death in the library the core needs, which is loaded before it.
    {"DeployerCoreWhoseSupportLibraryHasARelocationOutside", "",
     [] {
         const std::string whole = Orvena::Testing::ReadFile(KVDEPLOY_DEPLOYER_CORE_SUPPORT);
         const std::string moved = Orvena::Testing::WithARelocationOutside(whole);
         EXPECT_NE(moved, whole) << "the support library has no relocation to move";
         return CoreWithItsSupport(moved);
     },
     193, "libKVDeployerCoreSupport.so is not a library this platform can load: a relocation it makes (RELATIVE at "
          "0x400000000000, 8 bytes) lies outside every segment the loader may write"},
    {"DeployerCoreWhoseSupportLibraryHasASecondInitializerAtData", "",
     [] {
         const std::string whole = Orvena::Testing::ReadFile(KVDEPLOY_DEPLOYER_CORE_SUPPORT);
         const std::string changed = Orvena::Testing::WithASecondInitializerAtData(whole);
         EXPECT_NE(changed, whole) << "the support library has no DT_INIT before its DT_FINI";
         return CoreWithItsSupport(changed);
     },
     193, "libKVDeployerCoreSupport.so is not a library this platform can load: its initializer (DT_INIT) lies at "},
    // A copy relocation outside the library of xmlFree, which only the orchestrator's own
    // libraries define (libxml2): a trial apart cannot find the symbol and skips the copy that
    // the load would make.
    {"DeployerCoreWhoseSupportLibraryCopiesXmlFreeOutside", "",
     [] {
         const std::string whole = Orvena::Testing::ReadFile(KVDEPLOY_DEPLOYER_CORE_SUPPORT);
         const std::string changed = Orvena::Testing::WithACopyOutsideOf(whole, "xmlFree", sizeof(void*));
         EXPECT_NE(changed, whole) << "the support library imports no __cxa_finalize to turn into a copy";
         return CoreWithItsSupport(changed);
     },
     193, "libKVDeployerCoreSupport.so is not a library this platform can load: a relocation it makes (COPY at "
          "0x400000000000, 8 bytes) lies outside every segment the loader may write"},
    // Thread-local data the load would copy from past the file, which a trial never copies.
    {"DeployerCoreWhoseSupportLibraryHasATlsImagePastTheFile", "",
     [] {
         const std::string whole = Orvena::Testing::ReadFile(KVDEPLOY_DEPLOYER_CORE_SUPPORT);
         const std::string changed = Orvena::Testing::WithATlsImagePastTheFile(whole);
         EXPECT_NE(changed, whole) << "the support library has no GLOB_DAT relocation or EH_FRAME header";
         return CoreWithItsSupport(changed);
     },
     193, "libKVDeployerCoreSupport.so is not a library this platform can load: its thread-local data segment (PT_TLS, "
          "1024 bytes from the file at address "},
    // Addresses the loader takes as absolute (section index SHN_ABS), valued inside the code:
    // the resolver of an IFUNC the core binds to, an initializer slot's symbol. And a copy
    // relocation read from outside the library, where only the process's own load looks.
    {"DeployerCoreWhoseSupportLibraryHasAnAbsoluteIfunc", "",
     [] {
         const std::string whole = Orvena::Testing::ReadFile(KVDEPLOY_DEPLOYER_CORE_SUPPORT);
         const std::string changed = Orvena::Testing::WithAnAbsoluteIfunc(whole, "OrvenaDeployerCoreSupport");
         EXPECT_NE(changed, whole) << "the support library exports no OrvenaDeployerCoreSupport";
         return CoreWithItsSupport(changed);
     },
     193, "libKVDeployerCoreSupport.so is not a library this platform can load: the resolver of an IFUNC symbol it "
          "defines is the absolute address 0x"},
    {"DeployerCoreWhoseSupportLibraryHasAnInitializerAgainstAnAbsoluteSymbol", "",
     [] {
         const std::string whole = Orvena::Testing::ReadFile(KVDEPLOY_DEPLOYER_CORE_SUPPORT);
         const std::string changed =
             Orvena::Testing::WithAnInitializerAgainstAnAbsoluteSymbol(whole, "OrvenaDeployerCoreSupport");
         EXPECT_NE(changed, whole) << "the support library has no initializer slot relocated";
         return CoreWithItsSupport(changed);
     },
     193, "libKVDeployerCoreSupport.so is not a library this platform can load: its initializer 0 (DT_INIT_ARRAY) is "
          "the absolute address 0x"},
    {"DeployerCoreWhoseSupportLibraryCopiesFromOutside", "",
     [] {
         const std::string whole = Orvena::Testing::ReadFile(KVDEPLOY_DEPLOYER_CORE_SUPPORT);
         const std::string changed = Orvena::Testing::WithACopyFromOutside(whole, "OrvenaDeployerCoreSupport");
         EXPECT_NE(changed, whole) << "the support library has no GLOB_DAT relocation to turn into a copy";
         return CoreWithItsSupport(changed);
     },
     193, "libKVDeployerCoreSupport.so is not a library this platform can load: a relocation it makes (COPY at 0x"},
    {"EmptyDeployerCorePart", "", [] { return CoreBytes([] { return std::string(); }); }, Platform::ERROR_FILE_NOT_FOUND,
     "Failed to find a separately pushed "},
};

class RefusalTest : public DeploymentTest, public ::testing::WithParamInterface<Refusal> {};

TEST_P(RefusalTest, EndsWithItsCodeAndSaysWhyInWords) {
    const Refusal& c = GetParam();
    PackageSpec spec;
    const std::string recipe = c.recipe;
    if (recipe == "unsigned") {
        spec.recipe = "";
    } else if (recipe == "corrupt") {
        spec.recipe = SignedBy("signer");
    } else if (recipe == "stray") {
        spec.recipe = SignedBy("straysigner");
    } else {
        spec.recipe = SignedBy("signer") + (recipe.empty() ? "" : ", " + recipe);
    }
    if (c.parts) spec.extraParts = c.parts();
    StagePackage(spec);
    if (recipe == "corrupt") CorruptDeflatedItem(Platform::MapPath(L"C:\\Staging\\p.zip"), "deployment/KVDeployerCore.dll");
    // Left by any library mapped from outside the package that a refused load let run.
    const fs::path outsideRan = m_temp.Path() / "filtee-ran";
    const ProgramRun run = Run({"package=C:\\Staging\\p.zip", "baseDir=C:\\KV"}, 240,
                               {{"ORV_DEPLOYER_CORE_FILTEE_MARKER", outsideRan.string()}});
    const std::string log = Read(L"C:\\KV\\Logs\\KVDeploy.log");
    EXPECT_EQ(run.code, c.code) << log;
    EXPECT_THAT(ErrorMessages(log), Contains(HasSubstr(c.reason))) << log;
    ExpectEveryErrorLineInWords(log);
    ExpectNoHostPathOrBareCode(log, m_root.Path());
    EXPECT_THAT(CoreOperations(), IsEmpty());
    // A refused load leaves nothing in the root's ".loaded", where an earlier version made folders.
    std::error_code ec;
    EXPECT_TRUE(fs::is_empty(m_root.Path() / ".loaded", ec) || ec) << "something is left in .loaded";
    EXPECT_FALSE(fs::exists(outsideRan)) << "a library from outside the package ran";
}

INSTANTIATE_TEST_SUITE_P(Packages, RefusalTest, ::testing::ValuesIn(kRefusals),
                         [](const ::testing::TestParamInfo<Refusal>& info) { return std::string(info.param.name); });

// The deployer core that needs a library of its own finds it beside it in the sandbox, carried by
// the package as a signed support file, and deploys with it: what the rows above refuse of that
// library is the library, not the way it came.
TEST_F(DeploymentTest, ADeployerCoreLoadsWithItsSupportLibraryCarriedInThePackage) {
    PackageSpec spec;
    spec.extraParts = CoreWithItsSupport(Orvena::Testing::ReadFile(KVDEPLOY_DEPLOYER_CORE_SUPPORT));
    StagePackage(spec);
    const ProgramRun run = Run({"package=C:\\Staging\\p.zip", "baseDir=C:\\KV"});
    const std::string log = Read(L"C:\\KV\\Logs\\KVDeploy.log");
    EXPECT_EQ(run.code, 3010) << log;
    std::vector<int> answers;
    for (const auto& call : Orvena::Outside::ReadFakeCalls(m_root.Path(), kCore)) {
        if (call.value("operation", "") == "CreateDeployer") answers.push_back(call.value("support", 0));
    }
    EXPECT_THAT(answers, Not(IsEmpty())) << log;
    EXPECT_THAT(answers, ::testing::Each(1)) << "the support library's own answer, not another's";
    std::vector<std::string> deployed;
    for (const auto& call : CoreOperations())
        if (call["operation"] == "Deploy") deployed.push_back(call["patch"]["patchId"].get<std::string>());
    EXPECT_THAT(deployed, ElementsAre(kPatchA, kPatchB));
}

// Every vendor file the sandbox lacks fails to download from the distribution server, and a retry
// remains: the orchestrator ends its run with 1237, a task at the next boot to try again.
TEST_F(DeploymentTest, ARunWhoseMissingVendorFilesAllFailToDownloadEndsWith1237AndARetryAtBoot) {
    const LoopbackDistribution distribution(" downloadFailedRetryOption='2'");  // serves nothing: every download fails
    StagePackage(distribution.spec);
    const ProgramRun run = Run({"package=C:\\Staging\\p.zip", "baseDir=C:\\KV"});
    EXPECT_EQ(run.code, 1237) << Read(L"C:\\KV\\Logs\\KVDeploy.log");
    EXPECT_EQ(run.status, Platform::ToExitStatus(1237));
    EXPECT_THAT(DeploymentTasks(), Contains(std::string("\\") + kTaskFolder + "\\LaunchKVDeployToRetryDownloadsAtBootup (" +
                                            kDeploymentId + ")"));
    for (const auto& call : CoreOperations()) EXPECT_NE(call["operation"], "Deploy") << "nothing is deployed before the retry";
}

// The deployer core needs a library of its own that the package does not carry: the system loader
// does not find it, and the orchestrator ends its run with 126.
TEST_F(DeploymentTest, ADeployerCoreWhoseLibraryIsNotCarriedEndsTheRunWith126) {
    PackageSpec spec;
    spec.extraParts = {{"deployment/KVDeployerCore.dll", Orvena::Testing::ReadFile(KVDEPLOY_DEPLOYER_CORE_BESIDE)}};
    StagePackage(spec);
    const ProgramRun run = Run({"package=C:\\Staging\\p.zip", "baseDir=C:\\KV"});
    const std::string log = Read(L"C:\\KV\\Logs\\KVDeploy.log");
    EXPECT_EQ(run.code, 126) << log;
    EXPECT_EQ(run.status, Platform::ToExitStatus(126));
    EXPECT_THAT(log, HasSubstr("libKVDeployerCoreSupport.so"));
}

}  // namespace
}  // namespace Orchestrator::Testing
