#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/property_tree/json_parser.hpp>
#include <nlohmann/json.hpp>

#include "CORE/CommunicationSystem/Service/Rest/AdministrationRest.h"
#include "CORE/CommunicationSystem/Service/tests/LocalServicesTestSupport.h"
#include "Platform/AgentCommon/FileDescriptor.h"
#include "Platform/AgentCommon/TextConversions.h"
#include "Platform/AgentCommon/tests/SecretNameCases.h"
#include "Platform/AgentCommon/tests/TaskTextCases.h"
#include "Platform/TestSupport/CapturedAgentLog.h"
#include "Platform/TestSupport/TestSupport.h"

namespace Orvena::CORE::Testing {
namespace {

using Orvena::Testing::CapturedAgentLog;
using Orvena::Testing::ReadFile;
using Orvena::Testing::RunProcess;
using Orvena::Testing::TempDir;

struct Answer {
    int status = 0;
    std::string body;
};

// One request with the curl tool, as a caller on the network would send it.
Answer Curl(std::uint16_t port, const std::vector<std::string>& headers, const std::string& body) {
    TempDir folder;
    const auto bodyFile = folder.Path() / "body";
    const auto answerFile = folder.Path() / "answer";
    std::ofstream(bodyFile, std::ios::binary) << body;
    std::vector<std::string> arguments{"-s", "-o", answerFile.string(), "-w", "%{http_code}", "-X", "POST",
                                       "--data-binary", "@" + bodyFile.string(), "-H", "Content-Type: application/json"};
    for (const auto& header : headers) arguments.insert(arguments.end(), {"-H", header});
    arguments.push_back("http://127.0.0.1:" + std::to_string(port) + "/task");
    const auto result = RunProcess("/usr/bin/curl", arguments);
    Answer answer;
    answer.status = std::atoi(result.output.c_str());
    answer.body = std::filesystem::exists(answerFile) ? ReadFile(answerFile) : "";
    return answer;
}

std::string Task(const nlohmann::json& fields = nlohmann::json::object()) {
    nlohmann::json task{{"requestId", "5"}, {"productCode", "0"}, {"actionCode", std::to_string(kSampleRowsAction)},
                        {"taskName", "sample"}};
    task.update(fields);
    return nlohmann::json{{"data", task}}.dump();
}

// `count` requests of one curl process, one after the other on its kept connection; the
// status of each, in order.
std::vector<int> CurlRepeated(std::uint16_t port, const std::vector<std::string>& headers, const std::string& body,
                              std::size_t count) {
    TempDir folder;
    const auto bodyFile = folder.Path() / "body";
    std::ofstream(bodyFile, std::ios::binary) << body;
    const auto configFile = folder.Path() / "requests";
    {
        std::ofstream config(configFile);
        for (std::size_t i = 0; i < count; ++i) {
            if (i > 0) config << "next\n";
            config << "url = \"http://127.0.0.1:" << port << "/task\"\n"
                   << "request = \"POST\"\n"
                   << "data-binary = \"@" << bodyFile.string() << "\"\n"
                   << "header = \"Content-Type: application/json\"\n";
            for (const auto& header : headers) config << "header = \"" << header << "\"\n";
            config << "output = \"/dev/null\"\n"
                   << "write-out = \"%{http_code}\\n\"\n";
        }
    }
    const auto result = RunProcess("/usr/bin/curl", {"-s", "--config", configFile.string()}, {}, 600);
    std::vector<int> statuses;
    std::istringstream lines(result.output);
    for (std::string line; std::getline(lines, line);) statuses.push_back(std::atoi(line.c_str()));
    return statuses;
}

class AdministrationRestTest : public ::testing::Test {
protected:
    void SetUp() override {
        _service = std::make_unique<AdministrationRest>(0, _core.actionSystem, _core.moduleValidator, _core.coreModule,
                                                        _core.identification);
        _service->Start();
        ASSERT_TRUE(_service->IsRunning());
        _port = _service->ListeningPort();
        ASSERT_NE(_port, 0);
    }
    void TearDown() override { _service->Stop(); }

    Answer Post(const std::string& body) { return Curl(_port, {"Authorization: Bearer " + Guid()}, body); }
    std::string Guid() { return _core.identification->GetGuid(); }

