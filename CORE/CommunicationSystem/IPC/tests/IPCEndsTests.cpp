// Both ends in this process: the test process is recorded in a session of its own, so the
// service end accepts its registration as that of an agent's user process.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include "CORE/CommunicationSystem/IPC/IPCCore.h"
#include "CORE/CommunicationSystem/IPC/IPCUser.h"
#include "CORE/CommunicationSystem/IPC/tests/IpcInbox.h"
#include "CORE/CommunicationSystem/IPC/tests/ShortIpcTimes.h"
#include "Platform/AgentCommon/Logger.h"
#include "Platform/TestSupport/TestSupport.h"
#include "Platform/Windows/Sessions/SessionTable.h"

namespace Orvena::CORE::Testing {
namespace {

using namespace std::chrono_literals;
using Common::IPCMessage;
using Common::Logger;

IpcTimes Short() {
    IpcTimes times = ShortIpcTimes();
    // One process holds both ends: nothing to wait for before the queues are there.
    times.firstRegisterPause = 200ms;
    return times;
}

// Writes to the channel's queues as another writer of the same account would.
class Writer : public IPCBase {
public:
    void ThreadEntry(std::promise<void> started) override { started.set_value(); }
};

class IPCEndsTest : public ::testing::Test {
protected:
    void SetUp() override {
        _logger = Logger::ResetInstance();
        _logger->SetLogNameAndLevel();
        _logger->SetLogLevel(Logger::Detail);
        Platform::Sessions::PutTableSession({4, static_cast<std::uint32_t>(::geteuid()), "tester", ""});
        Platform::Sessions::RecordProcessSession(::getpid(), 4);
    }
    void TearDown() override { Logger::ResetInstance(); }
    std::string LogText() const { return Orvena::Testing::ReadFile(_logger->LogFilePath()); }

    Orvena::Testing::ScopedPlatformRoot _root;
    Logger* _logger = nullptr;
};

TEST_F(IPCEndsTest, EndsInOneProcessExchangeMessages) {
    Inbox service;
    Inbox user;
    IPCCore core(service.Callback(), Short());
    IPCUser end(user.Callback(), Short());
    EXPECT_EQ(end.Registration().SessionId, 4u);
    EXPECT_EQ(end.Registration().GetUserName(), "tester");
    ASSERT_TRUE(service.WaitForKeepAlive());

    IPCMessage request(30, 32016, "question", "{}");
    ASSERT_TRUE(Orvena::Testing::Eventually([&] { return core.IPCSendMessage(request, 4); }, 5s, 50ms));
    ASSERT_TRUE(user.WaitFor(request));
    IPCMessage answer(30, 32018, "QuestionResponse", "1");
    EXPECT_TRUE(end.IPCSendMessage(answer, ~std::uint64_t{0}));
    EXPECT_TRUE(service.WaitFor(answer));

    const auto users = core.GetUsersList();
    ASSERT_EQ(users.size(), 1u);
    EXPECT_EQ(users.at(4).userName, "tester");
    EXPECT_EQ(users.at(4).processId, static_cast<std::uint64_t>(::getpid()));

    IPCMessage nobody(0, 1, "x", "");
    EXPECT_FALSE(core.IPCSendMessage(nobody, 99));
    EXPECT_NE(LogText().find("There is no session id 99 "), std::string::npos);
    EXPECT_THROW(end.GetUsersList(), std::logic_error);
}

TEST_F(IPCEndsTest, RecordNamingAnotherProcessRefreshesTheChannelsProcessAndIsHandled) {
    Inbox service;
    Inbox user;
    IPCCore core(service.Callback(), Short());
    IPCUser end(user.Callback(), Short());
    ASSERT_TRUE(service.WaitForKeepAlive());

    // Another writer of the session (the session's own user may write its queue).
    Writer writer;
    ASSERT_TRUE(writer.OpenQueue("ORVENA_IPC_Q_USER_TO_SERVICE_4"));
    IPCMessageRecord record(IPCMessage(5, 77, "odd", "pid"));
    record.processId = 123456;
    ASSERT_TRUE(writer.WriteQueue("ORVENA_IPC_Q_USER_TO_SERVICE_4", record));
    EXPECT_TRUE(service.WaitFor(IPCMessage(5, 77, "odd", "pid")));
    EXPECT_NE(LogText().find("Update de process for new message"), std::string::npos);
    // The session's agent process is still this one.
    EXPECT_EQ(core.GetUsersList().at(4).processId, static_cast<std::uint64_t>(::getpid()));
}

TEST_F(IPCEndsTest, RegistrationWhileTheSessionsQueuesExistIsRefused) {
    Inbox service;
    Inbox user;
    IPCCore core(service.Callback(), Short());
    IPCUser end(user.Callback(), Short());
    ASSERT_TRUE(service.WaitForKeepAlive());
    const auto before = core.GetUsersList();

    // The same process registers again without removing its queues first: a real user end
    // never does, so the channel stays as it is.
    Writer writer;
    ASSERT_TRUE(writer.OpenQueue("ORVENA_IPC_Q_REGISTER"));
    ASSERT_TRUE(writer.WriteQueue("ORVENA_IPC_Q_REGISTER", end.Registration()));
    ASSERT_TRUE(writer.WriteQueue("ORVENA_IPC_Q_REGISTER", end.Registration()));
    Orvena::Testing::Eventually(
        [&] { return LogText().find("the session's queues still exist") != std::string::npos; }, 5s, 50ms);
    const std::string log = LogText();
    // Logged once for both records.
    std::size_t refusals = 0;
    for (auto at = log.find("the session's queues still exist"); at != std::string::npos;
         at = log.find("the session's queues still exist", at + 1)) {
        ++refusals;
    }
    EXPECT_EQ(refusals, 1u);
    EXPECT_EQ(core.GetUsersList(), before);
    IPCMessage request(1, 2, "still", "there");
    EXPECT_TRUE(core.IPCSendMessage(request, 4));
    EXPECT_TRUE(user.WaitFor(request));
}

TEST_F(IPCEndsTest, ServiceEndWithoutChannelsListsNoUsers) {
    IPCCore core([](IPCMessage) {}, Short());
    EXPECT_TRUE(core.GetUsersList().empty());
}

}  // namespace
}  // namespace Orvena::CORE::Testing
