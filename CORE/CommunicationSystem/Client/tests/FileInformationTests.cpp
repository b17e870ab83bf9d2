// Remote file information, its status against the local copy, and the agent installer queries,
// against a test communication node over HTTPS.
#include <gtest/gtest.h>

#include <iostream>

#include <nlohmann/json.hpp>

#include "Base/Common/CommunicationNodePaths.h"
#include "CORE/CommunicationSystem/Client/tests/ClientManagerTestSupport.h"
#include "Platform/TestSupport/TestServer.h"
#include "Platform/Windows/System/Clock.h"

namespace Orvena::CORE {
namespace {

using nlohmann::json;
using Orvena::Testing::TestServer;
using Orvena::Testing::TestServerOptions;
using Testing::ClientMachine;
using Testing::Nodes;
using Testing::TestClientManager;

const std::string kFilePath = "/node/CommunicationNodeV2/File/2/77";
const std::string kDisposition = "attachment; filename=a.zip; size=1234; modification-date=\"Wed, 12 Feb 2025 16:29:51 GMT\"";

wxDateTime At(time_t seconds) { return wxDateTime(seconds); }

Common::FileInformationResponseInfo Answer(bool notFound, bool reachable, wxDateTime date, std::int64_t size) {
    Common::FileInformationResponseInfo answer;
    answer.notFound = notFound;
    answer.reachable = reachable;
    answer.modificationDate = date;
    answer.size = size;
    return answer;
}

class FileInformationTest : public Testing::NodeTest {
protected:
    void SetUp() override {
        NodeTest::SetUp();
        _manager = std::make_unique<TestClientManager>(_machine.Db(), nullptr, _machine.identification);
        _manager->Set(Nodes({_node->Url("/node")}));
        _request.fileKind = 2;
        _request.fileId = 77;
    }

    void AnswerHead(int status) {
        _node->SetScript({{"rules",
                           {{{"method", "HEAD"},
                             {"path", kFilePath},
                             {"status", status},
                             {"headers", json::array({json::array({"Content-Disposition", kDisposition})})}}}}});
    }

