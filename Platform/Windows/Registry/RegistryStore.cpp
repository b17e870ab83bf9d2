/*
 * Keeps one registry tree in a SQLite database: a key is a row that points at its parent row, a
 * value is a row that points at its key, and injected faults have their own table. Store::Open
 * hands out a shared Store per database file from a process-wide cache, and a new Connection
 * prepares tables, hives and seed values in one write transaction. The Store methods take the
 * store's mutex, open a transaction and work through the Connection helpers ending in Locked,
 * which rely on that transaction. Lookups match an upcased copy of a name, stored beside the
 * spelling it was created with. Inside, database errors are exceptions; the Store methods turn
 * them into return values.
 */
#include "Platform/Windows/Registry/RegistryStore.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <cstring>
#include <map>
#include <stdexcept>
#include <system_error>

#include "Platform/Windows/System/Clock.h"
#include "Platform/Windows/System/Machine.h"
#include "Platform/Windows/System/OwnerOnly.h"
#include "Platform/Windows/System/WideText.h"

namespace Platform::RegistryDetail {
namespace {

// How long a call waits for another process's write before it gives up with
// ERROR_REGISTRY_IO_FAILED. Registry writes are tiny; only a stuck process holds the lock
// this long.
constexpr int kBusyTimeoutMs = 30000;
// 1: keys and values. 2: a new machine's standard values are seeded once, so a value removed
// later stays removed.
constexpr int kSchemaVersion = 2;

// 100-ns ticks between 1601-01-01 and 1970-01-01.
constexpr std::int64_t kFileTimeUnixEpoch = 116444736000000000LL;

// Time comes from the platform clock, not straight from the system. Nanoseconds divided by 100 are
// ticks, and the offset moves them to the 1601 epoch: one second after 1970 gives 10000000 +
// 116444736000000000 = 116444736010000000.
std::int64_t NowFileTime() {
    auto since = Platform::GetClock().Now().time_since_epoch();
    return std::chrono::duration_cast<std::chrono::nanoseconds>(since).count() / 100 + kFileTimeUnixEpoch;
}

// ---- SQLite wrappers --------------------------------------------------------------------

class Statement {
public:
    // Throws when the SQL does not compile. The destructor does not run in that case, but SQLite
    // leaves the statement null on failure, so nothing stays allocated.
    Statement(sqlite3* db, const char* sql) {
        if (sqlite3_prepare_v2(db, sql, -1, &_stmt, nullptr) != SQLITE_OK) {
            throw std::runtime_error(sqlite3_errmsg(db));
        }
    }
    // In the store's methods statements are declared after their Transaction, so they are
    // finalized before its destructor rolls back. Keep that order when adding one.
    ~Statement() { sqlite3_finalize(_stmt); }
    // A copy would finalize the same statement twice.
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    // Parameter indexes start at 1. Returning the statement allows Statement(...).Bind(...).Run()
    // on a temporary, which lives until the end of the full expression.
    Statement& Bind(int index, std::int64_t value) {
        Check(sqlite3_bind_int64(_stmt, index, value));
        return *this;
    }
    Statement& Bind(int index, std::string_view text) {
        // An empty view may carry a null pointer, which SQLite would bind as NULL; the name
        // columns are NOT NULL, and a key's default value is found by its empty name.
        // SQLITE_TRANSIENT makes SQLite copy the text, so a temporary such as the result of
        // FoldName may die before Step.
        Check(sqlite3_bind_text(_stmt, index, text.data() ? text.data() : "", static_cast<int>(text.size()),
                                SQLITE_TRANSIENT));
        return *this;
    }
    Statement& BindBlob(int index, std::string_view bytes) {
        // A null pointer would bind SQL NULL; an empty value is an empty blob.
        static const char empty = 0;
        Check(sqlite3_bind_blob(_stmt, index, bytes.empty() ? &empty : bytes.data(), static_cast<int>(bytes.size()),
                                SQLITE_TRANSIENT));
        return *this;
    }

    // True while a row is available.
    bool Step() {
        int rc = sqlite3_step(_stmt);
        if (rc == SQLITE_ROW) return true;
        if (rc == SQLITE_DONE) return false;
        // A wait for a lock that outlasts the busy timeout also ends here, as do constraint
        // failures.
        throw std::runtime_error(sqlite3_errmsg(sqlite3_db_handle(_stmt)));
    }
    // Steps to the end and drops any rows, for statements run for their effect.
    void Run() {
        while (Step()) {
        }
    }

