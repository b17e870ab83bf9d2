/*
 * Drives vendor patch deployment against a scripted deployer core: which files to download, where
 * a patch file is looked up, which core call handles it and which states are reported. A test sets
 * the core's answers with ConfigureCore, then calls Start, which parses a manifest and builds the
 * options, client and reporter that Context bundles for the deploy functions. Outcomes are read
 * from the handler's reports, the core's recorded operations and the captured trace. Reports and
 * operations accumulate within a test, so loops compare only what their own round added.
 */
#include "Deployment/KVDeploy/PatchDeployment.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

#include "Deployment/KVDeploy/tests/DeploymentRunTestSupport.h"
#include "Deployment/KVDeployment/NonCoreDeploymentOptions.h"
#include "Deployment/KVDeployment/Sandbox.h"
#include "Deployment/KVDeployment/tests/OptionsTestSupport.h"
#include "NativeFramework/KVCore/KVWin32/Win32Exception.h"

namespace KVDeploy {
namespace {

namespace fs = std::filesystem;
using KVDeployment::CCoreDeploymentOptions;
using KVDeployment::CDownloadInformation;
using KVDeployment::Testing::DeployTraceCapture;
using nlohmann::json;
using namespace KVDeploy::Testing;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Not;

// Code under test sees these Windows paths, while the fixture touches the disk through
// Platform::MapPath. Expected values therefore use the unmapped form.
constexpr const wchar_t* kSandbox = L"C:\\Sandbox";
constexpr const wchar_t* kStore = L"C:\\KV\\Patches";
const KVCore::CGuid kDeploymentId = KVCore::CGuid::Parse(L"6c1f0e58-2b7a-4d8e-9f3a-0b1c2d3e4f50");

std::string PatchXml(const char* guid, int region) {
    return std::string("<patch uid=\"") + guid + "\" regionId=\"" + std::to_string(region) + "\"/>";
}
std::string Plain(const std::string& patches) { return "<patchesToDeploy>" + patches + "</patchesToDeploy>"; }

class PatchDeploymentTest : public DeploymentRunTest {
protected:
    PatchDeploymentTest() {
        fs::create_directories(Platform::MapPath(kSandbox));
        fs::create_directories(Platform::MapPath(kStore));
        InstallDeployerCore(L"C:\\Sandbox\\KVDeployerCore.dll");
        // This is the default set of interfaces. Tests that script other answers list the
        // interfaces again in their own ConfigureCore call.
        ConfigureCore({{"interfaces", {"IDeployer2", "IDeployer3", "IDeployerDownloadInformation"}}});
    }

    // Can be called repeatedly in one test; each call replaces the manifest, options, client,
    // reporter and entries. Files on disk and reports already received stay, which the looping
    // tests have to allow for.
    void Start(const std::string& manifestBody, std::vector<CPatchSpecifierEntry> entryList,
               bool uninstall = false, bool removeTempFiles = false) {
        const std::string xml = "<machineManifest machineName=\"HOST01\">" + manifestBody + "</machineManifest>";
        manifest = std::make_unique<KVDeployment::CMachineManifest>(
            KVDeployment::CMachineManifest::DeSerialize(std::vector<std::uint8_t>(xml.begin(), xml.end())));
        CCoreDeploymentOptions::Builder builder;
        builder.SetUninstallModeFlag(uninstall);
        builder.SetRemoveTempFilesFlag(removeTempFiles);
        coreOptions = std::make_unique<CCoreDeploymentOptions>(builder.Build());
        // The entries must be stored before the reporter is set up below, because its status ids
        // are built from this member and not from the parameter, which is empty after the move.
        entries = std::move(entryList);
        client = std::make_unique<KVDeployment::CDeployerClient>(L"C:\\Logs\\core.log", L"C:\\Sandbox\\KVDeployerCore.dll",
                                                                 L"C:\\Sandbox\\package.zip",
                                                                 manifest->GetAllPatchSpecifiers(), kDeploymentId.Get());
        KVDeployment::CNonCoreDeploymentOptions::Builder options;
        options.SetOfflineStatusHandlerPath(handler);
        reporter = std::make_unique<CDeployStatusReporter>(7, kDeploymentId, options.Build(), kSandbox, false);
        // Done for installs and uninstalls alike. This map links a patch to the status id seen in
        // the reports, such as the 11 in "4:11".
        reporter->SetPatchStatusIds(BuildUninstallStatusIds(entries));
    }
    // Valid only after Start, since it dereferences pointers that are null until then. Tests build
    // a new context for each deploy call.
    PatchDeploymentContext Context() {
        return {*client, *coreOptions, *manifest, entries, *reporter, actions, sandbox, store, kDeploymentId};
    }
    // The content is the same for each file because the tests depend on a file being present or
    // absent, not on what it holds.
    static void Put(const std::wstring& path) { Orvena::Testing::WriteFile(Platform::MapPath(path), "vendor file"); }

