// A node whose name has several addresses: every exchange reaches it at the first that answers,
// in the order found, within the exchange's bound, whatever the addresses before it do.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "CORE/CommunicationSystem/Client/HTTP/CommunicationNodeRestClient.h"
#include "CORE/CommunicationSystem/Client/tests/ClientManagerTestSupport.h"
#include "Platform/TestSupport/SilentAddress.h"
#include "Platform/TestSupport/TestServer.h"
#include "Platform/TestSupport/TestSupport.h"

namespace Orvena::CORE {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using Testing::Nodes;
using Testing::TestClientManager;

class NodeAddressesTest : public Testing::NodeTest {
protected:
    void TearDown() override {
        SetNameLookupForTests(nullptr);
        NodeTest::TearDown();
    }
};

// The node's name gives first an address that drops every SYN (a dead host of a round-robin
// name), then the node's: registration, file information and a message exchange each reach the
// node at its second address within a moment (the first is given 250 ms alone, not its share of
// the exchange's 30 s), and one line names the address left and why.
TEST_F(NodeAddressesTest, ANodeWhoseFirstAddressIsSilentIsReachedAtTheNextWithinTheBound) {
    const Orvena::Testing::SilentAddress silent(_node->Port());
    SetNameLookupForTests([&](const std::string& name) {
        return name == "localhost" ? std::vector<std::string>{silent.Address(), "127.0.0.1"} : std::vector<std::string>{};
    });
    Serve({Testing::PostRule("/node/CommunicationNodeV2/register",
                             {{"status", 200}, {"body", json{{"guid", "0A1B2C3D-4E5F-4061-8273-94A5B6C7D8E9"}, {"token", "t-1"}}.dump()}}),
           Testing::PostRule("/node/CommunicationNodeV2/processMessage",
                             {{"status", 200}, {"body", json{{"result", "5"}}.dump()}}),
           {{"method", "HEAD"},
            {"path", "/node/CommunicationNodeV2/File/2/77"},
            {"status", 200},
            {"headers", json::array({json::array({"Content-Disposition", "attachment; filename=a.zip; size=1234"})})}}});
    std::string node = _node->Url("/node");
    node.replace(node.find("127.0.0.1"), 9, "localhost");
    TestClientManager manager(_machine.Db(), nullptr, _machine.identification);
    manager.Set(Nodes({node}));

    struct Case {
        const char* exchange;
        std::function<bool()> run;
    };
    const std::vector<Case> cases = {
        {"registration", [&] { return manager.RegisterAgent(); }},
        {"file information",
         [&] {
             Common::FileVersionInformationRequest request;
             request.fileKind = 2;
             request.fileId = 77;
             const auto information = manager.GetRemoteFileInformation(request);
             return information && information->size == 1234;
         }},
        {"a message exchange",
         [&] {
             Common::ProcessMessageResponse response;
             return manager.SendProcessMessage(Common::ProcessMessageRequest(), response) && response.result == 5;
         }},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.exchange);
        const std::size_t before = Logged("its address " + silent.Address() + " was left (no answer within");
        const auto begin = std::chrono::steady_clock::now();
        EXPECT_TRUE(test.run());
        EXPECT_LT(std::chrono::steady_clock::now() - begin, Orvena::Testing::Scaled(5s));
        EXPECT_EQ(Logged("its address " + silent.Address() + " was left (no answer within"), before + 1);
    }
    EXPECT_EQ(_node->Records().size(), 3u);
}

}  // namespace
}  // namespace Orvena::CORE