    std::int64_t Int(int column) const { return sqlite3_column_int64(_stmt, column); }
    std::string Text(int column) const {
        // Fetch the text before its byte count, since the first call may convert the column and so
        // change its size. Taking the count instead of stopping at a zero keeps embedded zeros.
        const auto* p = sqlite3_column_text(_stmt, column);
        return p ? std::string(reinterpret_cast<const char*>(p), static_cast<size_t>(sqlite3_column_bytes(_stmt, column)))
                 : std::string();
    }
    std::string Blob(int column) const {
        // SQLite returns a null pointer for a blob of length zero, so an empty value reads back as
        // an empty string here.
        const void* p = sqlite3_column_blob(_stmt, column);
        return p ? std::string(static_cast<const char*>(p), static_cast<size_t>(sqlite3_column_bytes(_stmt, column)))
                 : std::string();
    }

private:
    void Check(int rc) {
        if (rc != SQLITE_OK) throw std::runtime_error(sqlite3_errmsg(sqlite3_db_handle(_stmt)));
    }
    sqlite3_stmt* _stmt = nullptr;
};

void Exec(sqlite3* db, const char* sql) {
    char* error = nullptr;
    if (sqlite3_exec(db, sql, nullptr, nullptr, &error) != SQLITE_OK) {
        // The message belongs to SQLite, so it is copied before sqlite3_free releases it and the
        // copy is thrown.
        std::string text = error ? error : "sqlite3_exec failed";
        sqlite3_free(error);
        throw std::runtime_error(text);
    }
}

// One transaction; rolled back unless committed. Writers take the write lock at the start
// (IMMEDIATE), so two processes never both read and then both try to write.
class Transaction {
public:
    // If BEGIN fails, the constructor throws and the destructor does not run, so no ROLLBACK is
    // sent for a transaction that was not started.
    Transaction(sqlite3* db, bool write) : _db(db) { Exec(db, write ? "BEGIN IMMEDIATE" : "BEGIN"); }
    ~Transaction() {
        // Calls sqlite3_exec directly and ignores the result, because Exec could throw while
        // another exception is already unwinding. Read transactions are not committed, so they end
        // here as well.
        if (!_done) sqlite3_exec(_db, "ROLLBACK", nullptr, nullptr, nullptr);
    }
    void Commit() {
        Exec(_db, "COMMIT");
        // Set after COMMIT has succeeded; a COMMIT that throws still leads to a rollback.
        _done = true;
    }

private:
    sqlite3* _db;
    bool _done = false;
};

// Parent 0 stands above the hives and has no row. AUTOINCREMENT does not hand out an id again, so
// an id held after its key was deleted cannot come to mean a newer key. The ids in reg_values also
// give the enumeration order of values. UNIQUE(parent, folded) stops two names that differ only in
// case from existing under one key, and keys.parent has no foreign key, so deleting a parent would
// not remove its sub-keys.
constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS keys(
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    parent INTEGER NOT NULL,
    name TEXT NOT NULL,
    folded TEXT NOT NULL,
    last_write INTEGER NOT NULL,
    UNIQUE(parent, folded));
CREATE TABLE IF NOT EXISTS reg_values(
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    key_id INTEGER NOT NULL REFERENCES keys(id) ON DELETE CASCADE,
    name TEXT NOT NULL,
    folded TEXT NOT NULL,
    type INTEGER NOT NULL,
    data BLOB NOT NULL,
    UNIQUE(key_id, folded));
CREATE TABLE IF NOT EXISTS faults(
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    call INTEGER NOT NULL,
    path TEXT NOT NULL,
    error INTEGER NOT NULL,
    remaining INTEGER NOT NULL);
)sql";

// Keys that every Windows machine has, so that opening them behaves as there.
const KeyPath kSkeleton[] = {
    {"HKEY_LOCAL_MACHINE", "SOFTWARE"},
    {"HKEY_LOCAL_MACHINE", "SOFTWARE", "WOW6432Node"},
    {"HKEY_LOCAL_MACHINE", "SYSTEM"},
    {"HKEY_CURRENT_USER", "Software"},
};

// The data is already in stored form: UTF-16LE bytes for strings, little-endian bytes for numbers.
struct SeedValue {
    KeyPath key;
    std::string name;
    DWORD type;
    std::string data;
};

// What a new installation holds and the programs read: where Windows and the program folders
// are, the computer's name, and the version the machine's description gives. Values under
// SOFTWARE are seeded in both views, as both see them on Windows.
std::vector<SeedValue> StandardValues(const std::wstring& machine) {
    // A description that does not read seeds the defaults; the programs report it as they read it.
    WindowsDescription d = ReadWindowsDescription().value_or(WindowsDescription{});
    // A machine name passed in wins over the one from the description.
    d.computerName = machine.empty() ? ComputerNameOf(d) : machine;
    // The +1 takes in the terminating zero, as a Windows program would write it: "6.3" is 4 units
    // and becomes 8 bytes in the file.
    auto text = [](const std::wstring& value) {
        return WideDataToUtf16Le(reinterpret_cast<const BYTE*>(value.c_str()), (value.size() + 1) * sizeof(wchar_t));
    };
    // Lowest byte first, whatever the byte order of the host: 10 becomes 0A 00 00 00.
    auto dword = [](DWORD value) {
        std::string bytes(4, '\0');
        for (int i = 0; i < 4; ++i) bytes[i] = static_cast<char>((value >> (8 * i)) & 0xFF);
        return bytes;
    };
    // The first two characters, so "C:\Windows" gives "C:" and the program folders land on the
    // same drive.
    const std::wstring drive = d.systemRoot.substr(0, 2);
    std::vector<SeedValue> values;
    // Paths given to the store are taken literally, with no redirection between views, so the
    // 32-bit copy has to be written below WOW6432Node explicitly.
    for (const bool wow : {false, true}) {
        KeyPath software = {"HKEY_LOCAL_MACHINE", "SOFTWARE"};
        if (wow) software.push_back("WOW6432Node");
        KeyPath nt = software;
        nt.insert(nt.end(), {"Microsoft", "Windows NT", "CurrentVersion"});
        const std::wstring build = std::to_wstring(d.buildNumber);
        values.push_back({nt, "SystemRoot", REG_SZ, text(d.systemRoot)});
        values.push_back({nt, "ProductName", REG_SZ, text(d.productName)});
        values.push_back({nt, "EditionID", REG_SZ, text(d.editionId)});
        values.push_back({nt, "DisplayVersion", REG_SZ, text(d.displayVersion)});
        // Windows 10 and later keep "6.3" here for programs that compare it.
        values.push_back({nt, "CurrentVersion", REG_SZ, text(d.majorVersion >= 10 ? L"6.3" : std::to_wstring(d.majorVersion) + L"." + std::to_wstring(d.minorVersion))});
        values.push_back({nt, "CurrentMajorVersionNumber", REG_DWORD, dword(d.majorVersion)});
        values.push_back({nt, "CurrentMinorVersionNumber", REG_DWORD, dword(d.minorVersion)});
        values.push_back({nt, "CurrentBuild", REG_SZ, text(build)});
        values.push_back({nt, "CurrentBuildNumber", REG_SZ, text(build)});

        KeyPath windows = software;
        windows.insert(windows.end(), {"Microsoft", "Windows", "CurrentVersion"});
        // A 32-bit program's view names the x86 folders as its program folders.
        const std::wstring native = drive + L"\\Program Files";
        const std::wstring x86 = drive + L"\\Program Files (x86)";
        // This value and CommonFilesDir depend on the view; the "(x86)" and "W6432" names below
        // hold the same folders in both.
        values.push_back({windows, "ProgramFilesDir", REG_SZ, text(wow ? x86 : native)});
        values.push_back({windows, "CommonFilesDir", REG_SZ, text((wow ? x86 : native) + L"\\Common Files")});
        values.push_back({windows, "ProgramFilesDir (x86)", REG_SZ, text(x86)});
        values.push_back({windows, "CommonFilesDir (x86)", REG_SZ, text(x86 + L"\\Common Files")});
        values.push_back({windows, "ProgramW6432Dir", REG_SZ, text(native)});
        values.push_back({windows, "CommonW6432Dir", REG_SZ, text(native + L"\\Common Files")});
    }
    // The system environment, which programs extend with variables of their own.
    values.push_back({{"HKEY_LOCAL_MACHINE", "SYSTEM", "CurrentControlSet", "Control", "Session Manager", "Environment"},
                      "OS", REG_SZ, text(L"Windows_NT")});
    const KeyPath names = {"HKEY_LOCAL_MACHINE", "SYSTEM", "CurrentControlSet", "Control", "ComputerName"};
    for (const char* which : {"ComputerName", "ActiveComputerName"}) {
        KeyPath key = names;
        key.push_back(which);
        values.push_back({key, "ComputerName", REG_SZ, text(d.computerName)});
    }
    return values;
}

}  // namespace

