#include <gtest/gtest.h>

#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "CORE/DataAccess/DataBase.h"
#include "CORE/IdentificationSystem/HardwareHasher.h"
#include "CORE/IdentificationSystem/IdentificationSystem.h"
#include "CORE/IdentificationSystem/Guid.h"
#include "CORE/IdentificationSystem/Token.h"
#include "CORE/IdentificationSystem/tests/CapturedLog.h"
#include "Platform/AgentCommon/SmBios.h"
#include "Platform/AgentCommon/WxRegKey.h"
#include "Platform/AgentCommon/WxTextConversions.h"
#include "Platform/TestSupport/CapturedAgentLog.h"
#include "Platform/TestSupport/SmbiosFixture.h"
#include "Platform/TestSupport/TestSupport.h"
#include "Platform/Windows/System/Clock.h"
#include "Platform/Windows/Registry/Registry.h"

namespace Orvena::CORE::Testing {
namespace {

using ChangeType = IdentificationSystem::ChangeType;
using Orvena::Testing::SmbiosMachine;

SmbiosMachine Machine(const std::string& serial) {
    SmbiosMachine machine;
    machine.systemSerial = serial;
    machine.baseboardSerial = "BRD-" + serial;
    machine.chassisSerial = "CHS-" + serial;
    return machine;
}

// One value of the section, read with SQLite itself rather than through the agent's store.
std::optional<std::string> StoredValue(const std::filesystem::path& file, const std::string& key) {
    sqlite3* db = nullptr;
    std::optional<std::string> value;
    if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt* statement = nullptr;
        if (sqlite3_prepare_v2(db, "SELECT Value FROM SYSTEM_INFORMATION WHERE Key = ?", -1, &statement, nullptr) ==
            SQLITE_OK) {
            sqlite3_bind_text(statement, 1, key.c_str(), -1, SQLITE_TRANSIENT);
            if (sqlite3_step(statement) == SQLITE_ROW) {
                value = reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
            }
            sqlite3_finalize(statement);
        }
    }
    sqlite3_close(db);
    return value;
}

void Execute(const std::filesystem::path& file, const std::string& sql) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
    char* error = nullptr;
    EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error), SQLITE_OK) << (error ? error : "");
    sqlite3_free(error);
    sqlite3_close(db);
}

class IdentificationSystemTest : public ::testing::Test {
protected:
    void SetUp() override {
        Orvena::Testing::WriteSmbiosFixture(Machine("A-1"));
        Open();
    }

    void Open() {
        _db = std::make_shared<DataBase>(_file);
        ASSERT_TRUE(_db->Open());
    }

    std::shared_ptr<IdentificationSystem> Create() {
        return std::make_shared<IdentificationSystem>(
            _db, [this](ChangeType type) { _changes.push_back(type); }, 77);
    }

    static std::string HashOf(const SmbiosMachine& machine) {
        const std::string raw = Orvena::Testing::BuildRawSmbiosData(machine);
        return HardwareHash::HardwareHasher::ComputeHwHash(
            std::make_shared<Common::SmBios>(std::vector<std::uint8_t>(raw.begin(), raw.end())));
    }

    Orvena::Testing::ScopedPlatformRoot _root;
    std::filesystem::path _file = _root.Path() / "agent.sqlite3";
    std::shared_ptr<DataBase> _db;
    std::vector<ChangeType> _changes;
};

TEST_F(IdentificationSystemTest, FirstStartStoresHashAndDumpSilently) {
    const auto identity = Create();
    EXPECT_EQ(identity->GetHwHash(), HashOf(Machine("A-1")));
    EXPECT_TRUE(_changes.empty());
    EXPECT_EQ(StoredValue(_file, "HwHash"), identity->GetHwHash());
    const auto dump = StoredValue(_file, "SmBiosDump");
    ASSERT_TRUE(dump.has_value());
    EXPECT_FALSE(dump->empty());
}

TEST_F(IdentificationSystemTest, SameMachineStartsSilentlyAgain) {
    Create();
    Create();
    EXPECT_TRUE(_changes.empty());
}