    CapturedAgentLog _log;
    CoreObjects _core;
    std::unique_ptr<AdministrationRest> _service;
    std::uint16_t _port = 0;
};

TEST_F(AdministrationRestTest, OnlyTheCurrentGuidAsBearerTokenIsAuthorized) {
    const std::string guid = Guid();
    struct Case {
        const char* name;
        std::vector<std::string> headers;
        std::string storedGuid;
    };
    const std::vector<Case> cases{
        {"no blank", {"Authorization: Bearer" + guid}, guid},
        {"no header", {}, guid},
        {"wrong GUID", {"Authorization: Bearer 00000000-0000-0000-0000-000000000000"}, guid},
        {"token of the right length but not the GUID", {"Authorization: Bearer " + std::string(guid.size(), 'a')}, guid},
        {"nothing stored, empty token", {"Authorization: Bearer "}, ""},
        {"nothing stored, a GUID", {"Authorization: Bearer " + guid}, ""},
    };
    for (const auto& test : cases) {
        _core.identification->SetGuid(test.storedGuid);
        const Answer answer = Curl(_port, test.headers, Task());
        EXPECT_EQ(answer.status, 401) << test.name;
        EXPECT_EQ(answer.body, "") << test.name;
    }
    EXPECT_EQ(_core.actionSystem->RunCount(), 0u);
    EXPECT_EQ(_log.Count("unauthorized request"), 1u) << "a refusal is logged once a minute";
    EXPECT_FALSE(_log.Contains(guid)) << "the token never reaches the log";
}

// The authentication scheme compares without regard to case, as HTTP has it, and any run of
// blanks and tabs separates it from the token.
TEST_F(AdministrationRestTest, TheBearerSchemeIsTakenInAnyLetterCase) {
    const std::string guid = Guid();
    for (const char* scheme : {"bearer ", "BEARER ", "bEaReR ", "Bearer  ", "Bearer\t", "Bearer \t "}) {
        const Answer answer = Curl(_port, {std::string("Authorization: ") + scheme + guid}, Task());
        EXPECT_EQ(answer.status, 200) << scheme << ": " << answer.body;
    }
    EXPECT_EQ(_core.actionSystem->RunCount(), 6u);
}

// The token is the GUID, compared as a GUID: the node's lower-case form, the upper-case form and
// a braced one all name it, whichever form the agent stored; another GUID (a digit apart) does
// not, nor does text that is no GUID but for its case.
TEST_F(AdministrationRestTest, TheGuidIsTheBearerInEveryWrittenForm) {
    const std::string lower = "3f2c9a4e-1b7d-4c8e-9a6f-2d5e8b1c7a90";
    const std::string upper = "3F2C9A4E-1B7D-4C8E-9A6F-2D5E8B1C7A90";
    struct Case {
        const char* name;
        std::string stored;
        std::string offered;
        int status;
    };
    const std::vector<Case> cases{
        {"stored lower, offered lower", lower, lower, 200},
        {"stored lower, offered upper", lower, upper, 200},
        {"stored upper, offered lower", upper, lower, 200},
        {"stored lower, offered braced", lower, "{" + upper + "}", 200},
        {"stored braced, offered lower", "{" + lower + "}", lower, 200},
        {"stored lower, offered mixed", lower, "3F2c9A4e-1B7d-4C8e-9A6f-2D5e8B1c7A90", 200},
        {"another GUID, a digit apart", lower, "3f2c9a4e-1b7d-4c8e-9a6f-2d5e8b1c7a91", 401},
        {"the digits without their dashes", lower, "3f2c9a4e1b7d4c8e9a6f2d5e8b1c7a90", 401},
        {"no GUID stored, its text in another case", "agent-token", "AGENT-TOKEN", 401},
        {"no GUID stored, its text", "agent-token", "agent-token", 200},
    };
    std::size_t authorized = 0;
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        _core.identification->SetGuid(test.stored);
        const Answer answer = Curl(_port, {"Authorization: Bearer " + test.offered}, Task());
        EXPECT_EQ(answer.status, test.status) << answer.body;
        authorized += test.status == 200;
    }
    EXPECT_EQ(_core.actionSystem->RunCount(), authorized);
}

TEST_F(AdministrationRestTest, AnAuthorizedTaskRunsSynchronouslyAndIsAnsweredWithItsRows) {
    const Answer answer = Post(Task({{"parameters",
                                      {{"password", "hunter2"},
                                       {"ApiToken", "t0k3n"},
                                       {"connection", "DeviceId=d1;SharedAccessKey=c2FzLWtleQ=="},
                                       {"path", "C:\\x"}}}}));
    ASSERT_EQ(answer.status, 200) << answer.body;
    EXPECT_EQ(nlohmann::json::parse(answer.body),
              nlohmann::json::parse(ReadFile(std::filesystem::path(ORV_LOCAL_SERVICES_DATA) / "rest-sample-answer.json")));
    ASSERT_EQ(_core.actionSystem->RunCount(), 1u);
    EXPECT_EQ(_core.actionSystem->scheduled, 0);
    auto parameters = _core.actionSystem->LastRun().parameters;
    EXPECT_EQ(parameters.GetValue<std::int32_t>("ParameterRequestId"), 5);
    EXPECT_EQ(parameters.GetValue<std::uint32_t>("ParameterProductCode"), 0u);
    EXPECT_EQ(parameters.GetValue<wxString>("path"), wxString("C:\\x"));
    // Secret-like names are masked in any letter case.
    EXPECT_TRUE(_log.Contains("parameterName = password paramerterValue = ??????"));
    EXPECT_TRUE(_log.Contains("parameterName = ApiToken paramerterValue = ??????"));
    // A secret pair inside the value of a normally named parameter, by the same rule.
    EXPECT_TRUE(_log.Contains("parameterName = connection paramerterValue = DeviceId=d1;SharedAccessKey=***"))
        << _log.Text();
    for (const char* secret : {"hunter2", "t0k3n", "c2FzLWtleQ"}) EXPECT_FALSE(_log.Contains(secret)) << secret;
    EXPECT_TRUE(_log.Contains("parameterName = path paramerterValue = C:\\x"));
}

// A task's texts as a caller writes them, byte for byte: a valid one reaches the action as the
// same characters and comes back the same in the answer; a body that is not UTF-8 is refused in
// words, saying which byte and where, and runs nothing. The value, the parameter's name and the
// task's name are each tried.
TEST_F(AdministrationRestTest, EveryCharacterOfATasksTextsReachesTheActionAndTextThatIsNotUtf8IsRefused) {
    using ::Orvena::Common::Testing::JsonStringOf;
    using ::Orvena::Common::Testing::RefusalOf;
    enum class Where { Value, Name, TaskName };
    for (const auto& test : ::Orvena::Common::Testing::kTaskTextCases) {
        for (const Where where : {Where::Value, Where::Name, Where::TaskName}) {
            SCOPED_TRACE(std::string(test.label) + (where == Where::Value  ? " as a value"
                                                    : where == Where::Name ? " as a name"
                                                                           : " as the task's name"));
            const std::string name = where == Where::Name ? test.utf8 : "text";
            const std::string body = std::string(R"({"data":{"requestId":"5","productCode":"0","actionCode":")") +
                                     std::to_string(kEchoAction) + R"(","taskName":)" +
                                     JsonStringOf(where == Where::TaskName ? test.utf8 : "echo") + R"(,"parameters":{)" +
                                     JsonStringOf(name) + ":" + JsonStringOf(where == Where::Value ? test.utf8 : "v") + "}}}";
            const std::size_t runs = _core.actionSystem->RunCount();
            const Answer answer = Post(body);
            const auto json = nlohmann::json::parse(answer.body);
            if (test.valid) {
                ASSERT_EQ(answer.status, 200) << answer.body;
                EXPECT_EQ(json["taskId"], "5");
                EXPECT_EQ(json["status"], "2") << answer.body;
                ASSERT_EQ(_core.actionSystem->RunCount(), runs + 1);
                if (where == Where::TaskName) continue;
                auto parameters = _core.actionSystem->LastRun().parameters;
                EXPECT_EQ(parameters.GetValue<wxString>(name).ToStdWstring(), where == Where::Value ? test.wide : L"v");
                EXPECT_EQ(json["names"], nlohmann::json::array({name}));
                ASSERT_EQ(json["values"].size(), 1u) << answer.body;
                EXPECT_EQ(Common::Base64Decode(json["values"][0][0].get<std::string>()),
                          where == Where::Value ? test.utf8 : "v");
            } else {
                EXPECT_EQ(answer.status, 400) << answer.body;
                EXPECT_EQ(json["status"], "9") << answer.body;
                const std::size_t at = body.find(JsonStringOf(test.utf8)) + 1;
                EXPECT_NE(json.value("message", "").find("the text is not UTF-8: " + RefusalOf(test, at)), std::string::npos)
                    << answer.body;
                EXPECT_EQ(_core.actionSystem->RunCount(), runs) << "nothing runs with a text it would read changed";
            }
        }
    }
    EXPECT_TRUE(_log.Contains("Error serializing task REST request")) << _log.Text();
    EXPECT_TRUE(_log.Contains("the text is not UTF-8: byte 0xFF at offset")) << _log.Text();
}

