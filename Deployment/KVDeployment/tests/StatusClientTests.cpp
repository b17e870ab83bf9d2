#include "Deployment/KVDeployment/StatusClient.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <functional>
#include <optional>
#include <ostream>
#include <utility>

#include "Deployment/KVDeployment/tests/OptionsTestSupport.h"
#include "Deployment/KVDeployment/tests/StatusTestSupport.h"
#include "NativeFramework/KVCore/KVWin32/Handle.h"
#include "NativeFramework/KVCore/KVWin32/Win32Exception.h"
#include "Platform/TestSupport/ElfImageMaker.h"
#include "Platform/TestSupport/OwnProcess.h"
#include "Platform/TestSupport/SystemLibraries.h"
#include "Platform/Windows/Files/FileApi.h"
#include "Platform/Windows/Process/Modules.h"
#include "Platform/Windows/System/WideText.h"

namespace KVDeployment {
namespace {

using Testing::Narrow;
using ::testing::HasSubstr;

constexpr const wchar_t* kDeploymentId = L"6c1f0e58-2b7a-4d8e-9f3a-0b1c2d3e4f50";

TEST(StatusStatesTest, NamesBothWays) {
    const std::pair<PatchStateTarget, const wchar_t*> patches[] = {
        {PatchStateTarget::Failed, L"Failed"}, {PatchStateTarget::PendingReboot, L"PendingReboot"},
        {PatchStateTarget::FileIsMissing, L"FileIsMissing"}, {PatchStateTarget::Uninstalled, L"Uninstalled"}};
    for (const auto& [state, name] : patches) {
        EXPECT_STREQ(PatchStateTargetExt::ToString(state), name);
        EXPECT_EQ(PatchStateTargetExt::Parse(name), state);
    }
    EXPECT_EQ(static_cast<int>(PatchStateTargetExt::Parse(L"FileIsMissing")), 193);
    EXPECT_STREQ(MachineStateTargetExt::ToString(static_cast<MachineStateTarget>(34)), L"VorlentaPending");
    EXPECT_EQ(MachineStateTargetExt::Parse(L"FileDownloadsFailed"), MachineStateTarget::FileDownloadsFailed);

    for (const wchar_t* text : {L"failed", L" Failed", L"Failed ", L"", L"VorlentaPending"}) {
        const auto e = Testing::Caught<KVCore::CArgumentOutOfRangeException>([&] { PatchStateTargetExt::Parse(text); });
        ASSERT_TRUE(e);
        EXPECT_EQ(e->GetParamName(), L"value");
        EXPECT_EQ(e->GetActualValue(), text);
    }
    const auto unknown = Testing::Caught<KVCore::CArgumentOutOfRangeException>(
        [] { PatchStateTargetExt::ToString(static_cast<PatchStateTarget>(2)); });
    ASSERT_TRUE(unknown);
    EXPECT_EQ(unknown->GetParamName(), L"status");
    EXPECT_EQ(unknown->GetActualValue(), L"2");
    EXPECT_THROW(MachineStateTargetExt::Parse(L"Executing"), KVCore::CArgumentOutOfRangeException);
}

TEST(StatusStatesTest, FailureFlags) {
    for (int value : {1, 10, 39, 191, 192, 193}) {
        EXPECT_TRUE(PatchStateTargetExt::IsFailure(static_cast<PatchStateTarget>(value))) << value;
    }
    for (int value : {4, 5, 6, 38, 40, 99, 100}) {
        EXPECT_FALSE(PatchStateTargetExt::IsFailure(static_cast<PatchStateTarget>(value))) << value;
    }
    for (int value : {1, 10, 42}) EXPECT_TRUE(MachineStateTargetExt::IsFailure(static_cast<MachineStateTarget>(value)));
    for (int value : {34, 35, 36, 37, 41, 43, 99}) {
        EXPECT_FALSE(MachineStateTargetExt::IsFailure(static_cast<MachineStateTarget>(value))) << value;
    }
}

class StatusClientTest : public Testing::StatusHandlerTest {};

// The records as the handler library receives them, against the same records packed by Python.
TEST_F(StatusClientTest, RecordsMatchTheirPackedLayout) {
    const std::wstring handler = Install(KVDEPLOYMENT_STATUS_HANDLER, L"C:\\Handlers\\Offline.dll");
    Configure(handler, {{"results", {{"RequestExternalReboot", {3010}}}}, {"defaultResult", 7}});
    const KVCore::CGuid id = KVCore::CGuid::Parse(kDeploymentId);
    const KVCore::CDateTime time(638'700'000'000'000'123, KVCore::DateTimeKind::Utc);
    {
        CStatusClient client(handler);
        EXPECT_EQ(client.ReportPatchStatusOffline(id, -5, 1234567890123, PatchStateTarget::FileIsMissing, true, false, time), 7);
        client.ReportPatchStatusOffline(id, -5, 1234567890123, PatchStateTarget::FileIsMissing, true, false, -2147467259, time);
        client.ReportMachineStatusOffline(id, 42, MachineStateTarget::VorlentaPending, false, true, time);
        client.ReportMachineStatusOffline(id, 42, MachineStateTarget::Failed, true, true, 1603, time);
        client.ReportPatchStatusOnline(L"https://track.example/s?\u00e9", id, -5, 1234567890123,
                                       PatchStateTarget::FileIsMissing, true, false, time);
        client.ReportPatchStatusOnline(L"u", id, -5, 1234567890123, PatchStateTarget::FileIsMissing, true, false,
                                       -2147467259, time);
        client.ReportMachineStatusOnline(L"u", id, 42, MachineStateTarget::VorlentaPending, false, true, time);
        client.ReportMachineStatusOnline(L"u", id, 42, MachineStateTarget::Failed, true, true, 1603, time);
        EXPECT_EQ(client.RequestExternalReboot(), 3010);
    }
    Orvena::Testing::TempDir folder;
    const auto output = folder.Path() / "golden.txt";
    const auto result = Orvena::Testing::RunProcess(
        "/usr/bin/python3",
        {"-c",
         "import struct, sys, uuid\n"
         "g = uuid.UUID(sys.argv[1]).bytes_le\n"
         "t = 638700000000000123\n"
         "p = struct.pack('<16sqqiBBq', g, -5, 1234567890123, 193, 1, 0, t)\n"
         "pr = p + struct.pack('<i', -2147467259)\n"
         "m = struct.pack('<16sqiBBq', g, 42, 34, 0, 1, t)\n"
         "mr = struct.pack('<16sqiBBq', g, 42, 1, 1, 1, t) + struct.pack('<i', 1603)\n"
         "open(sys.argv[2], 'w').write('\\n'.join(x.hex() for x in (p, pr, m, mr, p, pr, m, mr)))\n",
         Narrow(kDeploymentId), output.string()});
    ASSERT_EQ(result.exitStatus, 0) << result.output;
    std::ifstream in(output);
    const auto reports = Reports(handler);
    ASSERT_EQ(reports.size(), 9u);
    for (int i = 0; i < 8; ++i) {
        std::string golden;
        std::getline(in, golden);
        EXPECT_EQ(reports[i]["slot"], i + 3);
        EXPECT_EQ(reports[i]["record"], golden) << "slot " << i + 3;
    }
    EXPECT_EQ(reports[4]["uri"], "https://track.example/s?\xc3\xa9");
    EXPECT_EQ(reports[1]["fields"]["resultCode"], -2147467259);
    EXPECT_EQ(reports[8]["slot"], 11);
    EXPECT_EQ(reports[8]["operation"], "RequestExternalReboot");
}

TEST_F(StatusClientTest, LocalTimeIsStoredAsUtcTicks) {
    const char* previous = std::getenv("TZ");
    const std::string saved = previous != nullptr ? previous : "";
    ::setenv("TZ", "Europe/Berlin", 1);
    ::tzset();
    const std::wstring handler = Install(KVDEPLOYMENT_STATUS_HANDLER, L"C:\\Handlers\\Offline.dll");
    {
        CStatusClient client(handler);
        const KVCore::CDateTime summer = KVCore::CDateTime::ParseExact(L"2026-07-01T12:00:00.0000000", L"O");
        const KVCore::CDateTime winter = KVCore::CDateTime::ParseExact(L"2026-01-15T12:00:00.0000000", L"O");
        client.ReportPatchStatusOffline(KVCore::CGuid::Parse(kDeploymentId), 1, 1, PatchStateTarget::Executed, false,
                                        false, KVCore::CDateTime(summer.GetTicks(), KVCore::DateTimeKind::Local));
        client.ReportPatchStatusOffline(KVCore::CGuid::Parse(kDeploymentId), 1, 1, PatchStateTarget::Executed, false,
                                        false, KVCore::CDateTime(winter.GetTicks(), KVCore::DateTimeKind::Local));
    }
    if (previous != nullptr) {
        ::setenv("TZ", saved.c_str(), 1);
    } else {
        ::unsetenv("TZ");
    }
    ::tzset();
    const auto reports = Reports(handler);
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(reports[0]["fields"]["timestamp"],
              KVCore::CDateTime::ParseExact(L"2026-07-01T10:00:00.0000000Z", L"O").GetTicks());
    EXPECT_EQ(reports[1]["fields"]["timestamp"],
              KVCore::CDateTime::ParseExact(L"2026-01-15T11:00:00.0000000Z", L"O").GetTicks());
}

// The name under which the kernel shows the sealed copy of a library file in /proc/self/maps:
// a library held open for execution is loaded from such a copy, named after its file.
std::string CopyName(const std::filesystem::path& path) { return "/memfd:" + path.filename().string() + " (deleted)"; }

// Whether the library file at `path`, or a copy of it, is mapped in this process.
bool IsMapped(const std::filesystem::path& path) {
    std::ifstream maps("/proc/self/maps");
    for (std::string line; std::getline(maps, line);) {
        if (line.find(path.string()) != std::string::npos || line.ends_with(" " + CopyName(path))) return true;
    }
    return false;
}

TEST_F(StatusClientTest, LoadFailures) {
    Testing::DeployTraceCapture trace;
    const auto empty = Testing::Caught<KVCore::CArgumentException>([] { CStatusClient client(L""); });
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->GetParamName(), L"L\"handlerDllFileName\"");
    EXPECT_THAT(Narrow(empty->GetMessage()), HasSubstr("Cannot be empty"));
    EXPECT_THAT(Narrow(trace.Messages().at(1)), HasSubstr("Status report failure: status handler dll filename cannot be empty"));

    std::filesystem::create_directories(Platform::MapPath(L"C:\\Handlers"));
    const auto missing = Testing::Caught<KVWin32::CWin32Exception>([] { CStatusClient client(L"C:\\Handlers\\None.dll"); });
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->GetCode(), 2);
    EXPECT_THAT(Narrow(missing->GetMessage()),
                HasSubstr("Cannot open the deployment status handler DLL 'C:\\Handlers\\None.dll', error=2"));

