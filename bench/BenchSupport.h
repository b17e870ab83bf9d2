#pragma once
// What benchmarks that compare with outside tools share: running a tool quietly, and a
// reporter that keeps each benchmark's time so that main can print ratios after the run.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <iostream>
#include <map>
#include <string>
#include <vector>

extern char** environ;

namespace BenchSupport {

// Runs a program in `folder` with its output thrown away; false when it fails.
inline bool RunQuietly(const std::vector<std::string>& arguments, const std::filesystem::path& folder) {
    std::vector<char*> argv;
    for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addchdir_np(&actions, folder.c_str());
    pid_t pid = 0;
    const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return false;
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The peak resident size of this process so far, in KiB.
inline long PeakRssKiB() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

// Keeps the console output and remembers each benchmark's time per iteration, by its name
// with its arguments ("BM_Name/4096").
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const auto& run : runs) {
            std::string name = run.run_name.function_name;
            if (!run.run_name.args.empty()) name += "/" + run.run_name.args;
            times[name] = run.GetAdjustedRealTime();
        }
    }
    std::map<std::string, double> times;
};

inline void PrintRatio(const RatioReporter& reporter, const std::string& ours, const std::string& baseline) {
    const auto a = reporter.times.find(ours);
    const auto b = reporter.times.find(baseline);
    if (a == reporter.times.end() || b == reporter.times.end() || b->second <= 0) return;
    std::cout << ours << " / " << baseline << " time ratio: " << a->second / b->second << std::endl;
}

}  // namespace BenchSupport