TEST_F(IdentificationSystemTest, ChangedTableRaisesSmBiosThenHashDuringConstructionAndStoresTheNewPair) {
    const std::string firstDump = [&] {
        Create();
        return *StoredValue(_file, "SmBiosDump");
    }();
    Orvena::Testing::WriteSmbiosFixture(Machine("B-2"));
    CapturedLog log;
    const auto identity = Create();
    EXPECT_EQ(_changes, (std::vector{ChangeType::SmBiosChanged, ChangeType::HardwareHashChanged}));
    EXPECT_EQ(static_cast<int>(_changes[0]), 0);
    EXPECT_EQ(static_cast<int>(_changes[1]), 2);
    EXPECT_EQ(StoredValue(_file, "HwHash"), HashOf(Machine("B-2")));
    EXPECT_NE(StoredValue(_file, "SmBiosDump"), firstDump);
    EXPECT_EQ(log.Count("INF", "I am a clone, change Hardware"), 1u);
}

// An interrupted first start leaves a dump without its hash; that must not block every start.
TEST_F(IdentificationSystemTest, DumpWithoutHashStartsAsAFirstStart) {
    SystemInformationData(_db).GetHwHash();  // makes the section's table
    Execute(_file, "INSERT INTO SYSTEM_INFORMATION (Key, Value) VALUES ('SmBiosDump', 'old dump')");
    const auto identity = Create();
    EXPECT_TRUE(_changes.empty());
    EXPECT_EQ(StoredValue(_file, "HwHash"), identity->GetHwHash());
    EXPECT_NE(StoredValue(_file, "SmBiosDump"), "old dump");
}

TEST_F(IdentificationSystemTest, HashWithoutDumpIsRewrittenSilently) {
    ASSERT_TRUE(SystemInformationData(_db).SetHwHash("0123456789abcdef0123456789abcdef"));
    const auto identity = Create();
    EXPECT_TRUE(_changes.empty());
    EXPECT_EQ(StoredValue(_file, "HwHash"), identity->GetHwHash());
    EXPECT_TRUE(StoredValue(_file, "SmBiosDump").has_value());
}

TEST_F(IdentificationSystemTest, PairThatCannotBeStoredStopsTheConstruction) {
    std::weak_ptr<Common::IDataBase> gone = std::make_shared<DataBase>(_file);
    try {
        IdentificationSystem identity(gone, [](ChangeType) {}, 1);
        FAIL() << "constructed without a stored pair";
    } catch (const std::logic_error& error) {
        EXPECT_STREQ(error.what(), "Identification system Initial data was not found");
    }
}

TEST_F(IdentificationSystemTest, EmptyCallbackThrows) {
    try {
        IdentificationSystem identity(_db, nullptr, 1);
        FAIL() << "constructed with an empty callback";
    } catch (const std::logic_error& error) {
        EXPECT_STREQ(error.what(), "Identification System Empty functor value changed callback");
    }
    EXPECT_FALSE(StoredValue(_file, "HwHash").has_value());
}

// A listener of a change reads the new value back at once, though the GUID it read a moment
// before is still kept in memory: the change is announced after it is written and the kept one
// dropped. Only a change is announced.
TEST_F(IdentificationSystemTest, ListenersOfAChangeReadTheNewValue) {
    ASSERT_TRUE(Guid().Set("6F9619FF-8B86-D011-B42D-00C04FC964FF"));
    std::vector<std::string> seenByHandler;
    std::shared_ptr<IdentificationSystem> identity;
    identity = std::make_shared<IdentificationSystem>(
        _db,
        [&](ChangeType type) {
            _changes.push_back(type);
            if (!identity) return;
            seenByHandler.push_back(type == ChangeType::TokenChanged ? identity->GetToken() : identity->GetGuid());
        },
        1);
    // Read (and kept) just before the change.
    ASSERT_EQ(identity->GetGuid(), "6F9619FF-8B86-D011-B42D-00C04FC964FF");
    EXPECT_TRUE(identity->UpdateGuid("6F9619FF-8B86-D011-B42D-00C04FC964FF"));
    EXPECT_TRUE(_changes.empty());
    // A new GUID, given in lower case: read back as given.
    EXPECT_TRUE(identity->UpdateGuid("0d1e2f30-4a5b-6c7d-8e9f-a0b1c2d3e4f5"));
    EXPECT_TRUE(identity->UpdateToken("tok-new"));
    EXPECT_EQ(_changes, (std::vector{ChangeType::IdUpdated, ChangeType::TokenChanged}));
    EXPECT_EQ(seenByHandler, (std::vector<std::string>{"0d1e2f30-4a5b-6c7d-8e9f-a0b1c2d3e4f5", "tok-new"}));
    EXPECT_EQ(identity->GetGuid(), "0d1e2f30-4a5b-6c7d-8e9f-a0b1c2d3e4f5");
}

