// Whole deployments through KVDeploy.exe: a package signed at test time, staged with the
// program, deployed through its sandbox by the deployer core stand-in, reported to the status
// handler stand-in, and carried across a simulated reboot by the task service stand-in.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <openssl/sha.h>

#include <optional>
#include <regex>
#include <set>
#include <sstream>

#include "Deployment/KVDeployment/StatusRetryQueue.h"
#include "Platform/Outside/FakeSupport/OutsideFake.h"
#include "Platform/TestSupport/CodeSigning.h"
#include "Platform/TestSupport/CodeSigningCertificates.h"
#include "Platform/TestSupport/PackageMaker.h"
#include "Platform/TestSupport/TestServer.h"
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

TEST_F(DeploymentTest, AVendorFileTheSandboxLacksComesFromALoopbackDistributionServer) {
    Orvena::Testing::TempDir served;
    Orvena::Testing::WriteFile(served.Path() / (std::string(kPatchB) + "_1033.msp"), "vendor file B from the server");
    Orvena::Testing::TestServer server(Orvena::Testing::TestServerOptions::Http(
        {{"rules", nlohmann::json::array({{{"prefix", "/patches/"}, {"serveFolder", served.Path().string()}}})}}));
    PackageSpec spec;
    spec.vendorFileBInPackage = false;
    spec.simpleOptions += " defaultDistributionServerName='loopback' downloadStartDelayIntervalTicks='0' "
                          "downloadFromVendorFlag='false'";
    spec.distribution = "<distributionServers><distroServer serverName='loopback' uri='" + server.Url("/patches/") +
                        "'/></distributionServers>";
    StagePackage(spec);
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

TEST_F(DeploymentTest, AFailedPatchIsReportedAndTheRunEndsWithoutAReboot) {
    ConfigureCore({{"interfaces", {"IDeployer2", "IDeployer3", "IDeployerDownloadInformation"}},
                   {"patchResults", {{kPatchA, {{"cookedResult", 5}}}, {kPatchB, {{"cookedResult", 1}, {"resultCode", 1603}}}}},
                   {"downloads", {Download(kPatchA), Download(kPatchB)}}});
    PackageSpec spec;
    spec.simpleOptions = std::string("offlineStatusHandlerPath='") + kHandler +
                         "' postDeployRebootOption='3' taskFolderPath='" + kTaskFolder + "'";
    StagePackage(spec);
    const ProgramRun run = Run({"package=C:\\Staging\\p.zip", "baseDir=C:\\KV"});
    EXPECT_EQ(run.code, 0) << Read(L"C:\\KV\\Logs\\KVDeploy.log");
    EXPECT_EQ(run.status, 0);
    EXPECT_THAT(Reports(), ElementsAre("machine 43", "4:101", "5:101!", "4:102", "1:102!", "machine 99!"));
    EXPECT_FALSE(fs::exists(m_root.Path() / "boot" / "reboot-requested"));
    EXPECT_TRUE(Orvena::Outside::ReadFakeCalls(m_root.Path(), "Vorlenta.exe").empty());
}

TEST_F(DeploymentTest, AStepThatFailsEndsTheRunWithItsCode) {
    PackageSpec spec;
    spec.deployerCore = "not a library";
    StagePackage(spec);
    const ProgramRun run = Run({"package=C:\\Staging\\p.zip", "baseDir=C:\\KV"});
    const std::string log = Read(L"C:\\KV\\Logs\\KVDeploy.log");
    EXPECT_THAT(log, HasSubstr("Unable to access kvdeployercore.dll."));
    EXPECT_NE(run.code, 0);
    EXPECT_THAT(log, HasSubstr("Current remediation phase completed. Process exit code: " + std::to_string(run.code) + "."));
    EXPECT_EQ(run.status, Platform::ToExitStatus(run.code));
    EXPECT_THAT(Reports(), Contains("machine 1!"));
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

}  // namespace
}  // namespace Orchestrator::Testing
