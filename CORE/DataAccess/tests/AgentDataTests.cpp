// The common library's key/value store over the agent's real database connection.
#include <gtest/gtest.h>

#include "CORE/DataAccess/DataBase.h"
#include "CORE/DataAccess/tests/DataAccessTestSupport.h"
#include "Platform/AgentCommon/AgentData.h"

namespace Orvena::CORE::Testing {
namespace {

using Common::AgentData;

// Runs the key/value store against a real connection and database file, so each value passes
// through the SQL sentences and the engine before it is compared. A store is built from the
// fixture's connection and a section name, and that name is the table its keys live in. The store
// holds the connection weakly: the fixture's pointer is the owner, and once it is reset the reads
// come back empty and the writes report failure.
class AgentDataTest : public ::testing::Test {
protected:
    void SetUp() override {
        _db = std::make_shared<DataBase>(LoggedMachine::DataBaseFile());
        ASSERT_TRUE(_db->Open());
    }

    LoggedMachine _machine;
    std::shared_ptr<DataBase> _db;
};

TEST_F(AgentDataTest, TypedValuesComeBackAsStored) {
    AgentData data(_db, "DATA");
    EXPECT_EQ(data.GetString("missing"), nullptr);
    EXPECT_FALSE(data.GetInt64("missing"));
    EXPECT_FALSE(data.GetDateTime("missing"));

    EXPECT_TRUE(data.SetString("Token", "a'b\"c; DROP TABLE DATA"));
    ASSERT_NE(data.GetString("Token"), nullptr);
    EXPECT_EQ(*data.GetString("Token"), "a'b\"c; DROP TABLE DATA");
    // An empty text is a stored value: it reads back as "", not as the null of a missing key.
    EXPECT_TRUE(data.SetString("Token", ""));
    EXPECT_EQ(*data.GetString("Token"), "");

    EXPECT_TRUE(data.SetInt64("CORE/IsCoreInitSometime", 1));
    EXPECT_EQ(data.GetInt64("CORE/IsCoreInitSometime"), 1);
    EXPECT_TRUE(data.SetInt64("negative", INT64_MIN));
    EXPECT_EQ(data.GetInt64("negative"), INT64_MIN);
    EXPECT_FALSE(data.GetInt64("Token"));  // text, not a number

    const Common::TimePoint when{Common::Ticks(134'000'000'123'456'789)};
    EXPECT_TRUE(data.SetDateTime("CORE_INIT", when));
    EXPECT_EQ(data.GetDateTime("CORE_INIT"), when);

    EXPECT_TRUE(data.DeleteRegistry("Token"));
    EXPECT_EQ(data.GetString("Token"), nullptr);
    // Deleting a key that is already gone still succeeds.
    EXPECT_TRUE(data.DeleteRegistry("Token"));
    // The misses and the failed number read above must not be logged as errors either.
    EXPECT_FALSE(_machine.Log().find("ERR  ") != std::string::npos) << _machine.Log();
}

TEST_F(AgentDataTest, SectionsAreSeparateTablesSharedByEveryStoreOnThem) {
    AgentData system(_db, "SYSTEM_INFORMATION");
    AgentData registration(_db, "REGISTERMANAGER");
    ASSERT_TRUE(system.SetString("HwHash", "abc"));
    EXPECT_EQ(registration.GetString("HwHash"), nullptr);
    AgentData again(_db, "SYSTEM_INFORMATION");
    EXPECT_EQ(*again.GetString("HwHash"), "abc");
    AgentData copy = registration;
    // Assignment moves the copy from REGISTERMANAGER to the other section, so HwHash becomes
    // visible through it.
    copy = again;
    EXPECT_EQ(*copy.GetString("HwHash"), "abc");
    RawDataBase raw(LoggedMachine::DataBaseFile());
    EXPECT_EQ(raw.Rows("SELECT Key, Value FROM SYSTEM_INFORMATION"), std::vector<std::string>{"HwHash|abc"});
}

TEST_F(AgentDataTest, WithoutADataBaseNothingIsReadOrWritten) {
    AgentData data(_db, "DATA");
    ASSERT_TRUE(data.SetString("k", "v"));
    std::weak_ptr<DataBase> weak = _db;
    _db.reset();
    EXPECT_TRUE(weak.expired());
    EXPECT_FALSE(data.SetString("k", "w"));
    EXPECT_EQ(data.GetString("k"), nullptr);
    EXPECT_FALSE(data.DeleteRegistry("k"));
    AgentData none(std::weak_ptr<Common::IDataBase>{}, "DATA");
    EXPECT_FALSE(none.SetInt64("k", 1));
}

}  // namespace
}  // namespace Orvena::CORE::Testing