    const std::wstring noExport = Install(KVDEPLOYMENT_STATUS_HANDLER_NO_EXPORT, L"C:\\Handlers\\NoExport.dll");
    const auto unexported = Testing::Caught<KVWin32::CWin32Exception>([&] { CStatusClient client(noExport); });
    ASSERT_TRUE(unexported);
    EXPECT_EQ(unexported->GetCode(), 127);
    EXPECT_THAT(Narrow(unexported->GetMessage()), HasSubstr("CreateDeployStatusHandler not exported"));
    EXPECT_FALSE(IsMapped(Platform::MapPath(noExport)));

    // A file that is no library of this machine: the loader's words say what it is and name the
    // file by its Windows path, not the copy it was given nor the host's path. The code is the
    // bad image's, also for a library built for another processor.
    std::string arm64 = Orvena::Testing::ReadFile(KVDEPLOYMENT_STATUS_HANDLER);
    arm64[18] = static_cast<char>(183);  // e_machine: ARM64
    arm64[19] = 0;
    const std::string handler = Orvena::Testing::ReadFile(KVDEPLOYMENT_STATUS_HANDLER);
    // The handler searching `search` and needing `name` besides what it needs.
    const auto needing = [](const std::string& name, const std::string& search) {
        return Orvena::Testing::WithASearchAndANeededName(
            Orvena::Testing::ReadFile(KVDEPLOYMENT_STATUS_HANDLER_ANYWHERE),
            "$ORIGIN/" + std::string(KVDEPLOYMENT_STATUS_HANDLER_RUNPATH_PADDING, '_'), search, name);
    };
    const auto realName = Orvena::Testing::SystemFileNamedOtherThanItsSoname();
    const auto apart = Orvena::Testing::SystemLibraryOutsideTheDefaultSearch();
    ASSERT_TRUE(realName && apart) << "the system libraries of these shapes are not installed here";
    const std::filesystem::path run = Platform::MapPath(L"C:\\Run");
    std::filesystem::create_directories(run);
    const struct {
        const char* name;
        std::string bytes;
        std::string words;
        std::string held = {};  // a library this process holds first, in a process of its own
    } images[] = {
        {"text", std::string(4096, 't'), "is not a library image: it does not start with an ELF header)"},
        {"text starting with MZ", "MZ" + std::string(4096, 't'), "is not a library image: it does not start with an ELF header)"},
        {"ARM64", arm64, "is built for ARM64, not for this machine (x86-64))"},
        // What the loader would do at the load and a trial apart never does: call the last
        // DT_INIT (here one naming data), write a relocation outside every segment.
        {"a second DT_INIT at data",
         Orvena::Testing::WithASecondInitializerAtData(Orvena::Testing::ReadFile(KVDEPLOYMENT_STATUS_HANDLER)),
         "is not a library this platform can load: its initializer (DT_INIT) lies at "},
        {"a relocation outside every segment",
         Orvena::Testing::WithARelocationOutside(Orvena::Testing::ReadFile(KVDEPLOYMENT_STATUS_HANDLER)),
         "is not a library this platform can load: a relocation it makes (RELATIVE at 0x400000000000, 8 bytes) lies "
         "outside every segment the loader may write"},
        // A system file's real name, not its DT_SONAME: the loader would search the handler's
        // RUNPATH for it again at the load, where a file written after the check would run.
        {"a system file's real name needed", needing(realName->first, run.string() + ":$ORIGIN"),
         "is refused: it needs " + realName->first + ", the file name of the system's "},
        // What only this process holds: libxml2, whose xmlFree a copy relocation outside the
        // image copies; a system library from a folder outside the default search, which the
        // trial apart lists as missing before it dies of the relocation outside.
        {"a copy relocation outside the image of xmlFree", Orvena::Testing::WithACopyOutsideOf(handler, "xmlFree", sizeof(void*)),
         "is not a library this platform can load: a relocation it makes (COPY at 0x400000000000, 8 bytes) lies "
         "outside every segment the loader may write"},
        {"a relocation outside every segment, needing a system library held from outside the default search",
         Orvena::Testing::WithARelocationOutside(needing(apart->filename().string(), "$ORIGIN")),
         "is not a library this platform can load: a relocation it makes (RELATIVE at 0x400000000000, 8 bytes) lies "
         "outside every segment the loader may write",
         apart->string()},
        // Thread-local data copied from past the file at the load, which a trial never copies.
        {"a PT_TLS image past the file, with static TLS", Orvena::Testing::WithATlsImagePastTheFile(handler),
         "is not a library this platform can load: its thread-local data segment (PT_TLS, 1024 bytes from the file at "
         "address "},
        // Addresses the loader takes as absolute, whatever they hold: an IFUNC symbol and an
        // initializer slot's symbol whose section index is SHN_ABS, each valued inside the code,
        // which the loader calls at that absolute address.
        {"an exported IFUNC whose section index is SHN_ABS", Orvena::Testing::WithAnAbsoluteIfunc(handler, "CreateDeployStatusHandler"),
         "is not a library this platform can load: the resolver of an IFUNC symbol it defines is the absolute address 0x"},
        {"an initializer relocated against a function whose section index is SHN_ABS",
         Orvena::Testing::WithAnInitializerAgainstAnAbsoluteSymbol(handler, "CreateDeployStatusHandler"),
         "is not a library this platform can load: its initializer 0 (DT_INIT_ARRAY) is the absolute address 0x"},
        // A copy relocation written inside the image but read from outside it: the process's
        // load finds the handler's own definition, moved past the image.
        {"a copy relocation from outside the image", Orvena::Testing::WithACopyFromOutside(handler, "CreateDeployStatusHandler"),
         "is not a library this platform can load: a relocation it makes (COPY at 0x"},
    };
    for (const auto& image : images) {
        SCOPED_TRACE(image.name);
        EXPECT_NE(image.bytes, handler) << "the handler has nothing to change";
        Orvena::Testing::WriteFile(Platform::MapPath(L"C:\\Handlers\\Bad.dll"), image.bytes);
        const auto load = [&] {
            if (!image.held.empty()) {
                ASSERT_NE(::dlopen(image.held.c_str(), RTLD_NOW | RTLD_GLOBAL), nullptr) << ::dlerror();
            }
            const auto refused = Testing::Caught<KVWin32::CWin32Exception>([] { CStatusClient client(L"C:\\Handlers\\Bad.dll"); });
            ASSERT_TRUE(refused);
            EXPECT_EQ(refused->GetCode(), 193);
            EXPECT_THAT(Narrow(refused->GetMessage()),
                        HasSubstr(std::string("C:\\Handlers\\Bad.dll (C:\\Handlers\\Bad.dll ") + image.words));
            EXPECT_THAT(Narrow(refused->GetMessage()), ::testing::Not(HasSubstr(Platform::MapPath(L"C:\\").string())));
        };
        if (image.held.empty()) {
            load();
        } else {
            Orvena::Testing::ExpectInOwnProcess(load);
        }
    }
}

// A library that makes no handler fails at load, not at the first report, and is freed again.
TEST_F(StatusClientTest, FactoryWithoutHandlerFailsTheLoad) {
    for (const char* mode : {"failing", "noObject"}) {
        const std::wstring handler = Install(KVDEPLOYMENT_STATUS_HANDLER, std::wstring(L"C:\\Handlers\\") +
                                                                              KVCore::CString::FromUtf8(mode) + L".dll");
        Configure(handler, {{"factory", mode}});
        const auto e = Testing::Caught<KVWin32::CWin32Exception>([&] { CStatusClient client(handler); });
        ASSERT_TRUE(e) << mode;
        EXPECT_THAT(Narrow(e->GetMessage()), HasSubstr("CreateDeployStatusHandler")) << mode;
        EXPECT_FALSE(IsMapped(Platform::MapPath(handler))) << mode;
        const auto calls = Calls(handler);
        ASSERT_EQ(calls.size(), 1u) << mode;
        EXPECT_EQ(calls[0]["operation"], "CreateDeployStatusHandler");
        EXPECT_EQ(calls[0]["iid"], "c3ff7b8c-54c8-43f4-a1d4-b46108946556");
    }
}

// A handler that needs no library at all (no DT_NEEDED, built without the C library) is taken by
// the loader's gate, though the system loader's trial lists no object for it and maps only what
// the process preloads, and its factory answers. Its object is called through no slot here: it
// carries no C++ type information, which the sanitizer build's checks of every virtual call read.
TEST_F(StatusClientTest, AHandlerThatNeedsNoLibraryIsTaken) {
    const std::wstring bare = Install(KVDEPLOYMENT_STATUS_HANDLER_BARE, L"C:\\Handlers\\Bare.dll");
    // Held open for execution while it loads, as the status client holds it: the load is gated.
    KVWin32::CHandle file(Platform::CreateFileW(bare.c_str(), Platform::GENERIC_EXECUTE, Platform::FILE_SHARE_READ, nullptr,
                                                Platform::OPEN_EXISTING, 0, nullptr));
    ASSERT_TRUE(file.Get());
    Platform::HMODULE module = Platform::LoadLibraryW(bare.c_str());
    ASSERT_NE(module, nullptr) << Platform::ToUtf8(Platform::GetLastLoadFailureText());
    const auto factory =
        reinterpret_cast<CreateDeployStatusHandlerFunction>(Platform::GetProcAddress(module, kCreateDeployStatusHandlerExport));
    ASSERT_NE(factory, nullptr);
    void* handler = nullptr;
    EXPECT_EQ(factory(&IID_IDeployStatusHandler, &handler), Platform::S_OK);
    EXPECT_NE(handler, nullptr);
    EXPECT_TRUE(Platform::FreeLibrary(module));
}

TEST_F(StatusClientTest, VersionIsTracedWhenTheLibraryHasOne) {
    const std::wstring versioned = Install(KVDEPLOYMENT_STATUS_HANDLER, L"C:\\Handlers\\Versioned.dll");
    const std::wstring plain = Install(KVDEPLOYMENT_STATUS_HANDLER_NO_VERSION, L"C:\\Handlers\\Plain.dll");
    Testing::DeployTraceCapture trace;
    { CStatusClient client(versioned); }
    { CStatusClient client(plain); }
    const auto lines = trace.Lines();
    auto has = [&](const std::string& text, const char* kind) {
        for (const auto& line : lines) {
            const std::string narrow = Narrow(line);
            if (narrow.find(text) != std::string::npos && narrow.find(kind) != std::string::npos) return true;
        }
        return false;
    };
    EXPECT_TRUE(has("Attempting to load 'C:\\Handlers\\Versioned.dll'.", " V "));
    EXPECT_TRUE(has("Loaded 'C:\\Handlers\\Versioned.dll' (9.25.1.0).", " I "));
    EXPECT_TRUE(has("Loaded 'C:\\Handlers\\Plain.dll' but version was not available.", " W "));
}

TEST_F(StatusClientTest, MovedFromClientFreesNothing) {
    const std::wstring handler = Install(KVDEPLOYMENT_STATUS_HANDLER, L"C:\\Handlers\\Moved.dll");
    {
        CStatusClient first(handler);
        CStatusClient second(std::move(first));
        EXPECT_EQ(second.GetHandlerDllFileName(), handler);
        CStatusClient third(std::move(second));
        second = std::move(third);
        second.RequestExternalReboot();
        EXPECT_THROW(third.RequestExternalReboot(), KVCore::CInvalidOperationException);
    }
    int releases = 0;
    for (const auto& call : Calls(handler)) releases += call["operation"] == "Release" ? 1 : 0;
    EXPECT_EQ(releases, 1);
    EXPECT_FALSE(IsMapped(Platform::MapPath(handler)));
}

// Acts once when the client announces its load, the moment between its open of the library file
// and the load, as another program on the machine could.
class ActOnLoadAttempt final : public KVCore::Diagnostics::CTraceListener {
public:
    explicit ActOnLoadAttempt(std::function<void()> act) : CTraceListener(L"act"), m_act(std::move(act)) {}
    void Close() override {}
    void WriteEvent(const KVCore::Diagnostics::CTraceEventInfo&, std::wstring_view, KVCore::Diagnostics::TraceEventKind,
                    std::int32_t, std::wstring_view message) override {
        if (m_act && message.starts_with(L"Attempting to load '")) std::exchange(m_act, nullptr)();
    }

private:
    std::function<void()> m_act;
};

// The inode number of the file at `path`. The files compared here share one folder, and so one
// file system, where the number tells them apart; the device would not do (on btrfs,
// /proc/self/maps gives the file system's and stat the subvolume's).
ino_t InodeOf(const std::filesystem::path& path) {
    struct stat file {};
    EXPECT_EQ(::stat(path.c_str(), &file), 0) << path;
    return file.st_ino;
}

// The inode numbers of the files mapped in this process whose path (as the kernel names it now)
// starts with `path`, or, with `copies`, of the sealed copies of the file at `path`.
std::vector<ino_t> MappedFiles(const std::filesystem::path& path, bool copies = false) {
    std::vector<ino_t> files;
    std::ifstream maps("/proc/self/maps");
    for (std::string line; std::getline(maps, line);) {
        if (copies ? !line.ends_with(" " + CopyName(path)) : line.find(" " + path.string()) == std::string::npos) continue;
        unsigned long long inode = 0;
        if (std::sscanf(line.c_str(), "%*s %*s %*s %*s %llu", &inode) != 1) continue;
        const auto id = static_cast<ino_t>(inode);
        if (std::find(files.begin(), files.end(), id) == files.end()) files.push_back(id);
    }
    return files;
}

// The library held open while it loads is the one loaded, whatever is renamed over its path
// in between: here a library without the export, which could not have made a handler.
TEST_F(StatusClientTest, LibraryRenamedOverTheOpenedOneIsNotTheOneLoaded) {
    const std::wstring handler = Install(KVDEPLOYMENT_STATUS_HANDLER, L"C:\\Handlers\\Checked.dll");
    const std::wstring other = Install(KVDEPLOYMENT_STATUS_HANDLER_NO_EXPORT, L"C:\\Handlers\\Other.dll");
    const std::filesystem::path handlerFile = Platform::MapPath(handler);
    const ino_t renamed = InodeOf(Platform::MapPath(other));

    Testing::DeployTraceCapture capture;
    bool swapped = false;
    auto& source = KVCore::Diagnostics::TraceSources::Deploy();
    source.AddListener(std::make_shared<ActOnLoadAttempt>([&] {
        std::filesystem::rename(Platform::MapPath(other), handlerFile);
        swapped = true;
    }));
    {
        CStatusClient client(handler);
        ASSERT_TRUE(swapped);
        ASSERT_EQ(InodeOf(handlerFile), renamed);
        EXPECT_EQ(client.RequestExternalReboot(), 0);
        // One copy of the opened file is mapped, never the file now under its name.
        EXPECT_EQ(MappedFiles(handlerFile, true).size(), 1u);
        EXPECT_TRUE(MappedFiles(handlerFile).empty());
    }
    EXPECT_TRUE(MappedFiles(handlerFile, true).empty());
    // The version is the loaded library's, not that of the file now under its name.
    EXPECT_THAT(capture.Messages(), ::testing::Contains(L"Loaded '" + handler + L"' (9.25.1.0)."));
    const auto reports = Reports(handler);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0]["operation"], "RequestExternalReboot");
}

