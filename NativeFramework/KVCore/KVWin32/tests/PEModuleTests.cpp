#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>

#include "NativeFramework/KVCore/KVCore/Exception.h"
#include "NativeFramework/KVCore/KVCore/String.h"
#include "NativeFramework/KVCore/KVWin32/Handle.h"
#include "NativeFramework/KVCore/KVWin32/PEModule.h"
#include "NativeFramework/KVCore/KVWin32/Process.h"
#include "Platform/Windows/Process/Synchronization.h"
#include "NativeFramework/KVCore/KVWin32/Win32Exception.h"
#include "Platform/TestSupport/TestSupport.h"
#include "Platform/Windows/System/PlatformRoot.h"

namespace {

using namespace KVCore;
using namespace KVWin32;

// A minimal PE32 image: headers and one ".rsrc" section whose resource tree holds `type`
// (RT_VERSION is 16) with a VS_VERSIONINFO block of the given file version; no section at all
// when `type` is 0.
std::string TinyPe(std::uint32_t type, std::uint16_t major, std::uint16_t minor, std::uint16_t build,
                   std::uint16_t revision) {
    std::string image(0x400, '\0');
    auto put16 = [&](std::size_t at, std::uint32_t v) {
        image[at] = static_cast<char>(v);
        image[at + 1] = static_cast<char>(v >> 8);
    };
    auto put32 = [&](std::size_t at, std::uint32_t v) {
        put16(at, v & 0xFFFF);
        put16(at + 2, v >> 16);
    };
    image[0] = 'M';
    image[1] = 'Z';
    put32(0x3C, 0x40);
    std::memcpy(&image[0x40], "PE\0\0", 4);
    const std::size_t coff = 0x44;
    put16(coff, 0x14C);
    put16(coff + 2, type == 0 ? 0 : 1);
    put16(coff + 16, 224);
    put16(coff + 18, 0x0102);
    const std::size_t optional = coff + 20;
    put16(optional, 0x10B);
    put32(optional + 92, 16);  // data directories
    if (type == 0) return image;
    put32(optional + 96 + 2 * 8, 0x1000);  // resource directory RVA
    put32(optional + 96 + 2 * 8 + 4, 0x100);
    const std::size_t section = optional + 224;
    std::memcpy(&image[section], ".rsrc", 5);
    put32(section + 8, 0x200);
    put32(section + 12, 0x1000);
    put32(section + 16, 0x200);
    put32(section + 20, 0x200);

    const std::size_t rsrc = 0x200;
    put16(rsrc + 14, 1);
    put32(rsrc + 16, type);
    put32(rsrc + 20, 0x80000000u | 0x18);
    put16(rsrc + 0x18 + 14, 1);
    put32(rsrc + 0x18 + 16, 1);
    put32(rsrc + 0x18 + 20, 0x80000000u | 0x30);
    put16(rsrc + 0x30 + 14, 1);
    put32(rsrc + 0x30 + 16, 0x409);
    put32(rsrc + 0x30 + 20, 0x48);
    put32(rsrc + 0x48, 0x1000 + 0x58);
    put32(rsrc + 0x48 + 4, 92);

    const std::size_t block = rsrc + 0x58;
    put16(block, 92);
    put16(block + 2, 52);
    const char16_t key[] = u"VS_VERSION_INFO";
    for (std::size_t i = 0; i < 16; ++i) put16(block + 6 + 2 * i, key[i]);
    const std::size_t info = block + 40;
    put32(info, 0xFEEF04BD);
    put32(info + 4, 0x00010000);
    put32(info + 8, (static_cast<std::uint32_t>(major) << 16) | minor);
    put32(info + 12, (static_cast<std::uint32_t>(build) << 16) | revision);
    return image;
}

template <class Exception, class Action>
Exception Catch(Action action) {
    try {
        action();
    } catch (const Exception& e) {
        return e;
    }
    throw std::runtime_error("expected exception not thrown");
}

class PEModuleTest : public ::testing::Test {
protected:
    Orvena::Testing::ScopedPlatformRoot m_root;
};

TEST_F(PEModuleTest, VersionFromPeResourceAndElfNote) {
    const auto folder = Platform::Root() / "drive_c" / "Tools";
    std::filesystem::create_directories(folder);
    Orvena::Testing::WriteFile(folder / "Vorlenta.exe", TinyPe(16, 6, 3, 9600, 17415));
    Orvena::Testing::WriteFile(folder / "NoResources.exe", TinyPe(0, 0, 0, 0, 0));
    Orvena::Testing::WriteFile(folder / "IconOnly.exe", TinyPe(3, 1, 2, 3, 4));
    Orvena::Testing::WriteFile(folder / "readme.txt", "not a program");

    CVersion version;
    ASSERT_TRUE(CPEModule::GetVersion(L"C:\\TOOLS\\vorlenta.exe", version));
    EXPECT_EQ(version.ToString(), L"6.3.9600.17415");
    EXPECT_FALSE(CPEModule::GetVersion(L"C:\\Tools\\NoResources.exe", version));
    EXPECT_FALSE(CPEModule::GetVersion(L"C:\\Tools\\IconOnly.exe", version));
    EXPECT_FALSE(CPEModule::GetVersion(L"C:\\Tools\\readme.txt", version));
    EXPECT_EQ(Catch<CWin32Exception>([&] { CPEModule::GetVersion(L"C:\\Tools\\missing.exe", version); }).GetCode(), 2);

    const std::wstring child = CString::FromUtf8(KVCORE_TEST_CHILD);
    ASSERT_TRUE(CPEModule::GetVersion(child.c_str(), version));
    EXPECT_EQ(version.ToString(), L"3.14.15.92");
    // The test program itself carries no version note.
    EXPECT_FALSE(CPEModule().GetVersion(version));
}

TEST_F(PEModuleTest, ExecutableNames) {
    const std::wstring self = CPEModule::GetModuleFileNameW();
    EXPECT_EQ(std::filesystem::path(self).filename(), "KVCoreTests");
    EXPECT_EQ(CPEModule::GetProcessImageName(), self);
    EXPECT_EQ(CPEModule::GetModuleFileNameW(CPEModule().GetHandle()), self);
}

TEST_F(PEModuleTest, ImageNameOfAnotherProcess) {
    const std::wstring line = L"\"" + CString::FromUtf8(KVCORE_TEST_CHILD) + L"\" sleep 10000";
    const Platform::PROCESS_INFORMATION started = CProcess::Start(nullptr, line.c_str(), nullptr);
    const CHandle child(started.hProcess);
    const CHandle thread(started.hThread);
    const CHandle opened(
        Platform::OpenProcess(Platform::PROCESS_QUERY_LIMITED_INFORMATION, 0, started.dwProcessId));
    ASSERT_TRUE(opened);
    EXPECT_EQ(std::filesystem::path(CPEModule::GetProcessImageName(opened.Get())).filename(), "KVCoreTestChild");
    EXPECT_EQ(Platform::WaitForSingleObject(opened.Get(), 0), Platform::WAIT_TIMEOUT);
    ASSERT_TRUE(Platform::TerminateProcess(child.Get(), 1));
    EXPECT_EQ(Platform::WaitForSingleObject(opened.Get(), 10000), Platform::WAIT_OBJECT_0);
    EXPECT_EQ(Platform::OpenProcess(Platform::PROCESS_QUERY_LIMITED_INFORMATION, 0, 0x7FFFFFF0), nullptr);
}

TEST_F(PEModuleTest, LoadedLibrariesAndExports) {
    CPEModule zlib;
    zlib.Load(L"libz.so.1");
    EXPECT_FALSE(zlib.IsBorrowed());
    EXPECT_NE(zlib.GetProcAddress("zlibVersion"), nullptr);
    EXPECT_EQ(zlib.GetProcAddress("NoSuchExport"), nullptr);
    EXPECT_NE(CPEModule::GetModuleFileNameW(zlib.GetHandle()).find(L"libz.so"), std::wstring::npos);

    CPEModule kernel;
    kernel.Load(L"KERNEL32.DLL", CPEModule::LoadMode::AlreadyLoaded);
    EXPECT_TRUE(kernel.IsBorrowed());
    EXPECT_EQ(kernel.GetProcAddress("IsWow64Process2"), nullptr) << "an optional Windows export is absent";

    auto missing = Catch<CWin32Exception>([] { CPEModule().Load(L"C:\\nowhere\\KVDeployerCore.so"); });
    EXPECT_EQ(missing.GetCode(), 126);
    EXPECT_NE(missing.GetMessage().find(L"KVDeployerCore.so"), std::wstring::npos);

    CPEModule moved = std::move(zlib);
    Catch<CInvalidOperationException>([&] { zlib.GetProcAddress("zlibVersion"); });
    CVersion version;
    Catch<CInvalidOperationException>([&] { zlib.GetVersion(version); });
}

}  // namespace