    std::unique_ptr<KVDeployment::CMachineManifest> manifest;
    std::unique_ptr<CCoreDeploymentOptions> coreOptions;
    std::vector<CPatchSpecifierEntry> entries;
    std::unique_ptr<KVDeployment::CDeployerClient> client;
    std::unique_ptr<CDeployStatusReporter> reporter;
    std::vector<KVDeployment::CCustomAction> actions;
    std::wstring sandbox = kSandbox;
    std::wstring store = kStore;
};

// Builds a download record as a test would receive it. The 77 is an arbitrary marker that lets a
// test see whether the field survives planning unchanged.
CDownloadInformation Download(const char* guid, const char* fileName, std::uint32_t region = 0xFFFF) {
    CDownloadInformation record;
    record.patchId = KVCore::CGuid::Parse(Wide(guid)).Get();
    record.regionId = region;
    record.fileName = Wide(fileName);
    record.value64 = 77;
    return record;
}

// Both patches name one file in different case. It must be downloaded once, yet each patch keeps
// its own status id, so progress on the shared file can be told to both. The second record has
// region 1031 against the entry's 7 and is still matched.
TEST_F(PatchDeploymentTest, NamesDifferingInCaseGiveOneDownloadAndBothStatusIds) {
    ConfigureCore({{"interfaces", {"IDeployer2", "IDeployer3", "IDeployerDownloadInformation"}},
                   {"suggestedNames", {{std::string(kGuidA) + ",1033", "kb1.msu"}, {std::string(kGuidB) + ",7", "KB1.MSU"}}}});
    Start(Plain(PatchXml(kGuidA, 1033) + PatchXml(kGuidB, 7)), {Entry(kGuidA, 1033, 11), Entry(kGuidB, 7, 12)});
    DeployTraceCapture trace;
    const VendorDownloadPlan plan = BuildVendorDownloadPlan(
        *client, entries, {Download(kGuidA, "KB1.msu", 1033), Download(kGuidB, "kb1.MSU", 1031)});
    ASSERT_EQ(plan.downloads.size(), 1u);
    // The planned name is the core's suggestion for the first patch, "kb1.msu", not the record's
    // spelling "KB1.msu".
    EXPECT_EQ(plan.downloads[0].fileName, L"kb1.msu");
    EXPECT_EQ(plan.downloads[0].value64, 77);  // passed through
    // The keys stay case-sensitive, so both spellings are present, each leading to its own patch.
    EXPECT_EQ(plan.fileStatusIds, (FileStatusIds{{L"KB1.MSU", 12}, {L"kb1.msu", 11}}));
    EXPECT_EQ(plan.patchStatusIds.size(), 2u);
    // Contains compares whole messages, so spacing and the line break are part of the expectation.
    // The language shown is the record's 1031, not the entry's 7.
    EXPECT_THAT(trace.Messages(),
                Contains(L"Patch " + Wide(kGuidA) + L", language 1033 is already downloading to filekb1.msu from "
                         L"nothing\nNot downloading " + Wide(kGuidB) + L", language 1031"));
}

TEST_F(PatchDeploymentTest, OverrideServesListMapAndPathWhileMatchingUsesTheSuggestion) {
    Start(Plain(PatchXml(kGuidA, 1033) + PatchXml(kGuidB, 7)),
          {Entry(kGuidA, 1033, 11, std::nullopt, L"override.exe"), Entry(kGuidB, 7, 12)});
    DeployTraceCapture trace;
    const std::string suggestedA = std::string(kGuidA) + "_1033.msp";
    // B's record names another file than the core suggests: B has no download information.
    const VendorDownloadPlan plan = BuildVendorDownloadPlan(
        *client, entries, {Download(kGuidA, "override.exe"), Download(kGuidA, suggestedA.c_str()), Download(kGuidB, "other.msp")});
    // Only the first patch is planned, under its override name. The second has the suggestion
    // built from its GUID and region 7, which "other.msp" does not equal, so it gets no download,
    // no file entry and no patch status id.
    ASSERT_EQ(plan.downloads.size(), 1u);
    EXPECT_EQ(plan.downloads[0].fileName, L"override.exe");
    EXPECT_EQ(plan.fileStatusIds, (FileStatusIds{{L"override.exe", 11}}));
    EXPECT_EQ(plan.patchStatusIds.size(), 1u);
    EXPECT_EQ(plan.patchStatusIds.begin()->second, 11);
    EXPECT_THAT(trace.Messages(), Contains(L"Download information for " + Wide(kGuidB) +
                                           L",7, status id 12 not found. Skipping download."));

    // Nothing has been written to either folder yet, so the store path is a fallback returned
    // without the file being there. Once the file exists in the sandbox, the sandbox copy wins.
    EXPECT_EQ(GetVendorPatchFilePath(*client, kSandbox, kStore, entries[0]), L"C:\\KV\\Patches\\override.exe");
    Put(L"C:\\Sandbox\\override.exe");
    EXPECT_EQ(GetVendorPatchFilePath(*client, kSandbox, kStore, entries[0]), L"C:\\Sandbox\\override.exe");
}

// One bad name comes from the entry's override and the other from the core's suggestion, so both
// sources have to be checked. The first record carries the suggested name, not the override, and
// still finds its patch.
TEST_F(PatchDeploymentTest, FileNameThatIsNoPlainNameIsNeverFetchedAndReportedMissing) {
    ConfigureCore({{"interfaces", {"IDeployer2", "IDeployer3", "IDeployerDownloadInformation"}},
                   {"suggestedNames", {{std::string(kGuidB) + ",7", "C:\\Windows\\evil.msp"}}}});
    Start(Plain(PatchXml(kGuidA, 1) + PatchXml(kGuidB, 7)),
          {Entry(kGuidA, 1, 11, std::nullopt, L"..\\x"), Entry(kGuidB, 7, 12)});
    // Both targets really exist: "..\x" under the sandbox leads to C:\x. An empty path below is
    // thus due to the shape of the name and not to a missing file.
    Put(L"C:\\x");
    Put(L"C:\\Windows\\evil.msp");
    const std::string suggestedA = std::string(kGuidA) + "_1.msp";
    const VendorDownloadPlan plan = BuildVendorDownloadPlan(
        *client, entries, {Download(kGuidA, suggestedA.c_str()), Download(kGuidB, "C:\\Windows\\evil.msp")});
    EXPECT_THAT(plan.downloads, IsEmpty());
    EXPECT_THAT(plan.fileStatusIds, IsEmpty());
    // Both patches keep their status ids although nothing is fetched for them, so the failure can
    // still be reported.
    EXPECT_EQ(plan.patchStatusIds.size(), 2u);
    for (const auto& entry : entries) EXPECT_EQ(GetVendorPatchFilePath(*client, kSandbox, kStore, entry), L"");

    EXPECT_FALSE(DeployPlainPatch(Context(), entries[0].patchSpecifier));
    EXPECT_FALSE(DeployPlainPatch(Context(), entries[1].patchSpecifier));
    EXPECT_THAT(HandlerReports(), ElementsAre("193:11!", "193:12!"));
    EXPECT_THAT(CoreOperationNames(), Not(Contains("Deploy")));
}

// In the expected strings the state comes before the colon, the status id after it, and a result
// code, if there is one, after "=". For example, cookedResult 6 with resultCode 3010 gives
// "6:11=3010". State 4 precedes the core call and is absent when the vendor file is missing.
TEST_F(PatchDeploymentTest, DeployReportsItsStatesAndTellsAPendingReboot) {
    struct Case {
        const char* name;
        json core;
        bool vendorFile;
        bool rebootRequired;
        std::vector<std::string> reports;
    };
    const Case cases[] = {
        {"installed", {{"cookedResult", 5}}, true, false, {"4:11", "5:11!"}},
        {"pending reboot", {{"cookedResult", 6}, {"resultCode", 3010}}, true, true, {"4:11", "6:11=3010"}},
        {"failed", {{"cookedResult", 1}, {"resultCode", 1603}}, true, false, {"4:11", "1:11=1603!"}},
        {"vendor file missing", {{"cookedResult", 5}}, false, false, {"193:11!"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        json core = c.core;
        core["interfaces"] = {"IDeployer2", "IDeployer3"};
        ConfigureCore(core);
        Start(Plain(PatchXml(kGuidA, 2)), {Entry(kGuidA, 2, 11)});
        const std::wstring path = std::wstring(kSandbox) + L"\\" + Wide(kGuidA) + L"_2.msp";
        // The file written by the earlier cases is still in the sandbox, so the missing-file case
        // has to delete it.
        if (c.vendorFile) Put(path); else fs::remove(Platform::MapPath(path));
        // Taken after Start and before the deploy, this count marks where the reports of this case
        // begin.
        const std::size_t before = Reports(handler).size();
        // The return value tells only whether a reboot is pending. A failed install also returns
        // false and shows up in the reports alone.
        EXPECT_EQ(DeployPlainPatch(Context(), Specifier(kGuidA, 2)), c.rebootRequired);
        auto reports = HandlerReports();
        reports.erase(reports.begin(), reports.begin() + static_cast<std::ptrdiff_t>(before));
        EXPECT_EQ(reports, c.reports);
    }
    std::vector<json> deploys;
    for (const auto& call : CoreOperations()) {
        if (call["operation"] == "Deploy") deploys.push_back(call);
    }
    ASSERT_EQ(deploys.size(), 3u);  // none for the missing file
    EXPECT_EQ(deploys.back()["folder"], "C:\\Sandbox");
    // The entry has no file name override, and the core must receive that as null rather than as
    // an empty text.
    EXPECT_TRUE(deploys.back()["overrideNull"].get<bool>());
}

// A group is one core call that carries its members as a list, so the members are not deployed one
// by one. The last argument of Start turns on temp file removal, which the clean-up check at the
// end depends on.
TEST_F(PatchDeploymentTest, GroupGoesToTheCheckpointCallWithItsMembers) {
    ConfigureCore({{"interfaces", {"IDeployer2", "IDeployer3"}}, {"cookedResult", 5}});
    Start("<groupPatches><groupPatch uid=\"" + std::string(kGuidA) + "\" regionId=\"1\">" + PatchXml(kGuidB, 2) +
              PatchXml(kGuidC, 3) + "</groupPatch><groupPatch uid=\"" + kGuidD + "\" regionId=\"4\"/></groupPatches>",
          {Entry(kGuidA, 1, 11), Entry(kGuidB, 2, 12), Entry(kGuidC, 3, 13, std::nullopt, L"c.exe"), Entry(kGuidD, 4, 14)},
          false, true);
    // Three files use the suggested form of GUID, underscore and region, while the third patch is
    // looked up under its override, c.exe. All have to exist, members included, or the group would
    // be reported as missing.
    for (const std::wstring& name : {Wide(kGuidA) + L"_1.msp", Wide(kGuidB) + L"_2.msp", std::wstring(L"c.exe"),
                                    Wide(kGuidD) + L"_4.msp"}) {
        Put(std::wstring(kSandbox) + L"\\" + name);
    }
    EXPECT_FALSE(DeployGroupPatch(Context(), manifest->GetGroupPatches()[0]));
    EXPECT_FALSE(DeployGroupPatch(Context(), manifest->GetGroupPatches()[1]));
    const auto calls = CoreOperations();
    std::vector<json> checkpoints;
    for (const auto& call : calls) {
        if (call["operation"] == "DeployCheckpointUpdate") checkpoints.push_back(call);
    }
    ASSERT_EQ(checkpoints.size(), 2u);
    EXPECT_EQ(checkpoints[0]["update"]["statusId"], 11);
    ASSERT_EQ(checkpoints[0]["count"], 2);
    EXPECT_EQ(checkpoints[0]["entries"][1]["fileNameOverride"]["text"], "c.exe");
    EXPECT_EQ(checkpoints[1]["count"], 0);  // no members: a checkpoint with an empty list
    // States are reported for the group patches 11 and 14 only; the members 12 and 13 get none of
    // their own.
    EXPECT_THAT(HandlerReports(), ElementsAre("4:11", "5:11!", "4:14", "5:14!"));
    // Every vendor file of the groups is queued for the sandbox clean-up.
    EXPECT_EQ(KVDeployment::CSandbox::ReadTempFileCleanupList(kSandbox).size(), 4u);
}

// Removing the plain patch works with no vendor file on disk. The group is stopped because the
// file of its member is missing, and state 193 goes to the group's status id 12, not to the
// member's 13.
TEST_F(PatchDeploymentTest, UninstallRemovesWithoutVendorFilesButNeedsPrerequisites) {
    ConfigureCore({{"interfaces", {"IDeployer2", "IDeployer3"}}, {"cookedResult", 100}});
    Start(Plain(PatchXml(kGuidA, 1)) + "<groupPatches><groupPatch uid=\"" + kGuidB + "\" regionId=\"2\">" +
              PatchXml(kGuidC, 3) + "</groupPatch></groupPatches>",
          {Entry(kGuidA, 1, 11), Entry(kGuidB, 2, 12), Entry(kGuidC, 3, 13)}, true);
    EXPECT_FALSE(DeployPlainPatch(Context(), Specifier(kGuidA, 1)));
    // Capturing starts after the plain uninstall, so the message checked below can come only from
    // the group.
    DeployTraceCapture trace;
    EXPECT_FALSE(DeployGroupPatch(Context(), manifest->GetGroupPatches()[0]));
    // The single UninstallPatch belongs to the plain patch; the group never reaches the core.
    EXPECT_THAT(CoreOperationNames(), Contains("UninstallPatch").Times(1));
    EXPECT_THAT(HandlerReports(), ElementsAre("4:11", "100:11!", "193:12!"));
    EXPECT_THAT(trace.Messages(), Contains(L"The prerequisite vendor patch file 'C:\\KV\\Patches\\" + Wide(kGuidC) +
                                           L"_3.msp' does not exist on the filesystem. Unable to deploy this patch."));
}

// A disk-full error gets a final report before the exception leaves, because the caller then has
// only the exception. Other errors, such as 0x80070005, leave just the starting "4:11". The report
// shows the code as unsigned decimal: 0x80070070 is 2147942512.
TEST_F(PatchDeploymentTest, DiskFullFromTheCoreIsReportedForThePatchBeforeItLeaves) {
    const struct {
        std::uint32_t hr;
        std::vector<std::string> reports;
    } cases[] = {
        {0x80070070u, {"4:11", "1:11=2147942512!"}},
        {0x80070027u, {"4:11", "1:11=2147942439!"}},
        {0x80070005u, {"4:11"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.hr);
        // The core's result is scripted as a signed 32-bit number, so 0x80070070 is passed as
        // -2147024784. The catch block casts back to unsigned before comparing.
        ConfigureCore({{"interfaces", {"IDeployer2"}}, {"results", {{"Deploy", static_cast<std::int32_t>(c.hr)}}}});
        Start(Plain(PatchXml(kGuidA, 2)), {Entry(kGuidA, 2, 11)});
        // Without this file the deploy would end with the missing-file report and never reach the
        // core call that fails.
        Put(std::wstring(kSandbox) + L"\\" + Wide(kGuidA) + L"_2.msp");
        const std::size_t before = Reports(handler).size();
        try {
            DeployPlainPatch(Context(), Specifier(kGuidA, 2));
            ADD_FAILURE() << "nothing thrown";
        } catch (const KVWin32::CWin32Exception& e) {
            EXPECT_EQ(static_cast<std::uint32_t>(e.GetCode()), c.hr);
        }
        auto reports = HandlerReports();
        reports.erase(reports.begin(), reports.begin() + static_cast<std::ptrdiff_t>(before));
        EXPECT_EQ(reports, c.reports);
    }
    // IsDiskFull takes the bare Win32 code, the low 16 bits of the values above: 0x70 is 112, 0x27
    // is 39 and 0x05 is 5.
    EXPECT_TRUE(IsDiskFull(112));
    EXPECT_TRUE(IsDiskFull(39));
    EXPECT_FALSE(IsDiskFull(5));
}

// One patch of each kind goes through the same callback, which must pick the matching core call.
// The return value is the core's resultCode, 42, and not its cookedResult, 5. No vendor file is
// written, so the callback hands over the store folder without needing the file to exist.
TEST_F(PatchDeploymentTest, PostBootCallbackDeploysFromThePatchStoreByKind) {
    ConfigureCore({{"interfaces", {"IDeployer2", "IDeployer3"}}, {"cookedResult", 5}, {"resultCode", 42}});
    Start("<groupPatches><groupPatch uid=\"" + std::string(kGuidA) + "\" regionId=\"1\">" + PatchXml(kGuidB, 2) +
              "</groupPatch></groupPatches>" + "<patchesToDeploy>" + PatchXml(kGuidC, 3) +
              "</patchesToDeploy><productInstances><instance name=\"SQL01\">" + PatchXml(kGuidD, 4) +
              "</instance></productInstances>",
          {Entry(kGuidA, 1, 11), Entry(kGuidB, 2, 12), Entry(kGuidC, 3, 13), Entry(kGuidD, 4, 14, L"SQL01")});
    // The groups are passed separately because an entry does not say whether its patch is a group.
    const auto deploy =
        MakePostBootDeployFunction(*client, store, *coreOptions, entries, manifest->GetGroupPatches());
    EXPECT_EQ(deploy(Specifier(kGuidD, 4), L"SQL01"), 42u);
    EXPECT_EQ(deploy(Specifier(kGuidA, 1), L""), 42u);
    EXPECT_EQ(deploy(Specifier(kGuidC, 3), L""), 42u);
    std::vector<std::string> seen;
    for (const auto& call : CoreOperations()) {
        // Operations without a folder are not deployments and are skipped. The instance is added
        // only where the core recorded one, which sets the first call apart.
        if (!call.contains("folder")) continue;
        seen.push_back(call["operation"].get<std::string>() + " " + call["folder"].get<std::string>() +
                       (call.contains("instance") ? " " + call["instance"].get<std::string>() : ""));
    }
    EXPECT_THAT(seen, ElementsAre("DeployToInstance C:\\KV\\Patches SQL01", "DeployCheckpointUpdate C:\\KV\\Patches",
                                  "Deploy C:\\KV\\Patches"));
    EXPECT_THAT(HandlerReports(), IsEmpty());  // the callback reports nothing itself
}

// Start gets no entries because only the parsed manifest is used; each case supplies its own list.
// A match needs the same GUID, region and exact instance name, so "sql01" does not satisfy
// "SQL01". The result names the unmatched patch, or is empty when all are covered.
TEST_F(PatchDeploymentTest, EveryManifestPatchNeedsItsEntryWithTheSameInstanceName) {
    Start("<groupPatches><groupPatch uid=\"" + std::string(kGuidA) + "\" regionId=\"1\">" + PatchXml(kGuidB, 2) +
              "</groupPatch></groupPatches><productInstances><instance name=\"SQL01\">" + PatchXml(kGuidC, 3) +
              "</instance></productInstances>",
          {});
    const struct {
        const char* name;
        std::vector<CPatchSpecifierEntry> entries;
        std::optional<std::wstring> missing;
    } cases[] = {
        {"all there", {Entry(kGuidA, 1, 1), Entry(kGuidB, 2, 2), Entry(kGuidC, 3, 3, L"SQL01")}, std::nullopt},
        {"member missing", {Entry(kGuidA, 1, 1), Entry(kGuidC, 3, 3, L"SQL01")}, Wide(kGuidB) + L",2"},
        {"member only under another region", {Entry(kGuidA, 1, 1), Entry(kGuidB, 3, 2), Entry(kGuidC, 3, 3, L"SQL01")},
         Wide(kGuidB) + L",2"},
        {"instance name differs in case", {Entry(kGuidA, 1, 1), Entry(kGuidB, 2, 2), Entry(kGuidC, 3, 3, L"sql01")},
         Wide(kGuidC) + L",3, instance SQL01"},
        {"instance patch without instance name", {Entry(kGuidA, 1, 1), Entry(kGuidB, 2, 2), Entry(kGuidC, 3, 3)},
         Wide(kGuidC) + L",3, instance SQL01"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(FindPatchWithoutEntry(*manifest, c.entries), c.missing);
    }
    // Two entries share GUID and region, so only the order decides: status id 1 is returned and 2
    // is not reached.
    const std::vector<CPatchSpecifierEntry> twice{Entry(kGuidA, 1, 1), Entry(kGuidA, 1, 2)};
    EXPECT_EQ(FindPatchSpecifierEntry(twice, Specifier(kGuidA, 1), std::nullopt)->statusId, 1);  // the first in file order
}

}  // namespace
}  // namespace KVDeploy