// Two handler libraries loaded one after the other each through the descriptor of its own open:
// the second open may get the number the first one's descriptor had, and must still load its
// own file.
TEST_F(StatusClientTest, EachClientLoadsTheLibraryItOpened) {
    const std::wstring offline = Install(KVDEPLOYMENT_STATUS_HANDLER, L"C:\\Handlers\\Offline.dll");
    const std::wstring online = Install(KVDEPLOYMENT_STATUS_HANDLER, L"C:\\Handlers\\Online.dll");
    {
        CStatusClient first(offline);
        CStatusClient second(online);
        second.RequestExternalReboot();
        first.RequestExternalReboot();
        first.RequestExternalReboot();
        EXPECT_EQ(MappedFiles(Platform::MapPath(online), true).size(), 1u);
    }
    EXPECT_EQ(Reports(offline).size(), 2u);
    EXPECT_EQ(Reports(online).size(), 1u);
}

// The file systems a machine keeps its libraries on. Each case but the first mounts one over
// the folder the libraries are installed in: tmpfs, a btrfs image (its top level, or a
// subvolume of it, which stat reports with a device of its own) and overlayfs (the libraries in
// the lower layer, as in a container's image, or written through the overlay into the upper).
enum class Mounted { Nothing, Tmpfs, Btrfs, BtrfsSubvolume, OverlayLower, OverlayUpper };

