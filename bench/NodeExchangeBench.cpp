// A register round trip and a file information HEAD with the test communication node on
// loopback, by the agent's REST client, as the node's name is looked up:
//   ByName       "localhost", looked up by the process's resolver, which an exchange can leave
//                at its deadline or the agent's stop (what the agent does);
//   Inline       the node by address, with the same name looked up first on the calling thread
//                (what a lookup that cannot be left costs: the baseline);
//   ThreadEach   the node by address, with the name looked up first on a thread started for the
//                exchange and waited for (the last release's leavable lookup);
//   ByAddress    the node by address: no lookup at all.
// Aim: ByName within 10 % of Inline and of ByAddress (medians of exchanges made in turn). Each exchange opens its own
// connection, as the agent's do.
#include <benchmark/benchmark.h>
#include <netdb.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <stdexcept>
#include <vector>
#include <cstdio>
#include <mutex>
#include <thread>

#include "CORE/CommunicationSystem/Client/HTTP/CommunicationNodeRestClient.h"
#include "CORE/CommunicationSystem/Client/RegisterRecords.h"
#include "Platform/TestSupport/TestServer.h"

namespace {

using Orvena::Testing::TestServer;
using Orvena::Testing::TestServerOptions;

enum class Lookup { ByName, Inline, ThreadEach, ByAddress };

struct Fixture {
    Orvena::Testing::ScopedPlatformRoot root;
    TestServer node{TestServerOptions::Http(
        {{"saveBodies", false},
         {"rules",
          {{{"method", "POST"},
            {"path", "/node/CommunicationNodeV2/register"},
            {"body", R"({"guid":"0A1B2C3D-4E5F-4061-8273-94A5B6C7D8E9","token":"bench-token","status":true})"}},
           {{"method", "HEAD"},
            {"prefix", "/node/CommunicationNodeV2/"},
            {"headers",
             {{"Content-Disposition",
               "attachment; filename=profile.xml; size=1234; modification-date=\"Wed, 12 Feb 2035 16:29:51 GMT\""}}}}}}})};
};

Fixture& Shared() {
    static Fixture fixture;
    return fixture;
}

// The system's lookup of the node's name, as the client makes it.
bool LookUp() {
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_ADDRCONFIG;
    addrinfo* found = nullptr;
    if (getaddrinfo("localhost", "80", &hints, &found) != 0) return false;
    freeaddrinfo(found);
    return true;
}

bool LookUpOnAThreadOfItsOwn() {
    struct Shared {
        std::mutex mutex;
        std::condition_variable ended;
        bool done = false;
        bool found = false;
    };
    auto shared = std::make_shared<Shared>();
    std::thread([shared] {
        const bool found = LookUp();
        std::lock_guard lock(shared->mutex);
        shared->found = found;
        shared->done = true;
        shared->ended.notify_all();
    }).detach();
    std::unique_lock lock(shared->mutex);
    shared->ended.wait(lock, [&] { return shared->done; });
    return shared->found;
}

std::string NodeUrl(Lookup lookup) {
    std::string url = Shared().node.Url("/node");
    if (lookup == Lookup::ByName) url.replace(url.find("127.0.0.1"), 9, "localhost");
    return url;
}

bool Before(Lookup lookup) {
    if (lookup == Lookup::Inline) return LookUp();
    if (lookup == Lookup::ThreadEach) return LookUpOnAThreadOfItsOwn();
    return true;
}

// One exchange of `kind` as the agent makes it, after the lookup `lookup` asks for; its real time.
enum class Kind { Register, FileInformation };
double Exchange(Kind kind, Lookup lookup) {
    static const Orvena::CORE::RegisterRequest registerRequest = [] {
        Orvena::CORE::RegisterRequest request;
        request.hwHash = "bench";
        return request;
    }();
    static const Orvena::Common::FileInformationRequestInfo fileRequest = [] {
        Orvena::Common::FileInformationRequestInfo request;
        request.fileKind = 2;
        request.fileId = 8;
        return request;
    }();
    const std::string url = NodeUrl(lookup);
    const auto start = std::chrono::steady_clock::now();
    bool done = Before(lookup);
    Orvena::CORE::CommunicationNodeRestClient client(url, "tenant");
    done = done && client.OpenConnection() &&
           (kind == Kind::Register ? client.Register<Orvena::CORE::RegisterResponse>(registerRequest).has_value()
                                   : client.GetFileInformation(fileRequest) != nullptr);
    if (!done) throw std::runtime_error("the exchange failed");
    return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
}

// The four ways side by side, one exchange of each in turn, so that a machine whose load changes
// meanwhile weighs on all of them alike; each benchmark reports its median as its time, and the
// ratios to the inline lookup as counters.
constexpr int kRounds = 200;

void Compare(benchmark::State& state, Kind kind) {
    for (auto _ : state) {
        std::vector<std::vector<double>> samples(4);
        for (int round = 0; round < kRounds; ++round)
            for (int turn = 0; turn < 4; ++turn) {
                const int lookup = (round + turn) % 4;
                samples[lookup].push_back(Exchange(kind, static_cast<Lookup>(lookup)));
            }
        std::vector<double> medians;
        for (auto& times : samples) {
            std::nth_element(times.begin(), times.begin() + times.size() / 2, times.end());
            medians.push_back(times[times.size() / 2]);
        }
        state.SetIterationTime(medians[0] / 1e6);
        state.counters["byNameUs"] = medians[0];
        state.counters["inlineUs"] = medians[1];
        state.counters["threadEachUs"] = medians[2];
        state.counters["byAddressUs"] = medians[3];
        state.counters["byNameToInline"] = medians[0] / medians[1];
        state.counters["threadEachToInline"] = medians[2] / medians[1];
        state.counters["byNameToByAddress"] = medians[0] / medians[3];
        std::printf("%s medians of %d rounds (us): ByName %.0f, Inline %.0f, ThreadEach %.0f, ByAddress %.0f; "
                    "ByName/Inline %.3f (aim <= 1.10), ByName/ByAddress %.3f (aim <= 1.10), ThreadEach/Inline %.3f\n",
                    kind == Kind::Register ? "register" : "file information", kRounds, medians[0], medians[1], medians[2],
                    medians[3], medians[0] / medians[1], medians[0] / medians[3], medians[2] / medians[1]);
    }
}

void BM_Register(benchmark::State& state) { Compare(state, Kind::Register); }
void BM_FileInformation(benchmark::State& state) { Compare(state, Kind::FileInformation); }
BENCHMARK(BM_Register)->Iterations(1)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FileInformation)->Iterations(1)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
