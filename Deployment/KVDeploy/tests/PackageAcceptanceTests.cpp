#include "Deployment/KVDeploy/PackageAcceptance.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "Deployment/KVDeployment/tests/OptionsTestSupport.h"
#include "Lib/Opc/VersionedContainer.h"
#include "Lib/Opc/tests/OpcTestSupport.h"
#include "NativeFramework/KVCore/KVCore/Convert.h"
#include "NativeFramework/KVCore/KVCore/Security/Cryptography/X509Certificate.h"
#include "NativeFramework/KVCore/KVWin32/RegistryKey.h"
#include "Platform/Windows/System/PlatformRoot.h"

namespace KVDeploy {
namespace {

namespace fs = std::filesystem;
using KVDeployment::Testing::DeployTraceCapture;
using KVDeployment::Testing::Narrow;
using ::testing::Contains;
using ::testing::HasSubstr;

constexpr const wchar_t* kSandbox = L"C:\\Sandbox";

// Every part a deployable package needs.
std::map<std::string, std::string> FullParts() {
    std::map<std::string, std::string> parts;
    for (const char* name :
         {"externalIdentifiers.xml", "machineManifest.xml", "patchSpecifiers.xml", "coreDeploymentOptions.xml",
          "nonCoreDeploymentOptions.xml", "deployment/deployActions.obf", "deployment/languages.xml",
          "deployment/patchDeployments.obf", "deployment/urls.obf", "deployment/KVDeployerCore.dll",
          "deployment/vendorCertificates.xml", "supportFiles/7z.dll", "supportFiles/RZ4.exe",
          "supportFiles/Vorlenta.exe", "supportFiles/Vorlenta64.exe"}) {
        parts[name] = std::string("content of ") + name;
    }
    return parts;
}

std::wstring Thumbprint(const std::string& certificate) {
    const auto der = Orvena::Testing::GetCodeSigningCertificates().Der(certificate);
    const KVCore::Security::Cryptography::CX509Certificate parsed(der.data(), static_cast<std::uint32_t>(der.size()));
    return KVCore::CConvert::ToHexString(parsed.GetThumbprint());
}

class PackageAcceptanceTest : public OpcTesting::PackageTest {
protected:
    void SetUp() override {
        PackageTest::SetUp();
        fs::create_directories(Platform::MapPath(kSandbox));
    }

    // Makes the package into the sandbox and opens it with `signers`.
    OpenedPackage Open(const std::map<std::string, std::string>& parts, const std::string& recipe,
                       const std::vector<std::wstring>& signers = {}) {
        const fs::path made = Make(parts, recipe);
        fs::copy_file(made, Platform::MapPath(kSandbox) / "package.zip", fs::copy_options::overwrite_existing);
        return OpenDeploymentPackage(kSandbox, L"package.zip", signers);
    }

    void SetSignerListPath(const std::wstring& value) {
        const auto key = KVWin32::CRegistryKey::LocalMachine.OpenSubKey(L"SOFTWARE", Platform::KEY_ALL_ACCESS)
                             .CreateSubKey(L"QUIVORA\\KVDeployment");
        ASSERT_EQ(Platform::RegSetValueExW(key.GetHandle(), L"AuthorizedMachineRemediatorsPath", 0, Platform::REG_SZ,
                                           reinterpret_cast<const Platform::BYTE*>(value.c_str()),
                                           static_cast<Platform::DWORD>((value.size() + 1) * sizeof(wchar_t))),
                  Platform::ERROR_SUCCESS);
    }
    std::wstring WriteSignerList(const std::string& content) {
        Orvena::Testing::WriteFile(Platform::MapPath(L"C:\\signers.xml"), content);
        return L"C:\\signers.xml";
    }