struct FileSystemCase {
    const char* name;
    Mounted mounted;
};

void PrintTo(const FileSystemCase& fileSystem, std::ostream* out) { *out << fileSystem.name; }

constexpr FileSystemCase kFileSystems[] = {
    {"TestFolder", Mounted::Nothing},        {"Tmpfs", Mounted::Tmpfs},
    {"Btrfs", Mounted::Btrfs},               {"BtrfsSubvolume", Mounted::BtrfsSubvolume},
    {"OverlayLower", Mounted::OverlayLower}, {"OverlayUpper", Mounted::OverlayUpper},
};

// The handler libraries every case installs: the checked one, one without the export to rename
// over it, and two more to load side by side.
const std::pair<const char*, const wchar_t*> kLibraries[] = {
    {KVDEPLOYMENT_STATUS_HANDLER, L"Checked.dll"},
    {KVDEPLOYMENT_STATUS_HANDLER_NO_EXPORT, L"Other.dll"},
    {KVDEPLOYMENT_STATUS_HANDLER, L"Offline.dll"},
    {KVDEPLOYMENT_STATUS_HANDLER, L"Online.dll"},
};

// Runs one of the machine's administration programs (mount, mkfs.btrfs, btrfs).
Orvena::Testing::ProcessResult RunTool(const std::string& tool, std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), tool);
    return Orvena::Testing::RunProcess("/usr/bin/env", arguments,
                                       {{"PATH", "/usr/sbin:/usr/bin:/sbin:/bin"}, {"LC_ALL", "C"}});
}

