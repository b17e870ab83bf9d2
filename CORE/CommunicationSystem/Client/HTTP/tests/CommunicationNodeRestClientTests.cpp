// The REST client against the test communication node, over HTTP and over HTTPS with a CA made
// at test time and trusted through the machine's "Root" store.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <fstream>
#include <future>
#include <iostream>
#include <sstream>

#include <boost/property_tree/ptree.hpp>
#include <fmt/format.h>

#include "CORE/CommunicationSystem/Client/HTTP/CommunicationNodeRestClient.h"
#include "Platform/AgentCommon/JsonLimits.h"
#include "Platform/AgentCommon/Logger.h"
#include "Platform/AgentCommon/TextConversions.h"
#include "Platform/AgentCommon/tests/SecretNameCases.h"
#include "Platform/AgentCommon/TimedMutexInfo.h"
#include "Platform/TestSupport/TestServer.h"
#include "Platform/TestSupport/TestCertificates.h"
#include "Platform/Windows/System/Clock.h"

namespace Orvena::CORE {
namespace {

using Common::Logger;
using nlohmann::json;
using Testing::StandardTlsMaterial;
using Testing::TrustInMachineRoot;
using Testing::TestServer;
using Testing::TestServerOptions;

const std::string kTenant = "tenant-a";
// Secrets the node hands out or the agent sends: none may reach the log.
const std::string kNodeToken = "node-token-5b1f";
const std::string kAgentToken = "agent-token-77c2";
// The boundary of an upload comes from the clock: a fixed clock gives fixed bytes.
const Platform::Clock::SystemTime kFixedTime = std::chrono::system_clock::from_time_t(1'750'000'000);

// A registration-shaped record: the real ones belong to the registration exchange.
struct TestRegisterRequest final : Common::IRestRequest {
    explicit operator boost::property_tree::ptree() const override {
        boost::property_tree::ptree tree;
        tree.put("guid", "guid-1");
        tree.put("token", kAgentToken);
        tree.put("agentPort", 5000);
        tree.put("isFirst", true);
        return tree;
    }
};

struct TestRegisterResponse final : Common::IRestResponse {
    std::string guid;
    std::string token;
    TestRegisterResponse& operator=(const boost::property_tree::ptree& tree) override {
        guid = tree.get<std::string>("guid", "");
        token = tree.get<std::string>("token", "");
        return *this;
    }
};

struct EmptyRequest final : Common::IRestRequest {
    explicit operator boost::property_tree::ptree() const override { return {}; }
};

json Rule(const std::string& method, const std::string& path, int status, const std::string& body = "",
          json headers = json::array()) {
    return {{"method", method}, {"path", path}, {"status", status}, {"body", body}, {"headers", headers}};
}

json Script(std::vector<json> rules) { return {{"rules", rules}}; }

class NodeClientTest : public ::testing::Test {
protected:
    void SetUp() override {
        _logger = Logger::ResetInstance();
        _logger->SetLogNameAndLevel();
        _logger->SetLogLevel(Logger::System);
        Testing::TrustInMachineRoot(StandardTlsMaterial().ca.certificate);
    }

    void TearDown() override {
        const std::string log = Log();
        for (const auto& secret : {kNodeToken, kAgentToken}) EXPECT_EQ(log.find(secret), std::string::npos) << secret;
        if (HasFailure()) std::cerr << "Agent log:\n" << log.substr(0, 20000) << std::endl;
        Logger::ResetInstance();
    }

    std::string Log() const { return Testing::ReadFile(_logger->LogFilePath()); }
    bool Logged(const std::string& text) const { return Log().find(text) != std::string::npos; }

    std::unique_ptr<TestServer> StartNode(bool tls, json script) {
        const auto& material = StandardTlsMaterial();
        return std::make_unique<TestServer>(tls ? TestServerOptions::Https(material.server, std::move(script))
                                                : TestServerOptions::Http(std::move(script)));
    }

    // A client of `node` with its connection open, and a counter of deprovisioning callbacks.
    std::unique_ptr<CommunicationNodeRestClient> Connect(const TestServer& node, CommunicationNodeLimits limits = Limits()) {
        auto client = std::make_unique<CommunicationNodeRestClient>(node.Url("/node"), kTenant, limits);
        client->RegisterDeprovisionNotification([this] { ++_deprovisioned; });
        EXPECT_TRUE(client->OpenConnection());
        return client;
    }

    static CommunicationNodeLimits Limits() {
        CommunicationNodeLimits limits;
        limits.connect = limits.handshake = limits.write = limits.readHeader = limits.read = limits.shutdown =
            std::chrono::seconds(10);
        return limits;
    }

    static CommunicationNodeLimits Short() {
        CommunicationNodeLimits limits = Limits();
        limits.handshake = limits.readHeader = limits.read = limits.shutdown = std::chrono::milliseconds(300);
        return limits;
    }

    Testing::ScopedPlatformRoot _root;
    Platform::ScopedClock _clock{std::make_shared<Platform::ManualClock>(kFixedTime)};
    Logger* _logger = nullptr;
    int _deprovisioned = 0;
};

// What the node received: request line, header block and body, with the agent's version
// written as {version} so that the files survive a version change.
std::string Wire(const json& record) {
    std::string text = record["requestLine"].get<std::string>() + "\r\n" + record["headerBlock"].get<std::string>() +
                       "\r\n" + Common::Base64Decode(record["bodyBase64"].get<std::string>());
    const std::string version = Common::GetAgentVersion();
    for (auto at = text.find(version); at != std::string::npos; at = text.find(version, at)) text.replace(at, version.size(), "{version}");
    return text;
}

// Compares with tests/data/<name>; ORV_UPDATE_GOLDEN=1 writes the file instead.
void ExpectGolden(const std::string& name, const std::string& actual) {
    const std::filesystem::path file = std::filesystem::path(ORV_HTTP_GOLDEN_DIR) / name;
    if (std::getenv("ORV_UPDATE_GOLDEN") != nullptr) {
        std::ofstream(file, std::ios::binary) << actual;
        return;
    }
    ASSERT_TRUE(std::filesystem::exists(file)) << file;
    EXPECT_EQ(Testing::ReadFile(file), actual) << name;
}

class NodeClientWire : public NodeClientTest, public ::testing::WithParamInterface<bool> {};

TEST_P(NodeClientWire, EveryOperationSendsItsGoldenRequest) {
    const bool tls = GetParam();
    Testing::TempDir files;
    std::string binary;
    for (int i = 0; i < 256; ++i) binary += static_cast<char>(i);
    binary += "\r\n--";
    Testing::WriteFile(files.Path() / "inventory.zip", binary);
    Testing::WriteFile(files.Path() / "empty.zipcore", "");

    auto node = StartNode(tls, Script({Rule("POST", "/node/CommunicationNodeV2/register", 200,
                                            R"({"guid":"guid-1","token":")" + kNodeToken + R"("})"),
                                       Rule("POST", "/node/CommunicationNodeV2/processMessage", 200, R"({"result":"0"})"),
                                       Rule("POST", "/node/CommunicationNodeV2/fileVersion", 200,
                                            R"({"version":"9.30.0.1","installerId":"12"})"),
                                       Rule("GET", "/node" + Common::AgentVersionPath, 200, R"({"version":"9.31.0.0"})"),
                                       Rule("HEAD", "/node/CommunicationNodeV2/File/2/77", 200),
                                       Rule("POST", "/node/CommunicationNodeV2/uploadFilev2", 200, "261")}));

    auto registered = Connect(*node)->Register<TestRegisterResponse>(TestRegisterRequest());
    ASSERT_TRUE(registered);
    EXPECT_EQ(registered->token, kNodeToken);

    Common::ProcessMessageRequest message;
    message.agentId = "guid-1";
    message.actionCode = 7;
    message.productCode = 1;
    message.value = "hello";
    Common::ProcessMessageResponse messageAnswer;
    messageAnswer.result = 5;
    EXPECT_TRUE(Connect(*node)->ProcessMessage(message, messageAnswer));
    EXPECT_EQ(messageAnswer.result, 0);

    auto version = Connect(*node)->FileVersion(Common::AgentInstallerRequestInfo());
    ASSERT_TRUE(version);
    EXPECT_EQ(version->version, "9.30.0.1");
    EXPECT_EQ(version->installerId, 12);

    auto agentVersion = Connect(*node)->GetOZEAgentVersion(Common::AgentInstallerRequestInfo());
    EXPECT_EQ(agentVersion->httpStatus, 200);
    EXPECT_EQ(agentVersion->version, "9.31.0.0");

    Common::FileInformationRequestInfo information;
    information.fileKind = 2;
    information.fileId = 77;
    EXPECT_TRUE(Connect(*node)->GetFileInformation(information));

    bool rejected = true;
    EXPECT_TRUE(Connect(*node)->UploadFile(files.Path() / "inventory.zip", rejected));
    EXPECT_FALSE(rejected);
    EXPECT_TRUE(Connect(*node)->UploadFile(files.Path() / "empty.zipcore", rejected));  // sizes are not compared

    const auto records = node->Records();
    ASSERT_EQ(records.size(), 7u);
    const char* names[] = {"register", "processMessage", "fileVersion", "agentVersion", "fileInformation", "upload", "uploadEmpty"};
    for (std::size_t i = 0; i < records.size(); ++i) {
        EXPECT_EQ(records[i]["tls"], tls);
        ExpectGolden(std::string(names[i]) + ".http", Wire(records[i]));
    }
    EXPECT_TRUE(Logged("Register Request {"));
    EXPECT_TRUE(Logged("\"token\":\"***\""));
    EXPECT_TRUE(Logged("Register Response body: {\"guid\":\"guid-1\",\"token\":\"***\"}"));
    EXPECT_FALSE(Logged("GetAgentVersion Request"));
    EXPECT_EQ(_deprovisioned, 0);
}

INSTANTIATE_TEST_SUITE_P(Transports, NodeClientWire, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? std::string("Https") : std::string("Http"); });

TEST_F(NodeClientTest, UploadDescribesAgentDataAndOtherFiles) {
    Testing::TempDir files;
    Testing::WriteFile(files.Path() / "logs.zipcore", "x");
    Testing::WriteFile(files.Path() / "inventory.xml", "y");
    auto node = StartNode(false, Script({Rule("POST", "/node/CommunicationNodeV2/uploadFilev2", 200, "1")}));
    bool rejected = false;
    EXPECT_TRUE(Connect(*node)->UploadFile(files.Path() / "logs.zipcore", rejected));
    EXPECT_TRUE(Connect(*node)->UploadFile(files.Path() / "inventory.xml", rejected));
    EXPECT_FALSE(Connect(*node)->UploadFile(files.Path() / "missing.zip", rejected));
    const auto records = node->Records();
    ASSERT_EQ(records.size(), 2u);
    auto parameters = [](const json& record) {
        for (const auto& header : record["headers"]) {
            if (header[0] == "parameters") return Common::Base64Decode(header[1].get<std::string>());
        }
        return std::string();
    };
    EXPECT_EQ(parameters(records[0]), "{\"fileName\":\"logs.zipcore\",\"fileType\":\"agentdata\",\"isAgentData\":\"true\"}\n");
    EXPECT_EQ(parameters(records[1]), "{\"fileName\":\"inventory.xml\",\"fileType\":\"Inventory\",\"isAgentData\":\"false\"}\n");
    EXPECT_NE(records[1]["body"].get<std::string>().find("Content-Type: application/zip\r\n"), std::string::npos);
}

// The largest upload the outbox sends, 150 MiB, over HTTP and HTTPS: the node receives the
// multipart body whole, byte for byte, in the length the header announced.
TEST_P(NodeClientWire, AnUploadOfTheLargestSizeArrivesByteForByte) {
    const bool tls = GetParam();
    constexpr std::size_t kFileBytes = 150u * 1024 * 1024;
    Testing::TempDir files;
    const auto file = files.Path() / "inventory.zip";
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> digest(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    ASSERT_EQ(EVP_DigestInit_ex(digest.get(), EVP_sha256(), nullptr), 1);
    const std::string boundary = "------OrvenaHTTPBoundary17500000000000000";
    const std::string head = boundary +
                             "\r\nContent-Disposition: form-data; name=\"inputStream\"; filename=\"inventory.zip\"\r\n"
                             "Content-Type: application/zip\r\n\r\n";
    const std::string tail = boundary + "--\r\n\r\n";
    EVP_DigestUpdate(digest.get(), head.data(), head.size());
    {
        // Every 1 MiB piece differs, so a piece sent twice or left out changes the digest.
        std::ofstream out(file, std::ios::binary);
        std::string piece(1024 * 1024, '\0');
        for (std::size_t written = 0, n = 0; written < kFileBytes; written += piece.size(), ++n) {
            for (std::size_t i = 0; i < piece.size(); ++i) piece[i] = static_cast<char>((i * 131 + n * 7) ^ (i >> 11));
            out.write(piece.data(), static_cast<std::streamsize>(piece.size()));
            EVP_DigestUpdate(digest.get(), piece.data(), piece.size());
        }
    }
    EVP_DigestUpdate(digest.get(), tail.data(), tail.size());
    unsigned char bytes[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    ASSERT_EQ(EVP_DigestFinal_ex(digest.get(), bytes, &length), 1);
    std::string expected;
    for (unsigned int i = 0; i < length; ++i) expected += fmt::format("{:02x}", bytes[i]);

    auto node = StartNode(tls, {{"saveBodies", false},
                                {"rules", {Rule("POST", "/node/CommunicationNodeV2/uploadFilev2", 200, "1")}}});
    // Both sides run under the sanitizers on a shared machine: the write limit is generous.
    CommunicationNodeLimits limits = Limits();
    limits.write = limits.read = std::chrono::minutes(15);
    bool rejected = true;
    EXPECT_TRUE(Connect(*node, limits)->UploadFile(file, rejected));
    EXPECT_FALSE(rejected);
    const auto records = node->Records();
    ASSERT_EQ(records.size(), 1u);
    const std::uint64_t total = head.size() + kFileBytes + tail.size();
    EXPECT_EQ(records[0]["bodySize"], total);
    EXPECT_EQ(records[0]["bodySha256"], expected);
    EXPECT_NE(records[0]["headerBlock"].get<std::string>().find("Content-Length: " + std::to_string(total) + "\r\n"),
              std::string::npos);
}

TEST_F(NodeClientTest, PostWithoutBodySendsAZeroLength) {
    auto node = StartNode(false, Script({Rule("POST", "/node/CommunicationNodeV2/register", 200, "{}")}));
    EXPECT_TRUE(Connect(*node)->Register<TestRegisterResponse>(EmptyRequest()));
    const auto header = node->Records().at(0)["headerBlock"].get<std::string>();
    EXPECT_NE(header.find("Content-Length: 0\r\n"), std::string::npos);
    EXPECT_EQ(header.find("Content-Type"), std::string::npos);
}

// One table of node answers and what each operation makes of them.
enum class Operation { Post, Get, Head, Upload };

struct AnswerCase {
    const char* name;
    Operation operation;
    int status;
    std::string body;
    json headers;
    // What the operation returns: the bool, or whether a record came back.
    bool result;
    int deprovisioned;
    std::function<void(const NodeClientTest&, const Common::FileInformationResponseInfo*, std::uint16_t, bool)> check;
};

class NodeAnswers : public NodeClientTest, public ::testing::WithParamInterface<AnswerCase> {
public:
    bool HasLogged(const std::string& text) const { return Logged(text); }
};

TEST_P(NodeAnswers, AreReadAsTheAgentExpects) {
    const AnswerCase& c = GetParam();
    const std::string paths[] = {"/node/CommunicationNodeV2/processMessage", "/node" + Common::AgentVersionPath,
                                 "/node/CommunicationNodeV2/File/1/5", "/node/CommunicationNodeV2/uploadFilev2"};
    const char* methods[] = {"POST", "GET", "HEAD", "POST"};
    const auto index = static_cast<int>(c.operation);
    json rule = Rule(methods[index], paths[index], c.status, c.body, c.headers);
    auto node = StartNode(false, Script({rule}));
    auto client = Connect(*node);
    bool result = false;
    std::unique_ptr<Common::FileInformationResponseInfo> information;
    std::uint16_t status = 0;
    bool rejected = false;
    switch (c.operation) {
        case Operation::Post: {
            Common::ProcessMessageRequest message;
            Common::ProcessMessageResponse answer;
            result = client->ProcessMessage(message, answer);
            break;
        }
        case Operation::Get: {
            auto answer = client->GetOZEAgentVersion(Common::AgentInstallerRequestInfo());
            status = answer->httpStatus;
            result = answer->httpStatus == 200;
            break;
        }
        case Operation::Head: {
            Common::FileInformationRequestInfo request;
            request.fileKind = 1;
            request.fileId = 5;
            information = client->GetFileInformation(request);
            result = information != nullptr;
            break;
        }
        case Operation::Upload: {
            Testing::TempDir files;
            Testing::WriteFile(files.Path() / "a.zip", "abc");
            result = client->UploadFile(files.Path() / "a.zip", rejected);
            break;
        }
    }
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(_deprovisioned, c.deprovisioned);
    if (c.deprovisioned > 0) {
        EXPECT_TRUE(Logged("HTTP 410 Gone on endpoint"));
        EXPECT_TRUE(Logged("\xE2\x80\x93 agent deprovisioned."));
        EXPECT_EQ(client->GetCurrentSocketIP(), "");
    }
    if (c.check) c.check(*this, information.get(), status, rejected);
}

const wxDateTime kExampleDate(static_cast<time_t>(1739377791));

INSTANTIATE_TEST_SUITE_P(
    Table, NodeAnswers,
    ::testing::Values(
        AnswerCase{"Post410", Operation::Post, 410, "{}", json::array(), false, 1, nullptr},
        AnswerCase{"Get410", Operation::Get, 410, "", json::array(), false, 1,
                   [](const auto&, auto, std::uint16_t status, bool) { EXPECT_EQ(status, 410); }},
        AnswerCase{"Head410", Operation::Head, 410, "", json::array(), true, 0,
                   [](const auto&, auto info, auto, bool) {
                       EXPECT_TRUE(info->reachable);
                       EXPECT_FALSE(info->notFound);
                   }},
        AnswerCase{"Upload410", Operation::Upload, 410, "", json::array(), false, 0,
                   [](const auto&, auto, auto, bool rejected) { EXPECT_FALSE(rejected); }},
        AnswerCase{"Head404", Operation::Head, 404, "", json::array(), true, 0,
                   [](const auto&, auto info, auto, bool) {
                       EXPECT_TRUE(info->notFound);
                       EXPECT_TRUE(info->reachable);
                   }},
        AnswerCase{"Head503", Operation::Head, 503, "", json::array(), true, 0,
                   [](const auto&, auto info, auto, bool) {
                       EXPECT_FALSE(info->reachable);
                       EXPECT_FALSE(info->notFound);
                   }},
        AnswerCase{"HeadDisposition", Operation::Head, 200, "",
                   json::array({json::array({"Content-Disposition",
                                             "attachment; filename=a.zip; size=1234; modification-date=\"Wed, 12 Feb 2025 "
                                             "16:29:51 GMT\""}),
                                json::array({"X-Other", "1"})}),
                   true, 0,
                   [](const NodeClientTest& test, auto info, auto, bool) {
                       EXPECT_EQ(info->fileName, "a.zip");
                       EXPECT_EQ(info->size, 1234);
                       EXPECT_EQ(info->modificationDate, kExampleDate);
                       EXPECT_FALSE(info->notFound);
                       EXPECT_TRUE(static_cast<const NodeAnswers&>(test).HasLogged("Header item X-Other: 1"));
                   }},
        AnswerCase{"HeadWithoutDisposition", Operation::Head, 200, "", json::array(), true, 0,
                   [](const NodeClientTest& test, auto info, auto, bool) {
                       EXPECT_EQ(info->fileName, "");
                       EXPECT_EQ(info->size, 0);
                       EXPECT_FALSE(info->modificationDate.IsValid());
                       EXPECT_TRUE(static_cast<const NodeAnswers&>(test).HasLogged("Content disposition not found on header"));
                   }},
        AnswerCase{"HeadDateWithoutComma", Operation::Head, 200, "",
                   json::array({json::array({"Content-Disposition", "attachment; modification-date=12 Feb 2025 16:29:51"})}),
                   true, 0,
                   [](const NodeClientTest& test, auto info, auto, bool) {
                       EXPECT_FALSE(info->modificationDate.IsValid());
                       EXPECT_TRUE(static_cast<const NodeAnswers&>(test).HasLogged("No comma in date string 12 Feb 2025"));
                   }},
        AnswerCase{"HeadEmptyDate", Operation::Head, 200, "",
                   json::array({json::array({"Content-Disposition", "attachment; modification-date=\"; filename=\"b\""})}),
                   true, 0,
                   [](const NodeClientTest&, auto info, auto, bool) {
                       EXPECT_EQ(info->size, 0);
                       EXPECT_EQ(info->fileName, "\"b\"");
                       EXPECT_FALSE(info->modificationDate.IsValid());
                   }},
        AnswerCase{"PostEmptyBody", Operation::Post, 200, "", json::array(), false, 0,
                   [](const NodeClientTest& test, auto, auto, bool) {
                       EXPECT_TRUE(static_cast<const NodeAnswers&>(test).HasLogged("Unable to ProcessMessage. Error: "));
                   }},
        AnswerCase{"PostBodyOverLimit", Operation::Post, 200, std::string(Common::JsonLimits::kNodeAnswer.bytes + 1, ' '), json::array(), false,
                   0,
                   [](const NodeClientTest& test, auto, auto, bool) {
                       EXPECT_TRUE(static_cast<const NodeAnswers&>(test).HasLogged("Read time out or error: "));
                   }},
        // Within the length but a node's answer never holds this many values: refused before a
        // property tree of some 300 bytes a value is built.
        AnswerCase{"PostWideBody", Operation::Post, 200,
                   "[0" + [] {
                       std::string values;
                       for (std::size_t i = 0; i < Common::JsonLimits::kNodeAnswer.values; ++i) values += ",0";
                       return values;
                   }() + "]",
                   json::array(), false, 0,
                   [](const NodeClientTest& test, auto, auto, bool) {
                       EXPECT_TRUE(static_cast<const NodeAnswers&>(test).HasLogged("refused: a node answer holds at most"));
                   }},
        // Two readers of an answer that names a key twice would take two values from it: it is
        // not taken, at any depth, and the line names the key.
        AnswerCase{"PostKeyTwice", Operation::Post, 200, R"({"result":0,"text":"[]","result":1})", json::array(), false, 0,
                   [](const NodeClientTest& test, auto, auto, bool) {
                       EXPECT_TRUE(static_cast<const NodeAnswers&>(test).HasLogged(
                           "Unable to ProcessMessage. Error: the key \"result\" occurs more than once in one object"));
                   }},
        AnswerCase{"PostNestedKeyTwice", Operation::Post, 200, R"({"result":0,"inner":[{"a":1,"b":2,"a":3}]})",
                   json::array(), false, 0,
                   [](const NodeClientTest& test, auto, auto, bool) {
                       EXPECT_TRUE(static_cast<const NodeAnswers&>(test).HasLogged(
                           "Unable to ProcessMessage. Error: the key \"a\" occurs more than once in one object"));
                   }},
        AnswerCase{"PostSameKeyInTwoObjects", Operation::Post, 200, R"({"result":0,"x":{"result":1},"y":[{"result":2}]})",
                   json::array(), true, 0, nullptr},
        AnswerCase{"UploadZero", Operation::Upload, 200, "0", json::array(), false, 0,
                   [](const NodeClientTest& test, auto, auto, bool) {
                       EXPECT_FALSE(static_cast<const NodeAnswers&>(test).HasLogged("ERR  "));
                   }},
        AnswerCase{"UploadOtherCount", Operation::Upload, 200, "123", json::array(), true, 0,
                   [](const NodeClientTest& test, auto, auto, bool) {
                       EXPECT_TRUE(static_cast<const NodeAnswers&>(test).HasLogged("uploadfile response expected 3 and resived 123"));
                   }},
        AnswerCase{"UploadEmptyAnswer", Operation::Upload, 200, "", json::array(), false, 0,
                   [](const NodeClientTest& test, auto, auto, bool) {
                       EXPECT_TRUE(static_cast<const NodeAnswers&>(test).HasLogged("Response for upload file is not a number: "));
                   }},
        AnswerCase{"Upload204", Operation::Upload, 204, "", json::array(), false, 0,
                   [](const auto&, auto, auto, bool rejected) { EXPECT_TRUE(rejected); }},
        AnswerCase{"Upload413", Operation::Upload, 413, "", json::array(), false, 0,
                   [](const auto&, auto, auto, bool rejected) { EXPECT_TRUE(rejected); }},
        AnswerCase{"Upload500", Operation::Upload, 500, "", json::array(), false, 0,
                   [](const NodeClientTest& test, auto, auto, bool rejected) {
                       EXPECT_FALSE(rejected);
                       EXPECT_TRUE(static_cast<const NodeAnswers&>(test).HasLogged("is not an OK(200): 500"));
                   }},
        AnswerCase{"Get404", Operation::Get, 404, "", json::array(), false, 0,
                   [](const NodeClientTest& test, auto, std::uint16_t status, bool) {
                       EXPECT_EQ(status, 404);
                       EXPECT_TRUE(static_cast<const NodeAnswers&>(test).HasLogged("-> HTTP Result for GetAgentVersion: 404"));
                   }}),
    [](const auto& info) { return std::string(info.param.name); });

// The header lines of a file-information answer, logged one by one at the detailed levels, carry
// what the node put in them: a redirection's user information, API keys, tokens, cookies.
TEST_F(NodeClientTest, TheHeaderLinesOfAFileInformationAnswerAreLoggedMasked) {
    const json headers = json::array({json::array({"Location", "http://u:s3cr3t-h1@h.example/"}),
                                      json::array({"X-Api-Key", "s3cr3t-h2"}),
                                      json::array({"Set-Cookie", "sid=s3cr3t-h3; Path=/; HttpOnly"}),
                                      json::array({"WWW-Authenticate", "Bearer s3cr3t-h4"}),
                                      json::array({"X-Auth-Token", "s3cr3t-h5"}),
                                      json::array({"Proxy-Authorization", "Basic s3cr3t-h6"}),
                                      json::array({"X-Refresh", "https://s3cr3t-h7@h.example/x"}),
                                      json::array({"X-Other", "plain-h8"})});
    for (const std::int32_t level : {static_cast<std::int32_t>(Logger::Detail), static_cast<std::int32_t>(Logger::System)}) {
        SCOPED_TRACE("level " + std::to_string(level));
        _logger->SetLogLevel(level);
        auto node = StartNode(false, Script({Rule("HEAD", "/node/CommunicationNodeV2/File/1/5", 200, "", headers)}));
        const std::size_t before = Log().size();
        Common::FileInformationRequestInfo request;
        request.fileKind = 1;
        request.fileId = 5;
        ASSERT_TRUE(Connect(*node)->GetFileInformation(request));
        const std::string log = Log().substr(before);
        for (int i = 1; i <= 7; ++i) {
            EXPECT_EQ(log.find("s3cr3t-h" + std::to_string(i)), std::string::npos) << i << "\n" << log;
        }
        EXPECT_NE(log.find("Header item X-Other: plain-h8"), std::string::npos) << log;
        EXPECT_NE(log.find("Header item Location: http://u:***@h.example/"), std::string::npos) << log;
        EXPECT_NE(log.find("Header item X-Api-Key: ***"), std::string::npos) << log;
    }
}

// The secret rule's table of cases as node answers, one answer each so that the log's excerpt of
// the answer holds it, at the default level and at the most detailed one.
TEST_F(NodeClientTest, EverySecretNameInANodeAnswerIsMaskedAndItsHarmlessNeighboursAreNot) {
    using Common::Testing::kSecretNameCases;
    std::vector<json> rules;
    for (const std::int32_t level : Common::Testing::kMaskingLevels) {
        (void)level;
        for (const auto& c : kSecretNameCases) {
            json rule = Rule("POST", "/node/CommunicationNodeV2/processMessage", 200,
                             Common::Testing::Spelled(json{{"result", 0}, {c.name, c.value}}.dump()));
            rule["count"] = 1;
            rules.push_back(rule);
        }
    }
    auto node = StartNode(false, Script(rules));
    for (const std::int32_t level : Common::Testing::kMaskingLevels) {
        SCOPED_TRACE("level " + std::to_string(level));
        _logger->SetLogLevel(level);
        for (const auto& c : kSecretNameCases) {
            const std::size_t before = Log().size();
            Common::ProcessMessageResponse answer;
            EXPECT_TRUE(Connect(*node)->ProcessMessage(Common::ProcessMessageRequest(), answer)) << c.name;
            const std::string log = Log().substr(before);
            EXPECT_EQ(log.find(c.marker) != std::string::npos, !c.secret) << c.name << "\n" << log;
        }
    }
}

// A size that is not digits only, or too large for 64 bits, says nothing reliable about the file:
// the operation ends with an exception instead of reporting a size.
TEST_F(NodeClientTest, AnUnreadableSizeEndsTheFileInformation) {
    const std::vector<std::pair<std::string, bool>> sizes = {
        {"abc", true}, {"-1", true}, {"99999999999999999999999", false}};
    for (const auto& [size, invalid] : sizes) {
        SCOPED_TRACE(size);
        auto node = StartNode(false, Script({Rule("HEAD", "/node/CommunicationNodeV2/File/1/5", 200, "",
                                                  json::array({json::array({"Content-Disposition",
                                                                            "attachment; filename=a.zip; size=" + size})}))}));
        auto client = Connect(*node);
        Common::FileInformationRequestInfo request;
        request.fileKind = 1;
        request.fileId = 5;
        if (invalid) {
            EXPECT_THROW(client->GetFileInformation(request), std::invalid_argument);
        } else {
            EXPECT_THROW(client->GetFileInformation(request), std::out_of_range);
        }
    }
}

TEST_F(NodeClientTest, StallsAndClosedPortsFailTheirStep) {
    {
        auto node = StartNode(true, {{"accept", "stall"}});
        CommunicationNodeRestClient client(node->Url("/node"), kTenant, Short());
        EXPECT_FALSE(client.OpenConnection());
        EXPECT_TRUE(Logged("handshake time out or error: "));
    }
    {
        auto node = StartNode(false, Script({{{"action", "stall"}}}));
        auto client = Connect(*node, Short());
        Common::ProcessMessageResponse answer;
        EXPECT_FALSE(client->ProcessMessage(Common::ProcessMessageRequest(), answer));
        EXPECT_TRUE(Logged("Read time out or error: "));
        EXPECT_TRUE(Logged("Unable to Process Response: /processMessage , ProcessMessage"));
    }
    {
        auto node = StartNode(false, Script({}));
        const std::string url = node->Url("/node");
        node->Stop();
        CommunicationNodeRestClient client(url, kTenant, Short());
        EXPECT_FALSE(client.OpenConnection());
        EXPECT_TRUE(Logged("Connection time out or error: "));
        EXPECT_EQ(client.GetCurrentSocketIP(), "");
        EXPECT_TRUE(Logged("Local endpoint addresss is empty"));
        Common::ProcessMessageResponse answer;
        EXPECT_FALSE(client.ProcessMessage(Common::ProcessMessageRequest(), answer));
        EXPECT_TRUE(Logged("Write time out or error: "));
        const auto version = client.GetOZEAgentVersion(Common::AgentInstallerRequestInfo());
        ASSERT_TRUE(version);
        EXPECT_EQ(version->httpStatus, 0);
    }
}

TEST_F(NodeClientTest, UntrustedExpiredAndWrongHostCertificatesFailTheHandshake) {
    const auto& tls = StandardTlsMaterial();
    for (const auto& certificate : {tls.strayServer, tls.expired, tls.wrongHost, tls.selfSigned}) {
        SCOPED_TRACE(certificate.certificate.filename().string());
        TestServer node(TestServerOptions::Https(certificate, Script({})));
        CommunicationNodeRestClient client(node.Url("/node"), kTenant, Limits());
        EXPECT_FALSE(client.OpenConnection());
        EXPECT_TRUE(Logged("handshake time out or error: certificate verify failed"));
        const auto records = node.WaitForRecords(1);
        ASSERT_EQ(records.size(), 1u);
        EXPECT_TRUE(records[0].contains("handshakeError"));
    }
}

TEST_F(NodeClientTest, ConnectsToTheIpv6Loopback) {
    std::unique_ptr<TestServer> node;
    try {
        TestServerOptions options = TestServerOptions::Https(StandardTlsMaterial().server,
                                                             Script({Rule("POST", "/node/CommunicationNodeV2/processMessage",
                                                                          200, R"({"result":"0"})")}));
        options.address = "::1";
        node = std::make_unique<TestServer>(options);
    } catch (const std::exception& e) {
        GTEST_SKIP() << "no IPv6 loopback here: " << e.what();
    }
    auto client = Connect(*node);
    EXPECT_EQ(client->GetCurrentSocketIP(), "::1");
    Common::ProcessMessageResponse answer;
    EXPECT_TRUE(client->ProcessMessage(Common::ProcessMessageRequest(), answer));
    const auto record = node->Records().at(0);
    EXPECT_NE(record["headerBlock"].get<std::string>().find("Host: [::1]\r\n"), std::string::npos);
    EXPECT_TRUE(Logged("About to connect to: [::1]:"));
}

TEST_F(NodeClientTest, FinalizingTwiceIsHarmless) {
    auto node = StartNode(true, Script({}));
    auto client = Connect(*node);
    EXPECT_FALSE(client->GetCurrentSocketIP().empty());
    EXPECT_TRUE(client->FinalizeConnection());
    EXPECT_TRUE(client->FinalizeConnection());
}

// A node that answers, but too slowly for its answer ever to end (1 byte a second: the body, or
// the head already), holds the exchange only until the whole exchange's deadline passes on the
// agent's clock, or until the agent stops. The step limits are the production ones, far beyond
// the test: only the deadline or the stop can end the exchange.
TEST_F(NodeClientTest, AnAnswerWithoutEndLastsUntilTheDeadlineOrTheStop) {
    using namespace std::chrono_literals;
    struct Case {
        const char* name;
        bool tls;
        bool slowHead;
        bool stop;
        const char* line;
        bool upload = false;
    };
    const std::vector<Case> cases = {
        {"a slow body, its deadline", false, false, false,
         "passed its deadline of 256 s on the whole exchange (its answer may hold 4194304 bytes, at no less than 16384 "
         "bytes a second): it is given up"},
        {"a slow head over TLS, its deadline", true, true, false, "passed its deadline of 256 s on the whole exchange"},
        {"a slow body, the stop", false, false, true, "ended: the agent stops"},
        {"a slow head over TLS, the stop", true, true, true, "ended: the agent stops"},
        // An upload has the time to send its file on top: its line says so, not an answer's size.
        {"an upload's slow answer, its deadline", true, false, false,
         "passed its deadline of 1156 s on the whole exchange (900 s to send the file and 256 s for the rest of the "
         "exchange): it is given up",
         true},
    };
    const auto mutex = Common::TimedMutexInfo::GetHttpMutex();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto clock = std::make_shared<Platform::ManualClock>(kFixedTime);
        Platform::ScopedClock scopedClock(clock);
        auto node = StartNode(c.tls, Script({{{"method", "POST"},
                                              {"path", c.upload ? "/node/CommunicationNodeV2" + Common::UploadFilePath
                                                                : std::string("/node/CommunicationNodeV2/register")},
                                              {"trickle", 1},
                                              {"trickleHead", c.slowHead}}}));
        auto client = Connect(*node, CommunicationNodeLimits());
        Testing::TempDir files;
        Testing::WriteFile(files.Path() / "a.zip", "abc");
        auto answer = std::async(std::launch::async, [&] {
            if (!c.upload) return client->Register<TestRegisterResponse>(TestRegisterRequest()).has_value();
            bool rejected = false;
            return client->UploadFile(files.Path() / "a.zip", rejected);
        });
        // Whatever the outcome, the next case starts with the spacing kept and the stop lifted.
        struct Lift {
            std::shared_ptr<Common::TimedMutexInfo> mutex;
            ~Lift() { mutex->KeepSpacing(); }
        } lift{mutex};
        ASSERT_EQ(node->WaitForRecords(1).size(), 1u);
        if (c.stop) {
            mutex->SkipSpacing();
        } else {
            clock->Advance(c.upload ? CommunicationNodeLimits().write + CommunicationNodeLimits().whole
                                    : CommunicationNodeLimits().whole);
        }
        const bool ended = answer.wait_for(30s) == std::future_status::ready;
        // Without the deadline the exchange would last the production step limits: the node
        // goes, so that the test ends.
        if (!ended) node->Stop();
        EXPECT_TRUE(ended);
        EXPECT_FALSE(answer.get());
        EXPECT_TRUE(Logged(c.line));
    }
}

}  // namespace
}  // namespace Orvena::CORE