// ---- text -------------------------------------------------------------------------------

// Names are stored as UTF-8 with lone surrogates kept, so that any name a caller gives reads
// back the same and files written before keep their bytes.
std::string WideToUtf8(std::wstring_view text) { return ToUtf8(text, InvalidText::KeepSurrogates); }

std::wstring Utf8ToWide(std::string_view text) { return FromUtf8(text, InvalidText::KeepSurrogates); }

// Gives the form used for comparing names: decoded to wide text, upcased character by character
// and encoded again, so "Software" and "SOFTWARE" both become "SOFTWARE". The result is stored in
// the folded columns, so changing the rule would make names in existing files unfindable.
std::string FoldName(std::string_view utf8) {
    std::wstring wide = Utf8ToWide(utf8);
    for (auto& c : wide) c = UpcaseChar(c);
    return WideToUtf8(wide);
}

std::string WideDataToUtf16Le(const BYTE* data, std::size_t size) {
    std::string out;
    // The size is in bytes, and the integer division drops a partial last unit: with a 4-byte
    // wchar_t, 10 bytes give 2 units.
    const std::size_t units = size / sizeof(wchar_t);
    out.reserve(units * 2);
    auto put = [&out](std::uint32_t unit) {
        out += static_cast<char>(unit & 0xFF);
        out += static_cast<char>((unit >> 8) & 0xFF);
    };
    for (std::size_t i = 0; i < units; ++i) {
        wchar_t w;
        // The caller's bytes need not be aligned for wchar_t, so each unit is copied out instead
        // of read through a cast pointer.
        std::memcpy(&w, data + i * sizeof(wchar_t), sizeof w);
        auto c = static_cast<std::uint32_t>(w);
        // Reached where wchar_t has 4 bytes. U+1F600 minus 0x10000 is 0xF600; its upper bits 0x3D
        // give 0xD83D and its lower ten bits 0x200 give 0xDE00.
        if (c >= 0x10000 && c <= 0x10FFFF) {
            c -= 0x10000;
            put(0xD800 + (c >> 10));
            put(0xDC00 + (c & 0x3FF));
        } else {
            // Values beyond Unicode become the replacement character. Zeros and lone surrogates
            // pass unchanged, so the inner terminators of REG_MULTI_SZ survive.
            put(c > 0x10FFFF ? 0xFFFD : c);
        }
    }
    return out;
}

