// The reboot tool ("Vorlenta.exe") and the post-reboot tool ("RZ4.exe") as this machine has
// them: one program, built under both names. Configured by <root>/outside/<its file name>.json:
//   "exitCode": the code it ends with (default 0; codes above 255 reach a parent that started
//               it through the process layer whole, through an exit record)
//   "runMilliseconds": how long it runs before ending (default 0)
//   "keepRunning": true to run until killed
// Every start appends one line to <root>/outside/<its file name>.calls.jsonl, before it waits:
// the command line, the arguments and the current directory.
//
// The reboot tool never reboots anything: started other than in dialog mode (-showDlg) it
// records a reboot request under the platform root, which the boot simulation carries out.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "Platform/Outside/FakeSupport/OutsideFake.h"
#include "Platform/Windows/Process/ExitStatus.h"
#include "Platform/Windows/Process/Process.h"
#include "Platform/Windows/System/PlatformRoot.h"
#include "Platform/Windows/System/WideText.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

std::string Lower(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

bool IsRebootTool(const std::string& fileName) { return Lower(fileName).starts_with("vorlenta"); }

bool AsksForDialog(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        if (Lower(argv[i]) == "-showdlg") return true;
    }
    return false;
}

// <root>/boot/reboot-requested: present while a reboot is asked for; the machine's simulated
// boot carries it out and removes it.
fs::path RebootRequestPath() { return Platform::Root() / "boot" / "reboot-requested"; }

// The one place a reboot is asked for: a request file under the root, written whole (a
// temporary file renamed over it) so that the boot simulation never reads half a request.
void RecordRebootRequest(const json& request) {
    const fs::path path = RebootRequestPath();
    fs::create_directories(path.parent_path());
    const fs::path temporary = path.string() + ".tmp";
    {
        std::ofstream out(temporary, std::ios::trunc);
        out << request.dump() << '\n';
    }
    fs::rename(temporary, path);
}

}  // namespace

int main(int argc, char** argv) {
    std::error_code error;
    const std::string fileName = fs::read_symlink("/proc/self/exe", error).filename().string();
    Orvena::Outside::COutsideFake fake(fileName);
    const json configuration = fake.Configuration();

    json arguments = json::array();
    for (int i = 1; i < argc; ++i) arguments.push_back(argv[i]);
    const std::string commandLine = Platform::ToUtf8(Platform::GetCommandLineW());
    const std::string currentDirectory = fs::current_path(error).string();
    fake.LogCall({{"call", fake.NextCallNumber()}, {"commandLine", commandLine}, {"arguments", arguments},
                  {"currentDirectory", currentDirectory}});

    if (IsRebootTool(fileName) && !AsksForDialog(argc, argv)) {
        RecordRebootRequest({{"requestedBy", fileName}, {"commandLine", commandLine}, {"pid", ::getpid()}});
    }

    if (configuration.value("keepRunning", false)) {
        for (;;) ::pause();
    }
    const auto runFor = std::chrono::milliseconds(configuration.value("runMilliseconds", 0));
    if (runFor.count() > 0) std::this_thread::sleep_for(runFor);
    const std::int64_t exitCode = configuration.value("exitCode", std::int64_t{0});
    std::fflush(nullptr);
    return Platform::PrepareExit(exitCode);
}
