/*
 * Runs CDeployerClient against a fake deployer library and checks what crosses the boundary
 * between them. The fixture copies the library to a mapped Windows path under a scoped platform
 * root, Configure tells the fake how to answer, and Calls reads back what it logged. A test
 * normally configures first, then makes the client, since construction already loads the library,
 * starts tracing and initializes. Checks on release and unload come after the client is destroyed.
 * Other tests cover refused library files, argument checks, and how failure codes become
 * exceptions.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <cstdio>
#include <functional>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "Deployment/KVDeployment/DeployerClient.h"
#include "Deployment/KVDeployment/tests/OptionsTestSupport.h"
#include "NativeFramework/KVCore/KVCore/String.h"
#include "Platform/TestSupport/CodeSigning.h"
#include "Platform/TestSupport/ElfImageMaker.h"
#include "NativeFramework/KVCore/KVCore/Guid.h"
#include "Platform/Outside/FakeSupport/OutsideFake.h"
#include "Platform/TestSupport/TestSupport.h"
#include "Platform/Windows/System/PlatformRoot.h"

namespace {

using namespace KVDeployment;
using KVDeployment::Testing::Caught;
using KVDeployment::Testing::DeployTraceCapture;
using KVDeployment::Testing::MessageOf;
using nlohmann::json;
using patchCatalogData::CPatchSpecifier;

// The fake logs GUIDs in lower case with dashes and no braces, and the tests compare its log with
// these strings directly, so they must keep that spelling.
constexpr const char* kGuidA = "6f1c2a3b-4d5e-4f60-8172-8394a5b6c7d8";
constexpr const char* kGuidB = "0a0b0c0d-0e0f-4011-9213-141516171819";
constexpr const wchar_t* kDll = L"C:\\sandbox\\KVDeployerCore.dll";
constexpr const wchar_t* kPackage = L"C:\\sandbox\\package.zip";
constexpr const wchar_t* kTraceLog = L"C:\\logs\\KVDeployerCore.log";

// Widens one char to one UTF-16 unit without decoding, so it is right for ASCII text only.
std::wstring Wide(const std::string& text) { return KVCore::CString::FromUtf16(std::u16string(text.begin(), text.end())); }

CPatchSpecifier Specifier(const char* guid, std::uint16_t region) { return {KVCore::CGuid::Parse(Wide(guid)).Get(), region}; }

KVWin32::GUID DeploymentId() { return KVCore::CGuid::Parse(L"11223344-5566-4778-899a-abbccddeeff0").Get(); }

// Sets three fields and leaves the rest at their defaults. Backup and quiet mode are on by
// default, so in getter order the flags become 1, 1, 1, 0, 0, 1, 0, 0, the list the tests below
// expect.
CCoreDeploymentOptions Options() {
    CCoreDeploymentOptions::Builder builder;
    builder.SetRemoveTempFilesFlag(true);
    builder.SetShutdownIISFlag(true);
    builder.SetAdditionalMsiOptions(L"REBOOT=ReallySuppress");
    return builder.Build();
}

// The hexadecimal of what python3's struct.pack makes of `expression`.
std::string Packed(const std::string& expression) {
    // The expression sits inside double quotes on a shell command line, so it must use single
    // quotes for its own strings and must double its backslashes.
    const std::string command = "python3 -c \"import struct; print(" + expression + ".hex())\"";
    // The deleter closes the pipe on every way out. If popen fails the pointer is null, the loop
    // below does not run and the result is an empty string, which matches no expected record.
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
    std::string out;
    char buffer[4096];
    while (pipe && std::fgets(buffer, sizeof buffer, pipe.get()) != nullptr) out += buffer;
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

// The platform root member is constructed before SetUp runs, so the library is installed below it.
// Tests with several cases open a further root for each case and call SetUp again, which gives
// every case its own library, configuration and call log.
class DeployerClientTest : public ::testing::Test {
protected:
    void SetUp() override { Install(KVDEPLOYMENT_DEPLOYER_CORE); }

    // Installs under the same name whichever library is given, so Make, Configure and Calls work
    // unchanged. The log folder is created too, because the library writes its trace file there.
    void Install(const std::filesystem::path& library) {
        const std::filesystem::path target = Platform::MapPath(kDll);
        std::filesystem::create_directories(target.parent_path());
        std::filesystem::create_directories(Platform::MapPath(kTraceLog).parent_path());
        std::filesystem::copy_file(library, target, std::filesystem::copy_options::overwrite_existing);
    }
    // Files are found through the current platform root and the DLL name, so this must run after
    // the root that the case uses has been opened.
    void Configure(const json& configuration) {
        Orvena::Outside::WriteFakeConfiguration(Platform::Root(), "KVDeployerCore.dll", configuration);
    }
    std::vector<json> Calls() { return Orvena::Outside::ReadFakeCalls(Platform::Root(), "KVDeployerCore.dll"); }
    // The operations the client asked for, without the interface queries, references and unload.
    std::vector<json> Operations() {
        // Entries that carry a "call" key are the operations; the others, such as Release and
        // Unload, are only wanted when lifetimes are checked.
        std::vector<json> out;
        for (auto& call : Calls()) {
            if (call.contains("call")) out.push_back(call);
        }
        return out;
    }
    // Throws whatever the constructor throws, which is what the failure tests rely on. The two
    // patches differ in both GUID and region, so a swapped or repeated manifest entry can be
    // noticed.
    std::unique_ptr<CDeployerClient> Make(const wchar_t* dll = kDll) {
        return std::make_unique<CDeployerClient>(kTraceLog, dll, kPackage, PatchSpecifierList{Specifier(kGuidA, 1033), Specifier(kGuidB, 7)},
                                                 DeploymentId());
    }
    // The last Release leaves no reference, comes before the unload, and nothing lives at unload.
    void ExpectReleasedBeforeUnload() {
        // Call this only after the client is gone, or the last two entries will not be there yet.
        // The defaults of -1 make a missing number fail, where a default of 0 would pass
        // unnoticed.
        const auto calls = Calls();
        ASSERT_GE(calls.size(), 2u);
        EXPECT_EQ(calls.back().value("operation", ""), "Unload");
        EXPECT_EQ(calls.back().value("alive", -1), 0);
        const json& release = calls[calls.size() - 2];
        EXPECT_EQ(release.value("operation", ""), "Release");
        EXPECT_EQ(release.value("references", -1), 0);
    }

    Orvena::Testing::ScopedPlatformRoot m_root;
};

// The list holds JSON values, and comparing them with a C string compares the text, so no
// conversion is needed.
bool Has(const json& list, const char* name) { return std::find(list.begin(), list.end(), name) != list.end(); }

// One expected log entry: the operation, the interface that received it, the position the fake
// reports for it, and whether it logged the structures as passed by value or by address.
struct Step {
    std::string operation;
    std::string interface;
    int position;
    std::string form;
};

TEST_F(DeployerClientTest, EveryOperationGoesToTheNewestInterfaceAnswered) {
    const json download{{"patchId", kGuidA}, {"url", "HTTP://Vendor.Example/Files/a.msp"}, {"fileName", "a.msp"},
                        {"value64", 1234567890123}, {"value32", 77}, {"flag", true}, {"languageId", 1031}};
    // Each mode lists the interfaces the fake answers for and the calls expected in order.
    // Fallback is decided per operation: with IDeployer2 alone, Initialize and
    // GetDownloadInformation still go to IDeployer. DeployCheckpointUpdate is missing from the
    // first two modes because without IDeployer3 the client makes no such call.
    const struct {
        json interfaces;
        std::vector<Step> steps;
    } modes[] = {
        {json::array(),
         {{"InitializeTracing", "IDeployer", 10, "address"}, {"Initialize", "IDeployer", 9, "address"},
          {"ProcessPreDeployOptions", "IDeployer", 12, "value"}, {"GetSuggestedVendorPatchFileName", "IDeployer", 4, "value"},
          {"Deploy", "IDeployer", 17, "value"}, {"DeployToInstance", "IDeployer", 18, "value"},
          {"UninstallPatch", "IDeployer", 15, "value"}, {"GetDownloadInformation", "IDeployer", 16, "address"},
          {"ProcessPostDeployOptions", "IDeployer", 13, "value"}}},
        {json{"IDeployer2"},
         {{"InitializeTracing", "IDeployer2", 10, "address"}, {"Initialize", "IDeployer", 9, "address"},
          {"ProcessPreDeployOptions", "IDeployer2", 12, "address"}, {"GetSuggestedVendorPatchFileName", "IDeployer2", 4, "address"},
          {"Deploy", "IDeployer2", 5, "address"}, {"DeployToInstance", "IDeployer2", 6, "address"},
          {"UninstallPatch", "IDeployer2", 15, "address"}, {"GetDownloadInformation", "IDeployer", 16, "address"},
          {"ProcessPostDeployOptions", "IDeployer2", 13, "address"}}},
        {json{"IDeployer2", "IDeployer3"},
         {{"InitializeTracing", "IDeployer2", 10, "address"}, {"Initialize", "IDeployer3", 18, "address"},
          {"ProcessPreDeployOptions", "IDeployer2", 12, "address"}, {"GetSuggestedVendorPatchFileName", "IDeployer2", 4, "address"},
          {"Deploy", "IDeployer2", 5, "address"}, {"DeployToInstance", "IDeployer2", 6, "address"},
          {"UninstallPatch", "IDeployer2", 15, "address"}, {"DeployCheckpointUpdate", "IDeployer3", 17, "address"},
          {"GetDownloadInformation", "IDeployer", 16, "address"}, {"ProcessPostDeployOptions", "IDeployer2", 13, "address"}}},
        {json{"IDeployer2", "IDeployer3", "IDeployerDownloadInformation"},
         {{"InitializeTracing", "IDeployer2", 10, "address"}, {"Initialize", "IDeployer3", 18, "address"},
          {"ProcessPreDeployOptions", "IDeployer2", 12, "address"}, {"GetSuggestedVendorPatchFileName", "IDeployer2", 4, "address"},
          {"Deploy", "IDeployer2", 5, "address"}, {"DeployToInstance", "IDeployer2", 6, "address"},
          {"UninstallPatch", "IDeployer2", 15, "address"}, {"DeployCheckpointUpdate", "IDeployer3", 17, "address"},
          {"GetDownloadInformation", "IDeployerDownloadInformation", 16, "address"},
          {"ProcessPostDeployOptions", "IDeployer2", 13, "address"}}},
    };
    for (const auto& mode : modes) {
        // A fresh root per mode keeps the logged calls of one mode out of the next one's
        // comparison.
        Orvena::Testing::ScopedPlatformRoot root;
        SetUp();
        Configure({{"interfaces", mode.interfaces}, {"downloads", {download}}, {"cookedResult", 6}, {"resultCode", 3010}});
        const std::string label = mode.interfaces.dump();
        const KVDeploy::CPatchSpecifierEntry entry{Specifier(kGuidA, 1033), L"SQL01", L"a.msp", -2};
        {
            // The surrounding block ends the client's life before the log is read, so the final
            // Release and Unload are in it when ExpectReleasedBeforeUnload looks for them.
            auto client = Make();
            const auto options = Options();
            client->ProcessPreDeployOptions(options);
            EXPECT_EQ(client->GetSuggestedVendorPatchFileName(entry), Wide(std::string(kGuidA) + "_1033.msp")) << label;
            const DeployResult deployed = client->Deploy(Specifier(kGuidA, 1033), L"C:\\store", options, std::nullopt);
            EXPECT_EQ(deployed.cookedResult, 6u) << label;
            EXPECT_EQ(deployed.resultCode, 3010u) << label;
            client->DeployToInstance(L"SQL01", Specifier(kGuidB, 7), L"C:\\store", options, L"b.msp");
            client->UninstallPatch(entry, options);
            const DeployResult checkpoint = client->DeployCheckpointUpdate(entry, {entry, entry}, L"C:\\store", options);
            // Without IDeployer3 the update is skipped and not reported as an error. The result
            // stays at zero even though the fake is configured to answer 6 and 3010.
            if (!Has(mode.interfaces, "IDeployer3")) {
                EXPECT_EQ(checkpoint.cookedResult, 0u) << label;
                EXPECT_EQ(checkpoint.resultCode, 0u) << label;
            }
            const auto& information = client->GetDownloadInformation();
            ASSERT_EQ(information.size(), 1u) << label;
            // The language reaches the caller only through IDeployerDownloadInformation, as 1031
            // here. With IDeployer alone the region comes back as 0xFFFF instead.
            EXPECT_EQ(information[0].regionId, Has(mode.interfaces, "IDeployerDownloadInformation") ? 1031u : 0xFFFFu) << label;
            EXPECT_EQ(information[0].fileName, L"a.msp");
            ASSERT_TRUE(information[0].url);
            EXPECT_EQ(information[0].value64, 1234567890123);
            EXPECT_EQ(information[0].value32, 77u);
            EXPECT_TRUE(information[0].flag);
            client->ProcessPostDeployOptions(options);
        }
        const auto calls = Operations();
        // This must be an ASSERT: the loop below indexes the expected steps by the number of
        // calls, so a longer log would read past the end of the table.
        ASSERT_EQ(calls.size(), mode.steps.size()) << label;
        for (std::size_t i = 0; i < calls.size(); ++i) {
            const Step& step = mode.steps[i];
            EXPECT_EQ(calls[i]["operation"], step.operation) << label << " " << i;
            EXPECT_EQ(calls[i]["interface"], step.interface) << label << " " << step.operation;
            EXPECT_EQ(calls[i]["position"], step.position) << label << " " << step.operation;
            EXPECT_EQ(calls[i]["form"], step.form) << label << " " << step.operation;
            if (calls[i].contains("options")) {
                // Same order as the getters: backup and quiet mode come from the defaults,
                // temporary files and IIS from Options().
                EXPECT_EQ(calls[i]["options"]["flags"], json({1, 1, 1, 0, 0, 1, 0, 0})) << label << " " << step.operation;
                EXPECT_EQ(calls[i]["options"]["additionalMsiOptions"], "REBOOT=ReallySuppress");
                // The by-value form has two more fields in the log, zero and zero32, and both must
                // arrive as 0.
                if (step.form == "value") {
                    EXPECT_EQ(calls[i]["options"]["zero"], 0);
                    EXPECT_EQ(calls[i]["options"]["zero32"], 0);
                }
            }
            if (step.operation == "InitializeTracing") {
                EXPECT_EQ(calls[i]["path"], "C:\\logs\\KVDeployerCore.log");
                // Only the tracing call on IDeployer has this extra argument in the log; the one
                // on IDeployer2 is not checked for it.
                if (step.interface == "IDeployer") {
                    EXPECT_EQ(calls[i]["zero"], 0);
                }
            }
            if (step.operation == "Deploy") {
                // A missing file name override must arrive as a null pointer and not as an empty
                // string. DeployToInstance below shows the other case, where the name is passed
                // on.
                EXPECT_TRUE(calls[i]["overrideNull"].get<bool>());
                EXPECT_EQ(calls[i]["folder"], "C:\\store");
            }
            if (step.operation == "DeployToInstance") {
                EXPECT_EQ(calls[i]["instance"], "SQL01");
                EXPECT_EQ(calls[i]["override"], "b.msp");
                EXPECT_EQ(calls[i]["patch"]["regionId"], 7);
            }
            // On IDeployer the uninstall call takes one more string, which has to be empty but not
            // null. The by-address form is not checked for it.
            if (step.operation == "UninstallPatch" && step.form == "value") {
                EXPECT_EQ(calls[i]["empty"], "");
                EXPECT_FALSE(calls[i]["emptyNull"].get<bool>());
            }
            if (step.operation == "DeployCheckpointUpdate") {
                // The list was passed as {entry, entry}, so the count and the entries read through
                // the pointer must both be two. The update itself travels separately from that
                // list.
                EXPECT_EQ(calls[i]["count"], 2);
                EXPECT_EQ(calls[i]["entries"].size(), 2u);
                EXPECT_EQ(calls[i]["update"]["fileNameOverride"]["text"], "a.msp");
            }
            if (step.operation == "Initialize") {
                const json& manifest = calls[i]["manifest"];
                // The client sends this fixed text as the machine name. The patches keep the order
                // given to the constructor: kGuidA first, then kGuidB with region 7.
                EXPECT_EQ(manifest["machineName"]["text"], "machineNameIgnored");
                EXPECT_EQ(manifest["patchCount"], 2);
                EXPECT_EQ(manifest["patches"][0]["patchId"], kGuidA);
                EXPECT_EQ(manifest["patches"][1]["regionId"], 7);
                EXPECT_EQ(manifest["instanceCount"], 0);
                // The group count is checked only for the manifest that goes to IDeployer3.
                if (step.interface == "IDeployer3") {
                    EXPECT_EQ(manifest["groupCount"], 0);
                }
                EXPECT_EQ(calls[i]["packagePath"], "C:\\sandbox\\package.zip");
                EXPECT_EQ(calls[i]["deploymentId"], "11223344-5566-4778-899a-abbccddeeff0");
                // No streams are handed over, so the count is 0 and the pointer is null. The
                // output pointer must also be null when the call starts, not left uninitialized.
                EXPECT_EQ(calls[i]["streamCount"], 0);
                EXPECT_TRUE(calls[i]["streamsNull"].get<bool>());
                EXPECT_TRUE(calls[i]["outStart"]["null"].get<bool>());
            }
        }
        ExpectReleasedBeforeUnload();
        // The library traced into the file it was given.
        EXPECT_NE(Orvena::Testing::ReadFile(Platform::MapPath(kTraceLog)).find("tracing started"), std::string::npos);
    }
}

// Compares the raw bytes the library received with bytes packed by Python from a written layout. A
// change to field order, padding or string size in the C++ structures shows up here even if client
// and fake were changed together.
TEST_F(DeployerClientTest, RecordsMatchBytesPackedIndependently) {
    Configure({{"interfaces", {"IDeployer2", "IDeployer3"}}, {"cookedResult", 6}, {"resultCode", 0x80070BC2u}});
    const KVDeploy::CPatchSpecifierEntry entry{Specifier(kGuidA, 1033), L"SQL01", L"a.msp", -2};
    {
        auto client = Make();
        client->Deploy(Specifier(kGuidA, 1033), L"C:\\store", Options(), std::nullopt);
        // An empty list of further entries is allowed; only the update record is compared below.
        client->DeployCheckpointUpdate(entry, {}, L"C:\\store", Options());
    }
    // The first three GUID fields are stored little-endian and the last eight bytes in written
    // order: 6f1c2a3b becomes 3b2a1c6f, 4d5e becomes 5e4d, 4f60 becomes 604f, and 8172 onwards
    // stays as it is.
    const std::string guid = "bytes.fromhex('3b2a1c6f5e4d604f81728394a5b6c7d8')";
    // Sixteen GUID bytes, a two-byte region and two bytes of padding give 20 bytes.
    const std::string specifier = "struct.pack('<16sHxx', " + guid + ", 1033)";
    // Each name fills 512 bytes, which is 256 UTF-16 units, padded with zeros. Four backslashes in
    // this source become two in the command, one after the shell has read it, and then a zero byte
    // in Python.
    const std::string name = "(lambda t: t.encode('utf-16-le').ljust(512, b'\\\\0'))";
    // After the 20-byte specifier and two names of 512 bytes the offset is 1044. The four zero
    // bytes bring it to 1048, a multiple of 8, where the 64-bit value -2 starts; the record is
    // 1056 bytes long.
    const std::string record = "struct.pack('<16sHxx512s512sIq', " + guid + ", 1033, " + name + "('SQL01'), " + name +
                               "('a.msp'), 0, -2)";
    const auto calls = Operations();
    json deploy, checkpoint;
    for (const auto& call : calls) {
        if (call["operation"] == "Deploy") deploy = call;
        if (call["operation"] == "DeployCheckpointUpdate") checkpoint = call;
    }
    // Both records must have been found before they are indexed below; a call that never happened
    // leaves its variable null.
    ASSERT_FALSE(deploy.is_null());
    ASSERT_FALSE(checkpoint.is_null());
    EXPECT_EQ(deploy["patch"]["hex"], Packed(specifier));
    EXPECT_EQ(checkpoint["update"]["hex"], Packed(record));
    EXPECT_EQ(deploy["options"]["flagsHex"], Packed("struct.pack('<8B', 1, 1, 1, 0, 0, 1, 0, 0)"));
    // One byte for the cooked result, three of padding and a 32-bit code, so 6 and 0x80070BC2 pack
    // to 06 00 00 00 c2 0b 07 80.
    EXPECT_EQ(deploy["result"], Packed("struct.pack('<BxxxI', 6, 0x80070BC2)"));
}

TEST_F(DeployerClientTest, InitializeManifestAndUnresolvedPatches) {
    // The first case is the only one that yields a patch. In the next two the fake has the same
    // patch configured but reports a count of zero or a null pointer, and either one alone must
    // give an empty list.
    const struct {
        json configuration;
        std::size_t expected;
    } cases[] = {
        {{{"unresolved", {{{"patchId", kGuidB}, {"regionId", 7}}}}}, 1},
        {{{"unresolved", {{{"patchId", kGuidB}, {"regionId", 7}}}}, {"unresolvedCount", 0}}, 0},
        {{{"unresolved", {{{"patchId", kGuidB}, {"regionId", 7}}}}, {"unresolvedNull", true}}, 0},
        {json::object(), 0},
    };
    for (const auto& c : cases) {
        Orvena::Testing::ScopedPlatformRoot root;
        SetUp();
        Configure(c.configuration);
        // Declared after the root, so the client is destroyed and the library unloaded while that
        // root is still in place.
        auto client = Make();
        ASSERT_EQ(client->GetUnresolvedPatches().size(), c.expected) << c.configuration.dump();
        if (c.expected) {
            EXPECT_EQ(client->GetUnresolvedPatches()[0], Specifier(kGuidB, 7));
        }
        // The constructor has already initialized the object, so a direct second call must be
        // refused, even with arguments that differ from the first ones.
        EXPECT_EQ(MessageOf<KVCore::CInvalidOperationException>(
                      [&] { client->Initialize(kPackage, {}, {Specifier(kGuidA, 1)}, DeploymentId()); }),
                  L"Object already initialized.");
    }
}

TEST_F(DeployerClientTest, DownloadInformationIsAskedUntilItHasEntries) {
    Configure({{"interfaces", {"IDeployerDownloadInformation"}}});
    auto client = Make();
    // An empty answer must not be kept, or the entry configured next would never be seen.
    EXPECT_TRUE(client->GetDownloadInformation().empty());
    // The client stays alive across this change: the fake must pick up the new configuration at
    // the next call, without being loaded again.
    Configure({{"interfaces", {"IDeployerDownloadInformation"}},
               {"downloads", {{{"patchId", kGuidB}, {"fileName", "b.exe"}, {"url", ""}, {"languageId", 7}}}}});
    EXPECT_EQ(client->GetDownloadInformation().size(), 1u);
    // An empty URL text from the library becomes an absent URL, not an empty one.
    EXPECT_FALSE(client->GetDownloadInformation()[0].url);
    EXPECT_EQ(client->GetDownloadInformation()[0].fileName, L"b.exe");
    std::size_t asked = 0;
    for (const auto& call : Operations()) asked += call["operation"] == "GetDownloadInformation";
    // Four calls to the client make two to the library: the first got nothing, the second got the
    // entry, and the last two were served from what the client had kept.
    EXPECT_EQ(asked, 2u);
}

TEST_F(DeployerClientTest, SuggestedNameMayBeNull) {
    // The fake looks names up by GUID and region joined with a comma. The null here makes it
    // answer with no name, which the client must turn into an empty string.
    Configure({{"suggestedNames", {{std::string(kGuidA) + ",1033", nullptr}}}});
    EXPECT_EQ(Make()->GetSuggestedVendorPatchFileName({Specifier(kGuidA, 1033), std::nullopt, std::nullopt, 1}), L"");
}

TEST_F(DeployerClientTest, ArgumentsAreCheckedBeforeLoading) {
    const PatchSpecifierList one{Specifier(kGuidA, 1)};
    // Null and empty text are different faults with different exception types; the null field
    // selects which type is expected. An empty patch list counts as an empty argument.
    const struct {
        const wchar_t* dll;
        const wchar_t* package;
        PatchSpecifierList patches;
        const wchar_t* parameter;
        bool null;
    } cases[] = {
        {kDll, nullptr, one, L"catalogPath", true},
        {kDll, L"", one, L"catalogPath", false},
        {kDll, kPackage, {}, L"patchesToLoad", false},
        {nullptr, kPackage, one, L"deployerDllFileName", true},
        {L"", kPackage, one, L"deployerDllFileName", false},
    };
    for (const auto& c : cases) {
        const auto construct = [&] { CDeployerClient(kTraceLog, c.dll, c.package, c.patches, DeploymentId()); };
        // If the expected exception was not caught, value() throws on the empty optional and the
        // test fails, so a constructor that succeeds cannot pass.
        const std::wstring parameter = c.null ? Caught<KVCore::CArgumentNullException>(construct).value().GetParamName()
                                              : Caught<KVCore::CArgumentException>(construct).value().GetParamName();
        EXPECT_EQ(parameter, c.parameter);
    }
    // The valid library path was used in three of the cases, so an empty log shows that the checks
    // come before the library is put to use.
    EXPECT_TRUE(Calls().empty());
}

TEST_F(DeployerClientTest, LoadingFailures) {
    // A file that does not exist: nothing is loaded.
    const auto missing = Caught<KVWin32::CWin32Exception>([&] { Make(L"C:\\sandbox\\none.dll"); });
    ASSERT_TRUE(missing);
    // A result of 0 from rfind with start position 0 means that the text begins with this prefix.
    // The rest of the message is left open.
    EXPECT_EQ(missing->GetMessage().rfind(L"Deployer DLL does not exist: 'C:\\sandbox\\none.dll'", 0), 0u);
    EXPECT_TRUE(Calls().empty());

    // Files the loader refuses as a bad image: the second Error line tells which kind, "x86" only
    // for an x86 image, and the exception's text names the file where the system text has "%1".
    const std::string library = Orvena::Testing::ReadFile(KVDEPLOYMENT_DEPLOYER_CORE);
    // The running test program itself serves as the example of a valid executable that is not a
    // library.
    const std::string program = Orvena::Testing::ReadFile("/proc/self/exe");
    Orvena::Testing::TempDir pe;
    Orvena::Testing::MakePe(pe.Path() / "x86.dll");
    const std::string x86Pe = Orvena::Testing::ReadFile(pe.Path() / "x86.dll");
    // In this image the COFF header follows the signature at 0x44, and its characteristics lie 18
    // bytes further on, at 0x56. Both are little-endian, so the bytes 64 86 read as 0x8664 and 02
    // 20 as 0x2002.
    std::string x64Pe = x86Pe;
    x64Pe[0x44] = '\x64';  // COFF machine: x64
    x64Pe[0x45] = '\x86';
    x64Pe[0x56] = '\x02';  // characteristics: executable image and DLL
    x64Pe[0x57] = '\x20';
    // An ELF header of the given class, machine and type, and nothing after it.
    const auto elfHeader = [](bool wide, std::uint16_t machine, std::uint16_t type) {
        // A 64-bit ELF header is 64 bytes long and a 32-bit one 52. The rest stays zero, so the
        // header describes no segments or sections.
        std::string header(wide ? 64 : 52, '\0');
        // The literal is split because E is a hexadecimal digit: written in one piece, the escape
        // would run on into the letter.
        header.replace(0, 4, "\x7f" "ELF");
        // Byte 4 is the class, 5 the byte order (1 for little-endian) and 6 the version. Only the
        // low byte of the type is written, which is enough for the values used here: 1 for an
        // object file and 3 for a shared library.
        header[4] = wide ? 2 : 1;
        header[5] = 1;
        header[6] = 1;
        header[16] = static_cast<char>(type);
        // The machine number takes two bytes, low byte first: 3 is x86, 62 is x86-64 and 183 is
        // ARM64.
        header[18] = static_cast<char>(machine & 0xFF);
        header[19] = static_cast<char>(machine >> 8);
        return header;
    };
    // The deployer core itself, built for another processor: the loader's own words name it too.
    std::string arm64Library = library;
    arm64Library[18] = static_cast<char>(183);  // e_machine: ARM64
    arm64Library[19] = 0;
    // The deployer core with the loadable segment that holds its dynamic segment made read-only:
    // the loader, which writes there, would kill the process.
    const std::string readOnlyDynamic = Orvena::Testing::WithReadOnlyDynamicSegment(library);
    // The line is a prefix of the expected trace message, so a text that goes on with measured
    // numbers can end where they begin.
    const struct {
        const char* name;
        std::string content;
        std::wstring line;
    } images[] = {
        {"read-only dynamic segment", readOnlyDynamic,
         L"Published deployer core is not a library this platform can load: its dynamic segment ("},
        {"text", "not a library", L"Published deployer core is not a library: it starts with no executable image header."},
        {"text starting with MZ", "MZ, then text as long as any header would be: no image at all.\n",
         L"Published deployer core is not a library: it starts with no executable image header."},
        {"ARM64 library", arm64Library, L"Published deployer core is built for ARM64, not for this machine (x86-64)."},
        {"empty", "", L"Published deployer core is empty."},
        {"x86 PE", x86Pe, L"Published deployer core is x86."},
        {"x86 ELF", elfHeader(false, 3, 3), L"Published deployer core is x86."},
        {"ARM64 ELF", elfHeader(true, 183, 3), L"Published deployer core is built for ARM64, not for this machine (x86-64)."},
        {"x64 PE library", x64Pe, L"Published deployer core is a Windows library for x64, which this platform does not load."},
        {"program", program, L"Published deployer core is a program, not a library."},
        {"object file", elfHeader(true, 62, 1), L"Published deployer core is an object file, not a library."},
        // Cut inside its program headers, and after them: what a copy that stopped early leaves.
        // Given the second, the system's loader would map pages past the end and die of SIGBUS.
        {"truncated", library.substr(0, 100), L"Published deployer core is truncated: its headers describe "},
        {"cut after its headers", library.substr(0, Orvena::Testing::CutInsideLoadedSegments(library)),
         L"Published deployer core is truncated: its headers describe "},
    };
    for (const auto& image : images) {
        SCOPED_TRACE(image.name);
        Orvena::Testing::WriteFile(Platform::MapPath(L"C:\\sandbox\\bad.dll"), image.content);
        // A new capture for each image keeps the count below from including lines of the image
        // before.
        DeployTraceCapture trace;
        const auto refused = Caught<KVWin32::CWin32Exception>([&] { Make(L"C:\\sandbox\\bad.dll"); });
        ASSERT_TRUE(refused);
        // 193 is the Win32 code for a bad executable format. Each kind of bad file must end in
        // this one code; only the trace tells them apart.
        EXPECT_EQ(refused->GetCode(), 193);
        // The file, the loader's own words on it, and the system's text with the file filled in.
        const std::wstring message = refused->GetMessage();
        // The start and the end of the message are fixed, while the loader's own words between the
        // brackets differ from image to image and are not compared.
        EXPECT_EQ(message.rfind(L"C:\\sandbox\\bad.dll (", 0), 0u) << KVCore::CString::ToMultiByte(message);
        EXPECT_TRUE(message.ends_with(L"): Error 193: C:\\sandbox\\bad.dll is not a valid Win32 application."))
            << KVCore::CString::ToMultiByte(message);
        const auto messages = trace.Messages();
        EXPECT_NE(std::find(messages.begin(), messages.end(), L"Unable to load deployer core C:\\sandbox\\bad.dll."),
                  messages.end());
        // Exactly one line may match, so a diagnosis that is missing and one that is written twice
        // both fail.
        EXPECT_EQ(std::count_if(messages.begin(), messages.end(),
                                [&](const std::wstring& m) { return m.rfind(image.line, 0) == 0; }),
                  1)
            << KVCore::CString::ToMultiByte(messages.empty() ? L"" : messages.back());
    }

    // A library without the export.
    std::filesystem::copy_file(KVDEPLOYMENT_STATUS_HANDLER, Platform::MapPath(L"C:\\sandbox\\other.dll"));
    // This file loads without trouble, so the failure comes from looking up CreateDeployer and not
    // from the image checks above.
    const auto noExport = Caught<KVWin32::CWin32Exception>([&] { Make(L"C:\\sandbox\\other.dll"); });
    ASSERT_TRUE(noExport);
    EXPECT_EQ(noExport->GetMessage().rfind(L"CreateDeployer not exported.", 0), 0u);
    EXPECT_NE(noExport->GetCode(), 0);
}

TEST_F(DeployerClientTest, VersionIsTracedOrItsAbsenceWarned) {
    {
        // The capture starts before Make because the version line is written during construction.
        // The returned client is a temporary and is destroyed at once.
        DeployTraceCapture trace;
        Make();
        const auto messages = trace.Messages();
        EXPECT_NE(std::find(messages.begin(), messages.end(), L"Loaded 'C:\\sandbox\\KVDeployerCore.dll' (7.3.120.4)."), messages.end());
    }
    Orvena::Testing::ScopedPlatformRoot root;
    // The library goes to the same path under a new root, so only its version information differs.
    // The missing version gives another message but does not stop the client from being made.
    Install(KVDEPLOYMENT_DEPLOYER_CORE_NO_VERSION);
    DeployTraceCapture trace;
    Make();
    const auto messages = trace.Messages();
    EXPECT_NE(std::find(messages.begin(), messages.end(), L"Loaded 'C:\\sandbox\\KVDeployerCore.dll' but failed to get version."),
              messages.end());
}

TEST_F(DeployerClientTest, CreationAndTracingFailuresReleaseEverything) {
    // The second case reports success but hands back no object, which must become 0x80004003, the
    // code for an invalid pointer. The tracing result 5 is positive and still counts as a failure,
    // so that check cannot be one for negative values only.
    const struct {
        json configuration;
        std::int32_t code;
    } cases[] = {
        {{{"create", static_cast<std::int32_t>(0x80040154u)}}, static_cast<std::int32_t>(0x80040154u)},
        {{{"createNoObject", true}}, static_cast<std::int32_t>(0x80004003u)},
        {{{"tracingResult", 5}}, 5},
        {{{"interfaces", {"IDeployer2"}}, {"tracingResult", static_cast<std::int32_t>(0x80004005u)}}, static_cast<std::int32_t>(0x80004005u)},
    };
    for (const auto& c : cases) {
        Orvena::Testing::ScopedPlatformRoot root;
        SetUp();
        Configure(c.configuration);
        const auto e = Caught<KVWin32::CWin32Exception>([&] { Make(); });
        ASSERT_TRUE(e) << c.configuration.dump();
        EXPECT_EQ(e->GetCode(), c.code) << c.configuration.dump();
        const auto calls = Calls();
        ASSERT_FALSE(calls.empty());
        // The constructor threw, so no destructor of the client ran. The library must still have
        // been unloaded, with no object left alive in it.
        EXPECT_EQ(calls.back()["operation"], "Unload");
        EXPECT_EQ(calls.back()["alive"], 0);
    }
}

TEST_F(DeployerClientTest, NegativeResultsBecomeTheirExceptions) {
    // This is Win32 error 193 wrapped as an HRESULT: the low word 0xC1 is 193.
    constexpr auto kFailure = static_cast<std::int32_t>(0x800700C1u);  // its text holds "%1"
    const KVDeploy::CPatchSpecifierEntry entry{Specifier(kGuidA, 1033), std::nullopt, L"a.msp", 4};
    const auto options = Options();
    // The deployment field separates the operations that throw CDeploymentException from those
    // that throw CComException. The insert is what replaces "%1" in the text: Deploy and
    // DeployCheckpointUpdate use the override file name, while DeployToInstance leaves it empty
    // although it was given one.
    const struct {
        const char* operation;
        std::function<void(CDeployerClient&)> call;
        bool deployment;
        std::wstring insert;
    } cases[] = {
        {"Deploy", [&](CDeployerClient& c) { c.Deploy(Specifier(kGuidA, 1033), L"C:\\s", options, L"a.msp"); }, true, L"a.msp"},
        {"DeployToInstance", [&](CDeployerClient& c) { c.DeployToInstance(L"I", Specifier(kGuidA, 1033), L"C:\\s", options, L"a.msp"); },
         true, L""},
        {"DeployCheckpointUpdate", [&](CDeployerClient& c) { c.DeployCheckpointUpdate(entry, {entry}, L"C:\\s", options); }, true,
         L"a.msp"},
        {"UninstallPatch", [&](CDeployerClient& c) { c.UninstallPatch(entry, options); }, false, L""},
        {"GetSuggestedVendorPatchFileName", [&](CDeployerClient& c) { c.GetSuggestedVendorPatchFileName(entry); }, false, L""},
        {"ProcessPreDeployOptions", [&](CDeployerClient& c) { c.ProcessPreDeployOptions(options); }, false, L""},
        {"ProcessPostDeployOptions", [&](CDeployerClient& c) { c.ProcessPostDeployOptions(options); }, false, L""},
        {"GetDownloadInformation", [&](CDeployerClient& c) { c.GetDownloadInformation(); }, false, L""},
    };
    for (const auto& c : cases) {
        Orvena::Testing::ScopedPlatformRoot root;
        SetUp();
        // The failure is tied to one operation name, so construction still succeeds and only the
        // call under test fails.
        Configure({{"interfaces", {"IDeployer2", "IDeployer3"}}, {"results", {{c.operation, kFailure}}}});
        {
            auto client = Make();
            if (c.deployment) {
                const auto e = Caught<CDeploymentException>([&] { c.call(*client); });
                ASSERT_TRUE(e) << c.operation;
                EXPECT_EQ(e->GetCode(), kFailure);
                EXPECT_EQ(e->GetInsert(), c.insert) << c.operation;
                // The text must contain the insert in place of "%1". With the empty insert of
                // DeployToInstance the sentence simply begins with a blank.
                EXPECT_NE(e->GetErrorText().find(c.insert + L" is not a valid Win32 application."), std::wstring::npos)
                    << KVCore::CString::ToMultiByte(e->GetErrorText());
                // A copy is a plain Win32 failure with the same code.
                const std::unique_ptr<KVCore::CException> copy(e->Clone());
                EXPECT_EQ(dynamic_cast<CDeploymentException*>(copy.get()), nullptr);
                EXPECT_EQ(copy->GetCode(), kFailure);
            } else {
                const auto e = Caught<KVWin32::CComException>([&] { c.call(*client); });
                ASSERT_TRUE(e) << c.operation;
                EXPECT_EQ(e->GetCode(), kFailure);
            }
        }
        // A failed operation must not upset the normal end of life: the block above has destroyed
        // the client, and its references must be gone before the unload.
        ExpectReleasedBeforeUnload();
    }
    Orvena::Testing::ScopedPlatformRoot root;
    SetUp();
    // Initialize runs inside the constructor, so this failure comes out of Make. It is a plain
    // CComException, and the interfaces already obtained must still be released before the library
    // goes.
    Configure({{"results", {{"Initialize", kFailure}}}});
    const auto e = Caught<KVWin32::CComException>([&] { Make(); });
    ASSERT_TRUE(e);
    ExpectReleasedBeforeUnload();
}

TEST(DeploymentException, InsertsFillTheSystemText) {
    // Inserts are filled in number order up to the first one that the text does not contain. The
    // first text has %1, %2 and %3, so the two without a value become empty; the second lacks %2,
    // so its %3 stays; the third lacks %1, so nothing changes. A repeated insert is replaced each
    // time.
    const struct {
        const wchar_t* text;
        const wchar_t* expected;
    } cases[] = {
        {L"Install %1 failed (%2) [%3].", L"Install a.msp failed () []."},
        {L"%1 then %3 but no two", L"a.msp then %3 but no two"},
        {L"No inserts %2 here.", L"No inserts %2 here."},
        {L"%1%1", L"a.mspa.msp"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(CDeploymentException::FillInserts(c.text, L"a.msp"), c.expected);
    }
}

}  // namespace