std::wstring Utf16LeToWideData(std::string_view bytes) {
    std::vector<std::uint16_t> units;
    units.reserve((bytes.size() + 1) / 2);
    for (std::size_t i = 0; i < bytes.size(); i += 2) {
        std::uint16_t low = static_cast<unsigned char>(bytes[i]);
        // An odd last byte counts as a unit with a zero high byte: 41 00 42 reads as "AB". That is
        // also why the reservation rounds up.
        std::uint16_t high = i + 1 < bytes.size() ? static_cast<unsigned char>(bytes[i + 1]) : 0;
        units.push_back(static_cast<std::uint16_t>(low | (high << 8)));
    }
    std::wstring out;
    out.reserve(units.size());
    for (std::size_t i = 0; i < units.size(); ++i) {
        char32_t c = units[i];
        if constexpr (sizeof(wchar_t) == 4) {
            // Joins a pair where one wchar_t can hold it: 0xD83D 0xDE00 becomes 0x10000 + 0xF400 +
            // 0x200 = 0x1F600. The length check comes before the look at the next unit, and a
            // surrogate without its partner is kept as it is. With a 2-byte wchar_t the pair
            // simply stays two units.
            if (c >= 0xD800 && c <= 0xDBFF && i + 1 < units.size() && units[i + 1] >= 0xDC00 && units[i + 1] <= 0xDFFF) {
                c = 0x10000 + ((c - 0xD800) << 10) + (units[i + 1] - 0xDC00);
                ++i;
            }
        }
        out += static_cast<wchar_t>(c);
    }
    return out;
}

// ---- connection -------------------------------------------------------------------------

class Store::Connection {
public:
    Connection(const std::filesystem::path& file, const std::wstring& machine) {
        // NOMUTEX turns off SQLite's own locking of the connection, so threads may use it only in
        // turn; the Store's mutex provides that.
        int rc = sqlite3_open_v2(file.c_str(), &_db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                                 nullptr);
        if (rc != SQLITE_OK) {
            // A failed open usually still returns a handle that carries the message, so read the
            // message first and then close it. A null handle means the handle itself could not be
            // allocated.
            std::string text = _db ? sqlite3_errmsg(_db) : "out of memory";
            sqlite3_close(_db);
            throw std::runtime_error(text);
        }
        // Set before the first statement that can meet another process's lock, the change of
        // journal mode included.
        sqlite3_busy_timeout(_db, kBusyTimeoutMs);
        sqlite3_extended_result_codes(_db, 1);
        // With a write-ahead log, readers go on while another process writes.
        Exec(_db, "PRAGMA journal_mode=WAL");
        Exec(_db, "PRAGMA synchronous=NORMAL");
        // This setting belongs to the connection and has no effect inside a transaction, so it
        // must come before the one below. DeleteKey relies on it: without it, a deleted key's
        // values would stay behind.
        Exec(_db, "PRAGMA foreign_keys=ON");
        // The write lock is taken before the version is read. When two processes open a new file
        // together, the second waits, then finds the version already raised and does not seed
        // again.
        Transaction tx(_db, true);
        Statement version(_db, "PRAGMA user_version");
        std::int64_t current = version.Step() ? version.Int(0) : 0;
        // The version is checked before anything is changed, and the exception makes Store::Open
        // return null.
        if (current > kSchemaVersion) throw std::runtime_error("registry file of a newer schema");
        Exec(_db, kSchema);
        const std::int64_t now = NowFileTime();
        for (const char* hive : kHiveNames) {
            // OR IGNORE leaves hives from an earlier open alone. The name is bound as its own
            // folded form, so the entries of kHiveNames must already be upper case for
            // FindKeyLocked to find them.
            Statement(_db, "INSERT OR IGNORE INTO keys(parent, name, folded, last_write) VALUES(0, ?1, ?2, ?3)")
                .Bind(1, std::string_view(hive))
                .Bind(2, std::string_view(hive))
                .Bind(3, now)
                .Run();
        }
        // A new file has version 0 and passes through both steps; a version 1 file runs only the
        // second. Keys removed later are therefore not brought back by the next open.
        if (current < 1) {
            for (const auto& path : kSkeleton) {
                bool created = false;
                CreateKeyLocked(path, created);
            }
        }
        if (current < 2) {
            for (const auto& value : StandardValues(machine)) {
                bool created = false;
                const KeyEntry key = CreateKeyLocked(value.key, created);
                // OR IGNORE keeps a value that a version 1 file already holds under the same name.
                Statement(_db, "INSERT OR IGNORE INTO reg_values(key_id, name, folded, type, data) VALUES(?1, ?2, ?3, ?4, ?5)")
                    .Bind(1, key.id)
                    .Bind(2, value.name)
                    .Bind(3, FoldName(value.name))
                    .Bind(4, static_cast<std::int64_t>(value.type))
                    .BindBlob(5, value.data)
                    .Run();
            }
        }
        Exec(_db, ("PRAGMA user_version=" + std::to_string(kSchemaVersion)).c_str());
        tx.Commit();
    }
    ~Connection() { sqlite3_close(_db); }

