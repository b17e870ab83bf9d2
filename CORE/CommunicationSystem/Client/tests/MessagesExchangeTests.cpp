// Process messages, the drain of the output queue and the outbox upload, against a test
// communication node over HTTPS.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iostream>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "CORE/CommunicationSystem/Client/tests/ClientManagerTestSupport.h"
#include "Platform/AgentCommon/FileLister.h"
#include "Platform/AgentCommon/TimedMutexInfo.h"
#include "Platform/AgentCommon/Paths.h"
#include "Platform/AgentCommon/TextConversions.h"
#include "Platform/AgentCommon/WxTextConversions.h"
#include "Platform/TestSupport/CapturedAgentLog.h"
#include "Platform/TestSupport/TestSupport.h"
#include "Platform/TestSupport/TestServer.h"
#include "Platform/Windows/System/Clock.h"

namespace Orvena::CORE {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using Orvena::Testing::TestServer;
using Orvena::Testing::TestServerOptions;
using Testing::ClientMachine;
using Testing::Nodes;
using Testing::PostRule;
using Testing::TestClientManager;

const std::string kMessagePath = "/node/CommunicationNodeV2/processMessage";
const std::string kUploadPath = "/node/CommunicationNodeV2/uploadFilev2";

json Accepted(int result) { return {{"status", 200}, {"body", json{{"result", std::to_string(result)}}.dump()}}; }

Common::ProcessMessageRequest Message(const std::string& text) {
    Common::ProcessMessageRequest request;
    request.actionCode = 7;
    request.value = Common::WxStringFromStdString(text);
    return request;
}

// A client manager whose drain calls `onRead` after each read of the queue's oldest message.
class HookedManager : public TestClientManager {
public:
    using TestClientManager::TestClientManager;
    std::function<void(bool found)> onRead;

protected:
    void OnDrainRead(bool found) override {
        if (onRead) onRead(found);
    }
};

class MessagesTest : public Testing::NodeTest {
protected:
    void SetUp() override {
        NodeTest::SetUp();
        _machine.identification->guid = "guid-now";
        _manager = std::make_unique<TestClientManager>(_machine.Db(), nullptr, _machine.identification);
        _manager->Set(Nodes({_node->Url("/node")}));
    }

    // The bodies of the requests to `path`, in the order received.
    std::vector<std::string> Bodies(const std::string& path) const {
        std::vector<std::string> bodies;
        for (const auto& record : _node->Records())
            if (record.value("target", "") == path) bodies.push_back(Common::Base64Decode(record.value("bodyBase64", "")));
        return bodies;
    }

    static std::filesystem::path Outbox() { return Common::Paths(Common::Paths::Outbox, true).AppData(); }

    // An outbox file of `size` bytes, modified `age` before a fixed time.
    static std::filesystem::path OutboxFile(const std::string& name, std::chrono::seconds age, std::size_t size = 16) {
        const auto path = Outbox() / name;
        std::ofstream(path, std::ios::binary) << std::string(size, 'x');
        std::filesystem::last_write_time(path, std::filesystem::file_time_type::clock::now() - 1h - age);
        return path;
    }

    std::vector<std::string> SentValues() const {
        std::vector<std::string> values;
        for (const auto& body : Bodies(kMessagePath)) values.push_back(json::parse(body).value("value", ""));
        return values;
    }

