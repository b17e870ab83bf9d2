// The action runtime beside plain baselines measured in the same run; each benchmark reports
// the runtime's figure, the baseline's and their ratio (runtime / baseline, lower is better):
//   AsyncThroughput     actions per second through RunActionAsync from 1 and 8 producers,
//                       against a plain mutex-and-condition-variable pool running the same
//                       actions on as many threads; also the processor time per action;
//   SyncRoundTrip       median and 99th-percentile latency of RunAction, against a plain
//                       hand-off to a pool thread and back through a promise;
//   FiringDelay         delay between a due time and the start of the schedule's action on an
//                       idle runtime, against a bare timed wait on a condition variable;
//   ManySchedules       10,000 schedules added and deleted one by one, against the same rows
//                       written and deleted through the database alone;
//   LoadSchedules       10,000 stored schedules loaded at a restart, against reading the same
//                       rows through the database alone;
//   RefreshPass         one scheduler pass firing 10,000 due schedules, against copying the
//                       same actions out of a sorted vector.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <thread>

#include "CORE/ActionSystem/ActionSystem.h"
#include "CORE/ActionSystem/DataAccess/DataSource.h"
#include "CORE/ActionSystem/Scheduler/Scheduler.h"
#include "CORE/ActionSystem/Worker/Worker.h"
#include "CORE/DataAccess/DataBase.h"
#include "Platform/AgentCommon/Logger.h"
#include "Platform/TestSupport/TestSupport.h"