    sqlite3* Db() const { return _db; }

    // Walks down from parent 0, one lookup per name, and gives up at the first missing one. The
    // returned path has the stored spelling: asking for "software" where the key was created as
    // "SOFTWARE" returns "SOFTWARE". Callers hold a transaction, so the steps see one state of the
    // tree.
    std::optional<KeyEntry> FindKeyLocked(const KeyPath& path) {
        if (path.empty()) return std::nullopt;
        KeyEntry entry;
        std::int64_t parent = 0;
        for (const auto& name : path) {
            Statement find(_db, "SELECT id, name FROM keys WHERE parent = ?1 AND folded = ?2");
            find.Bind(1, parent).Bind(2, FoldName(name));
            if (!find.Step()) return std::nullopt;
            parent = find.Int(0);
            entry.path.push_back(find.Text(1));
        }
        entry.id = parent;
        return entry;
    }

    // Needs a write transaction. Walks the path like FindKeyLocked and inserts whatever is missing
    // on the way; `created` tells whether the last name was new. For A\B\C with only A present, B
    // and C are inserted and it ends true; with all three present it ends false. An empty path
    // would yield id 0, which CreateKey rules out beforehand.
    KeyEntry CreateKeyLocked(const KeyPath& path, bool& created) {
        KeyEntry entry;
        std::int64_t parent = 0;
        created = false;
        const std::int64_t now = NowFileTime();
        for (const auto& name : path) {
            Statement find(_db, "SELECT id, name FROM keys WHERE parent = ?1 AND folded = ?2");
            find.Bind(1, parent).Bind(2, FoldName(name));
            if (find.Step()) {
                parent = find.Int(0);
                entry.path.push_back(find.Text(1));
                created = false;
                continue;
            }
            Statement insert(_db, "INSERT INTO keys(parent, name, folded, last_write) VALUES(?1, ?2, ?3, ?4)");
            insert.Bind(1, parent).Bind(2, name).Bind(3, FoldName(name)).Bind(4, now).Run();
            // A new sub-key changes its parent's last write time. Touch runs an UPDATE, which
            // leaves the last insert id alone; an INSERT placed here would make the next line pick
            // up the wrong parent.
            Touch(parent, now);
            parent = sqlite3_last_insert_rowid(_db);
            entry.path.push_back(name);
            created = true;
        }
        entry.id = parent;
        return entry;
    }

    bool KeyExistsLocked(std::int64_t key) {
        Statement find(_db, "SELECT 1 FROM keys WHERE id = ?1");
        find.Bind(1, key);
        return find.Step();
    }

    void Touch(std::int64_t key, std::int64_t now) {
        // Hives have parent 0, which has no row to update.
        if (key == 0) return;
        Statement(_db, "UPDATE keys SET last_write = ?1 WHERE id = ?2").Bind(1, now).Bind(2, key).Run();
    }

private:
    sqlite3* _db = nullptr;
};