// The secret rule's table of cases, each beside a harmless neighbour, in one task.
// Tasks of a few cases each, within what the log lists of a task's parameters.
TEST_F(AdministrationRestTest, EverySecretNameIsMaskedAndItsHarmlessNeighboursAreNot) {
    using ::Orvena::Common::Testing::kSecretNameCases;
    constexpr std::size_t kCasesATask = 16;
    std::size_t runs = 0;
    for (const std::int32_t level : ::Orvena::Common::Testing::kMaskingLevels) {
        SCOPED_TRACE("level " + std::to_string(level));
        Common::Logger::GetInstance()->SetLogLevel(level);
        for (std::size_t first = 0; first < std::size(kSecretNameCases); first += kCasesATask) {
            const std::size_t end = std::min(first + kCasesATask, std::size(kSecretNameCases));
            nlohmann::json parameters = nlohmann::json::object();
            for (std::size_t i = first; i < end; ++i) parameters[kSecretNameCases[i].name] = kSecretNameCases[i].value;
            const std::size_t before = _log.Text().size();
            const Answer answer = Post(::Orvena::Common::Testing::Spelled(Task({{"parameters", parameters}})));
            ASSERT_EQ(answer.status, 200) << answer.body;
            ASSERT_EQ(_core.actionSystem->RunCount(), ++runs);
            const std::string log = _log.Text().substr(before);
            for (std::size_t i = first; i < end; ++i) {
                const auto& c = kSecretNameCases[i];
                EXPECT_EQ(_core.actionSystem->LastRun().parameters.GetValue<wxString>(c.name), wxString::FromUTF8(c.value)) << c.name;
                EXPECT_NE(log.find(std::string("parameterName = ") + c.name + " paramerterValue = "), std::string::npos) << c.name;
                EXPECT_EQ(log.find(c.marker) != std::string::npos, !c.secret) << c.name << "\n" << log;
            }
        }
    }
}

