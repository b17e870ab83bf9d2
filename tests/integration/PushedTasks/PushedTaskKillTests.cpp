// A task the agent has acknowledged is on disk: killed with SIGKILL before the task has run,
// the agent runs it after the restart on the same database file. The acknowledgement that
// counts is the agent's status message on the response topic, sent once the task's schedule is
// committed; the MQTT library itself answers the broker's PUBLISH (PUBACK) before it hands the
// message over, so a kill between the two loses a task the server never saw acknowledged.
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "Platform/TestSupport/CapturedAgentLog.h"
#include "Platform/TestSupport/MosquittoBroker.h"
#include "Platform/TestSupport/TestSupport.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Orvena::Testing::BrokerSubscriber;
using Orvena::Testing::ChildProcess;
using Orvena::Testing::Eventually;
using Orvena::Testing::MosquittoBroker;

const std::string kClientId = "PUSHED-TASK-AGENT";
const std::string kTopic = "agents/pushed/tasks";
const std::string kResponseTopic = "agents/pushed/responses";

// A task of the core module without a start time: due at once, and it may run up to an hour
// late, far longer than a restart takes on a slow machine.
std::string Task(int requestId) {
    return R"({"type": 32027, "value": 0, "status": 0, "data": {"requestId": )" + std::to_string(requestId) +
           R"(, "productCode": 0, "actionCode": 1500, "taskName": "kept", "parameters": {"Path": "C:\\Temp"}, )"
           R"("schedule": {"period": 60}}})";
}

std::size_t StoredSchedules(const fs::path& file) {
    sqlite3* handle = nullptr;
    std::size_t count = 0;
    if (sqlite3_open_v2(file.c_str(), &handle, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_busy_timeout(handle, 5000);
        sqlite3_exec(
            handle, "SELECT id FROM ACTION_SYSTEM_SCHEDULES WHERE action_code = 1500",
            [](void* context, int, char**, char**) {
                ++*static_cast<std::size_t*>(context);
                return 0;
            },
            &count, nullptr);
    }
    sqlite3_close(handle);
    return count;
}

bool OutputHas(const fs::path& output, const std::string& line) {
    std::error_code error;
    if (!fs::exists(output, error)) return false;
    return Orvena::Testing::ReadFile(output).find(line + "\n") != std::string::npos;
}

TEST(PushedTaskKillTest, AnAcknowledgedTaskRunsAfterTheAgentIsKilledAndRestarted) {
    Orvena::Testing::ScopedPlatformRoot root;
    MosquittoBroker broker;
    broker.Start();
    const fs::path file = root.Path() / "data" / "Orvena.Agent.sqlite3";
    const auto arguments = [&](const std::string& mode) {
        return std::vector<std::string>{file.string(), std::to_string(broker.Port()), kClientId, kTopic, kResponseTopic,
                                        mode};
    };
    const fs::path firstOutput = root.Path() / "first.txt";
    const fs::path secondOutput = root.Path() / "second.txt";
    {
        // Every pool thread is taken first: the task is stored and acknowledged, and waits.
        ChildProcess first(ORV_PUSHED_TASK_PROCESS, arguments("hold"), firstOutput);
        ASSERT_TRUE(Eventually([&] { return OutputHas(firstOutput, "HELD"); }, 120s))
            << Orvena::Testing::ReadFile(firstOutput);
        ASSERT_TRUE(broker.WaitForLog("Sending SUBACK to " + kClientId, 1, 120s)) << broker.LogText();

        BrokerSubscriber acknowledgements(broker, kResponseTopic, 1, 120);
        ASSERT_EQ(broker.Publish(kTopic, Task(77)).exitStatus, 0);
        // The acknowledgement goes out once the task is handled.
        const std::string acknowledged = acknowledgements.Wait();
        ASSERT_NE(acknowledged.find("\"status\""), std::string::npos) << acknowledged;
        EXPECT_EQ(StoredSchedules(file), 1u);
        EXPECT_FALSE(OutputHas(firstOutput, "RUN 77"));

        first.Signal(SIGKILL);
        ASSERT_TRUE(first.WaitForExit(120s));
    }
    EXPECT_FALSE(OutputHas(firstOutput, "RUN 77")) << Orvena::Testing::ReadFile(firstOutput);

    ChildProcess second(ORV_PUSHED_TASK_PROCESS, arguments("free"), secondOutput);
    // The load reports itself once it returns, which may be after the task has run.
    ASSERT_TRUE(Eventually([&] { return OutputHas(secondOutput, "RUN 77") && OutputHas(secondOutput, "LOADED 1"); },
                           120s))
        << Orvena::Testing::ReadFile(secondOutput);
    // A one-shot task leaves the store once it has run.
    EXPECT_TRUE(Eventually([&] { return StoredSchedules(file) == 0; }, 120s));
    second.Terminate();
}

}  // namespace