// One GUID has many written forms: a node may write it in lower case, upper case or in braces.
// Any form of the stored GUID is no change: nothing is written, logged or raised, and the
// registry keeps the form it holds. Another GUID in any form is one, and so is text that is no
// GUID.
TEST_F(IdentificationSystemTest, TheStoredGuidInAnotherFormIsNoChange) {
    const auto identity = Create();
    const std::string stored = "0d1e2f30-4a5b-4c7d-8e9f-a0b1c2d3e4f5";
    const auto raw = [] {
        Common::wxRegKey key(Common::wxRegKey::HKLM, Common::WxStringFromStdString("Software\\Orvena\\Ruraz9\\GUID"),
                             Common::wxRegKey::WOW64ViewMode_32);
        return key.Open(Common::wxRegKey::Read) ? Common::ToUtf8(key.QueryDefaultValue()) : std::string("(none)");
    };
    ASSERT_TRUE(identity->UpdateGuid(stored));
    ASSERT_EQ(_changes, (std::vector{ChangeType::IdUpdated}));
    CapturedLog log;
    const auto changeLines = [&log] {
        const auto lines = log.Lines();
        return std::count_if(lines.begin(), lines.end(),
                             [](const std::string& line) { return line.find("GUID changed: Before:") != std::string::npos; });
    };
    for (const std::string form : {"0D1E2F30-4A5B-4C7D-8E9F-A0B1C2D3E4F5", "{0D1E2F30-4A5B-4C7D-8E9F-A0B1C2D3E4F5}",
                                   "{0d1e2f30-4a5b-4c7d-8e9f-a0b1c2d3e4f5}", "0d1E2f30-4A5b-4c7D-8e9F-a0B1c2D3e4F5"}) {
        SCOPED_TRACE(form);
        EXPECT_TRUE(identity->UpdateGuid(form));
        EXPECT_EQ(raw(), stored);
    }
    EXPECT_EQ(_changes.size(), 1u);
    EXPECT_EQ(changeLines(), 0);

    // Another GUID, braced: a change, written as given.
    EXPECT_TRUE(identity->UpdateGuid("{0D1E2F30-4A5B-4C7D-8E9F-A0B1C2D3E4F6}"));
    EXPECT_EQ(raw(), "{0D1E2F30-4A5B-4C7D-8E9F-A0B1C2D3E4F6}");
    EXPECT_EQ(identity->GetGuid(), "{0D1E2F30-4A5B-4C7D-8E9F-A0B1C2D3E4F6}");
    EXPECT_EQ(_changes.size(), 2u);
    // Text that is no GUID is no form of one.
    EXPECT_TRUE(identity->UpdateGuid("0D1E2F30-4A5B-4C7D-8E9F-A0B1C2D3E4F6-"));
    EXPECT_EQ(_changes.size(), 3u);
    EXPECT_EQ(changeLines(), 2);
}

// The agent presents the GUID in the form the node gave it, the same after a restart, however the
// node writes it in later answers.
TEST_F(IdentificationSystemTest, TheGuidKeepsTheNodesFormAcrossRestarts) {
    for (const std::string given : {"0d1e2f30-4a5b-4c7d-8e9f-a0b1c2d3e4f5", "0D1E2F30-4A5B-4C7D-8E9F-A0B1C2D3E4F6",
                                    "{0d1e2f30-4a5b-4c7d-8e9f-a0b1c2d3e4f7}"}) {
        SCOPED_TRACE(given);
        {
            const auto identity = Create();
            ASSERT_TRUE(identity->UpdateGuid(given));
            EXPECT_EQ(identity->GetGuid(), given);
        }
        const auto restarted = Create();
        EXPECT_EQ(restarted->GetGuid(), given);
        // The node's next answer in upper case is the same GUID: the form stays.
        std::string upper = given;
        for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        EXPECT_TRUE(restarted->UpdateGuid(upper));
        EXPECT_EQ(Create()->GetGuid(), given);
    }
}

