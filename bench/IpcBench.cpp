// Round trips between the service end and user ends in sessions of their own, with 1 and 20
// sessions, beside the same records through bare queues (a reader and an echo, nothing else)
// in the same run. Prints the mean round trip of each and their ratio.
//
// The user ends are this program started as each session's user ("IpcBench user"), as the
// agent starts itself. The channel's own times are the production ones: each end handles one
// record per pass and pauses between passes, which is what the ratio shows.
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <iostream>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "CORE/CommunicationSystem/IPC/IPCCore.h"
#include "CORE/CommunicationSystem/IPC/IPCUser.h"
#include "Platform/AgentCommon/Logger.h"
#include "Platform/AgentCommon/UserSessions.h"
#include "Platform/TestSupport/TestSupport.h"
#include "Platform/Windows/Sessions/SessionTable.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Orvena::CORE::IPCMessageRecord;
constexpr int kRoundTripsPerSession = 10;
constexpr std::uint64_t kToService = ~std::uint64_t{0};

int RunUser() {
    std::unique_ptr<Orvena::CORE::IPCUser> end;
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<Orvena::Common::IPCMessage> pending;
    bool quit = false;
    end = std::make_unique<Orvena::CORE::IPCUser>([&](Orvena::Common::IPCMessage message) {
        std::lock_guard lock(mutex);
        if (message.name == "quit") quit = true;
        pending.push_back(std::move(message));
        changed.notify_one();
    });
    std::unique_lock lock(mutex);
    while (!quit) {
        changed.wait(lock, [&] { return quit || !pending.empty(); });
        auto messages = std::move(pending);
        pending.clear();
        lock.unlock();
        for (auto& message : messages) {
            message.name = "reply";
            end->IPCSendMessage(message, kToService);
        }
        lock.lock();
    }
    return 0;
}

// Replies arriving at the service, by session.
class Replies {
public:
    void Arrived(const Orvena::Common::IPCMessage& message) {
        if (message.name != "reply") return;
        std::lock_guard lock(_mutex);
        ++_count[std::stoull(message.payload)];
        _changed.notify_all();
    }
    bool WaitFor(std::uint64_t session, int count, std::chrono::seconds limit) {
        std::unique_lock lock(_mutex);
        return _changed.wait_for(lock, limit, [&] { return _count[session] >= count; });
    }

private:
    std::mutex _mutex;
    std::condition_variable _changed;
    std::map<std::uint64_t, int> _count;
};

// Runs `roundTrip(session, i)` for every session on a thread of its own; the mean time of one.
template <typename RoundTrip>
double MeanMilliseconds(int sessions, RoundTrip roundTrip) {
    const auto started = Clock::now();
    std::vector<std::thread> threads;
    for (int session = 1; session <= sessions; ++session) {
        threads.emplace_back([&, session] {
            for (int i = 1; i <= kRoundTripsPerSession; ++i) roundTrip(static_cast<std::uint64_t>(session), i);
        });
    }
    for (auto& thread : threads) thread.join();
    const double total = std::chrono::duration<double, std::milli>(Clock::now() - started).count();
    return total / kRoundTripsPerSession;
}

double ChannelRoundTrip(int sessions, Orvena::CORE::IPCCore& service, Replies& replies) {
    return MeanMilliseconds(sessions, [&](std::uint64_t session, int i) {
        Orvena::Common::IPCMessage message(1, 100, "ask", std::to_string(session));
        while (!service.IPCSendMessage(message, session)) std::this_thread::sleep_for(10ms);
        if (!replies.WaitFor(session, i + 1, 30s)) std::cerr << "no reply from session " << session << "\n";
    });
}

// Two ends and an echo thread per session: the records' way through the kernel alone.
class BareEnd : public Orvena::CORE::IPCBase {
public:
    void ThreadEntry(std::promise<void> started) override { started.set_value(); }
};

