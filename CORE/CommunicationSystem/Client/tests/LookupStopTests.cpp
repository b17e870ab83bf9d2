// Name lookups that the name servers never answer (UnansweredNames, linked into this program, is
// the resolver's name server): every exchange with a node, its node test, a download and an
// enrollment end at their deadline and at the agent's stop, and a stop is told once, at the
// information level; lookups left so hold no thread, and nothing a name that resolves needs.
#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <sstream>

#include "CORE/CommunicationSystem/Client/HTTP/CommunicationNodeRestClient.h"
#include "CORE/CommunicationSystem/Client/tests/ClientManagerTestSupport.h"
#include "Platform/AgentCommon/EnrollmentManager.h"
#include "Platform/AgentCommon/HttpDownloader.h"
#include "Platform/AgentCommon/Paths.h"
#include "Platform/AgentCommon/TimedMutexInfo.h"
#include "Platform/AgentCommon/TransferLimits.h"
#include "Platform/TestSupport/TestSupport.h"
#include "Platform/TestSupport/UnansweredNames/UnansweredNames.h"
#include "Platform/Windows/Net/NameResolver.h"

namespace Orvena::CORE {
namespace {

using namespace std::chrono_literals;
using Testing::Nodes;
using Testing::TestClientManager;

std::size_t LinesWith(const std::string& log, const std::string& fragment) {
    std::istringstream lines(log);
    std::size_t count = 0;
    for (std::string line; std::getline(lines, line);) count += line.find(fragment) != std::string::npos;
    return count;
}

// The lines at the information level that hold `fragment`.
std::size_t InfoLinesWith(const std::string& log, const std::string& fragment) {
    std::istringstream lines(log);
    std::size_t count = 0;
    for (std::string line; std::getline(lines, line);)
        count += line.find(fragment) != std::string::npos && line.find("INF  ") != std::string::npos;
    return count;
}

class LookupStopTest : public Testing::NodeTest {
protected:
    void SetUp() override {
        NodeTest::SetUp();
        HoldUnansweredLookups();
    }
    void TearDown() override {
        // The lookups left behind end, so that the threads they hold serve the next tests.
        ReleaseUnansweredLookups();
        SetNameLookupForTests(nullptr);
        Common::TimedMutexInfo::GetHttpMutex()->KeepSpacing();
        NodeTest::TearDown();
    }

    // The lookups a stop left end, as the system's settings end them: the next lookup of the
    // same name is the system's anew, not one shared with a lookup no one waits for.
    static void EndLeftLookups() {
        ReleaseUnansweredLookups();
        HoldUnansweredLookups();
        EXPECT_TRUE(Orvena::Testing::Eventually([] { return Platform::NameResolver::SystemLookupsRunning() == 0; }));
    }

public:
    std::unique_ptr<TestClientManager> Manager(std::deque<std::string> nodes) {
        auto manager = std::make_unique<TestClientManager>(
            _machine.Db(), [](const RegisterResponse&) {}, _machine.identification);
        manager->Set(Nodes(std::move(nodes)));
        return manager;
    }