// The GUID is the local task service's bearer, read for every request: a flood of them reads the
// registry once a second at most, and a missing key is logged once, not once per request. A change
// made outside the agent is seen within that second; the agent's own, at once.
TEST_F(IdentificationSystemTest, TheGuidIsKeptInMemoryAndReadAgainAtMostOnceASecond) {
    const auto identity = Create();
    {
        // Read again at most once a second: the first read, and one for each second the calls
        // took (a loaded machine may take more than one over them).
        CapturedLog log;
        const auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < 10000; ++i) ASSERT_EQ(identity->GetGuid(), "");
        const auto seconds = (std::chrono::steady_clock::now() - start) / std::chrono::seconds(1);
        EXPECT_LE(log.Count("DBG", "No GUID stored yet: Software\\Orvena\\Ruraz9\\GUID does not exist"),
                  static_cast<std::size_t>(seconds) + 2u);
    }
    ASSERT_TRUE(Guid().Set("6F9619FF-8B86-D011-B42D-00C04FC964FF"));
    EXPECT_TRUE(Orvena::Testing::Eventually([&] { return identity->GetGuid() == "6F9619FF-8B86-D011-B42D-00C04FC964FF"; }));
    EXPECT_TRUE(identity->UpdateGuid("0d1e2f30-4a5b-6c7d-8e9f-a0b1c2d3e4f5"));
    EXPECT_EQ(identity->GetGuid(), "0d1e2f30-4a5b-6c7d-8e9f-a0b1c2d3e4f5");
}

// On the agent's clock: a change made outside the agent is seen once the second after the last
// read is over, not before.
TEST_F(IdentificationSystemTest, AGuidChangedOutsideTheAgentIsSeenOnceTheSecondAfterItsReadIsOver) {
    const auto clock = std::make_shared<Platform::ManualClock>();
    Platform::ScopedClock installed(clock);
    const auto identity = Create();
    ASSERT_EQ(identity->GetGuid(), "");
    const auto read = clock->SteadyNow();
    ASSERT_TRUE(Guid().Set("6F9619FF-8B86-D011-B42D-00C04FC964FF"));
    while (identity->GetGuid().empty() && clock->SteadyNow() - read < std::chrono::seconds(5)) {
        clock->Advance(std::chrono::milliseconds(100));
    }
    EXPECT_EQ(clock->SteadyNow() - read, std::chrono::seconds(1));
    EXPECT_EQ(identity->GetGuid(), "6F9619FF-8B86-D011-B42D-00C04FC964FF");
}

// Callers read the GUID side by side (the task service's threads, each judging a request) while
// it is read again from the registry under them and the agent changes it: none is handed an
// empty or a torn value, and once a change has returned none is handed the GUID it replaced.
TEST_F(IdentificationSystemTest, CallersSideBySideAreHandedTheGuidOfTheLastChangeWhileItIsReadAgain) {
    const auto clock = std::make_shared<Platform::ManualClock>();
    Platform::ScopedClock installed(clock);
    const auto identity = Create();
    const auto guidOf = [](int round) {
        char text[40];
        std::snprintf(text, sizeof text, "0d1e2f30-4a5b-6c7d-8e9f-%012d", round);
        return std::string(text);
    };
    ASSERT_TRUE(identity->UpdateGuid(guidOf(0)));
    std::atomic<int> changed{0};
    std::atomic<bool> stop{false};
    std::atomic<int> reads{0};
    std::atomic<int> wrong{0};
    std::vector<std::thread> callers;
    for (int i = 0; i < 4; ++i) {
        callers.emplace_back([&] {
            while (!stop) {
                const int atLeast = changed.load();
                const std::string guid = identity->GetGuid();
                const bool known = guid.size() == 36 && guid.compare(0, 24, guidOf(0), 0, 24) == 0;
                if (!known || std::stoi(guid.substr(24)) < atLeast) ++wrong;
                ++reads;
            }
        });
    }
    for (int round = 1; round <= 200; ++round) {
        // Every caller finds the value it holds a second old, and one of them reads it again.
        clock->Advance(std::chrono::seconds(1));
        const int before = reads.load();
        while (reads.load() < before + 8) std::this_thread::yield();
        ASSERT_TRUE(identity->UpdateGuid(guidOf(round)));
        changed = round;
    }
    stop = true;
    for (auto& caller : callers) caller.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(identity->GetGuid(), guidOf(200));
}