    std::vector<std::string> SandboxListing() {
        std::vector<std::string> names;
        for (const auto& entry : fs::recursive_directory_iterator(Platform::MapPath(kSandbox))) {
            names.push_back(fs::relative(entry.path(), Platform::MapPath(kSandbox)).string());
        }
        std::sort(names.begin(), names.end());
        return names;
    }
};

TEST_F(PackageAcceptanceTest, OnlyAnIntactPackageSignedUnderATrustedRootOpens) {
    struct Case {
        const char* name;
        std::string recipe;
        std::uint32_t result;
    };
    const Case cases[] = {
        {"signed", SignedBy("signer"), 0},
        {"unsigned", "", kErrorPackageRefused},
        {"listed part rewritten", SignedBy("signer") + R"(, "tamper": [{"item": "machineManifest.xml", "text": "<x/>"}])",
         kErrorPackageRefused},
        {"untrusted CA", SignedBy("straysigner"), kErrorPackageRefused},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DeployTraceCapture trace;
        const OpenedPackage opened = Open(FullParts(), c.recipe);
        EXPECT_EQ(opened.result, c.result);
        EXPECT_EQ(opened.container != nullptr, c.result == 0);
        if (c.result == 0) {
            EXPECT_THAT(trace.Messages(),
                        Contains(L"Deploy package 'package.zip' successfully opened and verified signed for package IO"));
        }
    }
    EXPECT_THAT(SandboxListing(), ::testing::ElementsAre("package.zip"));
    const OpenedPackage missing = OpenDeploymentPackage(kSandbox, L"absent.zip", {});
    EXPECT_EQ(missing.result, kErrorPackageRefused);
}

TEST_F(PackageAcceptanceTest, UnsignedPackageIsRefusedWithItsOwnMessage) {
    DeployTraceCapture trace;
    EXPECT_EQ(Open(FullParts(), "").result, kErrorPackageRefused);
    EXPECT_THAT(trace.Messages(), Contains(L"Deploy package 'package.zip' is not signed."));
}

TEST_F(PackageAcceptanceTest, ConfiguredSignerListDecidesWhoMayDeploy) {
    SetSignerListPath(WriteSignerList(
        "<authorizedMachineRemediators><machineRemediator><signingCertThumbprint>" + Narrow(Thumbprint("second")) +
        "</signingCertThumbprint></machineRemediator><machineRemediator><other/><signingCertThumbprint>" +
        Narrow(Thumbprint("signer")) +
        "</signingCertThumbprint><signingCertThumbprint>ignored</signingCertThumbprint></machineRemediator>"
        "</authorizedMachineRemediators>"));
    const AuthorizedSigners signers = ParseAuthorizedMachineRemediatorsFile();
    ASSERT_EQ(signers.result, 0u);
    EXPECT_EQ(signers.thumbprints, (std::vector<std::wstring>{Thumbprint("second"), Thumbprint("signer")}));

    EXPECT_EQ(Open(FullParts(), SignedBy("signer"), signers.thumbprints).result, 0u);

    SetSignerListPath(WriteSignerList("<authorizedMachineRemediators><machineRemediator><signingCertThumbprint>" +
                                      Narrow(Thumbprint("second")) +
                                      "</signingCertThumbprint></machineRemediator></authorizedMachineRemediators>"));
    DeployTraceCapture trace;
    const OpenedPackage refused = Open(FullParts(), SignedBy("signer"), ParseAuthorizedMachineRemediatorsFile().thumbprints);
    EXPECT_EQ(refused.result, kErrorSignerRefused);
    EXPECT_EQ(refused.container, nullptr);
    EXPECT_THAT(trace.Messages(),
                Contains(L"Deploy package not signed by an authorized signer: '0x" + Thumbprint("signer") + L"'"));
}

TEST_F(PackageAcceptanceTest, SignerListThatCannotBeReadStopsTheRun) {
    EXPECT_EQ(ParseAuthorizedMachineRemediatorsFile().result, 0u);  // no setting: the empty list
    SetSignerListPath(L"C:\\no-such-list.xml");
    EXPECT_EQ(ParseAuthorizedMachineRemediatorsFile().result, kErrorInvalidData);
    SetSignerListPath(WriteSignerList("<machineRemediators/>"));
    EXPECT_EQ(ParseAuthorizedMachineRemediatorsFile().result, kErrorInvalidData);
    SetSignerListPath(L"");
    EXPECT_EQ(ParseAuthorizedMachineRemediatorsFile().result, 0u);
}

TEST_F(PackageAcceptanceTest, RequiredPartsAreNamedInTableOrder) {
    struct Case {
        const char* name;
        std::vector<std::string> removed;
        std::string extra;  // recipe text
        std::uint32_t result;
        std::wstring message;
    };
    const std::wstring prefix = L"Deployment package is missing the following required part names: ";
    const Case cases[] = {
        {"complete", {}, "", 0, L"All required parts found in the deployment package."},
        {"one support file", {"supportFiles/Vorlenta64.exe"}, "", kErrorMissingPart,
         prefix + L"supportFiles/Vorlenta64.exe"},
        {"two parts",
         {"supportFiles/RZ4.exe", "externalIdentifiers.xml"},
         "",
         kErrorMissingPart,
         prefix + L"externalIdentifiers.xml, supportFiles/RZ4.exe"},
        {"no support files",
         {"supportFiles/7z.dll", "supportFiles/RZ4.exe", "supportFiles/Vorlenta.exe", "supportFiles/Vorlenta64.exe"},
         "",
         0,
         L"All required parts found in the deployment package."},
        {"unlisted part", {}, R"(, "parts": {"deployment/urls.obf": {"listed": "none"}})", kErrorMissingPart,
         prefix + L"deployment/urls.obf"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto parts = FullParts();
        for (const auto& name : c.removed) parts.erase(name);
        const OpenedPackage opened = Open(parts, SignedBy("signer") + c.extra);
        ASSERT_EQ(opened.result, 0u);
        DeployTraceCapture trace;
        EXPECT_EQ(VerifyDeploymentPackageHasRequiredParts(*opened.container), c.result);
        EXPECT_THAT(trace.Messages(), Contains(c.message));
    }
}

TEST_F(PackageAcceptanceTest, VendorPatchesLandDecodedAndReplaceFiles) {
    Orvena::Testing::WriteFile(Platform::MapPath(L"C:\\Sandbox\\a.exe"), "old");
    auto parts = FullParts();
    parts["vendorPatches/a.exe"] = "vendor a";
    parts["vendorPatches/sub/b.msu"] = "vendor b";
    const OpenedPackage opened =
        Open(parts, SignedBy("signer") + R"(, "parts": {"vendorPatches/a.exe": {"encode": {}}})");
    ASSERT_EQ(opened.result, 0u);
    EXPECT_EQ(ExtractPatchInstallerPartsToSandbox(*opened.container, kSandbox), 0u);
    EXPECT_EQ(Orvena::Testing::ReadFile(Platform::MapPath(L"C:\\Sandbox\\a.exe")), "vendor a");
    EXPECT_EQ(Orvena::Testing::ReadFile(Platform::MapPath(L"C:\\Sandbox\\sub\\b.msu")), "vendor b");

    const OpenedPackage without = Open(FullParts(), SignedBy("signer"));
    DeployTraceCapture trace;
    EXPECT_EQ(ExtractPatchInstallerPartsToSandbox(*without.container, kSandbox), 0u);
    EXPECT_THAT(trace.Messages(), Contains(L"No vendor patch installers in the deployment package."));
}

TEST_F(PackageAcceptanceTest, VendorPatchNameLeavingTheSandboxEndsTheExtraction) {
    auto parts = FullParts();
    parts["vendorPatches/x.exe"] = "vendor";
    const OpenedPackage opened =
        Open(parts, SignedBy("signer") + R"(, "parts": {"vendorPatches/x.exe": {"itemName": "vendorPatches/a/%2E%2E/%2E%2E/x.exe"}})");
    ASSERT_EQ(opened.result, 0u);
    EXPECT_THROW(ExtractPatchInstallerPartsToSandbox(*opened.container, kSandbox), KVCore::CInvalidOperationException);
    EXPECT_FALSE(fs::exists(Platform::MapPath(L"C:\\x.exe")));
}

TEST_F(PackageAcceptanceTest, SandboxPathsTakeOnlyPlainNames) {
    for (const wchar_t* name : {L"../x", L"a/../../x", L"C:\\x", L"C:x", L"/x", L"a//b", L"./x", L"a\\..\\x"}) {
        SCOPED_TRACE(Narrow(name));
        EXPECT_EQ(MakeSandboxFilePath(kSandbox, name), L"");
    }
    EXPECT_EQ(MakeSandboxFilePath(kSandbox, L"a/b.txt"), L"C:\\Sandbox\\a\\b.txt");
    EXPECT_TRUE(fs::is_directory(Platform::MapPath(L"C:\\Sandbox\\a")));
}

class DeployerCoreExtractionTest : public PackageAcceptanceTest {
protected:
    std::unique_ptr<Opc::CVersionedContainer> Package(const std::string& core) {
        auto parts = FullParts();
        parts["deployment/KVDeployerCore.dll"] = core;
        OpenedPackage opened = Open(parts, SignedBy("signer") + R"(, "parts": {"deployment/KVDeployerCore.dll": {"encode": {}}})");
        EXPECT_EQ(opened.result, 0u);
        return std::move(opened.container);
    }
    const fs::path m_target = Platform::MapPath(L"C:\\Sandbox\\KVDeployerCore.dll");
};

TEST_F(DeployerCoreExtractionTest, PackagedLibraryIsWrittenDecoded) {
    const auto container = Package("the library");
    const DeployerCoreExtraction extraction = ExtractDeployerCoreToSandbox(*container, kSandbox, KVCore::CVersion(L"9.9"));
    EXPECT_EQ(extraction.result, 0u);
    EXPECT_EQ(extraction.path, L"C:\\Sandbox\\KVDeployerCore.dll");
    EXPECT_EQ(Orvena::Testing::ReadFile(m_target), "the library");
}

TEST_F(DeployerCoreExtractionTest, PushedLibraryMustExistWithTheExactVersion) {
    const auto container = Package("");
    EXPECT_EQ(ExtractDeployerCoreToSandbox(*container, kSandbox, KVCore::CVersion(L"7.3.120.4")).result,
              kErrorFileNotFound);
    fs::copy_file(KVDEPLOY_DEPLOYER_CORE, m_target);  // carries version 7.3.120.4
    EXPECT_EQ(ExtractDeployerCoreToSandbox(*container, kSandbox, KVCore::CVersion(L"7.3.120.4")).result, 0u);
    DeployTraceCapture trace;
    EXPECT_EQ(ExtractDeployerCoreToSandbox(*container, kSandbox, KVCore::CVersion(L"7.3")).result,
              kErrorVersionMismatch);
    EXPECT_THAT(trace.Messages(), Contains(L"'C:\\Sandbox\\KVDeployerCore.dll' version mismatch. Expected version "
                                           L"('7.3'), actual version ('7.3.120.4')"));
}

}  // namespace
}  // namespace KVDeploy