namespace {

// Device and inode are those the file had when the store was opened; they tell a file replaced
// under the same path from the one the connection holds.
struct CachedStore {
    std::shared_ptr<Store> store;
    dev_t device = 0;
    ino_t inode = 0;
};

// A path that can no longer be read with stat counts as a different file.
bool SameFile(const std::string& file, const CachedStore& cached) {
    struct stat info {};
    return ::stat(file.c_str(), &info) == 0 && info.st_dev == cached.device && info.st_ino == cached.inode;
}

// Guards the cache map. It is separate from the mutex of each store, which guards that store's
// connection.
std::mutex g_cacheMutex;
std::map<std::string, CachedStore>& Cache() {
    // Allocated once and not freed, so the map still exists when static objects are destroyed at
    // exit.
    static auto* cache = new std::map<std::string, CachedStore>();
    return *cache;
}

// Runs `body` under the store's lock and maps database failures to the registry's I/O error.
template <class Body>
auto Guarded(std::mutex& mutex, Body&& body) -> decltype(body()) {
    // Taken outside the try block, so a Transaction in the body rolls back during unwinding while
    // the connection is still locked.
    std::lock_guard lock(mutex);
    try {
        return body();
    } catch (const std::exception&) {
        // A body returns either a plain LONG or std::expected, and the error has to take the
        // matching form.
        if constexpr (std::is_same_v<decltype(body()), LONG>) {
            return ERROR_REGISTRY_IO_FAILED;
        } else {
            return std::unexpected(ERROR_REGISTRY_IO_FAILED);
        }
    }
}

}  // namespace

// ---- store ------------------------------------------------------------------------------

std::shared_ptr<Store> Store::Open(const std::filesystem::path& file, const std::wstring& machine) {
    // Held until the end, creation included, so two threads asking for the same new file get one
    // store, not two connections.
    std::lock_guard lock(g_cacheMutex);
    auto& cache = Cache();
    const std::string key = file.string();
    // A file that went away (a test's machine was removed) or was replaced is dropped from the
    // cache, so that no process keeps a connection per machine it ever used; open handles
    // keep the old store alive as long as they need it.
    for (auto it = cache.begin(); it != cache.end();) {
        it = SameFile(it->first, it->second) ? std::next(it) : cache.erase(it);
    }
    // The sweep above has just removed stale entries, so a hit here refers to the file now at that
    // path.
    if (auto it = cache.find(key); it != cache.end()) return it->second.store;
    // The store holds the machine's secrets (the agent's identity among them): its folder and
    // files are the owning account's alone, also where an earlier run left them open.
    OwnerOnlyFolder(file.parent_path(), true);
    OwnerOnlyDatabase(file);
    try {
        std::shared_ptr<Store> store(new Store(std::make_unique<Connection>(file, machine)));
        struct stat info {};
        // The identity is read after the connection is built, since opening may have created the
        // file.
        if (::stat(file.c_str(), &info) != 0) return nullptr;
        cache[key] = CachedStore{store, info.st_dev, info.st_ino};
        return store;
    } catch (const std::exception&) {
        return nullptr;
    }
}

Store::Store(std::unique_ptr<Connection> connection) : _connection(std::move(connection)) {}
Store::~Store() = default;

std::expected<KeyEntry, LONG> Store::FindKey(const KeyPath& path) {
    return Guarded(_mutex, [&]() -> std::expected<KeyEntry, LONG> {
        // The read transaction gives the name-by-name walk one snapshot; another process cannot
        // move the tree between two steps.
        Transaction tx(_connection->Db(), false);
        auto entry = _connection->FindKeyLocked(path);
        if (!entry) return std::unexpected(ERROR_FILE_NOT_FOUND);
        return *entry;
    });
}

std::expected<KeyEntry, LONG> Store::CreateKey(const KeyPath& path, bool& created) {
    return Guarded(_mutex, [&]() -> std::expected<KeyEntry, LONG> {
        if (path.empty()) return std::unexpected(ERROR_INVALID_PARAMETER);
        Transaction tx(_connection->Db(), true);
        // Without this test CreateKeyLocked would insert an unknown first name as a new root
        // beside the hives.
        if (!_connection->FindKeyLocked({path.front()})) return std::unexpected(ERROR_INVALID_HANDLE);
        KeyEntry entry = _connection->CreateKeyLocked(path, created);
        tx.Commit();
        return entry;
    });
}

LONG Store::DeleteKey(const KeyPath& path) {
    return Guarded(_mutex, [&]() -> LONG {
        // A path of one name is a hive, which cannot be deleted.
        if (path.size() < 2) return ERROR_ACCESS_DENIED;
        sqlite3* db = _connection->Db();
        Transaction tx(db, true);
        auto entry = _connection->FindKeyLocked(path);
        if (!entry) return ERROR_FILE_NOT_FOUND;
        Statement children(db, "SELECT 1 FROM keys WHERE parent = ?1 LIMIT 1");
        children.Bind(1, entry->id);
        // Returning early destroys the uncommitted transaction and so rolls it back; the other
        // early returns below work the same way.
        if (children.Step()) return ERROR_ACCESS_DENIED;
        // The values go with the key through the cascade on reg_values.
        Statement(db, "DELETE FROM keys WHERE id = ?1").Bind(1, entry->id).Run();
        KeyPath above(path.begin(), path.end() - 1);
        if (auto up = _connection->FindKeyLocked(above)) _connection->Touch(up->id, NowFileTime());
        tx.Commit();
        return ERROR_SUCCESS;
    });
}