double BareRoundTrip(int sessions) {
    std::vector<std::unique_ptr<BareEnd>> services;
    std::vector<std::unique_ptr<BareEnd>> users;
    std::vector<std::thread> echoes;
    std::atomic<bool> running{true};
    for (int session = 1; session <= sessions; ++session) {
        const std::string up = "BENCH_UP_" + std::to_string(session);
        const std::string down = "BENCH_DOWN_" + std::to_string(session);
        services.push_back(std::make_unique<BareEnd>());
        users.push_back(std::make_unique<BareEnd>());
        services.back()->CreateQueue(up, IPCMessageRecord{});
        users.back()->CreateQueue(down, IPCMessageRecord{});
        services.back()->OpenQueue(down);
        users.back()->OpenQueue(up);
        echoes.emplace_back([&, user = users.back().get(), up, down] {
            while (running) {
                if (auto record = user->ReadQueue<IPCMessageRecord>(down, 1000)) user->WriteQueue(up, *record);
            }
        });
    }
    const double mean = MeanMilliseconds(sessions, [&](std::uint64_t session, int) {
        auto& service = *services[session - 1];
        const std::string up = "BENCH_UP_" + std::to_string(session);
        service.WriteQueue("BENCH_DOWN_" + std::to_string(session),
                           IPCMessageRecord(Orvena::Common::IPCMessage(1, 100, "ask", std::to_string(session))));
        while (!service.ReadQueue<IPCMessageRecord>(up, 1000)) {
        }
    });
    running = false;
    for (auto& echo : echoes) echo.join();
    return mean;
}

int RunBench() {
    Orvena::Testing::ScopedPlatformRoot root;
    Orvena::Common::Logger::ResetInstance()->SetLogNameAndLevel("IpcBench.log");
    constexpr int kMostSessions = 20;
    for (std::uint32_t session = 1; session <= kMostSessions; ++session) {
        Platform::Sessions::PutTableSession({session, static_cast<std::uint32_t>(::getuid()), "bench", ""});
    }
    Replies replies;
    Orvena::CORE::IPCCore service([&](Orvena::Common::IPCMessage message) { replies.Arrived(message); });
    for (std::uint64_t session = 1; session <= kMostSessions; ++session) {
        Orvena::Common::Execute start(L"IpcBench user");
        if (start.RunInSession(&session, true) != 0) {
            std::cerr << "could not start the user end of session " << session << "\n";
            return 1;
        }
    }
    // Every session answers once before anything is timed.
    for (std::uint64_t session = 1; session <= kMostSessions; ++session) {
        Orvena::Common::IPCMessage hello(1, 100, "ask", std::to_string(session));
        const auto limit = Clock::now() + 60s;
        while (!service.IPCSendMessage(hello, session) && Clock::now() < limit) std::this_thread::sleep_for(100ms);
        if (!replies.WaitFor(session, 1, 30s)) {
            std::cerr << "session " << session << " does not answer\n";
            return 1;
        }
    }

    std::printf("%-28s %14s %14s %8s\n", "round trip (mean)", "channel ms", "bare queues ms", "ratio");
    for (const int sessions : {1, kMostSessions}) {
        const double channel = ChannelRoundTrip(sessions, service, replies);
        const double bare = BareRoundTrip(sessions);
        std::printf("%-28s %14.3f %14.3f %8.1f\n", (std::to_string(sessions) + " session(s)").c_str(), channel, bare,
                    channel / bare);
    }
    for (std::uint64_t session = 1; session <= kMostSessions; ++session) {
        Orvena::Common::IPCMessage quit(0, 0, "quit", "");
        service.IPCSendMessage(quit, session);
    }
    // A user end that missed its "quit" would keep registering with a service that is gone.
    std::this_thread::sleep_for(1s);
    for (const auto& process : Orvena::Common::ProcessInformation::GetRunningUserProcesses()) {
        if (process.processId != ::getpid()) Orvena::Common::KillProcess(static_cast<std::uint64_t>(process.processId));
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1 && std::string(argv[1]) == "user") return RunUser();
    return RunBench();
}
