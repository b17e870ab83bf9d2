// A second orchestrator process for the tests.
//   LockHost hold <ready file> <release file>: takes the single-instance lock, creates the ready
//     file, and lets go when the release file appears (or ends without letting go when killed).
//   LockHost flow <output file>: writes 1 when this process runs in the update flow, else 0.
//   LockHost postboot <sandbox> <task folder>: schedules the post-boot relaunch of a first launch
//     of "p.zip" from this program's folder, as the sandbox copy does.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "Deployment/KVDeploy/ScheduledRelaunch.h"
#include "Deployment/KVDeploy/SingleInstanceLock.h"
#include "Deployment/KVDeployment/NonCoreDeploymentOptions.h"
#include "Platform/Windows/System/WideText.h"

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "hold" && argc == 4) {
        KVDeploy::CSingleInstanceLock lock(KVCore::CTimeSpan::FromMinutes(1));
        std::ofstream(argv[2]) << "held";
        while (!std::filesystem::exists(argv[3]))
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return 0;
    }
    if (mode == "flow" && argc == 3) {
        std::ofstream(argv[2]) << (KVDeploy::IsRunningInWindowsUpdateFlow() ? "1" : "0");
        return 0;
    }
    if (mode == "postboot" && argc == 4) {
        KVDeployment::CNonCoreDeploymentOptions::Builder options;
        options.SetTaskFolderPath(Platform::FromUtf8(argv[3]));
        KVDeploy::ScheduleJobToLaunchKVDeploy(KVCore::CGuid::Parse(L"0f8fad5b-d9cb-469f-a165-70867728950e"),
                                              KVDeploy::CDeployLaunchContext{}, Platform::FromUtf8(argv[2]), L"p.zip",
                                              options.Build());
        return 0;
    }
    return 2;
}