std::string Failed(const std::string& what, const Orvena::Testing::ProcessResult& result) {
    return what + " failed (exit status " + std::to_string(result.exitStatus) + "): " + result.output;
}

class StatusClientFileSystemTest : public Testing::StatusHandlerTest,
                                   public ::testing::WithParamInterface<FileSystemCase> {
protected:
    void SetUp() override {
        const Mounted mounted = GetParam().mounted;
        m_folder = mounted == Mounted::BtrfsSubvolume ? L"C:\\Volume\\Handlers" : L"C:\\Handlers";
        const std::filesystem::path folder = Platform::MapPath(m_folder);
        if (mounted != Mounted::Nothing && ::geteuid() != 0) GTEST_SKIP() << "mounting a file system needs root";
        std::string refused;
        switch (mounted) {
            case Mounted::Nothing:
                break;
            case Mounted::Tmpfs:
                refused = Mount({"-t", "tmpfs", "-o", "size=64m", "tmpfs"}, folder);
                break;
            case Mounted::Btrfs:
                refused = MountBtrfs(folder);
                break;
            case Mounted::BtrfsSubvolume:
                refused = MountBtrfs(folder.parent_path());
                if (refused.empty()) {
                    const auto created = RunTool("btrfs", {"-q", "subvolume", "create", folder.string()});
                    if (created.exitStatus != 0) refused = Failed("btrfs subvolume create", created);
                }
                break;
            case Mounted::OverlayLower:
            case Mounted::OverlayUpper: {
                const std::filesystem::path lower = m_backing.Path() / "lower";
                for (const char* layer : {"lower", "upper", "work"}) std::filesystem::create_directory(m_backing.Path() / layer);
                if (mounted == Mounted::OverlayLower) {
                    for (const auto& [built, name] : kLibraries) std::filesystem::copy_file(built, lower / name);
                }
                refused = Mount({"-t", "overlay", "-o",
                                 "lowerdir=" + lower.string() + ",upperdir=" + (m_backing.Path() / "upper").string() +
                                     ",workdir=" + (m_backing.Path() / "work").string(),
                                 "overlay"},
                                folder);
                break;
            }
        }
        if (!refused.empty()) GTEST_SKIP() << "this machine does not mount " << GetParam().name << ": " << refused;
        if (mounted != Mounted::OverlayLower) {
            for (const auto& [built, name] : kLibraries) Install(built, Library(name));
        }
    }

    // Unmounts whatever SetUp mounted, also after a failure; a library still mapped from a
    // mount keeps it busy, which is a failure of its own.
    void TearDown() override {
        for (auto it = m_mounts.rbegin(); it != m_mounts.rend(); ++it) {
            if (::umount2(it->c_str(), 0) != 0) {
                ADD_FAILURE() << "cannot unmount " << *it << ": " << std::strerror(errno);
                ::umount2(it->c_str(), MNT_DETACH);
            }
        }
    }

    std::wstring Library(const wchar_t* name) const { return m_folder + L"\\" + name; }

    // A client of `handler`, or a failure that names the load's error.
    static std::optional<CStatusClient> Load(const std::wstring& handler) {
        try {
            return std::optional<CStatusClient>(std::in_place, handler);
        } catch (const KVWin32::CWin32Exception& e) {
            ADD_FAILURE() << "error " << e.GetCode() << ": " << Narrow(e.GetMessage());
        }
        return std::nullopt;
    }

private:
    // Mounts over `target` (made first); what mount said when it refused, or nothing.
    std::string Mount(std::vector<std::string> arguments, const std::filesystem::path& target) {
        std::filesystem::create_directories(target);
        arguments.push_back(target.string());
        const auto result = RunTool("mount", arguments);
        if (result.exitStatus != 0) return Failed("mount", result);
        m_mounts.push_back(target);
        return {};
    }

    // A fresh btrfs image, loop-mounted over `target` (the loop device goes with the unmount).
    std::string MountBtrfs(const std::filesystem::path& target) {
        const std::filesystem::path image = m_backing.Path() / "btrfs.img";
        std::ofstream(image).close();
        std::filesystem::resize_file(image, 256ull << 20);  // sparse; above mkfs.btrfs's least size
        const auto made = RunTool("mkfs.btrfs", {"-q", image.string()});
        if (made.exitStatus != 0) return Failed("mkfs.btrfs (btrfs-progs)", made);
        return Mount({"-o", "loop", image.string()}, target);
    }

    Orvena::Testing::TempDir m_backing;  // the btrfs image, the overlay's layers
    std::wstring m_folder;
    std::vector<std::filesystem::path> m_mounts;
};

