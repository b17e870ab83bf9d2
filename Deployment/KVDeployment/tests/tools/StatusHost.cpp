// A small program that uses a status handler library the way the orchestrator does, for the
// tests that need a process of its own (loading beside the executable, kills in the handler).
//   StatusHost load <handler>                      load the handler, report once offline
//   StatusHost report <handler> <queue file>       queue one online patch report and send
//   StatusHost retry <handler> <queue file>        send the queued reports
// The "KVN.Deploy" trace goes to standard output. Exit code 0, or 1 with the exception.
#include <cstdio>
#include <memory>
#include <string>

#include "Deployment/KVDeployment/StatusRetryQueue.h"
#include "NativeFramework/KVCore/KVCore/Diagnostics/TraceSource.h"
#include "NativeFramework/KVCore/KVCore/String.h"

namespace {

constexpr const wchar_t* kDeploymentId = L"6c1f0e58-2b7a-4d8e-9f3a-0b1c2d3e4f50";

}  // namespace

int main(int argc, char** argv) {
    using namespace KVDeployment;
    if (argc < 3) return 2;
    auto& trace = KVCore::Diagnostics::TraceSources::Deploy();
    trace.GetSwitch()->SetLevel(KVCore::Diagnostics::SourceLevels::All);
    trace.ReplaceListeners({std::make_shared<KVCore::Diagnostics::CConsoleTraceListener>(L"console")});
    const std::string command = argv[1];
    const std::wstring handler = KVCore::CString::FromUtf8(argv[2]);
    try {
        CStatusClient client(handler);
        if (command == "load") {
            client.ReportPatchStatusOffline(KVCore::CGuid::Parse(kDeploymentId), 7, 1, PatchStateTarget::Executing, false,
                                            false, KVCore::CDateTime::UtcNow());
            return 0;
        }
        if (argc < 4) return 2;
        CStatusRetryQueue queue(std::move(client), KVCore::CString::FromUtf8(argv[3]));
        if (command == "report") {
            queue.SendStatusMessage(L"https://track.example/status", KVCore::CGuid::Parse(kDeploymentId), 7, 99, L"NR",
                                    PatchStateTarget::Finished, false, true);
        } else if (command == "retry") {
            queue.SendFailedStatusMessages();
        } else {
            return 2;
        }
        return 0;
    } catch (const KVCore::CException& e) {
        std::printf("%s\n", KVCore::CString::ToMultiByte(e.ToString()).c_str());
        return 1;
    }
}
