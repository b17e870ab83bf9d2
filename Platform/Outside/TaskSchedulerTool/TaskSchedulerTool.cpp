// taskscheduler: the machine's task service from outside, for tests and demonstrations. Works
// on the platform root named by PLATFORM_ROOT.
//   list                        one line per task: kind, name, triggers, command line
//   show <name>                 the stored file of a task ("\folder\name", or a job file name)
//   boot [--wait]               simulates a boot: carries out a recorded reboot request, the
//                               pending file renames and deletes, forgets exit records, then
//                               starts every boot task
//   run-due <local time> [--wait]
//                               starts what is due at "yyyy-MM-ddTHH:mm[:ss]" and removes
//                               expired tasks and AT jobs that ran
// Each started task prints "started <name> pid=<id>" (with --wait also " exit=<code>"), each
// failed one "failed <name> error=<code>". Exit status 0, 1 for a usage error, 2 when a task
// did not start.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "Platform/Windows/Files/PendingFileRenames.h"
#include "Platform/Windows/Process/ExitStatus.h"
#include "Platform/Windows/Process/Handles.h"
#include "Platform/Windows/Process/Process.h"
#include "Platform/Windows/Process/Synchronization.h"
#include "Platform/Windows/System/PlatformRoot.h"
#include "Platform/Windows/System/WideText.h"
#include "Platform/Windows/Tasks/TaskScheduler.h"

namespace {

using namespace Platform;

constexpr const char* kUsage =
    "usage: taskscheduler <command> ...\n"
    "  list\n"
    "  show <name>\n"
    "  boot [--wait]\n"
    "  run-due <yyyy-MM-ddTHH:mm[:ss]> [--wait]\n";

// A reboot someone asked for: the file holds who asked and why; boot carries it out.
std::filesystem::path RebootRequest() { return Root() / "boot" / "reboot-requested"; }

std::string Kind(const StoredTask& task) {
    switch (task.kind) {
        case StoredTask::Kind::Task2: return "task";
        case StoredTask::Kind::Job1: return "job";
        case StoredTask::Kind::AtJob: return "at";
    }
    return "?";
}

std::string Triggers(const StoredTask& task) {
    std::ostringstream text;
    if (task.kind == StoredTask::Kind::Task2) {
        for (const auto& t : task.definition.triggers) {
            const char* names[] = {"?", "time", "daily", "weekly", "monthly", "monthlydow", "?", "registration", "boot", "logon"};
            text << (text.tellp() > 0 ? "," : "") << names[t.type >= 0 && t.type <= 9 ? t.type : 0];
            if (!t.startBoundary.empty()) text << "@" << ToUtf8(t.startBoundary);
        }
    } else if (task.kind == StoredTask::Kind::Job1) {
        for (const auto& t : task.job.triggers) {
            text << (text.tellp() > 0 ? "," : "") << (t.TriggerType == TASK_EVENT_TRIGGER_AT_SYSTEMSTART ? "boot" : "time");
            if (t.TriggerType != TASK_EVENT_TRIGGER_AT_SYSTEMSTART) {
                char at[64];
                std::snprintf(at, sizeof(at), "@%04u-%02u-%02uT%02u:%02u:00", t.wBeginYear, t.wBeginMonth, t.wBeginDay,
                              t.wStartHour, t.wStartMinute);
                text << at;
            }
        }
    } else {
        text << "at@" << ToUtf8(task.nextRun);
    }
    return text.str();
}

std::string Command(const StoredTask& task) {
    if (task.kind == StoredTask::Kind::Task2) return ToUtf8(task.definition.path + L" " + task.definition.arguments);
    if (task.kind == StoredTask::Kind::Job1) return ToUtf8(task.job.application + L" " + task.job.parameters);
    return ToUtf8(task.command);
}

int Report(std::vector<StartedTask>& started, bool wait) {
    int status = 0;
    for (auto& task : started) {
        if (task.error != 0) {
            std::printf("failed %s error=%lu\n", ToUtf8(task.name).c_str(), static_cast<unsigned long>(task.error));
            status = 2;
            continue;
        }
        std::printf("started %s pid=%lu", ToUtf8(task.name).c_str(), static_cast<unsigned long>(task.processId));
        if (wait) {
            WaitForSingleObject(task.process, INFINITE);
            DWORD code = 0;
            GetExitCodeProcess(task.process, &code);
            std::printf(" exit=%lu", static_cast<unsigned long>(code));
        }
        std::printf("\n");
        std::fflush(stdout);
        CloseHandle(task.process);
    }
    return status;
}

int Boot(bool wait) {
    std::error_code error;
    if (std::filesystem::exists(RebootRequest(), error)) {
        std::ifstream in(RebootRequest());
        std::string reason((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        while (!reason.empty() && (reason.back() == '\n' || reason.back() == '\r')) reason.pop_back();
        std::printf("reboot %s\n", reason.c_str());
        std::filesystem::remove(RebootRequest(), error);
    }
    for (const auto& result : ProcessPendingFileRenameOperations()) {
        std::printf("%s %s%s%s error=%lu\n", result.operation.target.empty() ? "delete" : "rename",
                    ToUtf8(result.operation.source).c_str(), result.operation.target.empty() ? "" : " -> ",
                    ToUtf8(result.operation.target).c_str(), static_cast<unsigned long>(result.error));
    }
    RemoveExitRecords();
    auto started = StartBootTasks();
    return Report(started, wait);
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    bool wait = false;
    std::erase_if(args, [&](const std::string& a) { return a == "--wait" ? (wait = true) : false; });
    if (args.empty()) {
        std::fputs(kUsage, stderr);
        return 1;
    }
    const std::string& verb = args[0];
    if (verb == "list" && args.size() == 1) {
        for (const auto& task : ListTasks())
            std::printf("%s\t%s\t%s\t%s\n", Kind(task).c_str(), ToUtf8(task.name).c_str(), Triggers(task).c_str(),
                        Command(task).c_str());
        return 0;
    }
    if (verb == "show" && args.size() == 2) {
        for (const auto& task : ListTasks()) {
            if (!FileNamesEqual(FromUtf8(args[1]), task.name)) continue;
            std::ifstream in(task.file);
            std::fputs(std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()).c_str(), stdout);
            return 0;
        }
        std::fprintf(stderr, "no task %s\n", args[1].c_str());
        return 2;
    }
    if (verb == "boot" && args.size() == 1) return Boot(wait);
    if (verb == "run-due" && args.size() == 2) {
        std::vector<std::wstring> removed;
        auto started = StartDueTasks(FromUtf8(args[1]), &removed);
        if (!started) {
            std::fprintf(stderr, "not a local time: %s\n", args[1].c_str());
            return 1;
        }
        const int status = Report(*started, wait);
        for (const auto& name : removed) std::printf("removed %s\n", ToUtf8(name).c_str());
        return status;
    }
    std::fputs(kUsage, stderr);
    return 1;
}
