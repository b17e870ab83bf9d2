// A program that runs post-boot tasks the way the orchestrator's launcher does, for the tests
// that need a process of its own (the post-reboot tool beside the executable, kills while the
// task file is written).
//   PostBootHost process <task file> <queue file>   load the file and process its tasks
//   PostBootHost save <task file>                   save two task lists by turns until killed
// "process" prints the "KVN.Deploy" trace, each patch the deploy function receives ("deploy
// <patch>,<region> '<instance>'"), the retry time ("retry <time>" or "no retry") and the
// number of tasks left ("left <n>"). Exit code 0, or 1 with the exception.
#include <cstdio>
#include <exception>
#include <memory>
#include <string>

#include "Deployment/KVDeployment/PostBootActionSequence.h"
#include "NativeFramework/KVCore/KVCore/Diagnostics/TraceSource.h"
#include "NativeFramework/KVCore/KVCore/Exception.h"
#include "NativeFramework/KVCore/KVCore/String.h"

namespace {

using KVDeployment::CPostBootActionSequence;
using KVDeployment::CPostBootTask;

std::string Narrow(const std::wstring& text) { return KVCore::CString::ToMultiByte(text); }

int Process(const std::wstring& taskFile, const std::wstring& queueFile) {
    CPostBootActionSequence sequence = CPostBootActionSequence::Load(taskFile);
    const KVDeployment::PostBootDeployFunction deploy = [](const patchCatalogData::CPatchSpecifier& patch,
                                                           const std::wstring& instanceName) {
        std::printf("deploy %s '%s'\n", Narrow(patch.ToString()).c_str(), Narrow(instanceName).c_str());
    };
    int status = 0;
    try {
        const auto retry = sequence.ProcessPostRebootTasksImpl(deploy, queueFile);
        std::printf("%s\n", retry ? ("retry " + Narrow(retry->ToString(L"O"))).c_str() : "no retry");
    } catch (const KVCore::CException& e) {
        std::printf("exception: %s\n", Narrow(e.ToString()).c_str());
        status = 1;
    } catch (const std::exception& e) {
        std::printf("exception: %s\n", e.what());
        status = 1;
    }
    std::printf("left %zu\n", sequence.GetTasks().size());
    return status;
}

// Two lists that differ in every part of the file, so a torn write could not pass for either.
[[noreturn]] void SaveForever(const std::wstring& taskFile) {
    CPostBootActionSequence small;
    small.AddTask(CPostBootTask(L"GENERIC_COMMAND", {{L"Program", L"a"}, {L"Arguments", L"a"}}));
    CPostBootActionSequence large;
    large.SetMachineId(7);
    for (int i = 0; i < 200; ++i) {
        large.AddTask(CPostBootTask(L"RZ4_COMMAND", {{L"CommandId", std::wstring(100, L'x')}, {L"2", std::to_wstring(i)}}));
    }
    for (bool odd = false;; odd = !odd) (odd ? large : small).Save(taskFile);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) return 2;
    auto& trace = KVCore::Diagnostics::TraceSources::Deploy();
    trace.GetSwitch()->SetLevel(KVCore::Diagnostics::SourceLevels::All);
    trace.ReplaceListeners({std::make_shared<KVCore::Diagnostics::CConsoleTraceListener>(L"console")});
    const std::string command = argv[1];
    const std::wstring taskFile = KVCore::CString::FromUtf8(argv[2]);
    try {
        if (command == "save") SaveForever(taskFile);
        if (command == "process" && argc >= 4) return Process(taskFile, KVCore::CString::FromUtf8(argv[3]));
    } catch (const KVCore::CException& e) {
        std::printf("exception: %s\n", Narrow(e.ToString()).c_str());
        return 1;
    }
    return 2;
}