    std::unique_ptr<TestClientManager> _manager;
    Common::FileVersionInformationRequest _request;
};

TEST_F(FileInformationTest, StatusTable) {
    const wxDateTime local = At(1'700'000'000);
    const wxDateTime later = At(1'700'000'001);
    struct Case {
        const char* name;
        Common::FileInformationResponseInfo answer;
        wxDateTime localDate;
        std::int32_t expected;
        std::int32_t kind = -1;
    };
    const std::vector<Case> cases = {
        {"not found wins over ready", Answer(true, true, later, 1), local, 3},
        {"a default answer", Common::FileInformationResponseInfo(), local, 3},
        {"being updated", Answer(false, false, later, 1), local, 1},
        {"invalid remote date", Answer(false, true, wxDateTime(), 1), local, 0},
        {"later but empty", Answer(false, true, later, 0), local, 4},
        {"later with content", Answer(false, true, later, 1), local, 2},
        {"same date", Answer(false, true, local, 1), local, 4},
        {"older", Answer(false, true, local, 1), later, 4},
        {"invalid local date counts as the epoch", Answer(false, true, At(1), 1), wxDateTime(), 2},
        // Nothing held (a request's date starts at the epoch): there is nothing to be up to date
        // with, whatever date the node gives.
        {"no local copy, a remote date at the epoch", Answer(false, true, At(0), 1), At(0), 2},
        {"no local copy, no local date", Answer(false, true, At(0), 1), wxDateTime(), 2},
        // A configuration or gateway list without a size is no answer at all: the content limit
        // would be all that bounds its download.
        {"a configuration without a size", Answer(false, true, later, 0), local, 0, 2},
        {"a gateway list without a size, nothing held", Answer(false, true, later, 0), At(0), 0, 4},
        {"a configuration with a size, nothing held", Answer(false, true, At(0), 5), At(0), 2, 2},
    };
    for (const auto& [name, answer, localDate, expected, kind] : cases) {
        SCOPED_TRACE(name);
        Common::FileVersionInformationRequest request;
        request.fileKind = kind;
        request.fileId = 77;
        request.date = localDate;
        EXPECT_EQ(_manager->ValidateFileInformationResponse(answer, request), expected);
    }
    EXPECT_TRUE(_machine.Logged("Modified date is not valid"));
    EXPECT_EQ(Logged("The node's information for file 77 of kind 2 gives no size: it is not downloaded"), 1u);
    EXPECT_EQ(Logged("The node's information for file 77 of kind 4 gives no size: it is not downloaded"), 1u);
}

TEST_F(FileInformationTest, TheNodesHeadAnswerGivesTheStatus) {
    struct Case {
        int httpStatus;
        std::int32_t expected;
    };
    // Only a 200 answer is file information: the disposition of another (an error page's) is
    // not read, and its status is no status of the file. 404 and 503 are answers about the file;
    // any other status is the exchange's failure, told in one line naming it.
    for (const auto& [httpStatus, expected] : std::vector<Case>{{503, 1}, {404, 3}, {500, 0}, {200, 2}}) {
        SCOPED_TRACE(httpStatus);
        AnswerHead(httpStatus);
        EXPECT_EQ(_manager->GetRemoteFileInformationStatus(_request), expected);
        const auto information = _manager->GetRemoteFileInformation(_request);
        if (httpStatus == 500) {
            EXPECT_FALSE(information);
            EXPECT_EQ(Logged("failed: answered 500 Internal Server Error"), 2u);
            continue;
        }
        ASSERT_TRUE(information);
        EXPECT_EQ(information->size, httpStatus == 200 ? 1234 : 0);
        EXPECT_EQ(information->fileName, httpStatus == 200 ? "a.zip" : "");
    }
    const auto records = _node->Records();
    ASSERT_EQ(records.size(), 8u);
    EXPECT_EQ(records[0]["method"], "HEAD");
    EXPECT_EQ(records[0]["target"], kFilePath);

    // A local copy as new as the server's is up to date.
    _request.date = At(1'739'377'791);
    EXPECT_EQ(_manager->GetRemoteFileInformationStatus(_request), 4);

    const auto information = _manager->GetRemoteFileInformation(_request);
    ASSERT_TRUE(information);
    EXPECT_EQ(information->fileName, "a.zip");
    EXPECT_EQ(information->size, 1234);
}

// A configuration or a gateway list is taken into memory up to the content limit: one announced
// larger is refused at its HEAD answer, in a line with both sizes, and the question ends without a
// download (the caller's try fails). Files downloaded to disk have no such limit.
TEST_F(FileInformationTest, AContentFileLargerThanTheAgentTakesIsRefusedAtItsHead) {
    struct Case {
        std::int32_t kind;
        std::int32_t expected;
    };
    for (const auto& [kind, expected] : std::vector<Case>{{2, 0}, {4, 0}, {1, 2}}) {
        SCOPED_TRACE(kind);
        _node->SetScript({{"rules",
                           {{{"method", "HEAD"},
                             {"prefix", "/node/CommunicationNodeV2/File/"},
                             {"headers", json::array({json::array({"Content-Disposition",
                                                                   "attachment; filename=a.xml; size=20000000; "
                                                                   "modification-date=\"Wed, 12 Feb 2025 16:29:51 GMT\""})})}}}}});
        _request.fileKind = kind;
        EXPECT_EQ(_manager->GetRemoteFileInformationStatus(_request), expected);
    }
    EXPECT_EQ(Logged("The node offers file 77 of kind 2 with 20000000 bytes, more than the 16777216 bytes the agent "
                     "takes of such a file: it is not downloaded"),
              1u);
    EXPECT_EQ(Logged("with 20000000 bytes, more than the 16777216 bytes"), 2u);
    for (const auto& record : _node->Records()) EXPECT_EQ(record["method"], "HEAD");
}

// A size is decimal digits and nothing else. Any other size the agent cannot trust ends the
// question at the answer (before anything is downloaded) with one error line that names the file,
// the node and what failed, quoting the node's text cut short; the status is unknown, the
// exchange is over, and the next one runs.
TEST_F(FileInformationTest, AnUnreadableSizeEndsTheQuestionWithAnErrorNamingIt) {
    struct Case {
        std::string size;
        std::string message;
    };
    const std::string notDigits = "The node's file information has a size that is not a number of bytes in digits: ";
    const std::string tooLarge = "The node's file information has a size too large for 64 bits: ";
    const std::vector<Case> cases = {
        {"abc", notDigits + "\"abc\""},
        {"-1", notDigits + "\"-1\""},
        {"+5", notDigits + "\"+5\""},
        {" 5", notDigits + "\" 5\""},
        {"5 ", notDigits + "\"5 \""},
        {"0x10", notDigits + "\"0x10\""},
        {"", notDigits + "\"\""},
        {"99999999999999999999999", tooLarge + "\"99999999999999999999999\""},
        {"9223372036854775808", tooLarge + "\"9223372036854775808\""},
        {std::string(300, 'x'), notDigits + "\"" + std::string(32, 'x') + "...\""},
    };
    for (const auto& [size, message] : cases) {
        SCOPED_TRACE("size=\"" + size.substr(0, 40) + "\"");
        // The size between two other pieces: blanks around it are the node's, not the header's.
        const std::string disposition = "attachment; filename=a.zip; size=" + size + "; modification-date=\"Wed, 12 Feb 2025 16:29:51 GMT\"";
        _node->SetScript({{"rules",
                           {{{"method", "HEAD"},
                             {"path", kFilePath},
                             {"headers", json::array({json::array({"Content-Disposition", disposition})})}}}}});
        const std::size_t logBefore = _machine.Log().size();
        EXPECT_EQ(_manager->GetRemoteFileInformationStatus(_request), 0);
        const std::string log = _machine.Log().substr(logBefore);
        const auto count = [&log](const std::string& text) {
            std::size_t found = 0;
            for (auto at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++found;
            return found;
        };
        // The whole message ends the line.
        EXPECT_EQ(count("from node " + _node->Url("/node") + " failed: " + message + "\n"), 1u) << log;
        EXPECT_EQ(count("ERR  "), 1u) << log;
    }
    AnswerHead(200);
    EXPECT_EQ(_manager->GetRemoteFileInformationStatus(_request), 2);

    // The largest size there is still reads.
    _node->SetScript({{"rules",
                       {{{"method", "HEAD"},
                         {"path", kFilePath},
                         {"headers", json::array({json::array({"Content-Disposition",
                                                               "attachment; filename=a.zip; size=9223372036854775807"})})}}}}});
    const auto information = _manager->GetRemoteFileInformation(_request);
    ASSERT_TRUE(information);
    EXPECT_EQ(information->size, 9223372036854775807);
}

TEST_F(FileInformationTest, WithoutAUsableNodeThereIsNoAnswer) {
    _manager->Set(Nodes({"https://127.0.0.1:1/node"}));
    EXPECT_EQ(_manager->GetRemoteFileInformationStatus(_request), 0);
    EXPECT_EQ(_manager->GetRemoteFileInformation(_request), nullptr);
    EXPECT_EQ(Logged("from node https://127.0.0.1:1/node failed: "), 2u);
    _manager->Set(Nodes({}));
    EXPECT_EQ(_manager->GetRemoteFileInformation(_request), nullptr);
    EXPECT_TRUE(_machine.Logged("Invalid URL"));
}

TEST_F(FileInformationTest, InstallerQueriesGoToTheirOwnService) {
    _node->SetScript({{"rules",
                       {{{"method", "POST"}, {"path", "/node/CommunicationNodeV2/fileVersion"}, {"body", R"({"version":"9.30.0.1"})"}},
                        {{"method", "GET"}, {"path", "/node" + Common::AgentVersionPath}, {"body", R"({"version":"9.31.0.0"})"}}}}});
    Common::AgentInstallerRequestInfo request;
    EXPECT_TRUE(_manager->GetAgentInstallerInfo(request, false));
    EXPECT_TRUE(_manager->GetAgentInstallerInfo(request, true));
    const auto records = _node->Records();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0]["method"], "POST");
    EXPECT_EQ(records[0]["target"], "/node/CommunicationNodeV2/fileVersion");
    EXPECT_EQ(records[1]["method"], "GET");
    EXPECT_EQ(records[1]["target"], "/node" + Common::AgentVersionPath);
    EXPECT_TRUE(_machine.Logged("The connection to OVL is open"));
    EXPECT_TRUE(_machine.Logged("The connection to OZE is open"));
}

}  // namespace
}  // namespace Orvena::CORE