std::expected<ValueEntry, LONG> Store::GetValue(std::int64_t key, std::string_view name) {
    return Guarded(_mutex, [&]() -> std::expected<ValueEntry, LONG> {
        sqlite3* db = _connection->Db();
        Transaction tx(db, false);
        // Tested first so that a deleted key and a missing value give different errors.
        if (!_connection->KeyExistsLocked(key)) return std::unexpected(ERROR_KEY_DELETED);
        Statement find(db, "SELECT name, type, data FROM reg_values WHERE key_id = ?1 AND folded = ?2");
        find.Bind(1, key).Bind(2, FoldName(name));
        if (!find.Step()) return std::unexpected(ERROR_FILE_NOT_FOUND);
        return ValueEntry{find.Text(0), static_cast<DWORD>(find.Int(1)), find.Blob(2)};
    });
}

LONG Store::SetValue(std::int64_t key, std::string_view name, DWORD type, std::string_view data) {
    return Guarded(_mutex, [&]() -> LONG {
        sqlite3* db = _connection->Db();
        Transaction tx(db, true);
        // Without this test the foreign key would refuse the insert and the caller would see an
        // I/O failure instead of ERROR_KEY_DELETED.
        if (!_connection->KeyExistsLocked(key)) return ERROR_KEY_DELETED;
        // An existing value keeps its place in the enumeration order and the case of its name.
        Statement(db,
                  "INSERT INTO reg_values(key_id, name, folded, type, data) VALUES(?1, ?2, ?3, ?4, ?5) "
                  "ON CONFLICT(key_id, folded) DO UPDATE SET type = excluded.type, data = excluded.data")
            .Bind(1, key)
            .Bind(2, name)
            .Bind(3, FoldName(name))
            .Bind(4, static_cast<std::int64_t>(type))
            .BindBlob(5, data)
            .Run();
        _connection->Touch(key, NowFileTime());
        tx.Commit();
        return ERROR_SUCCESS;
    });
}

LONG Store::DeleteValue(std::int64_t key, std::string_view name) {
    return Guarded(_mutex, [&]() -> LONG {
        sqlite3* db = _connection->Db();
        Transaction tx(db, true);
        if (!_connection->KeyExistsLocked(key)) return ERROR_KEY_DELETED;
        Statement(db, "DELETE FROM reg_values WHERE key_id = ?1 AND folded = ?2").Bind(1, key).Bind(2, FoldName(name)).Run();
        // Read before Touch runs, because its UPDATE would replace the count.
        if (sqlite3_changes(db) == 0) return ERROR_FILE_NOT_FOUND;
        _connection->Touch(key, NowFileTime());
        tx.Commit();
        return ERROR_SUCCESS;
    });
}

std::expected<SubKeyEntry, LONG> Store::EnumKey(std::int64_t key, DWORD index) {
    return Guarded(_mutex, [&]() -> std::expected<SubKeyEntry, LONG> {
        sqlite3* db = _connection->Db();
        Transaction tx(db, false);
        if (!_connection->KeyExistsLocked(key)) return std::unexpected(ERROR_KEY_DELETED);
        // The index is a position in the current order, not an identity. After the sub-key at 0 is
        // deleted, the former 1 answers to 0, so a caller that deletes while counting upwards
        // skips entries.
        Statement find(db, "SELECT name, last_write FROM keys WHERE parent = ?1 ORDER BY folded LIMIT 1 OFFSET ?2");
        find.Bind(1, key).Bind(2, static_cast<std::int64_t>(index));
        if (!find.Step()) return std::unexpected(ERROR_NO_MORE_ITEMS);
        return SubKeyEntry{find.Text(0), find.Int(1)};
    });
}

std::expected<ValueEntry, LONG> Store::EnumValue(std::int64_t key, DWORD index) {
    return Guarded(_mutex, [&]() -> std::expected<ValueEntry, LONG> {
        sqlite3* db = _connection->Db();
        Transaction tx(db, false);
        if (!_connection->KeyExistsLocked(key)) return std::unexpected(ERROR_KEY_DELETED);
        // Ids grow with each insert and SetValue keeps the id of an existing value, so overwriting
        // does not move it. A value deleted and set again goes to the end.
        Statement find(db, "SELECT name, type, data FROM reg_values WHERE key_id = ?1 ORDER BY id LIMIT 1 OFFSET ?2");
        find.Bind(1, key).Bind(2, static_cast<std::int64_t>(index));
        if (!find.Step()) return std::unexpected(ERROR_NO_MORE_ITEMS);
        return ValueEntry{find.Text(0), static_cast<DWORD>(find.Int(1)), find.Blob(2)};
    });
}