    // The agent stops while `exchange` waits (for a lookup or an answer): it ends within the
    // suite's bound, failed, and what the log holds from `logFrom` on is `line` once at the
    // information level, the one line of a stop, and no error or warning. `release` lets a wait
    // the stop did not end go, so that the test ends.
    void StopAndExpectItsLine(std::future<bool>& exchange, const std::function<void()>& release,
                              std::size_t logFrom, const std::string& line) {
        const auto stopped = std::chrono::steady_clock::now();
        Common::TimedMutexInfo::GetHttpMutex()->SkipSpacing();
        const bool ended = exchange.wait_for(Orvena::Testing::Scaled(10s)) == std::future_status::ready;
        const auto took = std::chrono::steady_clock::now() - stopped;
        if (!ended) release();
        ASSERT_TRUE(ended) << "the stop ends the exchange's wait";
        // The lookup is left within 200 ms of the stop times the wait scale (600 ms at its default, in
        // every build): a loaded machine may not run the stop's thread sooner.
        EXPECT_LE(took, Orvena::Testing::Scaled(200ms))
            << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
        EXPECT_FALSE(exchange.get());
        const std::string log = _machine.Log().substr(logFrom);
        EXPECT_EQ(InfoLinesWith(log, line), 1u) << log;
        EXPECT_EQ(InfoLinesWith(log, "ended: the agent stops"), 1u) << log;
        EXPECT_EQ(LinesWith(log, "ERR  "), 0u) << log;
        EXPECT_EQ(LinesWith(log, "WRN  "), 0u) << log;
    }
};

// The agent stops while an exchange waits for a lookup that never answers: the exchange ends at
// once, in one line at the information level that says so, and nothing is told as a failure.
TEST_F(LookupStopTest, AStopDuringAnyLookupEndsItsExchangeInOneLine) {
    const std::string node = "http://node.unanswered.test:8080/node";
    struct Case {
        const char* name;
        std::function<bool(LookupStopTest&)> exchange;
        std::string line;
    };
    const std::vector<Case> cases = {
        {"a process message",
         [&](LookupStopTest& test) {
             Common::ProcessMessageResponse response;
             return test.Manager({node})->SendProcessMessage(Common::ProcessMessageRequest(), response);
         },
         "The SendProcessMessage exchange with node " + node + " ended: the agent stops"},
        {"an upload",
         [&](LookupStopTest& test) {
             const auto outbox = std::filesystem::path(Common::Paths(Common::Paths::Outbox, true).AppData());
             std::filesystem::create_directories(outbox);
             Orvena::Testing::WriteFile(outbox / "inventory.zipcore", "data");
             auto manager = test.Manager({node});
             manager->SetFileExtensionListToUpload({".zipcore"});
             const bool sent = manager->SendFilesInOutFolder();
             return sent || !std::filesystem::exists(outbox / "inventory.zipcore");
         },
         "The SendFile exchange with node " + node + " ended: the agent stops"},
        {"a file information",
         [&](LookupStopTest& test) {
             Common::FileVersionInformationRequest request;
             request.fileKind = 2;
             request.fileId = 8;
             return test.Manager({node})->GetRemoteFileInformationStatus(request) != 0;
         },
         "The GetRemoteFileInformationStatus exchange with node " + node + " ended: the agent stops"},
        {"a download",
         [](LookupStopTest&) {
             Common::CommunicationsServerInfo server;
             server.address = "http://files.unanswered.test:8080/File/2/8";
             return Common::IO::HttpContentDownloader(Common::DownloadFileRequestInfo()).GenerateDownload(server) != nullptr;
         },
         "Download of http://files.unanswered.test:8080/File/2/8 ended: the agent stops"},
        {"an enrollment",
         [](LookupStopTest&) {
             return Common::EnrollmentManager::Enroll("http://enroll.unanswered.test:8080", "guid", "product").has_value();
         },
         "Enrollment request to http://enroll.unanswered.test:8080/api/device/enrollment ended: the agent stops"},
    };
    const auto mutex = Common::TimedMutexInfo::GetHttpMutex();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        mutex->KeepSpacing();
        const int before = UnansweredLookups();
        const std::size_t logBefore = _machine.Log().size();
        std::future<bool> exchange = std::async(std::launch::async, [&] { return c.exchange(*this); });
        ASSERT_TRUE(Orvena::Testing::Eventually([&] { return UnansweredLookups() > before; }));
        ASSERT_NO_FATAL_FAILURE(StopAndExpectItsLine(exchange, ReleaseUnansweredLookups, logBefore, c.line));
        EndLeftLookups();
    }
}

// The agent stops while the node holds its answer to a process message (the drain of the output
// queue) or an upload: the exchange ends at once in its one line, the message and the file stay
// for the next start, and nothing is told as a failure (no read errors, no retry announced).
TEST_F(LookupStopTest, AStopWhileTheNodeHoldsItsAnswerLogsNoFailure) {
    Serve({Testing::PostRule("/node/CommunicationNodeV2/processMessage", {{"action", "stall"}}),
           Testing::PostRule("/node/CommunicationNodeV2/uploadFilev2", {{"action", "stall"}})});
    const std::string node = _node->Url("/node");
    const auto outbox = std::filesystem::path(Common::Paths(Common::Paths::Outbox, true).AppData());
    struct Case {
        const char* name;
        std::function<bool(TestClientManager&)> exchange;
        std::string line;
    };
    const std::vector<Case> cases = {
        {"a process message",
         [](TestClientManager& manager) {
             Common::ProcessMessageRequest message;
             message.actionCode = 7;
             manager.SendAsyncProcessMessage(message);
             // The drain answers whether it ran, not whether its messages went out.
             (void)manager.SendProcessMessagesInQueue();
             return false;
         },
         "The SendProcessMessage exchange with node " + node + " ended: the agent stops"},
        {"an upload",
         [&](TestClientManager& manager) {
             std::filesystem::create_directories(outbox);
             Orvena::Testing::WriteFile(outbox / "inventory.zipcore", "data");
             manager.SetFileExtensionListToUpload({".zipcore"});
             return manager.SendFilesInOutFolder();
         },
         "The SendFile exchange with node " + node + " ended: the agent stops"},
    };
    const auto mutex = Common::TimedMutexInfo::GetHttpMutex();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        mutex->KeepSpacing();
        auto manager = Manager({node});
        const std::size_t requestsBefore = _node->Records().size();
        const std::size_t logBefore = _machine.Log().size();
        std::future<bool> exchange = std::async(std::launch::async, [&] { return c.exchange(*manager); });
        ASSERT_TRUE(Orvena::Testing::Eventually([&] { return _node->Records().size() > requestsBefore; }));
        ASSERT_NO_FATAL_FAILURE(StopAndExpectItsLine(exchange, [&] { _node->Stop(); }, logBefore, c.line));
    }
    EXPECT_TRUE(std::filesystem::exists(outbox / "inventory.zipcore")) << "the file stays for the next start";
}