// The copy handed to callers that must not wait (the task service's check, on its network
// threads) is read on the identity's own thread: before the first read has ended a caller is
// handed nothing, at once; while the registry is slowed (its file's write lock held by another
// process, and a write of this one waiting behind it with the store's lock) a caller that finds
// the copy old is handed it at once, and the read it asked for ends on the identity's thread.
TEST_F(IdentificationSystemTest, TheCopyForCallersThatMustNotWaitIsReadOnTheIdentitysOwnThread) {
    const auto clock = std::make_shared<Platform::ManualClock>();
    Platform::ScopedClock installed(clock);
    const std::string first = "6F9619FF-8B86-D011-B42D-00C04FC964FF";
    const std::string second = "0d1e2f30-4a5b-6c7d-8e9f-a0b1c2d3e4f5";
    ASSERT_TRUE(Guid().Set(first));
    const auto identity = Create();
    EXPECT_EQ(identity->GetGuidWithoutWaiting(), std::nullopt);
    ASSERT_TRUE(Orvena::Testing::Eventually([&] { return identity->GetGuidWithoutWaiting() == first; }));

    sqlite3* outside = nullptr;
    ASSERT_EQ(sqlite3_open(Platform::RegistryFilePath().c_str(), &outside), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(outside, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
    std::atomic<bool> writing{false};
    std::thread writer([&] {
        writing = true;
        EXPECT_TRUE(Guid().Set(second));
    });
    while (!writing) std::this_thread::yield();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    clock->Advance(std::chrono::seconds(1));
    auto longest = std::chrono::steady_clock::duration::zero();
    const auto slowedUntil = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
    while (std::chrono::steady_clock::now() < slowedUntil) {
        const auto before = std::chrono::steady_clock::now();
        const auto copy = identity->GetGuidWithoutWaiting();
        longest = std::max(longest, std::chrono::steady_clock::now() - before);
        EXPECT_EQ(copy, first);
        if (copy != first) break;
    }
    EXPECT_LT(longest, std::chrono::milliseconds(100));
    EXPECT_EQ(sqlite3_exec(outside, "ROLLBACK", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(outside);
    writer.join();
    clock->Advance(std::chrono::seconds(1));
    EXPECT_TRUE(Orvena::Testing::Eventually([&] { return identity->GetGuidWithoutWaiting() == second; }));
}

TEST_F(IdentificationSystemTest, TokenUpdatesRaiseTokenChangedOnlyOnChange) {
    const auto identity = Create();
    EXPECT_EQ(identity->GetToken(), "");
    CapturedLog log;
    EXPECT_TRUE(identity->UpdateToken("tok-1"));
    EXPECT_TRUE(identity->UpdateToken("tok-1"));
    EXPECT_TRUE(identity->UpdateToken("tok-2"));
    EXPECT_EQ(_changes, (std::vector{ChangeType::TokenChanged, ChangeType::TokenChanged}));
    EXPECT_EQ(identity->GetToken(), "tok-2");
    EXPECT_EQ(Token().Get(), "tok-2");
    // A token is a credential: the change is logged, the values never.
    EXPECT_EQ(log.Count("DBG", "Token changed: Before: *** -> Now: ***"), 2u);
    for (const auto& line : log.Lines()) EXPECT_EQ(line.find("tok-"), std::string::npos) << line;
}

// A GUID comes from a node's answer: whatever it holds, its change is logged on the agent's own
// line, without a NUL byte and without a line of the node's text.
TEST_F(IdentificationSystemTest, AGuidChangeIsLoggedOnOneLineWhateverTheGuidHolds) {
    const auto identity = Create();
    CapturedLog log;
    identity->UpdateGuid(std::string("g\0h\nFORGED\r\xC2\x9B", 13));
    const std::string text = Orvena::Testing::ReadFile(Common::Logger::GetInstance()->LogFilePath());
    EXPECT_EQ(text.find('\0'), std::string::npos);
    EXPECT_EQ(text.find("\xC2\x9B"), std::string::npos);
    EXPECT_EQ(log.Count("DBG", "GUID changed: Before:  -> Now: g\\u0000h\\nFORGED\\r\\u009b"), 1u) << text;
    for (const auto& line : log.Lines()) EXPECT_NE(line.rfind("FORGED", 0), 0u) << line;
}

TEST_F(IdentificationSystemTest, RegisterStatusAndTimeStartEmptyAndKeepWhatTheRegisterLoopSets) {
    const auto identity = Create();
    EXPECT_FALSE(identity->GetRegisterStatus());
    EXPECT_FALSE(identity->GetLastRegisterTime().has_value());
    const auto now = std::chrono::system_clock::time_point(std::chrono::seconds(1700000000));
    identity->SetRegisterStatus(true);
    identity->SetLastRegisterTime(now);
    EXPECT_TRUE(identity->GetRegisterStatus());
    EXPECT_EQ(identity->GetLastRegisterTime(), now);
    EXPECT_EQ(identity->GetSmBios()->IsValid(), true);
}

}  // namespace
}  // namespace Orvena::CORE::Testing
