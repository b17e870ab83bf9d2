#pragma once
// Helpers shared by the push clients' tests: the task messages kept as golden files, a fresh
// machine with a captured log and a wait on a condition.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "Platform/TestSupport/CapturedAgentLog.h"
#include "Platform/TestSupport/TestSupport.h"

namespace Orvena::CORE::Testing {

using namespace std::chrono_literals;

using CapturedLog = Orvena::Testing::CapturedAgentLog;
using Orvena::Testing::Eventually;

// The task messages and acknowledgements kept as golden files (tests/data beside this file).
inline std::filesystem::path RemoteTaskData(const std::string& name) {
    return std::filesystem::path(ORV_REMOTE_TASK_DATA) / name;
}
inline std::string ReadRemoteTaskData(const std::string& name) { return Orvena::Testing::ReadFile(RemoteTaskData(name)); }

}  // namespace Orvena::CORE::Testing
