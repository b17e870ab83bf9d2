/*
 * Runs lists of custom actions through a command interpreter in a mapped platform root and checks
 * which ones ran and in what order. The actions append their label to a text file in the sandbox,
 * so the file's content is the record of execution. The list is first cleaned and sorted against
 * the patch manifest, then run by trigger, either for the whole deployment or around one patch.
 * The fixture prepares the interpreter and the environment variables, and puts the variables back
 * afterwards.
 */
#include "Deployment/KVDeploy/CustomActions.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "Deployment/KVDeployment/tests/OptionsTestSupport.h"
#include "Lib/KVEnginesCatalog/PatchSpecifier.h"
#include "NativeFramework/KVCore/KVCore/Environment.h"
#include "NativeFramework/KVCore/KVWin32/Win32Exception.h"
#include "Platform/TestSupport/TestSupport.h"
#include "Platform/Windows/System/PlatformRoot.h"

namespace KVDeploy {
namespace {

namespace fs = std::filesystem;
using KVDeployment::CCustomAction;
using KVDeployment::CustomActionTrigger;
using KVDeployment::Testing::DeployTraceCapture;
using ::testing::Contains;

constexpr const wchar_t* kSandbox = L"C:\\Sandbox";
const KVCore::CGuid kDeploymentId = KVCore::CGuid::Parse(L"6c1f0e58-2b7a-4d8e-9f3a-0b1c2d3e4f50");
// Left out of the manifest below, so an action tied to it has to be dropped during cleaning.
const KVCore::CGuid kForeign = KVCore::CGuid::Parse(L"99999999-9999-9999-9999-999999999999");

// Two patch GUIDs, the first lower in GUID order.
std::pair<KVCore::CGuid, KVCore::CGuid> OrderedPatches() {
    const KVCore::CGuid x = KVCore::CGuid::Parse(L"0a4e8b1c-1111-4222-8333-444444444444");
    const KVCore::CGuid y = KVCore::CGuid::Parse(L"f1d2c3b4-5555-4666-8777-888888888888");
    // Asking GuidLess, rather than assuming which literal is lower, keeps the expected order tied
    // to the comparison the manifest data uses.
    return patchCatalogData::GuidLess(x.Get(), y.Get()) ? std::pair{x, y} : std::pair{y, x};
}

class CustomActionsTest : public ::testing::Test {
protected:
    void SetUp() override {
        Orvena::Testing::InstallCommandInterpreter();
        fs::create_directories(Platform::MapPath(kSandbox));
        // Environment variables belong to the whole process, so the old values are kept in
        // m_previous before being replaced. TearDown writes them back, which also undoes the
        // COMSPEC change made inside a single test.
        for (const auto& [name, value] :
             std::map<std::wstring, std::wstring>{{L"COMSPEC", L"C:\\Windows\\System32\\cmd.exe"}, {L"windir", L"C:\\Windows"}}) {
            m_previous[name] = KVCore::CEnvironment::GetEnvironmentVariableW(name.c_str());
            KVCore::CEnvironment::SetEnvironmentVariableW(name.c_str(), value);
        }
    }
    void TearDown() override {
        for (const auto& [name, value] : m_previous) KVCore::CEnvironment::SetEnvironmentVariableW(name.c_str(), value);
    }

    // An empty label yields an empty command, the case that is to be ignored. Otherwise the
    // command appends to a file named without a folder, so the line ends up where Order() looks
    // only if the action runs in the sandbox.
    static CCustomAction Action(const std::wstring& label, std::optional<KVCore::CGuid> patch, CustomActionTrigger trigger) {
        return CCustomAction(label.empty() ? L"" : L"echo " + label + L">> order.txt", patch, trigger);
    }
    // Reads the record and deletes it, so the next check sees only what ran since this one. A
    // missing file counts as an empty record, meaning that nothing ran. Line ends become blanks,
    // which is why the expected texts end with one.
    std::string Order() {
        const fs::path file = Platform::MapPath(L"C:\\Sandbox\\order.txt");
        std::string text = fs::exists(file) ? Orvena::Testing::ReadFile(file) : "";
        fs::remove(file);
        std::replace(text.begin(), text.end(), '\n', ' ');
        return text;
    }

