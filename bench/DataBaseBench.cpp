// The agent's database connection against plain prepared statements doing the same work on the
// same kind of file in the same run: a single-row write, a single-row read, and a transactional
// list of 1,000 rows written into a table of 100,000. Each iteration runs both; the time shown
// is the connection's, "prepared_ns" the baseline's per iteration, "ratio" connection/baseline.
//
// Both files are in WAL mode with synchronous=NORMAL, so a commit costs no flush to disk and the
// figures show the work of the two code paths rather than the disk's.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <chrono>
#include <stdexcept>
#include <string>

#include "CORE/DataAccess/DataBase.h"
#include "Platform/TestSupport/TestSupport.h"

namespace {

using Orvena::Common::ColumnType;
using Orvena::Common::ComparisonOperator;
using Orvena::Common::ConstraintDefinition;
using Orvena::Common::ConstraintKind;
using Orvena::Common::DbCellValue;
using Orvena::Common::RowOperation;
using Orvena::Common::RowValues;
using Orvena::Common::TableDefinition;
using Orvena::Common::WhereCondition;
using Clock = std::chrono::steady_clock;

// Created on first use and kept until the program exits, so a benchmark function that the library
// calls again while it looks for an iteration count finds the files of its earlier call.
Orvena::Testing::ScopedPlatformRoot& Root() {
    static Orvena::Testing::ScopedPlatformRoot root;
    return root;
}

const TableDefinition kTable{"BENCH",
                             {{"id", ColumnType::Integer, false}, {"name", ColumnType::Text, false}, {"n", ColumnType::Integer, false}},
                             {ConstraintDefinition{"id", ConstraintKind::PrimaryKey, "", {"id"}, {}}}};

// Accepts the three codes that mean success for open, prepare, exec and step; anything else
// becomes an exception with the connection's last message.
void Check(int result, sqlite3* db) {
    if (result != SQLITE_OK && result != SQLITE_DONE && result != SQLITE_ROW) throw std::runtime_error(sqlite3_errmsg(db));
}

// The handle is null before the constructor's body runs, and the destructor finalizes it, so a
// statement must be destroyed before its connection is closed.
struct Statement {
    Statement(sqlite3* db, const char* sql) { Check(sqlite3_prepare_v2(db, sql, -1, &handle, nullptr), db); }
    ~Statement() { sqlite3_finalize(handle); }
    sqlite3_stmt* handle = nullptr;
};

// The baseline: one connection with the statements prepared once.
class Plain {
public:
    explicit Plain(const std::string& name) {
        const auto path = Root().Path() / name;
        Check(sqlite3_open_v2(path.c_str(), &_db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX, nullptr), _db);
        // The table must exist before the statements below are prepared, since SQLite resolves
        // table names while preparing. IF NOT EXISTS lets a repeated benchmark call open the file
        // it made before.
        Run("PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL; PRAGMA foreign_keys = ON;"
            "CREATE TABLE IF NOT EXISTS BENCH (id INTEGER NOT NULL, name TEXT NOT NULL, n INTEGER NOT NULL,"
            " CONSTRAINT PK_BENCH_id PRIMARY KEY (id));");
        // The parameters run id, n, name, unlike the table's order of id, name, n; Insert binds by
        // these positions. OR REPLACE lets an id that is already present be written again.
        _insert = std::make_unique<Statement>(_db, "INSERT OR REPLACE INTO BENCH (id, n, name) VALUES (?, ?, ?);");
        _select = std::make_unique<Statement>(_db, "SELECT * FROM BENCH WHERE id = ?;");
        _find = std::make_unique<Statement>(_db, "SELECT rowid FROM BENCH WHERE id = ? AND n = ? AND name = ? LIMIT 1;");
    }
    ~Plain() {
        // The statements go first because sqlite3_close refuses to close a connection that still
        // has unfinalized statements, and the members themselves would be destroyed only after
        // this body.
        _insert.reset();
        _select.reset();
        _find.reset();
        sqlite3_close(_db);
    }
    void Run(const char* sql) { Check(sqlite3_exec(_db, sql, nullptr, nullptr, nullptr), _db); }