// Returns the names and the data themselves, not counts and sizes, all read in one snapshot so
// that they agree with each other.
std::expected<KeySummary, LONG> Store::Summarize(std::int64_t key) {
    return Guarded(_mutex, [&]() -> std::expected<KeySummary, LONG> {
        sqlite3* db = _connection->Db();
        Transaction tx(db, false);
        Statement self(db, "SELECT last_write FROM keys WHERE id = ?1");
        self.Bind(1, key);
        if (!self.Step()) return std::unexpected(ERROR_KEY_DELETED);
        KeySummary summary;
        summary.lastWrite = self.Int(0);
        Statement keys(db, "SELECT name FROM keys WHERE parent = ?1");
        keys.Bind(1, key);
        while (keys.Step()) summary.subKeys.push_back(keys.Text(0));
        Statement values(db, "SELECT name, type, data FROM reg_values WHERE key_id = ?1 ORDER BY id");
        values.Bind(1, key);
        while (values.Step())
            summary.values.push_back(ValueEntry{values.Text(0), static_cast<DWORD>(values.Int(1)), values.Blob(2)});
        return summary;
    });
}

LONG Store::CheckKey(std::int64_t key) {
    return Guarded(_mutex, [&]() -> LONG {
        Transaction tx(_connection->Db(), false);
        return _connection->KeyExistsLocked(key) ? ERROR_SUCCESS : ERROR_KEY_DELETED;
    });
}

// Uses up one shot of the oldest matching fault and returns its error, or nothing when none
// matches. The path must already be folded, since SQL compares it exactly. A database failure
// counts as no fault, which is why this does not go through Guarded.
std::optional<LONG> Store::TakeFault(RegistryCall call, const std::string& foldedPath) {
    std::lock_guard lock(_mutex);
    try {
        sqlite3* db = _connection->Db();
        // Call 0 is RegistryCall::Any and an empty path matches any key. The lowest id wins, so
        // faults that overlap are used in the order they were added.
        constexpr const char* kMatch =
            "SELECT id, error, remaining FROM faults WHERE (call = ?1 OR call = 0) AND (path = ?2 OR path = '') "
            "ORDER BY id LIMIT 1";
        {
            // Most calls meet no fault: look without the write lock first.
            Transaction tx(db, false);
            Statement look(db, kMatch);
            look.Bind(1, static_cast<std::int64_t>(call)).Bind(2, foldedPath);
            if (!look.Step()) return std::nullopt;
        }
        // The read transaction has ended with its block; a BEGIN inside it would fail. The search
        // is repeated because another process may have used up the fault before this lock was
        // obtained.
        Transaction tx(db, true);
        Statement match(db, kMatch);
        match.Bind(1, static_cast<std::int64_t>(call)).Bind(2, foldedPath);
        if (!match.Step()) return std::nullopt;
        const std::int64_t id = match.Int(0);
        const auto error = static_cast<LONG>(match.Int(1));
        const std::int64_t remaining = match.Int(2);
        // With two shots left, the first call lowers the count to 1 and the second deletes the
        // row. A negative count matches neither branch and so stays for good.
        if (remaining == 1) {
            Statement(db, "DELETE FROM faults WHERE id = ?1").Bind(1, id).Run();
        } else if (remaining > 1) {
            Statement(db, "UPDATE faults SET remaining = remaining - 1 WHERE id = ?1").Bind(1, id).Run();
        }
        tx.Commit();
        return error;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

bool Store::AddFault(RegistryCall call, const std::string& foldedPath, LONG error, int times) {
    // Nothing to inject. A stored 0 would match neither branch in TakeFault and so would fail
    // calls without end.
    if (times == 0) return true;
    return Guarded(_mutex, [&]() -> LONG {
               sqlite3* db = _connection->Db();
               Transaction tx(db, true);
               Statement(db, "INSERT INTO faults(call, path, error, remaining) VALUES(?1, ?2, ?3, ?4)")
                   .Bind(1, static_cast<std::int64_t>(call))
                   .Bind(2, foldedPath)
                   .Bind(3, static_cast<std::int64_t>(error))
                   .Bind(4, static_cast<std::int64_t>(times < 0 ? -1 : times))
                   .Run();
               tx.Commit();
               return ERROR_SUCCESS;
           }) == ERROR_SUCCESS;
}

// The result is dropped: after a database failure the faults stay in place and the caller is not
// told.
void Store::ClearFaults() {
    (void)Guarded(_mutex, [&]() -> LONG {
        sqlite3* db = _connection->Db();
        Transaction tx(db, true);
        Exec(db, "DELETE FROM faults");
        tx.Commit();
        return ERROR_SUCCESS;
    });
}

}  // namespace Platform::RegistryDetail