// A library renamed over the checked one between its open and its load is not what is loaded,
// on every file system; the next load by the name finds it, and it makes no handler.
TEST_P(StatusClientFileSystemTest, LibraryRenamedOverTheOpenedOneIsNotTheOneLoaded) {
    const std::wstring handler = Library(L"Checked.dll");
    const std::filesystem::path handlerFile = Platform::MapPath(handler);
    Testing::DeployTraceCapture capture;
    bool swapped = false;
    KVCore::Diagnostics::TraceSources::Deploy().AddListener(std::make_shared<ActOnLoadAttempt>([&] {
        std::filesystem::rename(Platform::MapPath(Library(L"Other.dll")), handlerFile);
        swapped = true;
    }));
    {
        auto client = Load(handler);
        ASSERT_TRUE(client);
        ASSERT_TRUE(swapped);
        EXPECT_EQ(client->RequestExternalReboot(), 0);
    }
    EXPECT_THAT(capture.Messages(), ::testing::Contains(L"Loaded '" + handler + L"' (9.25.1.0)."));
    const auto reports = Reports(handler);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0]["operation"], "RequestExternalReboot");

    const auto renamed = Testing::Caught<KVWin32::CWin32Exception>([&] { CStatusClient client(handler); });
    ASSERT_TRUE(renamed);
    EXPECT_EQ(renamed->GetCode(), 127);
    EXPECT_THAT(Narrow(renamed->GetMessage()), HasSubstr("CreateDeployStatusHandler not exported"));
}