    void Insert(std::int64_t id, const std::string& name, std::int64_t n) {
        sqlite3_stmt* s = _insert->handle;
        sqlite3_bind_int64(s, 1, id);
        sqlite3_bind_int64(s, 2, n);
        // SQLITE_STATIC makes SQLite keep the pointer without copying the text, so the caller's
        // string must stay alive until the step is done.
        sqlite3_bind_text(s, 3, name.data(), static_cast<int>(name.size()), SQLITE_STATIC);
        Check(sqlite3_step(s), _db);
        sqlite3_reset(s);
    }
    // Reads the row into the same kind of cells the connection returns.
    std::vector<DbCellValue> Select(std::int64_t id) {
        sqlite3_stmt* s = _select->handle;
        sqlite3_bind_int64(s, 1, id);
        std::vector<DbCellValue> row;
        // An id without a row leaves the result empty. The columns come in the table's order, and
        // NOT NULL on name keeps a null pointer out of the std::string.
        if (sqlite3_step(s) == SQLITE_ROW) {
            row.emplace_back(std::int64_t{sqlite3_column_int64(s, 0)});
            row.emplace_back(std::string(reinterpret_cast<const char*>(sqlite3_column_text(s, 1))));
            row.emplace_back(std::int64_t{sqlite3_column_int64(s, 2)});
        }
        // The reset ends the read and readies the statement for the next call; the text was
        // already copied into the row.
        sqlite3_reset(s);
        return row;
    }
    // The list write's work per row: skip a row that exists unchanged, else write it.
    void Upsert(std::int64_t id, const std::string& name, std::int64_t n) {
        // The lookup matches all three columns, so only an identical row counts as found. With (0,
        // "row", 0) stored, a call for (0, "list 0", 0) finds nothing and goes on to replace the
        // row.
        sqlite3_stmt* s = _find->handle;
        sqlite3_bind_int64(s, 1, id);
        sqlite3_bind_int64(s, 2, n);
        sqlite3_bind_text(s, 3, name.data(), static_cast<int>(name.size()), SQLITE_STATIC);
        const bool found = sqlite3_step(s) == SQLITE_ROW;
        sqlite3_reset(s);
        if (!found) Insert(id, name, n);
    }

private:
    sqlite3* _db = nullptr;
    std::unique_ptr<Statement> _insert, _select, _find;
};

std::unique_ptr<Orvena::CORE::DataBase> OpenConnection(const std::string& name) {
    auto db = std::make_unique<Orvena::CORE::DataBase>(Root().Path() / name);
    // The steps run in this order and the first failure stops the chain and throws. Journal mode
    // and synchronous level match those of the plain connection, so that commits cost the same
    // kind of work on both sides.
    if (!db->Open() || !db->ChangeJournalMode() ||
        !db->ExecuteSentence("PRAGMA synchronous=NORMAL;", nullptr, nullptr) || !db->CreateTable(kTable))
        throw std::runtime_error("cannot open " + name);
    return db;
}

RowValues Row(std::int64_t id, const std::string& name, std::int64_t n) {
    return RowValues{{"id", DbCellValue(id)}, {"name", DbCellValue(name)}, {"n", DbCellValue(n)}};
}

// Runs `connection` and `baseline` once per iteration; reports the connection's time.
template <typename Connection, typename Baseline>
void Compare(benchmark::State& state, Connection connection, Baseline baseline) {
    // The middle clock reading ends the connection's span and starts the baseline's. Both get the
    // same i, which starts at 0 on each call, so they handle the same row or list. Two iterations
    // of 30 µs against 20 µs give sums of 60 and 40 µs, a ratio of 1.5 and prepared_ns of 20,000.
    double connectionSeconds = 0;
    double baselineSeconds = 0;
    std::int64_t i = 0;
    for (auto _ : state) {
        const auto start = Clock::now();
        connection(i);
        const auto middle = Clock::now();
        baseline(i);
        const auto end = Clock::now();
        ++i;
        const double spent = std::chrono::duration<double>(middle - start).count();
        connectionSeconds += spent;
        baselineSeconds += std::chrono::duration<double>(end - middle).count();
        state.SetIterationTime(spent);
    }
    // A counter without flags is printed as given, so the division by the iteration count is done
    // here.
    state.counters["prepared_ns"] = benchmark::Counter(baselineSeconds * 1e9 / static_cast<double>(state.iterations()));
    state.counters["ratio"] = baselineSeconds > 0 ? connectionSeconds / baselineSeconds : 0;
}

void BM_SetSingleRow(benchmark::State& state) {
    auto db = OpenConnection("set.sqlite3");
    Plain plain("set-plain.sqlite3");
    Compare(
        state,
        [&](std::int64_t i) {
            // The ids wrap at 1,000 while the contents follow i: iteration 1000 writes id 0 again,
            // now with "name 1000". The table therefore stays at 1,000 rows at most, however long
            // the run is.
            if (!db->Set("BENCH", Row(i % 1000, "name " + std::to_string(i), i), nullptr, nullptr)) state.SkipWithError("Set failed");
        },
        [&](std::int64_t i) { plain.Insert(i % 1000, "name " + std::to_string(i), i); });
}
// With manual time the library counts only what Compare reports, so the baseline's share does not
// enter the displayed time or the choice of iteration count.
BENCHMARK(BM_SetSingleRow)->UseManualTime();

void BM_GetSingleRow(benchmark::State& state) {
    auto db = OpenConnection("get.sqlite3");
    Plain plain("get-plain.sqlite3");
    std::vector<RowOperation> rows;
    for (std::int64_t id = 0; id < 1000; ++id) rows.push_back(RowOperation{"BENCH", Row(id, "name", id), std::nullopt});
    db->InsertOnly(rows);
    // One transaction around the fill spares a commit per row. Both fills come before Compare and
    // are not timed.
    plain.Run("BEGIN;");
    for (std::int64_t id = 0; id < 1000; ++id) plain.Insert(id, "name", id);
    plain.Run("COMMIT;");
    Compare(
        state,
        [&](std::int64_t i) {
            const WhereCondition condition{"id", ComparisonOperator::Equal, DbCellValue(i % 1000)};
            auto result = db->Get("BENCH", &condition, nullptr, 0);
            if (!result) state.SkipWithError("Get failed");
            // Keeps the compiler from dropping a result that nothing else uses.
            benchmark::DoNotOptimize(result);
        },
        [&](std::int64_t i) { benchmark::DoNotOptimize(plain.Select(i % 1000)); });
}
BENCHMARK(BM_GetSingleRow)->UseManualTime();

void BM_SetList1000Into100000(benchmark::State& state) {
    constexpr std::int64_t kTableRows = 100'000;
    constexpr std::int64_t kListRows = 1'000;
    auto db = OpenConnection("list.sqlite3");
    Plain plain("list-plain.sqlite3");
    std::vector<RowOperation> fill;
    for (std::int64_t id = 0; id < kTableRows; ++id) fill.push_back(RowOperation{"BENCH", Row(id, "row", 0), std::nullopt});
    db->InsertOnly(fill);
    plain.Run("BEGIN;");
    // Refilling replaces whatever an earlier call's lists left in the baseline file, so its rows
    // start again as "row" with n = 0.
    for (std::int64_t id = 0; id < kTableRows; ++id) plain.Insert(id, "row", 0);
    plain.Run("COMMIT;");
    // Each list rewrites 1,000 rows spread over the table with new contents.
    const auto idOf = [](std::int64_t iteration, std::int64_t k) { return (k * 97 + iteration * 13) % kTableRows; };
    Compare(
        state,
        [&](std::int64_t i) {
            std::vector<RowOperation> list;
            list.reserve(kListRows);
            // Within a list the ids are distinct: list 0 takes 0, 97, 194 up to 96,903, and list 1
            // starts at 13. Later lists wrap at the table's end, so in list 300 the last id is
            // 100,803 - 100,000 = 803. Building the list is part of the connection's time.
            for (std::int64_t k = 0; k < kListRows; ++k)
                list.push_back(RowOperation{"BENCH", Row(idOf(i, k), "list " + std::to_string(i), k), std::nullopt});
            if (!db->Set(list)) state.SkipWithError("Set failed");
        },
        [&](std::int64_t i) {
            const std::string name = "list " + std::to_string(i);
            plain.Run("BEGIN;");
            // The name carries the list's number, so no stored row is equal and each Upsert costs
            // a lookup and a write.
            for (std::int64_t k = 0; k < kListRows; ++k) plain.Upsert(idOf(i, k), name, k);
            plain.Run("COMMIT;");
        });
}
BENCHMARK(BM_SetList1000Into100000)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

// The stock main is enough because each ratio is a counter of its own benchmark, printed with its
// result.
BENCHMARK_MAIN();