// A task for a product no module handles is answered "not supported" as before, and runs
// nothing; a caller sending thousands adds a line a minute per cause to the log at its default
// level, not its head and parameters each time. The task after them shows all its lines.
TEST_F(AdministrationRestTest, TasksForAProductNoModuleHandlesAddLittleToTheLog) {
    Common::Logger::GetInstance()->SetLogLevel(Common::Logger::kDefaultLevel);
    const auto before = _log.Text().size();
    constexpr std::size_t kTasks = 2'000;
    const auto statuses = CurlRepeated(_port, {"Authorization: Bearer " + Guid()},
                                       Task({{"productCode", "77"}, {"parameters", {{"a", "1"}, {"b", "2"}, {"c", "3"}}}}),
                                       kTasks);
    ASSERT_EQ(statuses, std::vector<int>(kTasks, 200));
    EXPECT_EQ(_core.actionSystem->RunCount(), 0u);
    const Answer refused = Post(Task({{"productCode", "77"}}));
    EXPECT_EQ(nlohmann::json::parse(refused.body)["status"], std::to_string(static_cast<int>(Common::TaskResponse::NotSupported)))
        << refused.body;
    const Answer ran = Post(Task({{"parameters", {{"path", "C:\\x"}}}}));
    ASSERT_EQ(ran.status, 200);
    EXPECT_EQ(_core.actionSystem->RunCount(), 1u);
    const std::string added = _log.Text().substr(before);
    EXPECT_LT(added.size(), 8u * 1024) << added.substr(0, 8000);
    EXPECT_EQ(_log.Count("REST application -> "), 1u) << "the head of the task that ran";
    EXPECT_TRUE(_log.Contains("parameterName = path paramerterValue = C:\\x"));
}