// A registration that failed for another reason tests its node's page, whose lookup (the transfer
// library's) never answers: the stop ends the test at once, the node is neither judged nor left,
// and the attempt's end is the stop's, in one line.
TEST_F(LookupStopTest, AStopDuringTheNodeTestsLookupEndsTheRegistrationInOneLine) {
    // The registration's own lookup finds a port where nothing listens: no connection.
    SetNameLookupForTests([](const std::string&) { return std::vector<std::string>{"127.0.0.1"}; });
    const std::string node = "https://node.unanswered.test:1/node";
    auto manager = Manager({node, _node->Url("/node")});
    const int before = UnansweredLookups();
    std::future<bool> attempt = std::async(std::launch::async, [&] { return manager->RegisterAgent(); });
    ASSERT_TRUE(Orvena::Testing::Eventually([&] { return UnansweredLookups() > before; }));
    ASSERT_NO_FATAL_FAILURE(
        StopAndExpectItsLine(attempt, ReleaseUnansweredLookups, 0, "Register with node " + node + " ended: the agent stops"));
    EXPECT_EQ(manager->GetCommunicationsInfo().currentNode, node) << "the node is not left";
    EXPECT_TRUE(_node->Records().empty()) << "the next node hears nothing";
}

// A node whose name servers never answer: the registration's lookup ends at the exchange's
// deadline, and the failed attempt is told then, in its one line. The node's test page is on the
// same host and is not asked (its lookup would wait as long again); the node is left.
TEST_F(LookupStopTest, ANodeWhoseNameIsNeverResolvedIsToldAtItsLookupsDeadline) {
    const std::string node = "https://node.unanswered.test:8443/node";
    auto manager = Manager({node, _node->Url("/node")});
    const int before = UnansweredLookups();
    auto attempt = std::async(std::launch::async, [&] { return manager->RegisterAgent(); });
    ASSERT_TRUE(Orvena::Testing::Eventually([&] { return UnansweredLookups() > before; }));
    _clock->Advance(Common::TransferLimits::kNodeExchange);
    // The deadline passes on the agent's clock once the exchange has had its 5 s of real time.
    const bool ended = attempt.wait_for(Orvena::Testing::Scaled(30s)) == std::future_status::ready;
    if (!ended) ReleaseUnansweredLookups();
    ASSERT_TRUE(ended) << "the attempt ends at its lookup's deadline";
    EXPECT_FALSE(attempt.get());
    const std::string log = _machine.Log();
    EXPECT_EQ(LinesWith(log, "Register with node " + node + " failed: the node's name was not resolved within 256 s. "
                             "Next node selected: " + _node->Url("/node")),
              1u)
        << log;
    EXPECT_EQ(LinesWith(log, "Node " + node + " has a name that did not resolve, so it is not tested; leaving it"), 1u)
        << log;
    EXPECT_EQ(LinesWith(log, "ERR  "), 1u) << log;
    EXPECT_EQ(UnansweredLookups(), before + 1) << "the test page's lookup was not made";
    EXPECT_EQ(manager->GetCommunicationsInfo().currentNode, _node->Url("/node"));
}

int ProcessThreads() {
    int count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++count;
    return count;
}