    std::unique_ptr<TestClientManager> _manager;
};

TEST_F(MessagesTest, AnEmptyQueueDrainsWithoutContactingTheNode) {
    EXPECT_TRUE(_manager->SendProcessMessagesInQueue());
    EXPECT_TRUE(_node->Records().empty());
    EXPECT_TRUE(_machine.Logged("Message Output Queue size: 0"));
}

TEST_F(MessagesTest, ARefusedMessageStaysFirstAndBlocksTheOnesBehindIt) {
    _node->SetScript({{"rules", {PostRule(kMessagePath, Accepted(0), 1), PostRule(kMessagePath, Accepted(3), 1),
                                 PostRule(kMessagePath, Accepted(0))}}});
    for (const auto* text : {"m1", "m2", "m3"}) _manager->SendAsyncProcessMessage(Message(text));
    EXPECT_TRUE(_manager->SendProcessMessagesInQueue());

    const auto bodies = Bodies(kMessagePath);
    ASSERT_EQ(bodies.size(), 2u);
    EXPECT_EQ(json::parse(bodies[0])["value"], "m1");
    EXPECT_EQ(json::parse(bodies[1])["value"], "m2");
    // Queued under no GUID (or an old one), sent with the one in force.
    EXPECT_EQ(json::parse(bodies[0])["agentId"], "guid-now");

    OutputQueue queue(_machine.Db());
    EXPECT_EQ(queue.Size(), 2);
    EXPECT_EQ(Common::StdStringFromWxString(queue.Pop(false)->value), "m2");
    EXPECT_TRUE(_machine.Logged("try in 3 minutes"));

    // The next drain gets the rest through, in order.
    _machine.identification->Locked([&] { _machine.identification->guid = "guid-later"; });
    EXPECT_TRUE(_manager->SendProcessMessagesInQueue());
    const auto later = Bodies(kMessagePath);
    ASSERT_EQ(later.size(), 4u);
    EXPECT_EQ(json::parse(later[2])["value"], "m2");
    EXPECT_EQ(json::parse(later[3])["value"], "m3");
    EXPECT_EQ(json::parse(later[3])["agentId"], "guid-later");
    EXPECT_EQ(queue.Size(), 0);
}

// A drain waits for the process-wide HTTP mutex before each exchange, up to 15 s. Workers queue
// their tasks' statuses meanwhile and ask for a drain: neither may wait for it.
TEST_F(MessagesTest, QueuingAndAskingForADrainReturnWhileADrainWaitsToTalkToTheNode) {
    Serve({PostRule(kMessagePath, Accepted(0))});
    _manager->SendAsyncProcessMessage(Message("m1"));
    // Declared before the lock: on any early return the lock goes first and the threads end.
    std::future<bool> drain;
    std::future<bool> asked;
    std::future<void> queued;
    const auto httpMutex = Common::TimedMutexInfo::GetHttpMutex();
    std::unique_lock held(*httpMutex);
    drain = std::async(std::launch::async, [&] { return _manager->SendProcessMessagesInQueue(); });
    ASSERT_TRUE(Orvena::Testing::Eventually([&] { return Logged("Waiting for HTTP mutex (SendProcessMessage)") >= 1; }));

    queued = std::async(std::launch::async, [&] { _manager->SendAsyncProcessMessage(Message("m2")); });
    asked = std::async(std::launch::async, [&] { return _manager->SendProcessMessagesInQueue(); });
    // Generous bounds: before the change each waited for the whole drain, here for ever.
    const bool queuedAtOnce = queued.wait_for(30s) == std::future_status::ready;
    const bool askedAtOnce = asked.wait_for(30s) == std::future_status::ready;
    // The message being sent stays queued until the node accepts it: a stop or a crash now
    // sends it again at the next start.
    const int sizeDuringTheExchange = OutputQueue(_machine.Db()).Size();
    const bool stillWaiting = drain.wait_for(0s) == std::future_status::timeout;
    held.unlock();

    EXPECT_TRUE(queuedAtOnce);
    EXPECT_TRUE(askedAtOnce);
    EXPECT_TRUE(stillWaiting);
    EXPECT_EQ(sizeDuringTheExchange, 2);
    EXPECT_TRUE(drain.get());
    EXPECT_TRUE(asked.get());
    // The message queued during the drain went out with it, each once and in order.
    EXPECT_EQ(SentValues(), (std::vector<std::string>{"m1", "m2"}));
    EXPECT_EQ(OutputQueue(_machine.Db()).Size(), 0);
}

// A worker queues a message and asks for a drain at the two moments of a running drain that the
// folding is for, each pinned inside the drain: while it is inside an exchange (a drain of its
// own would send that message a second time) and once it found the queue empty but before it let
// go (the running drain must go round again, or the new message waits for the periodic drain).
// Either way the worker's request returns at once, and the running drain sends the message.
TEST_F(MessagesTest, ADrainAskedForWhileOneRunsIsFoldedIntoIt) {
    Serve({PostRule(kMessagePath, Accepted(0))});
    struct Moment {
        const char* name;
        bool found;  // the read the worker comes at: one that found a message, or the empty one
    };
    for (const Moment moment : {Moment{"inside an exchange", true}, Moment{"after the last look", false}}) {
        SCOPED_TRACE(moment.name);
        const std::string first = std::string("first ") + moment.name;
        const std::string late = std::string("late ") + moment.name;
        const auto before = SentValues().size();
        HookedManager manager(_machine.Db(), nullptr, _machine.identification);
        manager.Set(Nodes({_node->Url("/node")}));
        manager.SendAsyncProcessMessage(Message(first));
        // Outlives the hook: a request that waited for the drain must not hold the drain up.
        std::future<bool> request;
        bool returnedAtOnce = false;
        manager.onRead = [&](bool found) {
            if (request.valid() || found != moment.found) return;
            request = std::async(std::launch::async, [&] {
                manager.SendAsyncProcessMessage(Message(late));
                return manager.SendProcessMessagesInQueue();
            });
            // A generous bound: a request that waits for the running drain waits here for ever.
            returnedAtOnce = request.wait_for(60s) == std::future_status::ready;
        };
        EXPECT_TRUE(manager.SendProcessMessagesInQueue());
        ASSERT_TRUE(request.valid()) << "the drain came to the moment";
        EXPECT_TRUE(returnedAtOnce) << "the request waited for the running drain";
        EXPECT_TRUE(request.get());
        // Sent by the drain that was running, each once and in order, nothing left behind.
        const auto sent = SentValues();
        EXPECT_EQ(std::vector<std::string>(sent.begin() + static_cast<std::ptrdiff_t>(before), sent.end()),
                  (std::vector<std::string>{first, late}));
        EXPECT_EQ(OutputQueue(_machine.Db()).Size(), 0);
    }
}

// Drains asked for from many workers at once: each message goes out once, in each worker's
// order, and nothing is left once every worker is back.
TEST_F(MessagesTest, DrainsAskedForFromManyWorkersSendEachMessageOnceInOrder) {
    Serve({PostRule(kMessagePath, Accepted(0))});
    constexpr int kWorkers = 8;
    constexpr int kPerWorker = 5;
    std::vector<std::thread> workers;
    for (int worker = 0; worker < kWorkers; ++worker) {
        workers.emplace_back([&, worker] {
            for (int n = 0; n < kPerWorker; ++n) {
                _manager->SendAsyncProcessMessage(Message(std::to_string(worker) + "-" + std::to_string(n)));
                // As the service does: each queued message asks for a drain.
                _manager->SendProcessMessagesInQueue();
            }
        });
    }
    for (auto& worker : workers) worker.join();
    // Each drain ran on a worker: once they are all back, nothing may be left for a later one.
    EXPECT_EQ(OutputQueue(_machine.Db()).Size(), 0);
    const auto sent = SentValues();
    EXPECT_EQ(sent.size(), static_cast<std::size_t>(kWorkers * kPerWorker));
    std::set<std::string> distinct(sent.begin(), sent.end());
    EXPECT_EQ(distinct.size(), sent.size()) << "a message went out twice";
    // Each worker's messages in the order it queued them.
    for (int worker = 0; worker < kWorkers; ++worker) {
        int last = -1;
        for (const auto& value : sent) {
            if (value.rfind(std::to_string(worker) + "-", 0) != 0) continue;
            const int n = std::stoi(value.substr(value.find('-') + 1));
            EXPECT_EQ(n, last + 1) << value;
            last = n;
        }
    }
}

// At least once: a message whose exchange broke off before the node's answer stays first and
// goes out again at the next drain, before the ones behind it.
TEST_F(MessagesTest, AMessageWhoseExchangeBrokeOffIsSentAgainFirst) {
    Serve({PostRule(kMessagePath, {{"action", "close"}}, 1), PostRule(kMessagePath, Accepted(0))});
    for (const auto* text : {"m1", "m2"}) _manager->SendAsyncProcessMessage(Message(text));
    EXPECT_TRUE(_manager->SendProcessMessagesInQueue());
    EXPECT_EQ(SentValues(), (std::vector<std::string>{"m1"}));
    EXPECT_EQ(OutputQueue(_machine.Db()).Size(), 2);
    EXPECT_TRUE(_manager->SendProcessMessagesInQueue());
    EXPECT_EQ(SentValues(), (std::vector<std::string>{"m1", "m1", "m2"}));
    EXPECT_EQ(OutputQueue(_machine.Db()).Size(), 0);
}

TEST_F(MessagesTest, SendProcessMessageReportsTheNodesAnswer) {
    _node->SetScript({{"rules", {PostRule(kMessagePath, Accepted(5))}}});
    Common::ProcessMessageResponse response;
    EXPECT_TRUE(_manager->SendProcessMessage(Message("now"), response));
    EXPECT_EQ(response.result, 5);

    // A node that does not answer gives false.
    _node->SetScript({{"rules", {PostRule(kMessagePath, {{"action", "close"}})}}});
    EXPECT_FALSE(_manager->SendProcessMessage(Message("now"), response));
}

TEST_F(MessagesTest, TheOutboxGoesOutOldestFirstAndStopsAtTheFirstFailedOtherFile) {
    _manager->SetFileExtensionListToUpload({".zipcore", ".dat"});
    const auto a = OutboxFile("a.zipcore", 40s);
    const auto b = OutboxFile("b.zipcore", 30s);
    const auto c = OutboxFile("c.dat", 20s);
    const auto d = OutboxFile("d.dat", 10s);
    _node->SetScript({{"rules",
                       {PostRule(kUploadPath, {{"status", 413}}, 1), PostRule(kUploadPath, {{"action", "close"}}, 1),
                        PostRule(kUploadPath, {{"action", "close"}}, 1), PostRule(kUploadPath, {{"body", "16"}})}}});

    EXPECT_FALSE(_manager->SendFilesInOutFolder());
    EXPECT_FALSE(std::filesystem::exists(a));
    EXPECT_TRUE(std::filesystem::exists(b));
    EXPECT_TRUE(std::filesystem::exists(c));
    EXPECT_TRUE(std::filesystem::exists(d));
    const auto bodies = Bodies(kUploadPath);
    ASSERT_GE(bodies.size(), 3u);
    EXPECT_NE(bodies.front().find("filename=\"a.zipcore\""), std::string::npos);
    for (const auto& body : bodies) EXPECT_EQ(body.find("d.dat"), std::string::npos);
    EXPECT_TRUE(_machine.Logged("Server rejected zipcore file (204/413), deleting from outbox:"));

    // Once the node accepts, everything left goes out and is deleted.
    _node->SetScript({{"rules", {PostRule(kUploadPath, {{"body", "16"}})}}});
    EXPECT_TRUE(_manager->SendFilesInOutFolder());
    EXPECT_TRUE(std::filesystem::is_empty(Outbox()));
}

TEST_F(MessagesTest, ExtensionsMatchExactlyWithTheirDot) {
    OutboxFile("x.zipcore", 10s);
    OutboxFile("noext", 10s);
    _node->SetScript({{"rules", {PostRule(kUploadPath, {{"body", "16"}})}}});
    _manager->SetFileExtensionListToUpload({".ZIPCORE", "zipcore"});
    EXPECT_TRUE(_manager->SendFilesInOutFolder());
    EXPECT_TRUE(_node->Records().empty());
    EXPECT_TRUE(std::filesystem::exists(Outbox() / "x.zipcore"));
    EXPECT_TRUE(std::filesystem::exists(Outbox() / "noext"));
}

TEST_F(MessagesTest, ASecondUploadDuringOneReturnsAtOnce) {
    _manager->SetFileExtensionListToUpload({".dat"});
    const auto file = OutboxFile("slow.dat", 10s);
    // The node holds its answer to the first upload until the second has returned.
    const json upload = PostRule(kUploadPath, {{"body", "16"}, {"gate", "upload"}});
    _node->SetScript({{"rules", {upload}}, {"closedGates", {"upload"}}});
    std::thread first([&] { EXPECT_TRUE(_manager->SendFilesInOutFolder()); });
    EXPECT_EQ(_node->WaitForRecords(1, 60s).size(), 1u);
    auto second = std::async(std::launch::async, [&] { return _manager->SendFilesInOutFolder(); });
    // A generous bound: a second upload that waited for the first would wait here for ever.
    EXPECT_EQ(second.wait_for(60s), std::future_status::ready) << "the second upload waited for the first";
    EXPECT_TRUE(std::filesystem::exists(file));
    _node->SetScript({{"rules", {upload}}});
    EXPECT_TRUE(second.get());
    first.join();
    EXPECT_EQ(_node->Records().size(), 1u);
    EXPECT_FALSE(std::filesystem::exists(file));
    EXPECT_TRUE(_machine.Logged("Currently the agent is sending files"));
}

TEST_F(MessagesTest, WithoutAUsableNodeNothingIsSentOrRemoved) {
    _manager->Set(Nodes({}));
    _manager->SendAsyncProcessMessage(Message("kept"));
    _manager->SetFileExtensionListToUpload({".dat"});
    const auto file = OutboxFile("kept.dat", 10s);
    EXPECT_FALSE(_manager->SendProcessMessagesInQueue());
    EXPECT_FALSE(_manager->SendFilesInOutFolder());
    EXPECT_EQ(OutputQueue(_machine.Db()).Size(), 1);
    EXPECT_TRUE(std::filesystem::exists(file));
}

TEST(FileListerTest, OldestFirstTiesByNameAndOnlyWhatTheFilterTakes) {
    Orvena::Testing::ScopedPlatformRoot root;
    const std::filesystem::path folder = Common::Paths(Common::Paths::Outbox, true).AppData();
    const auto base = std::filesystem::file_time_type::clock::now() - 1h;
    for (const auto& [name, age] : std::vector<std::pair<std::string, int>>{{"c", 5}, {"b", 9}, {"a", 5}, {"skip", 20}}) {
        std::ofstream(folder / name) << name;
        std::filesystem::last_write_time(folder / name, base - std::chrono::seconds(age));
    }
    std::filesystem::create_directory(folder / "sub");
    const auto files = Common::FileLister::ListFilesSortedByDateIf(
        folder, true, [](const std::filesystem::path& path) { return path.filename() != "skip"; });
    std::vector<std::string> names;
    for (const auto& file : files) names.push_back(file.filename().string());
    // The sub-folder is the newest entry; the filter here lets it through.
    EXPECT_EQ(names, (std::vector<std::string>{"b", "a", "c", "sub"}));
    EXPECT_TRUE(Common::FileLister::ListFilesSortedByDateIf(folder / "missing", true, nullptr).empty());
}

}  // namespace
}  // namespace Orvena::CORE