TEST_F(AdministrationRestTest, ATaskOfTenThousandParametersAddsLittleToTheLog) {
    // As many parameters as a task may carry within its bound on values (a value each), each
    // logged in full before: short names, "0" to "7pr" in base 36.
    const auto name = [](std::size_t number) {
        std::string text;
        do {
            text.insert(text.begin(), "0123456789abcdefghijklmnopqrstuvwxyz"[number % 36]);
            number /= 36;
        } while (number > 0);
        return text;
    };
    nlohmann::json parameters = nlohmann::json::object();
    constexpr std::size_t kParameters = 10'000;
    for (std::size_t i = 0; i < kParameters; ++i) parameters[name(i)] = "v";
    // A long value is quoted cut short too.
    parameters["-long"] = std::string(30'000, 'x');
    const std::string body = Task({{"parameters", parameters}});
    ASSERT_LT(body.size(), 256u * 1024) << "within the body limit";
    const auto before = _log.Text().size();
    const Answer answer = Post(body);
    ASSERT_EQ(answer.status, 200) << answer.body;
    ASSERT_EQ(_core.actionSystem->RunCount(), 1u);
    EXPECT_EQ(_core.actionSystem->LastRun().parameters.GetValue<wxString>(name(kParameters - 1)), wxString("v"))
        << "the task gets every parameter";
    EXPECT_LT(_log.Text().size() - before, 64u * 1024);
    EXPECT_TRUE(_log.Contains("(30000 bytes)")) << "a long value is quoted cut, with its length";
    EXPECT_TRUE(_log.Contains(" and " + std::to_string(kParameters + 1 - 32) + " more parameters")) << _log.Text().substr(before, 8000);
}

TEST_F(AdministrationRestTest, TasksThatAreRefusedOrNotSupported) {
    struct Case {
        const char* name;
        std::string body;
        int httpStatus;
        int status;
        std::size_t runs;
    };
    const std::vector<Case> cases{
        {"JSON that is no task", R"({"something":"else"})", 400, 9, 0},
        {"a body that is not JSON", "this is not JSON", 400, 9, 0},
        // Deep enough to overflow the parser's recursion; refused before it is parsed.
        {"200,000 nested arrays", std::string(200'000, '['), 400, 9, 0},
        {"a task with a schedule", Task({{"schedule", {{"startTime", "2035-01-01T00:00:00Z"}}}}), 200, 9, 0},
        {"an unknown product", Task({{"productCode", "77"}}), 200, 10, 0},
        {"an action that answers a text", Task({{"actionCode", std::to_string(kFailingAction)}}), 200, 8, 1},
        {"a schedule of -1 s runs at once", Task({{"schedule", {{"startTime", "1969-12-31T23:59:59Z"}}}}), 200, 2, 1},
        {"product 1 runs on its module", Task({{"productCode", "1"}}), 200, 2, 1},
    };
    for (const auto& test : cases) {
        const std::size_t before = _core.actionSystem->RunCount();
        const Answer answer = Post(test.body);
        EXPECT_EQ(answer.status, test.httpStatus) << test.name;
        const auto json = nlohmann::json::parse(answer.body, nullptr, false);
        ASSERT_TRUE(json.is_object()) << test.name << ": " << answer.body;
        EXPECT_EQ(json.value("status", ""), std::to_string(test.status)) << test.name;
        EXPECT_EQ(json.value("agentGuid", ""), Guid()) << test.name;
        EXPECT_EQ(_core.actionSystem->RunCount() - before, test.runs) << test.name;
        if (test.httpStatus == 400) {
            EXPECT_EQ(json.value("message", "").rfind("It was not possible to serialize task request: ", 0), 0u) << test.name;
        }
    }
    EXPECT_EQ(_core.actionSystem->scheduled, 0) << "nothing is scheduled";
    EXPECT_TRUE(_log.Contains("Unable to GetNextExecutionTime scheduledDate is invalid"));
    EXPECT_TRUE(_log.Contains("No more notification by this WS, please update your conserver in order to use new protocol"));
    EXPECT_TRUE(_log.Contains("REST PerformTask: Unable to run no valid module for task, TaskNotSupported"));
}

TEST_F(AdministrationRestTest, RequestIdIsAbsentForZero) {
    ASSERT_EQ(Post(Task({{"requestId", "0"}})).status, 200);
    ASSERT_EQ(_core.actionSystem->RunCount(), 1u);
    EXPECT_FALSE(_core.actionSystem->LastRun().parameters.Exist("ParameterRequestId"));
}

TEST_F(AdministrationRestTest, OtherPathsAndOversizedBodiesDoNotReachTheService) {
    TempDir folder;
    const auto result = RunProcess("/usr/bin/curl", {"-s", "-o", "/dev/null", "-w", "%{http_code}", "-H",
                                                     "Authorization: Bearer " + Guid(),
                                                     "http://127.0.0.1:" + std::to_string(_port) + "/task"});
    EXPECT_EQ(result.output, "404") << "GET is not served";
    EXPECT_EQ(Post(std::string(300 * 1024, ' ')).status, 413);
    EXPECT_EQ(Post(Task()).status, 200) << "the server goes on after a refused request";
    EXPECT_EQ(_core.actionSystem->RunCount(), 1u);
}

// A body of 256 KiB, the bound of a task, is served; one byte more is answered 413 and never
// reaches the service.
TEST_F(AdministrationRestTest, ABodyOfItsLimitIsServedAndOneBytePastItIsAnswered413) {
    const std::string task = Task();
    const auto padded = [&](std::size_t size) { return task + std::string(size - task.size(), ' '); };
    EXPECT_EQ(Post(padded(256 * 1024)).status, 200);
    EXPECT_EQ(_core.actionSystem->RunCount(), 1u);
    EXPECT_EQ(Post(padded(256 * 1024 + 1)).status, 413);
    EXPECT_EQ(_core.actionSystem->RunCount(), 1u);
}

// The token is judged with the request head: a caller without it is answered 401 before it has
// sent any of its body, and the connection ends rather than wait for a body of 250,000 bytes.
TEST_F(AdministrationRestTest, AWrongTokenIsAnsweredBeforeAnyOfTheBodyIsSent) {
    const int socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(socket, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(_port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(socket, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    const std::string head = "POST /task HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer not-the-guid\r\n"
                             "Content-Type: application/json\r\nContent-Length: 250000\r\n\r\n";
    ASSERT_EQ(::send(socket, head.data(), head.size(), MSG_NOSIGNAL), static_cast<ssize_t>(head.size()));
    std::string answer;
    char chunk[4096];
    const auto deadline = std::chrono::steady_clock::now() + Orvena::Testing::Scaled(std::chrono::seconds(60));
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd readable{socket, POLLIN, 0};
        if (::poll(&readable, 1, 1000) <= 0) continue;
        const ssize_t got = ::recv(socket, chunk, sizeof chunk, 0);
        if (got <= 0) break;
        answer.append(chunk, static_cast<std::size_t>(got));
    }
    ::close(socket);
    EXPECT_EQ(answer.rfind("HTTP/1.1 401 Unauthorized\r\n", 0), 0u) << answer;
    EXPECT_NE(answer.find("Connection: close\r\n"), std::string::npos) << answer;
    EXPECT_TRUE(_log.Contains("unauthorized request"));
    EXPECT_EQ(_core.actionSystem->RunCount(), 0u);
    EXPECT_EQ(Post(Task()).status, 200) << "the caller with the token is served";
}

// The token's check runs on the server's network threads (at a full door, on the accepting one):
// it compares with the identity's kept copy of the GUID and never reads the GUID itself. A read of
// the stored GUID that takes 300 ms (the registry's lock held, its file busy) delays no caller.
TEST_F(AdministrationRestTest, TheTokensCheckNeverWaitsOnAReadOfTheGuid) {
    const std::string guid = Guid();
    _core.identification->SlowReads(std::chrono::milliseconds(300));
    const std::size_t readsBefore = _core.identification->Reads();
    const auto start = std::chrono::steady_clock::now();
    const auto statuses = CurlRepeated(_port, {"Authorization: Bearer " + guid}, Task(), 20);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(statuses, std::vector<int>(20, 200));
    EXPECT_EQ(_core.identification->Reads(), readsBefore);
    EXPECT_LT(took, Orvena::Testing::Scaled(std::chrono::seconds(1)));
}

// Before the identity's first read of the GUID has ended (or just after the agent was given a new
// one) the check has nothing to compare with and does not wait for it: the caller is told to come
// back, in words, and is served once the GUID is read.
TEST_F(AdministrationRestTest, BeforeTheGuidIsReadACallerIsToldToComeBackAndIsServedOnceItIs) {
    const std::string guid = Guid();
    _core.identification->DropCopy();
    const int socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(socket, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(_port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(socket, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    const std::string body = Task();
    const std::string request = "POST /task HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + guid +
                                "\r\nContent-Type: application/json\r\nContent-Length: " +
                                std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
    ASSERT_EQ(::send(socket, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
    std::string answer;
    char chunk[4096];
    const auto deadline = std::chrono::steady_clock::now() + Orvena::Testing::Scaled(std::chrono::seconds(60));
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd readable{socket, POLLIN, 0};
        if (::poll(&readable, 1, 1000) <= 0) continue;
        const ssize_t got = ::recv(socket, chunk, sizeof chunk, 0);
        if (got <= 0) break;
        answer.append(chunk, static_cast<std::size_t>(got));
    }
    ::close(socket);
    EXPECT_EQ(answer.rfind("HTTP/1.1 503 Service Unavailable\r\n", 0), 0u) << answer;
    EXPECT_NE(answer.find("Retry-After: 1\r\n"), std::string::npos) << answer;
    EXPECT_NE(answer.find("The agent's identity is being read; try again in a second."), std::string::npos) << answer;
    EXPECT_EQ(_core.actionSystem->RunCount(), 0u);
    _core.identification->SetGuid(guid);
    EXPECT_EQ(Post(Task()).status, 200);
}

TEST_F(AdministrationRestTest, StopClosesThePortAndStartOpensANewServer) {
    _service->Stop();
    EXPECT_FALSE(_service->IsRunning());
    EXPECT_EQ(Curl(_port, {"Authorization: Bearer " + Guid()}, Task()).status, 0) << "nothing listens";
    _service->Start();
    _port = _service->ListeningPort();
    EXPECT_EQ(Post(Task()).status, 200);
}

// A port the system picks, listened on as another program holding it would: given up by Release
// or at the end of the scope. Port() is 0 when none could be held.
class HeldPort {
public:
    HeldPort() : _socket(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in6 address{};
        address.sin6_family = AF_INET6;
        socklen_t length = sizeof address;
        if (_socket.Get() < 0 || ::bind(_socket.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(_socket.Get(), 4) != 0 || ::getsockname(_socket.Get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            return;
        }
        _port = ntohs(address.sin6_port);
    }
    std::uint16_t Port() const { return _port; }
    void Release() { _socket.Close(); }

private:
    Orvena::Common::FileDescriptor _socket;
    std::uint16_t _port = 0;
};

// A port another program holds when the service starts: told in one line, and the service
// serves once the port is free, tried again in the background.
TEST(AdministrationRestPortTest, APortTakenAtStartIsBoundOnceFree) {
    CapturedAgentLog log;
    CoreObjects core;
    HeldPort holder;
    const std::uint16_t port = holder.Port();
    ASSERT_NE(port, 0);

    AdministrationRest service(port, core.actionSystem, core.moduleValidator, core.coreModule, core.identification);
    const auto started = std::chrono::steady_clock::now();
    service.Start();
    EXPECT_FALSE(service.IsRunning());
    ASSERT_TRUE(Orvena::Testing::Eventually([&] { return log.Contains("Unable to start the REST service on port " + std::to_string(port)); }));
    // Its pauses: the first of 1 s, doubling up to 4 minutes.
    EXPECT_TRUE(log.Contains("trying again in 1 s, then after longer pauses (up to 240 s) until the port is free")) << log.Text();
    holder.Release();
    ASSERT_TRUE(Orvena::Testing::Eventually([&] { return service.IsRunning(); }, std::chrono::seconds(120)));
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::seconds(1)) << "the first try waits its pause";
    EXPECT_EQ(service.ListeningPort(), port);
    EXPECT_EQ(Curl(port, {"Authorization: Bearer " + core.identification->GetGuid()}, Task()).status, 200);
    EXPECT_EQ(log.Count("Unable to start the REST service"), 1u) << "one line, however many tries";
    service.Stop();
    EXPECT_FALSE(service.IsRunning());
}

// Stopped while it waits for its port, the service gives up its tries: past its first pause
// (1 s) the port is still free for anyone.
TEST(AdministrationRestPortTest, StopEndsTheTriesToBindAPortTaken) {
    CoreObjects core;
    HeldPort holder;
    const std::uint16_t port = holder.Port();
    ASSERT_NE(port, 0);
    AdministrationRest service(port, core.actionSystem, core.moduleValidator, core.coreModule, core.identification);
    service.Start();
    service.Stop();
    holder.Release();
    std::this_thread::sleep_for(std::chrono::seconds(2));
    EXPECT_FALSE(service.IsRunning()) << "no try after Stop";
    const Orvena::Common::FileDescriptor again(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_port = htons(port);
    EXPECT_EQ(::bind(again.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0)
        << "the port is free: " << std::strerror(errno);
}

// Sends `count` requests with a wrong token on one kept-alive connection, writing and reading
// side by side; the number of 401 answers read.
std::size_t SendRefusedRequests(std::uint16_t port, std::size_t count) {
    const int socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    EXPECT_GE(socket, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(socket, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    const std::string request = "POST /task HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer wrong\r\n"
                                "Content-Type: application/json\r\nContent-Length: 2\r\n\r\n{}";
    std::jthread writer([&] {
        // Bursts of requests; the reader drains the answers meanwhile.
        std::string burst;
        for (int i = 0; i < 100; ++i) burst += request;
        for (std::size_t sent = 0; sent < count; sent += 100) {
            const std::size_t bytes = std::min<std::size_t>(100, count - sent) * request.size();
            for (std::size_t at = 0; at < bytes;) {
                const ssize_t written = ::send(socket, burst.data() + at, bytes - at, MSG_NOSIGNAL);
                if (written <= 0) return;
                at += static_cast<std::size_t>(written);
            }
        }
    });
    const std::string answer = "HTTP/1.1 401";
    std::size_t answers = 0;
    std::string pending;
    char buffer[64 * 1024];
    // A bound against a hang, scaled like every wait of the suite (a loaded machine takes many
    // minutes for the 100,000); the loop ends on the count.
    const auto deadline = std::chrono::steady_clock::now() + Orvena::Testing::Scaled(std::chrono::minutes(5));
    while (answers < count && std::chrono::steady_clock::now() < deadline) {
        pollfd readable{socket, POLLIN, 0};
        if (::poll(&readable, 1, 1000) <= 0) continue;
        const ssize_t got = ::recv(socket, buffer, sizeof buffer, 0);
        if (got <= 0) break;
        pending.append(buffer, static_cast<std::size_t>(got));
        std::size_t at = 0;
        for (auto found = pending.find(answer); found != std::string::npos; found = pending.find(answer, at)) {
            ++answers;
            at = found + answer.size();
        }
        // Keeps only what may be the start of an answer that the next read completes.
        const std::size_t partial = pending.size() >= answer.size() ? pending.size() - (answer.size() - 1) : 0;
        pending.erase(0, std::max(at, partial));
    }
    ::shutdown(socket, SHUT_RDWR);
    writer.join();
    ::close(socket);
    return answers;
}

TEST(AdministrationRestLogTest, AHundredThousandRefusedRequestsGrowTheLogByLessThanAMegabyte) {
    // The level the agent runs at unless told otherwise.
    CapturedAgentLog log(Common::Logger::Information);
    CoreObjects core;
    AdministrationRest service(0, core.actionSystem, core.moduleValidator, core.coreModule, core.identification);
    service.Start();
    ASSERT_TRUE(service.IsRunning());
    const auto before = log.Text().size();
    constexpr std::size_t kRequests = 100'000;
    EXPECT_EQ(SendRefusedRequests(service.ListeningPort(), kRequests), kRequests);
    service.Stop();
    EXPECT_LT(log.Text().size() - before, 1024u * 1024u);
    EXPECT_GE(log.Count("unauthorized request"), 1u) << "the refusals still show";
    EXPECT_EQ(core.actionSystem->RunCount(), 0u);
}

TEST(AdministrationRestConstructionTest, AnExpiredIdentificationSystemThrows) {
    CoreObjects core;
    std::weak_ptr<Common::IIdentificationSystem> gone;
    EXPECT_THROW(AdministrationRest(0, core.actionSystem, core.moduleValidator, core.coreModule, gone), std::bad_weak_ptr);
}

}  // namespace
}  // namespace Orvena::CORE::Testing