namespace {

using namespace Orvena;
using Clock = std::chrono::steady_clock;

// One machine for the whole run, logging at the production default level.
Testing::ScopedPlatformRoot& Root() {
    static Testing::ScopedPlatformRoot root;
    static bool logging = [] {
        Common::Logger::GetInstance()->SetLogNameAndLevel();
        Common::Logger::GetInstance()->SetLogLevel(Common::Logger::Information);
        return true;
    }();
    (void)logging;
    return root;
}

std::shared_ptr<CORE::DataBase> OpenDataBase(const std::string& name) {
    const auto path = Root().Path() / (name + ".sqlite3");
    std::filesystem::remove(path);
    auto dataBase = std::make_shared<CORE::DataBase>(path);
    dataBase->Open();
    dataBase->ChangeJournalMode();
    return dataBase;
}

// A running action system with its schedules counted as loaded.
struct Runtime {
    explicit Runtime(const std::string& name) : dataBase(OpenDataBase(name)), system(dataBase, stopFlag) {
        system.SetSchedulesLoaded();
    }
    ~Runtime() { system.Stop(); }
    std::shared_ptr<CORE::DataBase> dataBase;
    std::shared_ptr<std::atomic<bool>> stopFlag = std::make_shared<std::atomic<bool>>(false);
    CORE::ActionSystem system;
};

Common::ModuleAction Action(std::uint32_t code, Common::ActionFunction function) {
    Common::ModuleAction action{Common::ActionParameters()};
    action.actionCode = code;
    action.function = std::move(function);
    return action;
}

// The baseline pool: one mutex, one condition variable, a queue of copied actions.
class PlainPool {
public:
    explicit PlainPool(std::size_t threads) {
        for (std::size_t i = 0; i < threads; ++i) {
            _threads.emplace_back([this] {
                for (;;) {
                    std::unique_lock<std::mutex> lock(_mutex);
                    _work.wait(lock, [this] { return _stop || !_queue.empty(); });
                    if (_queue.empty()) return;
                    Common::ModuleAction action = std::move(_queue.front());
                    _queue.pop_front();
                    lock.unlock();
                    benchmark::DoNotOptimize(action.function());
                }
            });
        }
    }
    ~PlainPool() {
        {
            std::lock_guard<std::mutex> guard(_mutex);
            _stop = true;
        }
        _work.notify_all();
        for (auto& thread : _threads) thread.join();
    }
    void Push(const Common::ModuleAction& action) {
        {
            std::lock_guard<std::mutex> guard(_mutex);
            _queue.push_back(action);
        }
        _work.notify_one();
    }

private:
    std::mutex _mutex;
    std::condition_variable _work;
    std::deque<Common::ModuleAction> _queue;
    bool _stop = false;
    std::vector<std::thread> _threads;
};

std::size_t PoolThreads() { return CORE::Worker::PoolSizeFor(std::thread::hardware_concurrency()); }

// Processor time of the whole process so far, in seconds: what every thread spent, waiting for
// locks included; less sensitive than wall time to other work on the machine.
double ProcessorSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Pushes `total` actions from `producers` threads and waits until all have run; wall seconds,
// with the processor seconds spent added to `processor`.
template <typename Push>
double Produce(int producers, int total, std::atomic<int>& done, double& processor, Push push) {
    done = 0;
    const double processorStart = ProcessorSeconds();
    const auto start = Clock::now();
    std::vector<std::thread> threads;
    for (int p = 0; p < producers; ++p) {
        threads.emplace_back([&, p] {
            for (int i = p; i < total; i += producers) push();
        });
    }
    for (auto& thread : threads) thread.join();
    while (done.load(std::memory_order_acquire) < total) std::this_thread::sleep_for(std::chrono::microseconds(200));
    const double wall = std::chrono::duration<double>(Clock::now() - start).count();
    processor += ProcessorSeconds() - processorStart;
    return wall;
}

void BM_AsyncThroughput(benchmark::State& state) {
    const int producers = static_cast<int>(state.range(0));
    constexpr int kActions = 100'000;
    Runtime runtime("async");
    std::atomic<int> done{0};
    const auto work = Action(700, [&done] {
        done.fetch_add(1, std::memory_order_release);
        return Common::ActionResponse();
    });
    double runtimeSeconds = 0, baselineSeconds = 0;
    double runtimeProcessor = 0, baselineProcessor = 0;
    for (auto _ : state) {
        const double seconds =
            Produce(producers, kActions, done, runtimeProcessor, [&] { runtime.system.RunActionAsync(work); });
        state.SetIterationTime(seconds);
        runtimeSeconds += seconds;
        PlainPool pool(PoolThreads());
        baselineSeconds += Produce(producers, kActions, done, baselineProcessor, [&] { pool.Push(work); });
    }
    const double actions = kActions * static_cast<double>(state.iterations());
    state.counters["actions_per_s"] = actions / runtimeSeconds;
    state.counters["baseline_per_s"] = actions / baselineSeconds;
    state.counters["ratio"] = runtimeSeconds / baselineSeconds;
    state.counters["cpu_us_per_action"] = runtimeProcessor / actions * 1e6;
    state.counters["baseline_cpu_us"] = baselineProcessor / actions * 1e6;
    state.counters["ratio_cpu"] = runtimeProcessor / baselineProcessor;
}
BENCHMARK(BM_AsyncThroughput)->Arg(1)->Arg(8)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

double Percentile(std::vector<double>& values, double fraction) {
    std::sort(values.begin(), values.end());
    return values[static_cast<std::size_t>(fraction * static_cast<double>(values.size() - 1))];
}

void BM_SyncRoundTrip(benchmark::State& state) {
    constexpr int kCalls = 20'000;
    Runtime runtime("sync");
    const auto work = Action(701, [] { return Common::ActionResponse(); });
    std::vector<double> runtimeMicros;
    std::vector<double> baselineMicros;
    PlainPool pool(PoolThreads());
    for (auto _ : state) {
        const auto start = Clock::now();
        for (int i = 0; i < kCalls; ++i) {
            const auto before = Clock::now();
            benchmark::DoNotOptimize(runtime.system.RunAction(work));
            runtimeMicros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - before).count());
        }
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
        for (int i = 0; i < kCalls; ++i) {
            const auto before = Clock::now();
            auto answer = std::make_shared<std::promise<Common::ActionResponse>>();
            auto future = answer->get_future();
            pool.Push(Action(701, [answer, &work] {
                answer->set_value(work.function());
                return Common::ActionResponse();
            }));
            benchmark::DoNotOptimize(future.get());
            baselineMicros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - before).count());
        }
    }
    const double median = Percentile(runtimeMicros, 0.5);
    const double p99 = Percentile(runtimeMicros, 0.99);
    const double baselineMedian = Percentile(baselineMicros, 0.5);
    const double baselineP99 = Percentile(baselineMicros, 0.99);
    state.counters["median_us"] = median;
    state.counters["p99_us"] = p99;
    state.counters["baseline_median_us"] = baselineMedian;
    state.counters["baseline_p99_us"] = baselineP99;
    state.counters["ratio_median"] = median / baselineMedian;
    state.counters["ratio_p99"] = p99 / baselineP99;
}
BENCHMARK(BM_SyncRoundTrip)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_FiringDelay(benchmark::State& state) {
    constexpr int kSchedules = 40;
    constexpr auto kAhead = std::chrono::milliseconds(30);
    Runtime runtime("firing");
    std::vector<double> runtimeMillis;
    std::vector<double> baselineMillis;
    for (auto _ : state) {
        const auto start = Clock::now();
        for (int i = 0; i < kSchedules; ++i) {
            auto started = std::make_shared<std::promise<Common::TimePoint>>();
            auto future = started->get_future();
            const Common::TimePoint due = Common::Now() + kAhead;
            runtime.system.AddScheduledAction(Common::Schedule(Action(702, [started] {
                started->set_value(Common::Now());
                return Common::ActionResponse();
            }), due, 0, 0));
            runtimeMillis.push_back(std::chrono::duration<double, std::milli>(future.get() - due).count());
        }
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
        // An ideal timer: one thread waiting on a condition variable until the due time.
        std::mutex mutex;
        std::condition_variable never;
        for (int i = 0; i < kSchedules; ++i) {
            const auto due = std::chrono::system_clock::now() + kAhead;
            std::unique_lock<std::mutex> lock(mutex);
            never.wait_until(lock, due, [] { return false; });
            baselineMillis.push_back(std::chrono::duration<double, std::milli>(std::chrono::system_clock::now() - due).count());
        }
    }
    const double median = Percentile(runtimeMillis, 0.5);
    const double worst = Percentile(runtimeMillis, 1.0);
    state.counters["median_ms"] = median;
    state.counters["p99_ms"] = Percentile(runtimeMillis, 0.99);
    state.counters["max_ms"] = worst;
    state.counters["baseline_median_ms"] = Percentile(baselineMillis, 0.5);
    state.counters["baseline_max_ms"] = Percentile(baselineMillis, 1.0);
    state.counters["ratio_median"] = median / std::max(Percentile(baselineMillis, 0.5), 1e-3);
}
BENCHMARK(BM_FiringDelay)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(2);

