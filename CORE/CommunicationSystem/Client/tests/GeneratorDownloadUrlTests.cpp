// The download addresses for every download type and state of the node settings.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <iostream>

#include "CORE/CommunicationSystem/Client/GeneratorDownloadUrl.h"
#include "CORE/CommunicationSystem/Client/tests/ClientManagerTestSupport.h"

namespace Orvena::CORE {
namespace {

using Testing::ClientMachine;
using Testing::Nodes;

const std::string kNode = "https://node.example:5000";
const std::string kRemoteControl = "https://remote.example/agent/download";

// Gone stands for a client manager destroyed before the address is asked for, whereas WithoutNode
// is a live one that was given no node.
enum class Manager { WithNode, WithoutNode, Gone };

class GeneratorDownloadUrlTest : public ::testing::Test {
protected:
    // A fatal failure here makes gtest skip the test body, so no case runs against a database
    // without its tables.
    void SetUp() override { ASSERT_TRUE(Common::V2::DataBaseSchema::CreateTables()); }
    void TearDown() override {
        // Position 0 is valid even for an empty log, so the cut at 30000 characters cannot throw
        // on a short one.
        if (HasFailure()) std::cerr << "Agent log:\n" << _machine.Log().substr(0, 30000) << std::endl;
    }

    // The ASSERT inside leaves only this helper: after a failed prepare the calling test still
    // goes on.
    static void StoreRemoteControl(const std::string& url) {
        Common::V2::DataBase access;
        sqlite3_stmt* statement = nullptr;
        ASSERT_EQ(sqlite3_prepare_v2(access.Session(), "INSERT OR REPLACE INTO V2_SETTINGS (Name, Value) VALUES (?, ?);", -1,
                                     &statement, nullptr),
                  SQLITE_OK);
        sqlite3_bind_text(statement, 1, Common::V2::DataBase::kOgxUrlSetting, -1, SQLITE_STATIC);
        // SQLITE_TRANSIENT has SQLite copy the text, so the binding does not depend on how long
        // the caller's string lives.
        sqlite3_bind_text(statement, 2, url.c_str(), -1, SQLITE_TRANSIENT);
        // EXPECT rather than ASSERT, so that a failed step still reaches the finalize below.
        EXPECT_EQ(sqlite3_step(statement), SQLITE_DONE);
        sqlite3_finalize(statement);
    }

    // Builds a new manager for each call, so between cases only the fixture's machine and its
    // stored settings carry over.
    boost::optional<Common::CommunicationsServerInfo> Address(Manager state, std::int32_t kind) {
        std::shared_ptr<IClientManager> manager =
            std::make_shared<ClientManager>(_machine.Db(), nullptr, _machine.identification);
        if (state == Manager::WithNode) manager->Set(Nodes({kNode + "/CommunicationNodeV2"}));
        // The weak reference keeps nothing alive: the reset below drops this function's only
        // owner, while in the other states `manager` lives until the address is returned.
        std::weak_ptr<IClientManager> reference = manager;
        if (state == Manager::Gone) manager.reset();
        Common::DownloadFileRequestInfo request;
        request.kind = kind;
        request.identifier = 31;
        return GeneratorDownloadUrl(reference).GetDownloadUrl(request);
    }

    ClientMachine _machine;
};

TEST_F(GeneratorDownloadUrlTest, AddressTable) {
    const std::string installer = kNode + "/api/agentupdate/com.orvenasoft.ovl.agent.windows";
    struct Case {
        Manager manager;
        bool remoteControl;
        std::int32_t kind;
        std::string expected;  // empty: no address
    };
    // Kinds 0, 2 and 5 extend the node's own path with kind and identifier, so kind 2 gives
    // /CommunicationNodeV2/File/2/31; 7 and 6 drop that path. A stored remote control address
    // changes kind 6 alone, and without a node even that kind gives none.
    const std::vector<Case> cases = {
        {Manager::WithNode, false, 0, kNode + "/CommunicationNodeV2/File/0/31"},
        {Manager::WithNode, false, 2, kNode + "/CommunicationNodeV2/File/2/31"},
        {Manager::WithNode, false, 5, kNode + "/CommunicationNodeV2/File/5/31"},
        {Manager::WithNode, false, 7, installer},
        {Manager::WithNode, false, 6, kNode},
        {Manager::WithNode, true, 6, kRemoteControl},
        {Manager::WithNode, true, 2, kNode + "/CommunicationNodeV2/File/2/31"},
        {Manager::WithNode, true, -1, ""},
        {Manager::WithoutNode, false, 2, ""},
        {Manager::WithoutNode, false, 7, ""},
        {Manager::WithoutNode, false, 6, ""},
        {Manager::WithoutNode, true, 6, ""},
        {Manager::Gone, true, 5, ""},
        {Manager::Gone, true, 6, ""},
        {Manager::Gone, false, 7, ""},
    };
    for (const auto& [manager, remoteControl, kind, expected] : cases) {
        SCOPED_TRACE(testing::Message() << "manager " << static_cast<int>(manager) << " remote control " << remoteControl
                                        << " type " << kind);
        if (remoteControl) StoreRemoteControl(kRemoteControl);
        const auto address = Address(manager, kind);
        if (expected.empty()) {
            // The streamed address is evaluated only when the check fails, which is when the
            // optional holds a value.
            EXPECT_FALSE(address) << address->address;
        } else {
            // Must be fatal, because the next lines dereference the optional.
            ASSERT_TRUE(address);
            EXPECT_EQ(address->address, expected);
            EXPECT_EQ(address->tenantAlias, boost::optional<std::string>("tenant-a"));
        }
        Common::V2::DataBase access;
        // Empties the settings so that a stored address does not reach the next case.
        sqlite3_exec(access.Session(), "DELETE FROM V2_SETTINGS;", nullptr, nullptr, nullptr);
    }
    // The log gathers over the whole table, so these checks show that each message appeared, not
    // which case wrote it.
    EXPECT_TRUE(_machine.Logged("Can not to access the information of the communications node"));
    EXPECT_TRUE(_machine.Logged("It is not possible to obtain the url"));
    EXPECT_TRUE(_machine.Logged("It is not possible to access Ogx information"));
}

TEST_F(GeneratorDownloadUrlTest, ARemoteControlAddressThatDoesNotParseGivesNone) {
    StoreRemoteControl("not an address");
    // With a node set and nothing stored, kind 6 gives the node's address; a stored value that
    // does not parse must not fall back to it.
    EXPECT_FALSE(Address(Manager::WithNode, 6));
    EXPECT_TRUE(_machine.Logged("Invalid url not an address"));
}

}  // namespace
}  // namespace Orvena::CORE
