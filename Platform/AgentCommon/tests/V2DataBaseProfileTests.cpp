// The profile the second database layer reads from the configuration manager's agent-data
// section, written here as that section stores its values: texts under "Key".
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <optional>
#include <string>

#include "Platform/AgentCommon/V2DataBase.h"
#include "Platform/TestSupport/TestSupport.h"

namespace {

using Orvena::Common::V2::DataBase;

// Two connections work on the same file: the fixture's own, which writes rows, and the one inside
// DataBase, which the tests read through. A value put by the first must be seen by the second
// without opening it again.
class V2ProfileTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(sqlite3_open(_file.c_str(), &_db), SQLITE_OK);
        ASSERT_EQ(Exec("CREATE TABLE CONFIGURATION_MANAGER ( Key TEXT NOT NULL , Value TEXT NOT NULL , "
                       "CONSTRAINT PK_CONFIGURATION_MANAGER_Key PRIMARY KEY (Key ) );"),
                  SQLITE_OK);
        ASSERT_TRUE(DataBase::OpenDataBase(_file.string()));
    }
    // Both connections are closed here, before the fixture's members, and with them the temporary
    // folder, are destroyed.
    void TearDown() override {
        DataBase::Close();
        sqlite3_close(_db);
    }
    int Exec(const std::string& sql) { return sqlite3_exec(_db, sql.c_str(), nullptr, nullptr, nullptr); }
    void Put(const std::string& key, const std::optional<std::string>& value) {
        // Deleting first lets one call replace a value, which the primary key would otherwise
        // refuse, and lets an absent value mean that the row is gone.
        Exec("DELETE FROM CONFIGURATION_MANAGER WHERE Key = '" + key + "';");
        if (value) Exec("INSERT INTO CONFIGURATION_MANAGER (Key, Value) VALUES ('" + key + "', '" + *value + "');");
    }

    Orvena::Testing::TempDir _folder;
    // Built from _folder, so it must stay declared after it.
    std::filesystem::path _file = _folder.Path() / "Agent.9.25.1.0.sqlite3";
    sqlite3* _db = nullptr;
};

TEST_F(V2ProfileTest, TheCurrentProfileIsAWholeNumberWithin32BitsElse0) {
    struct Case {
        std::optional<std::string> stored;
        std::int32_t expected;
    };
    // The limits of 32 bits are tried on both sides: 2147483647 is kept and 2147483648 gives 0.
    // 4294967308 is 2^32 + 12, which would come out as 12 if it were merely cut to 32 bits.
    const Case cases[] = {{std::nullopt, 0},     {"12", 12},          {"-7", -7},        {"2147483647", 2147483647},
                          {"2147483648", 0},     {"-2147483649", 0},  {"12abc", 0},      {"", 0},
                          {"4294967308", 0}};
    for (const auto& [stored, expected] : cases) {
        SCOPED_TRACE(stored.value_or("(none)"));
        Put("CORE_CURRENT_PROFILE_ID", stored);
        EXPECT_EQ(DataBase::GetProfileId(), expected);
    }
}

TEST_F(V2ProfileTest, AProfileIsUpdatedUnlessTheIdFromBeforeAChangeIsKept) {
    EXPECT_TRUE(DataBase::IsProfileUpdated());
    // The stored id is 0 and still counts: the presence of the row decides, not its value.
    Put("CORE_PROFILE_ID_BEFORE_UPDATE", "0");
    EXPECT_FALSE(DataBase::IsProfileUpdated());
    Put("CORE_PROFILE_ID_BEFORE_UPDATE", std::nullopt);
    EXPECT_TRUE(DataBase::IsProfileUpdated());
    // Without a store there is neither a profile nor a pending change.
    DataBase::Close();
    EXPECT_EQ(DataBase::GetProfileId(), 0);
    EXPECT_TRUE(DataBase::IsProfileUpdated());
}

}  // namespace