    Orvena::Testing::ScopedPlatformRoot m_root;
    std::map<std::wstring, std::wstring> m_previous;
};

TEST_F(CustomActionsTest, EachPointRunsItsActionsInTheirOrder) {
    const auto [a, b] = OrderedPatches();
    // Patch a is listed twice with different second values, yet its actions are expected to run
    // only once per point.
    const KVDeployment::PatchSpecifierList manifest = {{a.Get(), 1033}, {b.Get(), 1031}, {a.Get(), 1031}};
    // Written in an order none of the points runs them in.
    const std::vector<CCustomAction> file = {
        Action(L"B1", b, CustomActionTrigger::BeforeDeployment),
        Action(L"A1", a, CustomActionTrigger::BeforeDeployment),
        Action(L"none1", std::nullopt, CustomActionTrigger::BeforeDeployment),
        Action(L"foreign1", kForeign, CustomActionTrigger::BeforeDeployment),
        Action(L"none4", std::nullopt, CustomActionTrigger::AfterDeployment),
        Action(L"A4", a, CustomActionTrigger::AfterDeployment),
        Action(L"B4", b, CustomActionTrigger::AfterDeployment),
        Action(L"A2", a, CustomActionTrigger::BeforePatch),
        Action(L"none2a", std::nullopt, CustomActionTrigger::BeforePatch),
        Action(L"none2b", std::nullopt, CustomActionTrigger::BeforePatch),
        Action(L"none3", std::nullopt, CustomActionTrigger::AfterPatch),
        Action(L"A3", a, CustomActionTrigger::AfterPatch),
        Action(L"B3", b, CustomActionTrigger::AfterPatch),
        Action(L"never", std::nullopt, CustomActionTrigger::Never),
        Action(L"", std::nullopt, CustomActionTrigger::BeforeDeployment),
        CCustomAction(L"exit 3", std::nullopt, CustomActionTrigger::BeforeDeployment),
        Action(L"after-failure", std::nullopt, CustomActionTrigger::BeforeDeployment),
    };
    DeployTraceCapture trace;
    // The trace has to be capturing before this call, because the foreign patch is reported while
    // the list is cleaned.
    const auto actions = CleanAndSortCustomActions(file, manifest);
    EXPECT_THAT(trace.Messages(), Contains(L"Custom action associated with patch id " + kForeign.ToString() +
                                           L" will not be executed because the patch is not part of the deployment."));

    // Asking for the Never trigger itself must not run the action that carries it.
    DoCustomActions(actions, kSandbox, CustomActionTrigger::Never, kDeploymentId);
    EXPECT_EQ(Order(), "");
    // Actions without a patch come first in file order, then those of the patches in rising GUID
    // order, although the file lists B1 before A1. The action ending with exit code 3 neither
    // throws nor stops the list, so after-failure still runs.
    DoCustomActions(actions, kSandbox, CustomActionTrigger::BeforeDeployment, kDeploymentId);
    EXPECT_EQ(Order(), "none1 after-failure A1 B1 ");
    // After the deployment the order is mirrored: the higher patch first, then the lower one, and
    // the actions without a patch last.
    DoCustomActions(actions, kSandbox, CustomActionTrigger::AfterDeployment, kDeploymentId);
    EXPECT_EQ(Order(), "B4 A4 none4 ");

    // Around patch A: the shared actions first before it, its own first after it.
    DoPatchCustomActions(actions, kSandbox, CustomActionTrigger::BeforePatch, std::nullopt, L"", kDeploymentId);
    DoPatchCustomActions(actions, kSandbox, CustomActionTrigger::BeforePatch, a, L"", kDeploymentId);
    DoPatchCustomActions(actions, kSandbox, CustomActionTrigger::AfterPatch, a, L"", kDeploymentId);
    DoPatchCustomActions(actions, kSandbox, CustomActionTrigger::AfterPatch, std::nullopt, L"", kDeploymentId);
    EXPECT_EQ(Order(), "none2a none2b A2 A3 none3 ");
    // Patch b has an action for AfterPatch but none for BeforePatch, so nothing may run here.
    DoPatchCustomActions(actions, kSandbox, CustomActionTrigger::BeforePatch, b, L"", kDeploymentId);
    EXPECT_EQ(Order(), "");
    // The only empty action in the list has the BeforeDeployment trigger, which the message prints
    // as 1.
    EXPECT_THAT(trace.Messages(),
                Contains(L"Ignoring empty custom action. Trigger=1, PatchID=00000000-0000-0000-0000-000000000000."));
}

TEST_F(CustomActionsTest, ActionSeesTheDeploymentAndRunsInTheSandbox) {
    // The unsorted list is passed directly, as a single action needs no ordering. The expected
    // line has no single quotes, and the path carries a trailing backslash that kSandbox lacks, so
    // a command can append a file name to it directly.
    const std::vector<CCustomAction> actions = {
        CCustomAction(L"echo '%PATHTOFIXES%' '%DEPLOYMENTID%'> env.txt", std::nullopt, CustomActionTrigger::BeforeDeployment)};
    DoCustomActions(actions, kSandbox, CustomActionTrigger::BeforeDeployment, kDeploymentId);
    EXPECT_EQ(Orvena::Testing::ReadFile(Platform::MapPath(L"C:\\Sandbox\\env.txt")),
              "C:\\Sandbox\\ 6c1f0e58-2b7a-4d8e-9f3a-0b1c2d3e4f50\n");
}

TEST_F(CustomActionsTest, ActionThatCannotStartThrows) {
    // With COMSPEC naming a program that does not exist, the action's process cannot be started.
    // That surfaces as an exception, unlike a command that starts and returns a failing exit code.
    KVCore::CEnvironment::SetEnvironmentVariableW(L"COMSPEC", L"C:\\Windows\\System32\\missing.exe");
    const std::vector<CCustomAction> actions = {Action(L"x", std::nullopt, CustomActionTrigger::AfterPostDeploymentReboot)};
    EXPECT_THROW(DoCustomActions(actions, kSandbox, CustomActionTrigger::AfterPostDeploymentReboot, kDeploymentId),
                 KVWin32::CWin32Exception);
}

}  // namespace
}  // namespace KVDeploy