constexpr int kManySchedules = 10'000;

Common::Schedule FarSchedule(std::uint32_t code) {
    Common::ModuleAction action = Action(code, [] { return Common::ActionResponse(); });
    action.parameters.SetValue("ParameterTaskName", std::string("nightly inventory"));
    action.parameters.SetValue("ParameterProductCode", std::int32_t(1));
    return Common::Schedule(action, Common::Now() + std::chrono::hours(24), 0, 3600);
}

// The same rows the store writes for FarSchedule, through the database alone.
std::vector<Common::RowOperation> BaselineRows(std::int64_t id, const Common::Schedule& schedule) {
    Common::Schedule numbered(schedule);
    numbered.actionId = static_cast<std::uint32_t>(id);
    return CORE::DataSource::Writes(numbered);
}

std::vector<Common::RowOperation> BaselineDelete(std::int64_t id) {
    return {{CORE::DataSource::kParametersTable, std::nullopt,
             Common::WhereCondition{"schedule_fk", Common::ComparisonOperator::Equal, id}},
            {CORE::DataSource::kSchedulesTable, std::nullopt,
             Common::WhereCondition{"id", Common::ComparisonOperator::Equal, id}}};
}

double Seconds(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

void BM_ManySchedules(benchmark::State& state) {
    // Runtime and baseline take turns in blocks, so that both meet the same load on the disk:
    // each write is a transaction whose commit waits for the disk.
    constexpr int kBlock = 100;
    double add = 0, remove = 0;
    double baseAdd = 0, baseRemove = 0;
    for (auto _ : state) {
        const Common::Schedule schedule = FarSchedule(703);
        Runtime runtime("many");
        auto dataBase = OpenDataBase("many-baseline");
        CORE::DataSource tables(dataBase);  // the same tables
        std::vector<std::uint32_t> ids;
        for (int first = 1; first <= kManySchedules; first += kBlock) {
            auto start = Clock::now();
            for (int i = first; i < first + kBlock; ++i) ids.push_back(runtime.system.AddScheduledAction(schedule));
            add += Seconds(start);
            start = Clock::now();
            for (int i = first; i < first + kBlock; ++i) dataBase->Set(BaselineRows(i, schedule));
            baseAdd += Seconds(start);
        }
        for (int first = 0; first < kManySchedules; first += kBlock) {
            auto start = Clock::now();
            for (int i = first; i < first + kBlock; ++i) runtime.system.DeleteScheduledAction(ids[i]);
            remove += Seconds(start);
            start = Clock::now();
            for (int i = first + 1; i <= first + kBlock; ++i) dataBase->Delete(BaselineDelete(i));
            baseRemove += Seconds(start);
        }
        state.SetIterationTime(add + remove);
    }
    const double n = static_cast<double>(state.iterations()) * kManySchedules;
    state.counters["add_us"] = add / n * 1e6;
    state.counters["delete_us"] = remove / n * 1e6;
    state.counters["baseline_add_us"] = baseAdd / n * 1e6;
    state.counters["baseline_delete_us"] = baseRemove / n * 1e6;
    state.counters["ratio_add"] = add / baseAdd;
    state.counters["ratio_delete"] = remove / baseRemove;
}
BENCHMARK(BM_ManySchedules)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

// A restart with 10,000 stored schedules: the runtime loads them into its scheduler, against
// reading the same rows through the database alone.
void BM_LoadSchedules(benchmark::State& state) {
    const Common::Schedule schedule = FarSchedule(705);
    Runtime runtime("load");
    {
        std::vector<Common::RowOperation> all;
        for (int i = 1; i <= kManySchedules; ++i) {
            auto rows = BaselineRows(i, schedule);
            all.insert(all.end(), rows.begin(), rows.end());
        }
        runtime.dataBase->Set(all);
    }
    const auto resolver = [](std::uint32_t, Common::ActionParameters&) {
        return Common::ActionFunction([] { return Common::ActionResponse(); });
    };
    double load = 0, baseline = 0, store = 0;
    for (auto _ : state) {
        {
            CORE::DataSource source(runtime.dataBase);
            const auto start = Clock::now();
            benchmark::DoNotOptimize(source.LoadSchedules());
            store += Seconds(start);
        }
        runtime.system.Stop();
        runtime.system.Start();
        auto start = Clock::now();
        runtime.system.LoadSchedulesInScheduler(resolver);
        const double seconds = Seconds(start);
        load += seconds;
        state.SetIterationTime(seconds);
        start = Clock::now();
        benchmark::DoNotOptimize(runtime.dataBase->Get(CORE::DataSource::kSchedulesTable, nullptr, nullptr, 0));
        benchmark::DoNotOptimize(runtime.dataBase->Get(CORE::DataSource::kParametersTable, nullptr, nullptr, 0));
        baseline += Seconds(start);
    }
    const double iterations = static_cast<double>(state.iterations());
    state.counters["load_10k_ms"] = load / iterations * 1e3;
    state.counters["baseline_read_10k_ms"] = baseline / iterations * 1e3;
    state.counters["store_read_10k_ms"] = store / iterations * 1e3;
    state.counters["ratio"] = load / baseline;
}
BENCHMARK(BM_LoadSchedules)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

class CountingWorker : public CORE::IWorkerInputQueue {
public:
    void PushAction(Common::ModuleAction action) override { pushed.push_back(std::move(action)); }
    std::vector<Common::ModuleAction> pushed;
};

void BM_RefreshPass(benchmark::State& state) {
    Root();
    constexpr std::int64_t kSecond = 10'000'000;
    const std::int64_t base = Common::Now().time_since_epoch().count();
    double pass = 0, baseline = 0;
    for (auto _ : state) {
        state.PauseTiming();
        auto worker = std::make_shared<CountingWorker>();
        worker->pushed.reserve(kManySchedules);
        CORE::Scheduler scheduler(worker);
        std::vector<Common::Schedule> sorted;
        for (int i = 0; i < kManySchedules; ++i) {
            Common::Schedule schedule = FarSchedule(704);
            schedule.actionId = static_cast<std::uint32_t>(i + 1);
            schedule.nextExecution = Common::TimePoint(Common::Ticks(base + i));
            schedule.period = i % 2 == 0 ? 60 : 0;
            scheduler.AddSchedule(schedule);
            sorted.push_back(schedule);
        }
        state.ResumeTiming();
        auto start = Clock::now();
        scheduler.Refresh(base + kSecond);
        const double seconds = Seconds(start);
        pass += seconds;
        state.SetIterationTime(seconds);
        std::vector<Common::ModuleAction> copied;
        copied.reserve(kManySchedules);
        // Twice, timing the second: the first run pays for touching fresh memory, which the
        // pass above does not (it reuses what it takes out of its list).
        for (int round = 0; round < 2; ++round) {
            copied.clear();
            start = Clock::now();
            for (const auto& schedule : sorted) {
                if (schedule.nextExecution.time_since_epoch().count() <= base + kSecond) copied.push_back(schedule);
            }
            if (round == 1) baseline += Seconds(start);
            benchmark::DoNotOptimize(copied);
        }
        if (worker->pushed.size() != static_cast<std::size_t>(kManySchedules)) state.SkipWithError("not all fired");
    }
    const double iterations = static_cast<double>(state.iterations());
    state.counters["pass_10k_ms"] = pass / iterations * 1e3;
    state.counters["baseline_10k_ms"] = baseline / iterations * 1e3;
    state.counters["ratio"] = pass / baseline;
}
BENCHMARK(BM_RefreshPass)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

int main(int argc, char** argv) {
    // Freed memory stays with the process: otherwise whichever side runs second pays for the
    // pages the allocator handed back after the first, and the ratios measure the allocator.
    mallopt(M_TRIM_THRESHOLD, 1 << 30);
    mallopt(M_MMAP_THRESHOLD, 1 << 30);
    Root();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
