/*
 * Checks how a package's support files are extracted into a sandbox folder and which of them
 * survive the signature check. A test builds and opens a signed package from a map of names and
 * contents, runs the extraction on it, then compares the result code, the files left in the
 * sandbox and the trace messages. The sandbox is a Windows path that Platform::MapPath turns into
 * a real folder, so the tests look at real files. The programs placed in the packages are signed
 * once and shared between tests.
 */
#include "Deployment/KVDeploy/SupportFiles.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "Deployment/KVDeploy/PackageAcceptance.h"
#include "Deployment/KVDeployment/NonCoreDeploymentOptions.h"
#include "Deployment/KVDeployment/tests/OptionsTestSupport.h"
#include "Lib/Opc/VersionedContainer.h"
#include "Lib/Opc/tests/OpcTestSupport.h"
#include "Platform/TestSupport/CodeSigning.h"
#include "Platform/Windows/System/PlatformRoot.h"

namespace KVDeploy {
namespace {

namespace fs = std::filesystem;
using KVDeployment::Testing::DeployTraceCapture;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The extraction gets this Windows form; direct file access in the tests has to go through
// Platform::MapPath first.
constexpr const wchar_t* kSandbox = L"C:\\Sandbox";

// Programs signed once for the whole suite: by one of our publishers, by a trusted other
// publisher, and not at all.
struct SignedPrograms {
    // Whole file contents, not paths, so they outlive the folder they were made in. Programs()
    // fills them by position, so the order matters; the underscore keeps clear of the keyword
    // unsigned.
    std::string maker, foreign, unsigned_;
};

// The signing runs on the first call only, since a function-local static is initialised once per
// process; later calls return the same contents.
const SignedPrograms& Programs() {
    static const SignedPrograms programs = [] {
        // The process id keeps test processes that run side by side out of each other's folder.
        const fs::path dir = fs::temp_directory_path() / ("kvdeploy-support-" + std::to_string(::getpid()));
        fs::create_directories(dir);
        Orvena::Testing::MakePe(dir / "plain.exe");
        Orvena::Testing::SignPe(dir / "plain.exe", dir / "maker.exe", "publisher");
        Orvena::Testing::SignPe(dir / "plain.exe", dir / "foreign.exe", "thirdparty", "sha256", "thirdparty-chain.pem");
        // The contents must be in memory before the folder is removed below.
        SignedPrograms made{Orvena::Testing::ReadFile(dir / "maker.exe"), Orvena::Testing::ReadFile(dir / "foreign.exe"),
                            Orvena::Testing::ReadFile(dir / "plain.exe")};
        fs::remove_all(dir);
        return made;
    }();
    return programs;
}

// A test goes through Package(), Extract() and Sandbox() in that order; Extract() may run twice on
// one container, and the second run then meets the files the first one left.
class SupportFilesTest : public OpcTesting::PackageTest {
protected:
    void SetUp() override {
        PackageTest::SetUp();
        // Sandbox() walks this folder, and a directory iterator throws when the folder does not
        // exist.
        fs::create_directories(Platform::MapPath(kSandbox));
    }

    // Each name becomes a part below supportFiles/, so "tools/RZ4.exe" turns into
    // "supportFiles/tools/RZ4.exe". The externalIdentifiers.xml part is always added, so an empty
    // map still gives a package with content. The caller owns the returned container.
    std::unique_ptr<Opc::CVersionedContainer> Package(const std::map<std::string, std::string>& supportFiles) {
        std::map<std::string, std::string> parts{{"externalIdentifiers.xml", "<x/>"}};
        for (const auto& [name, content] : supportFiles) parts["supportFiles/" + name] = content;
        const fs::path made = Make(parts, SignedBy("signer"));
        OpenedPackage opened = OpenDeploymentPackage(made.parent_path().wstring(), made.filename().wstring(), {});
        EXPECT_EQ(opened.result, 0u);
        return std::move(opened.container);
    }