// Libraries loaded side by side, each through the descriptor of its own open: the second may
// get a descriptor name the loader still knows the first by, and the third opens the first's
// file again, which the loader already holds.
TEST_P(StatusClientFileSystemTest, EachClientLoadsTheLibraryItOpened) {
    const std::wstring offline = Library(L"Offline.dll");
    const std::wstring online = Library(L"Online.dll");
    {
        auto first = Load(offline);
        auto second = Load(online);
        auto third = Load(offline);
        ASSERT_TRUE(first && second && third);
        second->RequestExternalReboot();
        first->RequestExternalReboot();
        third->RequestExternalReboot();
    }
    EXPECT_EQ(Reports(offline).size(), 2u);
    EXPECT_EQ(Reports(online).size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(FileSystems, StatusClientFileSystemTest, ::testing::ValuesIn(kFileSystems),
                         [](const ::testing::TestParamInfo<FileSystemCase>& info) { return info.param.name; });

class StatusHostTest : public Testing::StatusHandlerTest {
protected:
    // Runs the host from `directory` (a POSIX folder) with the machine's root.
    Orvena::Testing::ProcessResult RunHost(const std::filesystem::path& host, const std::filesystem::path& directory,
                                           const std::vector<std::string>& arguments) {
        std::string command = "cd '" + directory.string() + "' && exec '" + host.string() + "'";
        for (const auto& argument : arguments) command += " '" + argument + "'";
        return Orvena::Testing::RunProcess("/bin/sh", {"-c", command});
    }
};

TEST_F(StatusHostTest, BareNameLoadsFromTheProgramsFolderAndFolderPathsFromTheCurrentOne) {
    const std::filesystem::path programFolder = Platform::MapPath(L"C:\\Program Files\\Host");
    std::filesystem::create_directories(programFolder);
    const std::filesystem::path host = programFolder / "StatusHost";
    std::filesystem::copy_file(KVDEPLOYMENT_STATUS_HOST, host);
    Install(KVDEPLOYMENT_STATUS_HANDLER, L"C:\\Program Files\\Host\\Handler.dll");
    Install(KVDEPLOYMENT_STATUS_HANDLER_NO_VERSION, L"C:\\Work\\Handler.dll");
    Install(KVDEPLOYMENT_STATUS_HANDLER_NO_VERSION, L"C:\\Work\\sub\\Handler.dll");
    const std::filesystem::path work = Platform::MapPath(L"C:\\Work");

    const auto bare = RunHost(host, work, {"load", "Handler.dll"});
    ASSERT_EQ(bare.exitStatus, 0) << bare.output;
    EXPECT_THAT(bare.output, HasSubstr("Loaded 'C:\\Program Files\\Host\\Handler.dll' (9.25.1.0)."));
    EXPECT_THAT(bare.output, ::testing::Not(HasSubstr("C:\\Work")));

    const auto relative = RunHost(host, work, {"load", "sub\\Handler.dll"});
    ASSERT_EQ(relative.exitStatus, 0) << relative.output;
    EXPECT_THAT(relative.output, HasSubstr("Loaded 'C:\\Work\\sub\\Handler.dll' but version was not available."));
    EXPECT_EQ(Reports(L"C:\\Work\\sub\\Handler.dll").size(), 2u);  // one file name, one log: both runs
}

}  // namespace
}  // namespace KVDeployment
