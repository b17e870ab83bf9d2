/*
 * The tests cover what CPEModule tells about programs and libraries: their version, their file
 * names, their exports and the errors of a failed load. Files are laid out below a temporary
 * platform root, where drive_c stands for drive C:, and are then addressed by Windows paths. Real
 * binaries take part as well: the test program itself, a child program and the system's zlib. A
 * file without a version gives false, while a file that can't be found or loaded throws.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "NativeFramework/KVCore/KVCore/Exception.h"
#include "NativeFramework/KVCore/KVCore/String.h"
#include "NativeFramework/KVCore/KVWin32/Handle.h"
#include "NativeFramework/KVCore/KVWin32/PEModule.h"
#include "NativeFramework/KVCore/KVWin32/Process.h"
#include "Platform/Windows/Process/Synchronization.h"
#include "NativeFramework/KVCore/KVWin32/Win32Exception.h"
#include "Platform/TestSupport/PeFixture.h"
#include "Platform/TestSupport/TestSupport.h"
#include "Platform/Windows/System/PlatformRoot.h"

namespace {

using namespace KVCore;
using namespace KVWin32;
using Orvena::Testing::TinyPe;
using Orvena::Testing::VersionBlock;

// Hands back a copy of the expected exception. Some callers ignore the result, since the
// runtime_error thrown when nothing was raised is check enough.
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
    // Built anew for each test, so files written by one test are not seen by the next.
    Orvena::Testing::ScopedPlatformRoot m_root;
};

TEST_F(PEModuleTest, VersionFromPeResourceAndElfNote) {
    const auto folder = Platform::Root() / "drive_c" / "Tools";
    std::filesystem::create_directories(folder);
    Orvena::Testing::WriteFile(folder / "Vorlenta.exe", TinyPe(Orvena::Testing::kRtVersion, VersionBlock(6, 3, 9600, 17415)));
    Orvena::Testing::WriteFile(folder / "NoResources.exe", Orvena::Testing::TinyPeWithoutResources());
    // Holds a well-formed version block under the icon type, which shows that the resource type
    // decides and not the content.
    Orvena::Testing::WriteFile(folder / "IconOnly.exe", TinyPe(Orvena::Testing::kRtIcon, VersionBlock(1, 2, 3, 4)));
    Orvena::Testing::WriteFile(folder / "readme.txt", "not a program");
    // A downloaded file's resource may be cut short or empty: no version, never an error.
    Orvena::Testing::WriteFile(folder / "Cut.exe", TinyPe(Orvena::Testing::kRtVersion, VersionBlock(1, 2, 3, 4).substr(0, 2)));
    Orvena::Testing::WriteFile(folder / "Empty.exe", TinyPe(Orvena::Testing::kRtVersion, ""));

    CVersion version;
    // The path differs in case from Tools/Vorlenta.exe on disk, so the lookup must ignore case on
    // a file system that may not.
    ASSERT_TRUE(CPEModule::GetVersion(L"C:\\TOOLS\\vorlenta.exe", version));
    EXPECT_EQ(version.ToString(), L"6.3.9600.17415");
    EXPECT_FALSE(CPEModule::GetVersion(L"C:\\Tools\\NoResources.exe", version));
    EXPECT_FALSE(CPEModule::GetVersion(L"C:\\Tools\\IconOnly.exe", version));
    EXPECT_FALSE(CPEModule::GetVersion(L"C:\\Tools\\readme.txt", version));
    EXPECT_FALSE(CPEModule::GetVersion(L"C:\\Tools\\Cut.exe", version));
    EXPECT_FALSE(CPEModule::GetVersion(L"C:\\Tools\\Empty.exe", version));
    // A missing file is told apart from one without a version: it throws with code 2 instead of
    // returning false.
    EXPECT_EQ(Catch<CWin32Exception>([&] { CPEModule::GetVersion(L"C:\\Tools\\missing.exe", version); }).GetCode(), 2);

    // The child is a native ELF program given by its own system path, so this takes the note
    // branch and not the resource one.
    const std::wstring child = CString::FromUtf8(KVCORE_TEST_CHILD);
    ASSERT_TRUE(CPEModule::GetVersion(child.c_str(), version));
    EXPECT_EQ(version.ToString(), L"3.14.15.92");
    // The test program itself carries no version note.
    EXPECT_FALSE(CPEModule().GetVersion(version));
}

TEST_F(PEModuleTest, ExecutableNames) {
    const std::wstring self = CPEModule::GetModuleFileNameW();
    EXPECT_EQ(std::filesystem::path(self).filename(), "KVCoreTests");
    // Without arguments both calls mean the running program, and a default CPEModule does too, as
    // the next line shows.
    EXPECT_EQ(CPEModule::GetProcessImageName(), self);
    EXPECT_EQ(CPEModule::GetModuleFileNameW(CPEModule().GetHandle()), self);
}

TEST_F(PEModuleTest, ImageNameOfAnotherProcess) {
    // The child sleeps for ten seconds, long enough to be looked at while it runs; the quotes keep
    // a path with blanks in one piece.
    const std::wstring line = L"\"" + CString::FromUtf8(KVCORE_TEST_CHILD) + L"\" sleep 10000";
    const Platform::PROCESS_INFORMATION started = CProcess::Start(nullptr, line.c_str(), nullptr);
    const CHandle child(started.hProcess);
    const CHandle thread(started.hThread);
    // A second handle opened by process id, so the name has to be found for a process known only
    // by its id, not through the handle that Start returned.
    const CHandle opened(
        Platform::OpenProcess(Platform::PROCESS_QUERY_LIMITED_INFORMATION, 0, started.dwProcessId));
    ASSERT_TRUE(opened);
    EXPECT_EQ(std::filesystem::path(CPEModule::GetProcessImageName(opened.Get())).filename(), "KVCoreTestChild");
    // A wait of zero milliseconds only polls: the timeout means that the child is still running
    // after the query.
    EXPECT_EQ(Platform::WaitForSingleObject(opened.Get(), 0), Platform::WAIT_TIMEOUT);
    // Ends the child early, so that it doesn't outlive the test; the wait on the other handle then
    // sees the same process finish.
    ASSERT_TRUE(Platform::TerminateProcess(child.Get(), 1));
    EXPECT_EQ(Platform::WaitForSingleObject(opened.Get(), 10000), Platform::WAIT_OBJECT_0);
    // An id that no process is expected to have gives a null handle, not an exception.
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
    // This mode takes a module that is already there and so only borrows it, unlike the library
    // loaded above. The name is found whatever its case.
    kernel.Load(L"KERNEL32.DLL", CPEModule::LoadMode::AlreadyLoaded);
    EXPECT_TRUE(kernel.IsBorrowed());
    EXPECT_EQ(kernel.GetProcAddress("IsWow64Process2"), nullptr) << "an optional Windows export is absent";

    auto missing = Catch<CWin32Exception>([] { CPEModule().Load(L"C:\\nowhere\\KVDeployerCore.so"); });
    EXPECT_EQ(missing.GetCode(), 126);
    EXPECT_NE(missing.GetMessage().find(L"KVDeployerCore.so"), std::wstring::npos);

    // After the move the source holds no module, and using it must throw rather than fall back to
    // the running program, which a default CPEModule stands for.
    CPEModule moved = std::move(zlib);
    Catch<CInvalidOperationException>([&] { zlib.GetProcAddress("zlibVersion"); });
    CVersion version;
    Catch<CInvalidOperationException>([&] { zlib.GetVersion(version); });
}

// The loader's words name a file by the system's path of it, never by where this machine keeps
// it below the platform root.
TEST_F(PEModuleTest, ALoadFailureNamesFilesByTheirSystemPaths) {
    std::filesystem::create_directories(Platform::MapPath(L"C:\\Lib\\Sub Folder"));
    // The literal is in two parts because E is a hexadecimal digit and would otherwise be read as
    // part of the \x7f escape. The file has the ELF signature but ends right after it.
    Orvena::Testing::WriteFile(Platform::MapPath(L"C:\\Lib\\short.dll"), "\x7f" "ELF");
    Orvena::Testing::WriteFile(Platform::MapPath(L"C:\\Lib\\Sub Folder\\text.dll"), "just some text\n");
    // Covers a missing file, a cut-off one, the same file in another spelling, and one that is
    // plain text. The message must repeat the name as the caller spelled it, so SHORT.dll is not
    // turned into short.dll.
    for (const wchar_t* name : {L"C:\\nowhere\\KVDeployerCore.so", L"C:\\Lib\\short.dll", L"c:\\lib\\SHORT.dll",
                                L"C:\\Lib\\Sub Folder\\text.dll"}) {
        const auto failure = Catch<CWin32Exception>([&] { CPEModule().Load(name); });
        const std::string message = CString::ToMultiByte(failure.GetMessage());
        SCOPED_TRACE(message);
        EXPECT_EQ(message.find(m_root.Path().string()), std::string::npos);
        EXPECT_EQ(message.find("drive_c"), std::string::npos);
        EXPECT_NE(message.find(CString::ToMultiByte(name)), std::string::npos);
    }
}

}  // namespace