    // With the default empty handler neither online option is set, so no file can count as the
    // status handler.
    std::uint32_t Extract(Opc::CVersionedContainer& container, const std::wstring& onlineHandler = L"") {
        KVDeployment::CNonCoreDeploymentOptions::Builder builder;
        if (!onlineHandler.empty()) {
            builder.SetOnlineStatusHandlerPath(onlineHandler);
            builder.SetOnlineTrackingServiceUri(L"https://127.0.0.1/status");
        }
        return ExtractSupportFilePartsToSandboxAndAuthenticate(container, kSandbox, builder.Build());
    }

    std::vector<std::string> Sandbox() {
        std::vector<std::string> names;
        for (const auto& entry : fs::recursive_directory_iterator(Platform::MapPath(kSandbox))) {
            if (entry.is_regular_file()) names.push_back(fs::relative(entry.path(), Platform::MapPath(kSandbox)).string());
        }
        // Directory iteration has no fixed order. Sorting by character puts capitals first, which
        // is why "tools/RZ4.exe" comes after "Vorlenta.exe" in the expected lists. Folders are not
        // listed.
        std::sort(names.begin(), names.end());
        return names;
    }
};

TEST_F(SupportFilesTest, OnlyFilesSignedByOurPublishersStay) {
    const auto container = Package({{"Vorlenta.exe", Programs().maker},
                                     {"unsigned.exe", Programs().unsigned_},
                                     {"foreign.dll", Programs().foreign},
                                     {"tools/RZ4.exe", Programs().maker},
                                     {"KVDeploy.exe.CONFIG", "<configuration/>"}});
    DeployTraceCapture trace;
    EXPECT_EQ(Extract(*container), kErrorFileInvalid);
    EXPECT_THAT(Sandbox(), ElementsAre("KVDeploy.exe.CONFIG", "Vorlenta.exe", "tools/RZ4.exe"));
    EXPECT_THAT(trace.Messages(), Contains(L"Required deployment support file content in 'unsigned.exe' not signed by KV."));
    EXPECT_THAT(trace.Messages(), Contains(L"Required deployment support file content in 'foreign.dll' not signed by KV."));
}

// Each refused file is logged with the rule that refused it: an empty file has no signature to
// be wrong, a signed one is signed by another publisher or not at all.
TEST_F(SupportFilesTest, EachRefusalSaysWhichRuleRefused) {
    struct Case {
        const char* name;
        std::string content;
        std::wstring words;
    };
    // The table supplies both the package contents and the expected messages, so a new case needs
    // only a new row.
    const Case cases[] = {
        {"empty.exe", "", L"Required deployment support file content in 'empty.exe' is empty, so it carries no signature of KV."},
        {"sub/empty.dll", "", L"Required deployment support file content in 'sub/empty.dll' is empty, so it carries no "
                              L"signature of KV."},
        {"unsigned.exe", Programs().unsigned_, L"Required deployment support file content in 'unsigned.exe' not signed by KV."},
        {"foreign.dll", Programs().foreign, L"Required deployment support file content in 'foreign.dll' not signed by KV."},
    };
    // An empty configuration file is accepted, so it stays in the sandbox and adds no error; it is
    // therefore kept out of the table.
    std::map<std::string, std::string> files{{"empty.config", ""}};
    for (const Case& c : cases) files[c.name] = c.content;
    const auto container = Package(files);
    DeployTraceCapture trace;
    EXPECT_EQ(Extract(*container), kErrorFileInvalid);
    EXPECT_THAT(Sandbox(), ElementsAre("empty.config"));
    std::vector<std::wstring> errors;
    for (const auto& message : trace.Messages())
        if (message.starts_with(L"Required deployment support file")) errors.push_back(message);
    for (const Case& c : cases) EXPECT_THAT(errors, Contains(c.words)) << c.name;
    // Contains alone would let extra errors through; the count makes it exactly one error per
    // case.
    EXPECT_EQ(errors.size(), std::size(cases));
}

// Both runs use one container and one sandbox. The second finds handler.dll already extracted, no
// longer matches it to the handler because of the capital H, and removes it.
TEST_F(SupportFilesTest, TrustedOtherPublisherPassesOnlyAsTheStatusHandler) {
    const auto container = Package({{"handler.dll", Programs().foreign}});
    EXPECT_EQ(Extract(*container, L"handler.dll"), 0u);
    EXPECT_THAT(Sandbox(), ElementsAre("handler.dll"));
    EXPECT_EQ(Extract(*container, L"Handler.dll"), kErrorFileInvalid);  // names compare exactly
    EXPECT_THAT(Sandbox(), IsEmpty());
}

// Vorlenta.exe is properly signed in the package but unsigned on disk. The disk copy is neither
// overwritten nor replaced after its removal, so only RZ4.exe is left.
TEST_F(SupportFilesTest, ExistingFileIsKeptButCheckedAgain) {
    const auto container = Package({{"Vorlenta.exe", Programs().maker}, {"RZ4.exe", Programs().maker}});
    Orvena::Testing::WriteFile(Platform::MapPath(L"C:\\Sandbox\\Vorlenta.exe"), Programs().unsigned_);
    Orvena::Testing::WriteFile(Platform::MapPath(L"C:\\Sandbox\\RZ4.exe"), Programs().maker);
    DeployTraceCapture trace;
    EXPECT_EQ(Extract(*container), kErrorFileInvalid);
    EXPECT_THAT(Sandbox(), ElementsAre("RZ4.exe"));
    EXPECT_THAT(trace.Messages(), Contains(L"Skipping extraction of existing support file 'C:\\Sandbox\\RZ4.exe'. "
                                           L"Performing authenticode check on the existing sandbox version."));
}

TEST_F(SupportFilesTest, NamesLeavingTheSandboxWriteNothing) {
    // Everything of the machine outside the sandbox (and the file layer's own lock folder).
    const auto listing = [this] {
        const fs::path sandbox = Platform::MapPath(kSandbox);
        std::vector<std::string> names;
        for (const auto& entry : fs::recursive_directory_iterator(m_root.Path())) {
            const std::string path = entry.path().string();
            // The slash after the sandbox path limits the exclusion to its contents: the folder
            // itself and a sibling whose name merely starts the same remain listed.
            if (path.starts_with(sandbox.string() + "/") || path.find("/.locks") != std::string::npos) continue;
            names.push_back(path);
        }
        std::sort(names.begin(), names.end());
        return names;
    };
    // In percent encoding %2E is a dot and %5C a backslash, so these names stand for a parent
    // folder, a drive path, an empty segment, and one step down followed by two up.
    for (const char* itemName : {"supportFiles/%2E%2E/evil.exe", "supportFiles/C:%5Cevil.exe", "supportFiles//evil.exe",
                                 "supportFiles/a/%2E%2E/%2E%2E/evil.exe"}) {
        SCOPED_TRACE(itemName);
        const auto before = listing();
        // The content is a program that passes the signature check elsewhere, so a refusal here is
        // due to the item name.
        const fs::path made = Make({{"supportFiles/x.exe", Programs().maker}},
                                   SignedBy("signer") + R"(, "parts": {"supportFiles/x.exe": {"itemName": ")" +
                                       itemName + R"("}})");
        OpenedPackage opened = OpenDeploymentPackage(made.parent_path().wstring(), made.filename().wstring(), {});
        // The name may be refused when the package is opened or only during extraction; either is
        // accepted as long as nothing outside the sandbox changes.
        if (opened.result == 0) {
            EXPECT_EQ(Extract(*opened.container), kErrorFileInvalid);
        }
        EXPECT_EQ(listing(), before);
    }
}

// A package without support files is a success with a trace message, not an error.
TEST_F(SupportFilesTest, NoSupportFilesWritesNothing) {
    const auto container = Package({});
    DeployTraceCapture trace;
    EXPECT_EQ(Extract(*container), 0u);
    EXPECT_THAT(Sandbox(), IsEmpty());
    EXPECT_THAT(trace.Messages(), Contains(L"No support files in the deployment package."));
}

}  // namespace
}  // namespace KVDeploy
