/*
 * Tests how CDeploymentPackageReader::ReadDeployerCoreData picks the bytes of the deployer core:
 * from the package's own part, or from a file named by the DeployerCorePath registry value. The
 * fixture builds a signed package, writes the registry value and places files on the emulated
 * drive C:. A test sets these up, opens the package in a CVersionedContainer and then compares the
 * returned bytes and names, or the error. The registry value has to be in place before the read,
 * not before the container is opened.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Deployment/KVDeployment/DeploymentPackageReader.h"
#include "Deployment/KVDeployment/tests/OptionsTestSupport.h"
#include "Lib/Opc/VersionedContainer.h"
#include "Lib/Opc/tests/OpcTestSupport.h"
#include "NativeFramework/KVCore/KVWin32/RegistryKey.h"
#include "NativeFramework/KVCore/KVWin32/Win32Exception.h"
#include "Platform/Windows/System/PlatformRoot.h"

namespace {

using KVDeployment::CDeploymentPackageReader;
using KVDeployment::Testing::MessageOf;
namespace fs = std::filesystem;

constexpr const char* kPart = "deployment/KVDeployerCore.dll";

class DeployerCoreSourceTest : public OpcTesting::PackageTest {
protected:
    // A package whose core part is stored encoded; none without `core`.
    fs::path Package(const std::string* core) {
        // A null core still gives a package with a part in it, other.xml, so a read fails on the
        // one part that is absent and not on an empty package.
        if (core == nullptr) return Make({{"other.xml", "<x/>"}}, SignedBy("signer"));
        // The raw string begins with a comma because it continues the options text that SignedBy
        // returns. It spells the part name out, so it has to change together with kPart.
        return Make({{kPart, *core}},
                    SignedBy("signer") + R"(, "parts": {"deployment/KVDeployerCore.dll": {"encode": {}}})");
    }

    // Works in the 32-bit registry view, which on 64-bit Windows is apart from the 64-bit one
    // under SOFTWARE. The key is created on the first call and opened by later ones, so a test can
    // call this repeatedly.
    KVWin32::CRegistryKey OverrideKey() {
        return KVWin32::CRegistryKey::LocalMachine.OpenSubKey(L"SOFTWARE", Platform::KEY_ALL_ACCESS | Platform::KEY_WOW64_32KEY)
            .CreateSubKey(L"QUIVORA\\QA\\KVDeployment");
    }
    // Returns void because ASSERT_EQ needs that. A failed assertion leaves this helper but does
    // not stop the calling test.
    void SetOverride(const std::wstring& value, Platform::DWORD type = Platform::REG_SZ) {
        const auto key = OverrideKey();
        // The size is in bytes and counts the terminator, so an empty value is stored as one null
        // character and not as zero bytes.
        ASSERT_EQ(Platform::RegSetValueExW(key.GetHandle(), L"DeployerCorePath", 0, type,
                                           reinterpret_cast<const Platform::BYTE*>(value.c_str()),
                                           static_cast<Platform::DWORD>((value.size() + 1) * sizeof(wchar_t))),
                  Platform::ERROR_SUCCESS);
    }
    // A file on drive C: of the platform root, returned as its Windows path.
    std::wstring PlaceFile(const fs::path& source, const char* name, fs::perms perms = fs::perms(0644)) {
        const fs::path target = m_root.Path() / "drive_c" / "qa" / name;
        fs::create_directories(target.parent_path());
        fs::copy_file(source, target, fs::copy_options::overwrite_existing);
        // The mode is set after the copy, so it does not depend on the mode of the source file.
        // With the default 0644 the owner alone may write.
        fs::permissions(target, perms);
        // Widens the name char by char, which holds for ASCII names only.
        return L"C:\\qa\\" + std::wstring(name, name + std::strlen(name));
    }

    static std::vector<std::uint8_t> FileBytes(const fs::path& path) {
        const std::string text = Orvena::Testing::ReadFile(path);
        // String iterators do not convert to uint8_t, so these braces select the range constructor
        // and not a list of two elements.
        return {text.begin(), text.end()};
    }

    // The length 24 is given because the literal holds zero bytes; without it the string would end
    // after three characters. With the 5000 letters the core is 5024 bytes long, with bytes that a
    // text-minded reader would cut or change.
    const std::string m_core = std::string("MZ\x90\0core library bytes\0\xff", 24) + std::string(5000, 'k');
};

TEST_F(DeployerCoreSourceTest, PackagePartIsReadDecodedWhenNoOverrideApplies) {
    const auto package = Package(&m_core);
    const fs::path missing = m_temp.Path() / "nothing-here.dll";
    const struct {
        const char* name;
        std::function<void()> prepare;
    } cases[] = {
        {"no key", [] {}},
        {"key without value", [&] { OverrideKey(); }},
        {"empty value", [&] { SetOverride(L""); }},
        {"missing file", [&] { SetOverride(L"C:\\qa\\missing.dll"); }},
    };
    // Each case adds to the one before: key, then an empty value, then a value naming nothing.
    for (const auto& c : cases) {
        c.prepare();
        // Opened anew for each case, so no case can profit from what an earlier read left in the
        // container.
        Opc::CVersionedContainer container(package.wstring(), nullptr, true);
        const auto data = CDeploymentPackageReader::ReadDeployerCoreData(container);
        // The comparison is with the plain bytes, although the part is stored encoded, so the read
        // has to decode it.
        EXPECT_EQ(data.GetData(), std::vector<std::uint8_t>(m_core.begin(), m_core.end())) << c.name;
        EXPECT_EQ(data.GetFileName(), L"KVDeployerCore.dll") << c.name;
        EXPECT_EQ(data.GetPackagePath(), L"deployment/KVDeployerCore.dll") << c.name;
    }
}

TEST_F(DeployerCoreSourceTest, OverrideWithVersionReplacesThePart) {
    SetOverride(PlaceFile(KVDEPLOYMENT_STATUS_HANDLER, "core.dll"));
    const auto expected = FileBytes(KVDEPLOYMENT_STATUS_HANDLER);
    // The second round uses a package without the part, which shows that an override is enough by
    // itself.
    for (const bool withPart : {true, false}) {
        Opc::CVersionedContainer container(Package(withPart ? &m_core : nullptr).wstring(), nullptr, true);
        // The capture has to exist before the read, or the message about the override would be
        // missed.
        KVDeployment::Testing::DeployTraceCapture trace;
        const auto data = CDeploymentPackageReader::ReadDeployerCoreData(container);
        EXPECT_EQ(data.GetData(), expected);
        // The data keeps the names of the replaced part; the override's own name, core.dll, shows
        // up only in the trace.
        EXPECT_EQ(data.GetFileName(), L"KVDeployerCore.dll");
        EXPECT_EQ(data.GetPackagePath(), L"deployment/KVDeployerCore.dll");
        bool named = false;
        for (const auto& line : trace.Messages()) named |= line.find(L"C:\\qa\\core.dll") != std::wstring::npos;
        EXPECT_TRUE(named);
    }
}

// The override's bytes are those whose version was read: a write into the file in between,
// in place, changes nothing of what is returned.
TEST_F(DeployerCoreSourceTest, OverrideWrittenInPlaceAfterItsVersionCheckGivesTheCheckedBytes) {
    const std::wstring path = PlaceFile(KVDEPLOYMENT_STATUS_HANDLER, "core.dll");
    SetOverride(path);
    const auto expected = FileBytes(KVDEPLOYMENT_STATUS_HANDLER);
    Opc::CVersionedContainer container(Package(&m_core).wstring(), nullptr, true);
    bool written = false;
    // The hook is bound to the message the reader traces once it has the version, which places the
    // write between check and return. The text has to match the reader's message, version number
    // included.
    KVDeployment::Testing::DeployTraceCapture trace(std::make_shared<KVDeployment::Testing::TraceHook>(
        L"Using the deployer core '" + path + L"' (9.25.1.0) in place of the package's part '" +
            std::wstring(kPart, kPart + std::strlen(kPart)) + L"'.",
        [&] {
            // Opening for both input and output keeps the existing content and the same file;
            // output alone would truncate it first.
            std::fstream file(Platform::MapPath(path), std::ios::in | std::ios::out | std::ios::binary);
            file.write(std::string(expected.size(), 'x').data(), static_cast<std::streamsize>(expected.size()));
            written = file.good();
        }));
    const auto data = CDeploymentPackageReader::ReadDeployerCoreData(container);
    // Without this the test would also pass if the hook had never run.
    ASSERT_TRUE(written);
    EXPECT_EQ(Orvena::Testing::ReadFile(Platform::MapPath(path)), std::string(expected.size(), 'x'));
    EXPECT_TRUE(data.GetData() == expected);
}

TEST_F(DeployerCoreSourceTest, UnusableOverridesFailAlthoughThePackageHoldsThePart) {
    const auto package = Package(&m_core);
    const fs::path text = m_temp.Path() / "notes.txt";
    Orvena::Testing::WriteFile(text, "not a library");

    // One container serves the three refusals below while the registry value changes, so the
    // override must be looked up at each read.
    SetOverride(PlaceFile(text, "text.dll"));
    Opc::CVersionedContainer container(package.wstring(), nullptr, true);
    EXPECT_EQ(MessageOf<KVCore::CInvalidOperationException>([&] { CDeploymentPackageReader::ReadDeployerCoreData(container); }),
              L"Deployer Core File is missing version info");

    // Others than the owner could put their code into this process.
    SetOverride(PlaceFile(KVDEPLOYMENT_STATUS_HANDLER, "shared.dll", fs::perms(0664)));
    EXPECT_EQ(MessageOf<KVCore::CInvalidOperationException>([&] { CDeploymentPackageReader::ReadDeployerCoreData(container); }),
              L"Deployer Core File 'C:\\qa\\shared.dll' is writable by other users");

    // A number in place of a string cannot go through SetOverride, so the value is written
    // directly. It replaces the path set before and fails with a different exception type than an
    // unusable file does.
    const Platform::DWORD number = 1;
    const auto key = OverrideKey();
    ASSERT_EQ(Platform::RegSetValueExW(key.GetHandle(), L"DeployerCorePath", 0, Platform::REG_DWORD,
                                       reinterpret_cast<const Platform::BYTE*>(&number), sizeof(number)),
              Platform::ERROR_SUCCESS);
    EXPECT_THROW(CDeploymentPackageReader::ReadDeployerCoreData(container), KVWin32::CWin32Exception);
}

// No override is set here, so the package is the only source and its lack of the part becomes the
// error.
TEST_F(DeployerCoreSourceTest, PackageWithoutThePartNamesPackageAndPart) {
    const auto package = Package(nullptr);
    Opc::CVersionedContainer container(package.wstring(), nullptr, true);
    EXPECT_EQ(MessageOf<KVCore::CInvalidOperationException>([&] { CDeploymentPackageReader::ReadDeployerCoreData(container); }),
              L"Deployment package '" + container.GetPackagePath() + L"' is missing part named 'deployment/KVDeployerCore.dll'");
}

TEST(DeployerCoreSourceData, ConstructorRefusesEmptyNames) {
    // Empty data is accepted; the refusals below concern the names alone.
    EXPECT_EQ(KVDeployment::CDeployerCoreSourceData({}, L"a.dll", L"deployment/a.dll").GetData().size(), 0u);
    // Both names are empty, and the exception names fileName, so that one is checked first.
    const auto fileName = KVDeployment::Testing::Caught<KVCore::CArgumentException>(
        [] { KVDeployment::CDeployerCoreSourceData({1}, L"", L""); });
    ASSERT_TRUE(fileName);
    EXPECT_EQ(fileName->GetParamName(), L"fileName");
    const auto packagePath = KVDeployment::Testing::Caught<KVCore::CArgumentException>(
        [] { KVDeployment::CDeployerCoreSourceData({1}, L"a.dll", L""); });
    ASSERT_TRUE(packagePath);
    EXPECT_EQ(packagePath->GetParamName(), L"packagePath");
}

}  // namespace
