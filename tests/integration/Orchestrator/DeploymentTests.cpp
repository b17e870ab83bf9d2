// Whole deployments through KVDeploy.exe: a package signed at test time, staged with the
// program, deployed through its sandbox by the deployer core stand-in, reported to the status
// handler stand-in, and carried across a simulated reboot by the task service stand-in.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>

#include "Platform/Outside/FakeSupport/OutsideFake.h"
#include "Platform/TestSupport/CodeSigning.h"
#include "Platform/TestSupport/CodeSigningCertificates.h"
#include "Platform/TestSupport/PackageMaker.h"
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
                       {"cookedResult", 6},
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
                                    "/><compositeNonCoreOptions>" + spec.customActions +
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
            {"deployment/KVDeployerCore.dll", Orvena::Testing::ReadFile(KVDEPLOY_DEPLOYER_CORE)},
            {"deployment/vendorCertificates.xml", "<vendorCertificates/>"},
            {"supportFiles/7z.dll", Programs().library},
            {"supportFiles/RZ4.exe", Programs().postRebootTool},
            {"supportFiles/Vorlenta.exe", Programs().rebootTool},
            {"supportFiles/Vorlenta64.exe", Programs().rebootTool},
            {std::string("vendorPatches/") + kPatchA + "_1033.msp", "vendor file A"},
            {std::string("vendorPatches/") + kPatchB + "_1033.msp", "vendor file B"},
        };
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
    std::vector<std::string> Reports() {
        std::vector<std::string> reports;
        for (const auto& call : Orvena::Outside::ReadFakeCalls(m_root.Path(), kHandler)) {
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
    std::string Boot() {
        const auto result = Orvena::Testing::RunProcess(ORV_TASK_SCHEDULER_TOOL, {"boot", "--wait"}, {}, 240);
        EXPECT_EQ(result.exitStatus, 0) << result.output;
        return result.output;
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
    const std::wstring sandbox = OnlySandbox();
    const std::string sandboxText = Platform::ToUtf8(sandbox);
    EXPECT_EQ(Read(sandbox + L"\\KVDeploy.exe.config"),
              SandboxConfiguration("C:\\KV\\Logs\\KVDeploy.log", sandboxText, "C:\\KV\\Patches"));
    const std::string log = Read(L"C:\\KV\\Logs\\KVDeploy.log");
    EXPECT_TRUE(log.starts_with(Read(kInitialLog)));
    EXPECT_THAT(log, HasSubstr("Relaunching KVDeploy.exe to run out of a sandbox"));
    EXPECT_THAT(log, HasSubstr("Current remediation phase completed. Process exit code: 3010."));
    EXPECT_EQ(Read(sandbox + L"\\before.txt"), "before\n");
    EXPECT_EQ(Read(sandbox + L"\\after.txt"), "after\n");

    std::vector<std::string> operations;
    for (const auto& call : CoreOperations()) operations.push_back(call["operation"].get<std::string>());
    EXPECT_THAT(operations, Contains("Deploy").Times(2));
    EXPECT_THAT(Reports(), Contains("6:101"));
    EXPECT_THAT(Reports(), Contains("6:102"));
    EXPECT_TRUE(fs::exists(m_root.Path() / "boot" / "reboot-requested"));
    EXPECT_THAT(DeploymentTasks(), Not(IsEmpty()));

    const std::string booted = Boot();
    EXPECT_THAT(booted, HasSubstr(" exit=0\n"));
    EXPECT_THAT(Reports(), Contains("machine 99!"));
    EXPECT_EQ(Read(sandbox + L"\\rebooted.txt"), "rebooted\n");
    EXPECT_THAT(DeploymentTasks(), IsEmpty());
    EXPECT_THAT(Read(L"C:\\KV\\Logs\\KVDeploy.log"), HasSubstr("LaunchReason='5'"));
}

}  // namespace
}  // namespace Orchestrator::Testing