// 20 stops, each inside a node exchange's lookup that never answers: each ends at once, and the
// process has no more threads after them than before and the resolver's set (none per lookup).
TEST_F(LookupStopTest, StopsInsideLookupsThatNeverAnswerLeaveNoThreadBehind) {
    const std::string node = "http://node.unanswered.test:8080/node";
    const auto mutex = Common::TimedMutexInfo::GetHttpMutex();
    const auto exchange = [&] {
        Common::ProcessMessageResponse response;
        return Manager({node})->SendProcessMessage(Common::ProcessMessageRequest(), response);
    };
    const int threads = ProcessThreads();
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE("stop " + std::to_string(round + 1));
        mutex->KeepSpacing();
        const int before = UnansweredLookups();
        const std::size_t logBefore = _machine.Log().size();
        std::future<bool> ended = std::async(std::launch::async, exchange);
        ASSERT_TRUE(Orvena::Testing::Eventually([&] { return UnansweredLookups() > before; }));
        ASSERT_NO_FATAL_FAILURE(StopAndExpectItsLine(ended, ReleaseUnansweredLookups, logBefore,
                                                     "The SendProcessMessage exchange with node " + node +
                                                         " ended: the agent stops"));
        EndLeftLookups();
    }
    EXPECT_TRUE(Orvena::Testing::Eventually([] { return Platform::NameResolver::LookupsUnderWay() == 0; }));
    // The exchanges' own threads end after their answer was read; the resolver's stay within its set.
    EXPECT_LE(Platform::NameResolver::Threads(), Platform::NameResolver::kThreads);
    EXPECT_TRUE(Orvena::Testing::Eventually([&] { return ProcessThreads() <= threads + Platform::NameResolver::kThreads; }))
        << ProcessThreads() << " threads, " << threads << " before";
}

// 64 lookups that are never answered fill the resolver's set: only the set's threads ask the
// system, and the agent says in one line that names wait. Once the system ends those lookups
// (released here), the node named in the hosts file is reached.
TEST_F(LookupStopTest, LookupsThatNeverAnswerFillTheSetWhichIsSaidThenTheNodeIsReached) {
    std::vector<std::unique_ptr<Platform::NameResolution>> hanging;
    const int before = UnansweredLookups();
    for (int i = 0; i < 64; ++i) hanging.push_back(Platform::NameResolver::Start("n" + std::to_string(i) + ".unanswered.test"));
    ASSERT_TRUE(Orvena::Testing::Eventually(
        [&] { return UnansweredLookups() >= before + Platform::NameResolver::kThreads; }));
    EXPECT_EQ(UnansweredLookups(), before + Platform::NameResolver::kThreads);
    EXPECT_EQ(LinesWith(_machine.Log(), "Name lookups wait: all " + std::to_string(Platform::NameResolver::kThreads) +
                                            " threads of the resolver are looking names up"),
              1u)
        << _machine.Log();
    Serve({Testing::PostRule("/node/CommunicationNodeV2/processMessage",
                             {{"status", 200}, {"body", nlohmann::json{{"result", "5"}}.dump()}})});
    std::string node = _node->Url("/node");
    node.replace(node.find("127.0.0.1"), 9, "localhost");
    ReleaseUnansweredLookups();
    Common::ProcessMessageResponse response;
    const auto begin = std::chrono::steady_clock::now();
    EXPECT_TRUE(Manager({node})->SendProcessMessage(Common::ProcessMessageRequest(), response)) << _machine.Log();
    EXPECT_EQ(response.result, 5);
    EXPECT_LT(std::chrono::steady_clock::now() - begin, Orvena::Testing::Scaled(5s));
    EXPECT_FALSE(_node->Records().empty());
}

// A download whose name is never resolved ends at its deadline (on the agent's clock), in its
// one failure, and leaves no lookup behind.
// With or without its scheme (libcurl guesses it), the URL's name is looked up by the resolver
// alone and the download ends at its deadline; libcurl never looks the name up itself.
TEST_F(LookupStopTest, ADownloadWhoseNameIsNeverResolvedEndsAtItsDeadline) {
    for (const char* address : {"http://files.unanswered.test:8080", "files.unanswered.test:8080"}) {
        SCOPED_TRACE(address);
        const int before = UnansweredLookups();
        const std::size_t passedBefore = Logged("passed its deadline");
        auto download = std::async(std::launch::async, [address] {
            Common::CommunicationsServerInfo server;
            server.address = std::string(address) + "/File/2/8";
            return Common::IO::HttpContentDownloader(Common::DownloadFileRequestInfo()).GenerateDownload(server) != nullptr;
        });
        ASSERT_TRUE(Orvena::Testing::Eventually([&] { return UnansweredLookups() > before; }))
            << "the name is asked of the system's resolver";
        _clock->Advance(std::chrono::hours(24 * 365));
        const bool ended = download.wait_for(Orvena::Testing::Scaled(10s)) == std::future_status::ready;
        ASSERT_TRUE(ended) << "the download ends at its deadline";
        EXPECT_FALSE(download.get());
        EXPECT_GE(Logged("passed its deadline"), passedBefore + 1) << _machine.Log();
        EXPECT_TRUE(Orvena::Testing::Eventually([] { return Platform::NameResolver::LookupsUnderWay() == 0; }));
        EndLeftLookups();
    }
}

}  // namespace
}  // namespace Orvena::CORE
