// Schedules stored by one run of the action system are loaded and fired by the next run on the
// same database file, with rows corrupted in between by plain SQL.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <sstream>

#include "Platform/TestSupport/TestSupport.h"

namespace {

namespace fs = std::filesystem;

// Runs a helper process twice over one SQLite file and checks, from its printed lines, the
// database rows and the agent's log, that stored schedules survive the change of process. Parse
// turns a run's output into a ProcessRun, and the ids and times of the first run become the
// expectations for the second. Sql adds its rows after the first process has ended and Query reads
// the tables after the second has, so neither competes with a running helper for the file.
struct Fired {
    std::uint32_t code = 0;
    std::int64_t milliseconds = 0;
    bool intact = false;
};

// A field keeps its default when no matching line was printed, so a run that ends early reads as
// not loaded, with nothing fired.
struct ProcessRun {
    std::map<std::string, std::pair<std::uint32_t, std::int64_t>> schedules;  // kind -> id, next seconds
    std::vector<std::pair<std::uint32_t, std::int64_t>> synchronous;           // id, value
    std::vector<Fired> fired;
    bool asyncDone = false;
    bool loaded = false;
};

// The first word of a line selects how the rest is read, and a line with an unknown tag is passed
// over, so other output may be mixed in. A number missing at the end of a line stays 0: `SYNC 7`
// gives {7, 0}.
ProcessRun Parse(const std::string& output) {
    ProcessRun run;
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream words(line);
        std::string tag;
        words >> tag;
        if (tag == "SCHEDULE") {
            std::string kind;
            std::uint32_t id = 0;
            std::int64_t next = 0;
            words >> kind >> id >> next;
            // A second line of the same kind replaces the first.
            run.schedules[kind] = {id, next};
        } else if (tag == "SYNC") {
            std::uint32_t id = 0;
            std::int64_t value = 0;
            words >> id >> value;
            run.synchronous.emplace_back(id, value);
        } else if (tag == "FIRED") {
            Fired fired;
            int intact = 0;
            words >> fired.code >> fired.milliseconds >> intact;
            fired.intact = intact == 1;
            run.fired.push_back(fired);
        } else if (tag == "ASYNC") {
            run.asyncDone = true;
        } else if (tag == "LOADED") {
            int loaded = 0;
            words >> loaded;
            run.loaded = loaded == 1;
        }
    }
    return run;
}

// ASSERT_EQ needs a function that returns void, and its failure leaves this function only, not the
// calling test.
void Sql(const fs::path& file, const std::string& sentence) {
    sqlite3* handle = nullptr;
    ASSERT_EQ(sqlite3_open(file.c_str(), &handle), SQLITE_OK);
    // Waits up to five seconds for a lock held elsewhere instead of failing at once with
    // SQLITE_BUSY.
    sqlite3_busy_timeout(handle, 5000);
    char* error = nullptr;
    const int result = sqlite3_exec(handle, sentence.c_str(), nullptr, nullptr, &error);
    // Copied because SQLite's text is freed, and the handle closed, before the assertion can print
    // it.
    const std::string message = error ? error : "";
    sqlite3_free(error);
    sqlite3_close(handle);
    ASSERT_EQ(result, SQLITE_OK) << message;
}

std::vector<std::vector<std::string>> Query(const fs::path& file, const std::string& sentence) {
    std::vector<std::vector<std::string>> rows;
    sqlite3* handle = nullptr;
    if (sqlite3_open(file.c_str(), &handle) != SQLITE_OK) return rows;
    // The callback must convert to a C function pointer, so it captures nothing and reaches `rows`
    // through the context argument. Returning 0 continues with the next row; another value would
    // end the query.
    sqlite3_exec(
        handle, sentence.c_str(),
        [](void* context, int count, char** values, char**) {
            auto* out = static_cast<std::vector<std::vector<std::string>>*>(context);
            out->emplace_back();
            // SQLite passes a null pointer for an SQL NULL, and a std::string must not be built
            // from one.
            for (int i = 0; i < count; ++i) out->back().emplace_back(values[i] ? values[i] : "NULL");
            return 0;
        },
        &rows, nullptr);
    sqlite3_close(handle);
    return rows;
}

// Joins the logs in directory order, which is unspecified, so callers search for fragments and do
// not rely on positions.
std::string AgentLog(const fs::path& root) {
    std::string text;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        if (entry.path().filename() == "Orvena.Agent.log") text += Orvena::Testing::ReadFile(entry.path());
    }
    return text;
}

TEST(ActionSystemProcessTest, SchedulesStoredByOneRunFireInTheNext) {
    Orvena::Testing::ScopedPlatformRoot root;
    const fs::path file = root.Path() / "data" / "Agent.9.25.1.0.sqlite3";
    constexpr std::int64_t kPeriod = 2;

    const auto first = Orvena::Testing::RunProcess(ORV_ACTION_SYSTEM_PROCESS,
                                                   {"store", file.string(), std::to_string(kPeriod), "8", "9"}, {}, 120);
    ASSERT_EQ(first.exitStatus, 0) << first.output;
    const ProcessRun stored = Parse(first.output);
    ASSERT_TRUE(stored.loaded);
    // These two checks must end the test on failure, since `at` below throws for an absent kind.
    ASSERT_EQ(stored.schedules.count("periodic"), 1u) << first.output;
    ASSERT_EQ(stored.schedules.count("one-shot"), 1u) << first.output;
    EXPECT_TRUE(stored.asyncDone);
    ASSERT_FALSE(stored.synchronous.empty());
    EXPECT_EQ(stored.synchronous.back().second, 42);
    const auto [periodicId, periodicNext] = stored.schedules.at("periodic");
    const auto [oneShotId, oneShotNext] = stored.schedules.at("one-shot");

    // Rows the next run cannot use: an id beyond the action ids, a negative period, and a
    // parameter of the periodic schedule whose text is no number.
    Sql(file,
        "INSERT INTO ACTION_SYSTEM_SCHEDULES VALUES (5000000000, 703, 0, 0, 0, 0);"
        "INSERT INTO ACTION_SYSTEM_SCHEDULES VALUES (9000, 704, 0, 0, 0, -60);"
        "INSERT INTO ACTION_SYSTEM_SCHEDULES_PARAMETERS (name, type, string_value, schedule_fk) VALUES ('broken', 3, "
        "'not a number', " +
            std::to_string(periodicId) + ");");

    const auto second =
        Orvena::Testing::RunProcess(ORV_ACTION_SYSTEM_PROCESS, {"load", file.string(), "60"}, {}, 120);
    ASSERT_EQ(second.exitStatus, 0) << second.output << AgentLog(root.Path());
    const ProcessRun loaded = Parse(second.output);
    EXPECT_TRUE(loaded.loaded);

    // Ids handed out before the load stay clear of every stored one.
    for (const auto& [id, value] : loaded.synchronous) {
        // 9000 is the largest stored id that fits 32 bits. Its row is refused as a schedule, yet
        // its id still counts as taken: 9001 passes here and 9000 would not.
        EXPECT_GT(id, 9000u);
        EXPECT_EQ(value, 512);
    }

    std::vector<Fired> periodic;
    std::vector<Fired> oneShot;
    // Whatever is not 701 lands in `oneShot`, so a firing of the inserted codes 703 or 704 would
    // raise its size to 2 and fail the next check.
    for (const auto& fired : loaded.fired) (fired.code == 701 ? periodic : oneShot).push_back(fired);
    ASSERT_EQ(oneShot.size(), 1u) << second.output;
    ASSERT_GE(periodic.size(), 2u) << second.output;
    for (const auto& fired : loaded.fired) EXPECT_TRUE(fired.intact) << fired.code;
    // On time (stored times keep whole seconds); the bounds are generous, the benchmark
    // measures the delay.
    EXPECT_GE(oneShot[0].milliseconds, oneShotNext * 1000);
    // With a stored time of 100 seconds the accepted range is 100000 to 102999 ms.
    EXPECT_LT(oneShot[0].milliseconds, oneShotNext * 1000 + 3000);
    EXPECT_GE(periodic[0].milliseconds, periodicNext * 1000);
    EXPECT_LT(periodic[0].milliseconds, periodicNext * 1000 + 3000);
    // Stored time 100 and period 2: the second firing may not come before 102000 ms.
    EXPECT_GE(periodic[1].milliseconds, (periodicNext + kPeriod) * 1000);

    // The one-shot schedule has left the store; the periodic one was stored again at its new time.
    EXPECT_TRUE(Query(file, "SELECT id FROM ACTION_SYSTEM_SCHEDULES WHERE id = " + std::to_string(oneShotId)).empty());
    EXPECT_TRUE(Query(file, "SELECT id FROM ACTION_SYSTEM_SCHEDULES_PARAMETERS WHERE schedule_fk = " +
                                std::to_string(oneShotId))
                    .empty());
    const auto periodicRow =
        Query(file, "SELECT next_execution FROM ACTION_SYSTEM_SCHEDULES WHERE id = " + std::to_string(periodicId));
    ASSERT_EQ(periodicRow.size(), 1u);
    // Each firing moves the stored time on by one period. After the two firings required above,
    // 100 has become 102 and then 104, which is 100 + 2 * 2; further firings only raise it.
    EXPECT_GE(std::stoll(periodicRow[0][0]), periodicNext + 2 * kPeriod);

    const std::string log = AgentLog(root.Path());
    EXPECT_NE(log.find("Stored schedule row skipped"), std::string::npos);
    EXPECT_NE(log.find("Stored schedule ActionId 9000 of ActionCode 704 refused: a period of -60 seconds"),
              std::string::npos);
    // Only the parameter is dropped: its schedule still had to fire, with its firings intact, in
    // the checks above.
    EXPECT_NE(log.find("Parameter 'broken' of stored schedule " + std::to_string(periodicId) + " skipped"),
              std::string::npos);
    EXPECT_EQ(log.find("duplicated ActionId"), std::string::npos);
}

}  // namespace
