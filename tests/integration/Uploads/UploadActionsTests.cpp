// The service's upload and log actions on the agent's real database, action system and
// communication system, against a test communication node over HTTPS on a driven clock: the
// outbox upload and its wait after failures, the queued process messages, folders packed,
// encrypted and sent on the server's request, and old diagnosis and inventory files removed.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "CORE/ActionSystem/ActionSystem.h"
#include "CORE/ActionSystem/DataAccess/DataSource.h"
#include "CORE/Actions/Service/ServiceActions.h"
#include "CORE/Actions/tests/ActionsDoubles.h"
#include "CORE/Business/ConfigurationManager.h"
#include "CORE/CommunicationSystem/Client/OutputQueue.h"
#include "CORE/CommunicationSystem/Client/tests/ClientManagerTestSupport.h"
#include "CORE/CommunicationSystem/Facade/CommunicationSystem.h"
#include "CORE/ModuleSystem/ModuleValidator.h"
#include "CORE/ModuleSystem/Private/ModuleManager.h"
#include "Platform/AgentCommon/Paths.h"
#include "Platform/AgentCommon/TextConversions.h"
#include "Platform/AgentCommon/WxTextConversions.h"
#include "Platform/AgentCommon/tests/PackedFileSupport.h"
#include "Platform/Outside/FakeSupport/OutsideFake.h"
#include "Base/Common/GlobalConstants.h"
#include "Platform/TestSupport/CapturedAgentLog.h"
#include "Platform/TestSupport/TestSupport.h"
#include "Platform/Windows/System/PlatformRoot.h"

namespace Orvena::CORE::Testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Common::ActionParameters;
using nlohmann::json;
using Orvena::Testing::Eventually;
using Orvena::Testing::ReadFile;
using Orvena::Testing::WriteFile;

// Both paths begin with the "/node" prefix that SetUp puts in the server address, and Bodies
// compares them with the whole recorded request target, so the prefix has to agree in all these
// places.
const std::string kMessagePath = "/node/CommunicationNodeV2/processMessage";
const std::string kUploadPath = "/node/CommunicationNodeV2/uploadFilev2";

// The result travels as JSON text inside the rule's body string, hence the dump. In these tests
// result 0 takes a message off the queue and 3 leaves it there.
json Answered(int result) { return {{"status", 200}, {"body", json{{"result", result}}.dump()}}; }
// The node's answer to an upload it took: how many bytes it received (not 0).
const json kUploaded = {{"status", 200}, {"body", "1"}};
const json kServerError = {{"status", 500}, {"body", ""}};

// The facade, with the extension lists it is handed recorded.
class RecordingFacade : public CommunicationSystem {
public:
    using CommunicationSystem::CommunicationSystem;
    // The list is copied before it is moved on to the real facade, and the lock is released before
    // that call, so the base class does not run under this mutex.
    void SetFileExtensionListToUpload(std::vector<std::string> extensions) override {
        {
            std::lock_guard guard(_mutex);
            _lists.push_back(extensions);
        }
        CommunicationSystem::SetFileExtensionListToUpload(std::move(extensions));
    }
    // Returns a copy, so a test can inspect the lists without holding the lock.
    std::vector<std::vector<std::string>> Lists() {
        std::lock_guard guard(_mutex);
        return _lists;
    }

private:
    std::mutex _mutex;
    std::vector<std::vector<std::string>> _lists;
};

// Packs a sparse file of the chosen size instead of the folder, when a size is chosen.
class SeamedServiceActions : public ServiceActions {
public:
    using ServiceActions::ServiceActions;
    // Left empty, the real packing runs; a value makes the size limit testable without producing
    // that much data.
    std::optional<std::uintmax_t> packedSize;

protected:
    // The file is first created empty and then stretched by resize_file, so its size is exact to
    // the byte. The code after packing sees an ordinary successful result.
    bool PackFolder(const std::string& folder, const std::string& zipPath) override {
        if (!packedSize) return ServiceActions::PackFolder(folder, zipPath);
        std::ofstream(zipPath, std::ios::binary | std::ios::trunc).close();
        fs::resize_file(zipPath, *packedSize);
        return true;
    }
};

// Looked up anew at each call. The true argument also makes the folder if it is missing, which
// matters to a test that puts something else in its place.
fs::path DataFolder() { return Common::Paths(Common::Paths::Data, true).AppData(); }
fs::path Outbox() { return Common::Paths(Common::Paths::Outbox, true).AppData(); }

// The names directly in a folder.
std::set<std::string> Names(const fs::path& folder) {
    std::set<std::string> names;
    // With the error code no exception is thrown: a folder that is missing or cannot be read
    // yields the names gathered so far, usually an empty set.
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec); !ec && it != fs::directory_iterator(); it.increment(ec))
        names.insert(it->path().filename().string());
    return names;
}

// A request of the server for a folder: its task, the file's name and the folder's kind.
ActionParameters FolderRequest(std::uint32_t task, const std::optional<std::string>& requestId,
                               const std::optional<std::string>& action) {
    // The numeric task and the text "RequestId" are separate parameters: the first comes back in
    // the statuses, the second names the uploaded file. An absent optional leaves its parameter
    // out altogether, which is a different case from an empty string: the first is answered with
    // "is required", the second with "Invalid".
    ActionParameters parameters;
    parameters.SetValue(Common::ParameterRequestId, task);
    parameters.SetValue(Common::ParameterProductCode, std::int32_t{0});
    if (requestId) parameters.SetValue("RequestId", Common::WxStringFromStdString(*requestId));
    if (action) parameters.SetValue("Action", Common::WxStringFromStdString(*action));
    return parameters;
}

class UploadActionsTest : public NodeTest {
protected:
    // The order matters. The base fixture supplies the node and the machine, the configuration is
    // stored before the manager that reads it is built, and the facade gets its server address
    // from that manager. The service comes last because it needs the dependencies, the facade, the
    // core table and the manager.
    void SetUp() override {
        NodeTest::SetUp();
        Common::AgentConfigurationInfo start;
        start.communications.port = 5000;
        start.communications.serverAddresses = {_node->Url("/node")};
        _machine.Store(start, _machine.Digest(_machine.ConfigFile()));
        manager = std::make_shared<ConfigurationManager>(_machine.Db());
        facade = std::make_shared<RecordingFacade>(_machine.Db(), Common::CodeModes::Service, _machine.identification);
        facade->Set(manager->GetAgentConfiguration().communications);

        // The action system and the core module are still empty here, because both are built later
        // and the module itself needs this object. They are filled in below as soon as they exist,
        // before the service is made.
        dependencies = std::make_shared<Common::ModuleDependencies>(
            std::weak_ptr<Common::IActionSystem>(), Common::AgentConfigurationInfo(), _machine.Db(), facade,
            std::weak_ptr<Common::IModule>(), _machine.identification, Common::CodeModes::Service);
        core = std::make_shared<TableModule>(dependencies);
        dependencies->coreModule = core;
        actionSystem = std::make_shared<ActionSystem>(_machine.Db(), stopFlag);
        // Scheduled work is resolved through the same core table that Run uses, so an action
        // started by the scheduler and one started by a test reach the same handler.
        actionSystem->LoadSchedulesInScheduler([this](std::uint32_t code, ActionParameters& parameters) {
            return core->GetAction(code, parameters).function;
        });
        dependencies->actionSystem = actionSystem;
        service = std::make_unique<SeamedServiceActions>(
            dependencies, facade, core->actions,
            [this](std::uint32_t code, const ActionParameters& parameters) { return core->GetAction(code, parameters); },
            manager);
        // By default the node accepts process messages, so statuses can be delivered. Tests that
        // upload add their own rule for the upload path.
        Serve({PostRule(kMessagePath, Answered(0))});
    }
    // The action system is stopped first, since its actions use the database and the node that the
    // base fixture takes down.
    void TearDown() override {
        actionSystem->Stop();
        NodeTest::TearDown();
    }


    // Runs a handler of the core table on this thread, as a worker would.
    void Run(std::uint32_t code, ActionParameters parameters = {}) {
        // The handler is bound to this test's own copy of the parameters. A default response is
        // expected even for refused or failed requests, because their outcome is reported in a
        // status message and not in the return value. The ASSERT leaves only this helper, not the
        // calling test.
        const auto action = core->GetAction(code, parameters);
        ASSERT_TRUE(action.function) << code;
        EXPECT_EQ(action.function(), Common::ActionResponse());
    }

    // Stored one-shot schedules of a code, as their next execution in seconds.
    std::vector<std::int64_t> OneShots(std::int64_t code) {
        std::vector<std::int64_t> next;
        const auto rows = _machine.Db()->Get(DataSource::kSchedulesTable, nullptr, nullptr, 0);
        // Column 1 holds the code, 3 the next execution and 5 is zero for a schedule that does not
        // repeat. A null result is read as no rows.
        for (const auto& row : rows ? rows->rows : decltype(rows->rows){}) {
            if (std::get<std::int64_t>(row[1]) == code && std::get<std::int64_t>(row[5]) == 0)
                next.push_back(std::get<std::int64_t>(row[3]));
        }
        return next;
    }

    // The bodies the node received on `path`, in order.
    std::vector<std::string> Bodies(const std::string& path) const {
        std::vector<std::string> bodies;
        for (const auto& record : _node->Records()) {
            if (record.value("target", "") != path) continue;
            // A recorded body is either kept in a file of its own or held in the record as base64;
            // both forms give the same raw bytes.
            bodies.push_back(record.contains("bodyFile") ? ReadFile(record["bodyFile"].get<std::string>())
                                                         : Common::Base64Decode(record.value("bodyBase64", "")));
        }
        return bodies;
    }
    // The texts of the process messages the node received, in order.
    std::vector<std::string> MessageTexts() const {
        std::vector<std::string> texts;
        for (const auto& body : Bodies(kMessagePath)) texts.push_back(json::parse(body).value("value", ""));
        return texts;
    }
    // The statuses of task `task` the node received, as their texts, in order.
    std::vector<std::string> StatusesOf(std::uint32_t task) const {
        std::vector<std::string> statuses;
        for (const auto& text : MessageTexts()) {
            // Parsing without exceptions lets plain texts such as "m1" pass through here: they
            // become a discarded value, which is not an object, and are skipped.
            const json status = json::parse(text, nullptr, false);
            if (status.is_object() && status.value("requestId", 0u) == task) statuses.push_back(text);
        }
        return statuses;
    }
    // Uploaded files as (name, content), in order.
    std::vector<std::pair<std::string, std::string>> Uploads() const {
        std::vector<std::pair<std::string, std::string>> files;
        for (const auto& body : Bodies(kUploadPath)) {
            // boundary CRLF, part headers with the file name, CRLF CRLF, content, boundary "--".
            const std::string boundary = body.substr(0, body.find("\r\n"));
            // The 10 is the length of filename=" with its opening quote, so the name starts right
            // after it.
            const auto nameAt = body.find("filename=\"") + 10;
            // The first blank line ends the part headers, so the same four bytes inside binary
            // content cannot be mistaken for it.
            const auto contentAt = body.find("\r\n\r\n") + 4;
            // Searched from the end, so that the closing boundary is found even if the content
            // should hold the same bytes.
            const auto contentEnd = body.rfind(boundary + "--");
            files.emplace_back(body.substr(nameAt, body.find('"', nameAt) - nameAt),
                               body.substr(contentAt, contentEnd - contentAt));
        }
        return files;
    }

    // The fixture owns these objects for the length of a test; the dependencies were handed the
    // action system and the module as weak pointers, so these members are what keeps them alive.
    std::shared_ptr<ConfigurationManager> manager;
    std::shared_ptr<RecordingFacade> facade;
    std::shared_ptr<Common::ModuleDependencies> dependencies;
    std::shared_ptr<TableModule> core;
    std::shared_ptr<std::atomic<bool>> stopFlag = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<ActionSystem> actionSystem;
    // Stays null except in the test that loads modules.
    std::shared_ptr<ModuleValidator> validator;
    std::unique_ptr<SeamedServiceActions> service;
};

// ---- the outbox upload ----

TEST_F(UploadActionsTest, FailedUploadsWaitLongerEachTimeUpToAnHourAndASuccessEndsTheWait) {
    Serve({PostRule(kUploadPath, kServerError)});
    WriteFile(Outbox() / "a.zipcore", "inventory");
    // Counts over the whole captured log, so the expected numbers add up through the test. The
    // word before the number keeps 3 from matching 13 or 63.
    const auto waitLogged = [&](int minutes) {
        return Logged("Waiting before retrying inventory upload file. Remaining " + std::to_string(minutes) + " minutes");
    };

    // Each failure waits one step more; a run during the wait uploads nothing.
    Run(ServiceUploads::kSendFiles);
    // The count is taken from the node, not assumed to be one, as a single run may post more than
    // once. Later checks compare against it.
    std::size_t uploads = Bodies(kUploadPath).size();
    // The first failure sets a wait of 3 minutes. The run inside it logs "Remaining 3 minutes" and
    // sends nothing; after 3 minutes the next run uploads, fails and sets 6. This goes on for 20
    // rounds up to 60, and the failure at the end of the last round would give 63 if there were no
    // ceiling.
    for (int minutes = 3; minutes <= 60; minutes += 3) {
        Run(ServiceUploads::kSendFiles);
        EXPECT_EQ(waitLogged(minutes), 1u) << minutes;
        EXPECT_EQ(Bodies(kUploadPath).size(), uploads) << minutes;
        _clock->Advance(std::chrono::minutes(minutes));
        Run(ServiceUploads::kSendFiles);
        EXPECT_GT(Bodies(kUploadPath).size(), uploads) << minutes;
        uploads = Bodies(kUploadPath).size();
    }
    // It stops growing at an hour.
    Run(ServiceUploads::kSendFiles);
    EXPECT_EQ(waitLogged(60), 2u);
    EXPECT_EQ(waitLogged(63), 0u);
    // The 32015 of the server waits as well.
    Run(ServiceUploads::kSendFilesRequested);
    EXPECT_EQ(waitLogged(60), 3u);
    // All the waits met so far had three minutes or more left, which is too long for an extra run
    // to be scheduled.
    EXPECT_TRUE(OneShots(ServiceUploads::kSendFiles).empty());

    // A success ends the wait: the next run uploads, and the next failure waits one step.
    Serve({PostRule(kUploadPath, kUploaded)});
    // The failure after the 60 minute round left a full hour to wait, so the clock has to pass it
    // before an upload can succeed.
    _clock->Advance(60min);
    Run(ServiceUploads::kSendFiles);
    EXPECT_TRUE(fs::is_empty(Outbox()));
    Serve({PostRule(kUploadPath, kServerError)});
    WriteFile(Outbox() / "b.zipcore", "inventory");
    // Counted before the run, to show that it went straight to uploading without being held back
    // by an old wait.
    const std::size_t waits = Logged("Waiting before retrying");
    Run(ServiceUploads::kSendFiles);
    EXPECT_EQ(Logged("Waiting before retrying"), waits);
    Run(ServiceUploads::kSendFiles);
    // The first of the two lines came from the opening round; the second shows that the wait
    // restarted at 3 minutes instead of going on from 60.
    EXPECT_EQ(waitLogged(3), 2u);
}

TEST_F(UploadActionsTest, AWaitShorterThanAStepRunsTheUploadAgainFiveSecondsAfterIt) {
    Serve({PostRule(kUploadPath, kServerError)});
    WriteFile(Outbox() / "a.zipcore", "inventory");
    Run(ServiceUploads::kSendFiles);
    // The failures here come after waits of 3, 6 and 9 minutes, so together with the first one
    // they leave a wait of 12.
    for (const int minutes : {3, 6, 9}) {
        _clock->Advance(std::chrono::minutes(minutes));
        Run(ServiceUploads::kSendFiles);
    }
    // 12 minutes to wait: with 10 left nothing is scheduled.
    _clock->Advance(2min);
    Run(ServiceUploads::kSendFiles);
    EXPECT_EQ(Logged("Remaining 10 minutes"), 1u);
    EXPECT_TRUE(OneShots(ServiceUploads::kSendFiles).empty());
    EXPECT_EQ(Logged("Resheduling inventory upload file"), 0u);

    // With 2 left, one more run 125 s from now.
    _clock->Advance(8min);
    Run(ServiceUploads::kSendFiles);
    EXPECT_EQ(Logged("Remaining 2 minutes"), 1u);
    EXPECT_EQ(Logged("Resheduling inventory upload file"), 1u);
    // 2 minutes are 120 seconds, and 5 more make 125. The comparison can be exact because the
    // driven clock stands still between the run and this line.
    EXPECT_EQ(OneShots(ServiceUploads::kSendFiles), std::vector<std::int64_t>{NowSeconds() + 125});
}

TEST_F(UploadActionsTest, TheModulesExtensionsInTheirOrderThenZipcoreAndOnlyThoseFilesGoOut) {
    const std::vector<std::pair<std::string, json>> modules{
        {"Orvena.Agent.RecordingOktLibrary.so", {".inv", ".dat"}}, {"Orvena.Agent.RecordingOtbLibrary.so", {".otb"}}};
    for (const auto& [file, extensions] : modules) {
        // The libraries are placed in the agent's executable folder before the module manager is
        // built.
        fs::copy_file(fs::path(ORV_RECORDING_MODULES_DIR) / file,
                      fs::path(Common::Paths(Common::Paths::Configuration, true).ExecutablePath()) / file,
                      fs::copy_options::overwrite_existing);
        // The extensions a module reports are set from here, so the test decides both their
        // content and their order.
        Orvena::Outside::WriteFakeConfiguration(Platform::Root(), file, {{"codes", json::array()}, {"extensions", extensions}});
    }
    validator = std::make_shared<ModuleValidator>(std::make_unique<ModuleManager>(dependencies));
    validator->SetConfiguredModules({1, 30});
    // The service learns the modules' extensions through the validator, so it must be set before
    // the upload runs.
    service->SetModuleValidator(validator);
    // Each file holds its own name. "f.ZIPCORE" shows that the match depends on case, and "g" that
    // a file without an extension stays behind.
    for (const auto* name : {"a.inv", "b.dat", "c.otb", "d.zipcore", "e.txt", "f.ZIPCORE", "g"}) WriteFile(Outbox() / name, name);
    Serve({PostRule(kUploadPath, kUploaded)});

    Run(ServiceUploads::kSendFiles);
    ASSERT_EQ(facade->Lists().size(), 1u);
    EXPECT_EQ(facade->Lists()[0], (std::vector<std::string>{".inv", ".dat", ".otb", ".zipcore"}));
    // Collected in a set because the order in which the files go out is not part of this check.
    std::set<std::string> uploaded;
    for (const auto& [name, content] : Uploads()) uploaded.insert(name);
    EXPECT_EQ(uploaded, (std::set<std::string>{"a.inv", "b.dat", "c.otb", "d.zipcore"}));
    EXPECT_EQ(Names(Outbox()), (std::set<std::string>{"e.txt", "f.ZIPCORE", "g"}));
}

// ---- queued process messages ----

Common::ProcessMessageRequest Message(const std::string& text) {
    // The text goes into the value field, which is the one MessageTexts reads back from the node.
    Common::ProcessMessageRequest request;
    request.actionCode = 7;
    request.value = Common::WxStringFromStdString(text);
    return request;
}

TEST_F(UploadActionsTest, QueuedMessagesReachTheNodeInOrderWithoutAnyoneDrainingTheQueue) {
    // No drain is run by the test: queuing a message adds the action that empties the queue, once
    // per message, as the three log lines at the end confirm.
    for (const auto* text : {"m1", "m2", "m3"}) facade->SendAsyncProcessMessage(Message(text));
    ASSERT_TRUE(Eventually([&] { return MessageTexts().size() == 3; }));
    EXPECT_EQ(MessageTexts(), (std::vector<std::string>{"m1", "m2", "m3"}));
    // The node records a message before the agent has its answer, so the queue may still hold the
    // last one for a moment after all three have arrived.
    EXPECT_TRUE(Eventually([&] { return OutputQueue(_machine.Db()).Size() == 0; }));
    EXPECT_EQ(Logged(">> action added"), 3u);
}

TEST_F(UploadActionsTest, ARefusedMessageStaysQueuedWithTheOnesBehindIt) {
    // The first rule serves one request and then gives way to the second: m1 is accepted, and m2
    // and whatever follows is refused.
    Serve({PostRule(kMessagePath, Answered(0), 1), PostRule(kMessagePath, Answered(3))});
    for (const auto* text : {"m1", "m2", "m3"}) facade->SendAsyncProcessMessage(Message(text));
    // Each queued message asks for a drain (one that finds another running returns at once).
    ASSERT_TRUE(Eventually([&] { return MessageTexts().size() >= 2 && OutputQueue(_machine.Db()).Size() == 2; }));
    // One more drain, now that things have settled, shows that m2 still blocks the queue. It may
    // have been sent several times by then, so the checks look at the first text and at the
    // absence of m3 instead of a full list.
    Run(ServiceUploads::kSendMessagesInQueue);
    const auto texts = MessageTexts();
    EXPECT_EQ(texts.front(), "m1");
    EXPECT_EQ(std::count(texts.begin(), texts.end(), "m3"), 0);
    // A second queue object on the same database sees the stored entries, so this checks what was
    // persisted.
    OutputQueue queue(_machine.Db());
    EXPECT_EQ(queue.Size(), 2);
    EXPECT_EQ(Common::StdStringFromWxString(queue.Pop(false)->value), "m2");
}

// ---- folders sent on request ----

std::string RandomBytes(std::size_t size) {
    // The fixed seed gives the same bytes in each run. They cover all byte values and hardly
    // compress, so the packed file has real bulk.
    std::mt19937 generator(7);
    std::string bytes(size, '\0');
    for (char& byte : bytes) byte = static_cast<char>(generator() & 0xFF);
    return bytes;
}

TEST_F(UploadActionsTest, TheLogFolderArrivesEncryptedUnderTheRequestIdAndItsSize) {
    // Written before the request, so that the agent encrypts with a key the test also holds and
    // can decrypt with.
    const auto key = Orvena::Testing::WriteKnownKeySetting();
    const fs::path logs = Common::Paths(Common::Paths::Logs, true).AppData();
    WriteFile(logs / "a.txt", RandomBytes(100'000));
    WriteFile(logs / "sub" / "b.log", "second log\n");
    WriteFile(DataFolder() / "outside.txt", "not a log");
    // The link leads out of the log folder; the exact file list below shows that neither it nor
    // its target is packed.
    fs::create_symlink(DataFolder() / "outside.txt", logs / "link.txt");
    Serve({PostRule(kMessagePath, Answered(0)), PostRule(kUploadPath, kUploaded)});
    // The periodic upload has run once, as it has 3 s after the start.
    Run(ServiceUploads::kSendFiles);
    const std::string logBefore = _machine.Log();

    Run(ServiceUploads::kSendAgentLogs, FolderRequest(77, "req-7", "logs"));
    const auto uploads = Uploads();
    ASSERT_EQ(uploads.size(), 1u);
    const auto& [name, content] = uploads[0];
    // The size in the name is that of the encrypted file, not of the zip inside it.
    EXPECT_EQ(name, "req-7_" + std::to_string(content.size()) + ".zipcore");
    EXPECT_TRUE(fs::is_empty(Outbox()));
    for (const auto& file : Names(DataFolder())) EXPECT_EQ(file.find("req-7"), std::string::npos) << file;

    Orvena::Testing::TempDir temp;
    WriteFile(temp.Path() / "upload", content);
    ASSERT_TRUE(Orvena::Testing::DecryptWithOpenssl(key, temp.Path() / "upload", temp.Path() / "upload.zip"));
    auto files = Orvena::Testing::ReadZip(temp.Path() / "upload.zip").files;
    // The agent's own log was written on while it was packed: what was there before is there.
    const std::string logName = fs::path(Common::Paths(Common::Paths::Logs, false).LogFile()).filename().string();
    ASSERT_TRUE(files.count(logName));
    EXPECT_EQ(files[logName].substr(0, logBefore.size()), logBefore);
    // The live log has been compared by its beginning; with it gone, the rest can be compared
    // exactly, which also catches extra files.
    files.erase(logName);
    EXPECT_EQ(files, (std::map<std::string, std::string>{{"a.txt", ReadFile(logs / "a.txt")}, {"sub/b.log", "second log\n"}}));

    // Statuses travel through the message queue and can arrive after the handler has returned, so
    // they are waited for.
    ASSERT_TRUE(Eventually([&] { return StatusesOf(77).size() == 2; }));
    // Compared as raw text, so the field order and spacing of the status JSON count as well as the
    // values.
    EXPECT_EQ(StatusesOf(77), (std::vector<std::string>{ReadFile(fs::path(ORV_UPLOADS_TEST_DATA) / "StatusPacking.json"),
                                                        ReadFile(fs::path(ORV_UPLOADS_TEST_DATA) / "StatusSent.json")}));
}

TEST_F(UploadActionsTest, RefusedRequestsSendTheirReasonAndTouchNothing) {
    fs::create_directories(DataFolder() / "Diagnosis");
    WriteFile(DataFolder() / "Diagnosis" / "d.txt", "diagnosis");
    // The id becomes part of a file name, hence the cases with path separators, a space, no
    // characters and 129 characters.
    const struct Case {
        std::uint32_t code;
        std::optional<std::string> requestId;
        std::optional<std::string> action;
        std::string reason;
    } cases[] = {
        {32032, std::nullopt, "Logs", "RequestId parameter is required"},
        {32032, "r1", std::nullopt, "Action parameter is required"},
        {32032, "r2", "Everything", "Invalid action parameter value"},
        {32033, "r3", "Diagnosis", "Invalid action parameter value"},
        {32033, "r4", "", "Invalid action parameter value"},
        {32032, "../x", "Logs", "Invalid requestId parameter value"},
        {32032, "a/b", "Logs", "Invalid requestId parameter value"},
        {32032, "", "Logs", "Invalid requestId parameter value"},
        {32032, "a b", "Logs", "Invalid requestId parameter value"},
        {32032, std::string(129, 'x'), "Logs", "Invalid requestId parameter value"},
    };
    const auto dataBefore = Names(DataFolder());
    std::uint32_t task = 100;
    // The tasks are numbered 101 to 110, which ties each status to its case. The loop below counts
    // through the same numbers again.
    for (const Case& refused : cases) Run(refused.code, FolderRequest(++task, refused.requestId, refused.action));

    task = 100;
    for (const Case& refused : cases) {
        ++task;
        // A single status is expected: a refused request does not get as far as the packing status
        // that accepted ones send first.
        ASSERT_TRUE(Eventually([&] { return StatusesOf(task).size() == 1; })) << refused.reason;
        EXPECT_EQ(json::parse(StatusesOf(task)[0]),
                  (json{{"requestId", task}, {"productCode", 0}, {"status", 8}, {"message", refused.reason}}));
    }
    EXPECT_EQ(Names(DataFolder()), dataBefore);
    EXPECT_TRUE(fs::is_empty(Outbox()));
    EXPECT_TRUE(Uploads().empty());
    EXPECT_EQ(Logged("The requestId parameter is necessary for execute this action"), 1u);
    EXPECT_EQ(Logged("The action parameter is necessary for execute this action"), 1u);
    EXPECT_EQ(Logged("The action parameter has an invalid value: Everything"), 1u);
}

TEST_F(UploadActionsTest, ThePackedFolderMayHoldExactly150MiB) {
    // No upload has run, so the outbox is not sent: the file stays there to be looked at.
    service->packedSize = 157'286'400;
    Run(ServiceUploads::kSendAgentLogs, FolderRequest(201, "big", "Data"));
    // The cipher adds one block of padding.
    const fs::path sent = Outbox() / "big_157286416.zipcore";
    EXPECT_TRUE(fs::exists(sent));
    // Removed so that the outbox can be checked for being empty after the second request.
    fs::remove(sent);
    // Packing and enciphering 150 MiB in a sanitizer build on a busy machine takes a while.
    ASSERT_TRUE(Eventually([&] { return StatusesOf(201).size() == 2; }, 5min));
    EXPECT_EQ(json::parse(StatusesOf(201)[1])["status"], 2);

    // One byte over the limit. The size is known only after packing, so the packing status still
    // comes first and the failure second.
    service->packedSize = 157'286'401;
    const auto dataBefore = Names(DataFolder());
    Run(ServiceUploads::kSendAgentLogs, FolderRequest(202, "big", "Data"));
    ASSERT_TRUE(Eventually([&] { return StatusesOf(202).size() == 2; }, 5min));
    EXPECT_EQ(json::parse(StatusesOf(202)[1])["message"], "Compressed file size (157286401 bytes) exceeds the 150 MB limit");
    // The oversized zip must not be left behind in the data folder.
    EXPECT_EQ(Names(DataFolder()), dataBefore);
    EXPECT_TRUE(fs::is_empty(Outbox()));
}

TEST_F(UploadActionsTest, AnOutboxThatCannotBeWrittenFailsTheRequestAndLeavesNoTemporaries) {
    // Asking for the outbox's path would make the folder again.
    const fs::path outbox = Outbox();
    fs::remove_all(outbox);
    // A regular file now has the outbox's name, so nothing can be moved into it, although packing
    // and encrypting still work.
    WriteFile(outbox, "a file where the outbox should be");
    const auto dataBefore = Names(DataFolder());
    Run(ServiceUploads::kSendAgentLogs, FolderRequest(301, "blocked", "Logs"));
    ASSERT_TRUE(Eventually([&] { return StatusesOf(301).size() == 2; }));
    EXPECT_EQ(json::parse(StatusesOf(301)[1])["message"], "Failed to move file to outbox");
    // The same names as before mean that the zip and the encrypted file were cleaned up after the
    // failed move.
    EXPECT_EQ(Names(DataFolder()), dataBefore);
    EXPECT_EQ(ReadFile(outbox), "a file where the outbox should be");
}

// ---- old files ----

TEST_F(UploadActionsTest, OldDiagnosisAndInventoryFilesGoOnlyPastTheirAges) {
    // The file time is set relative to the agent's driven clock, not the machine's, because ages
    // are measured against it. The "@" form gives touch the time in seconds since the epoch.
    const auto touch = [&](const fs::path& file, std::chrono::seconds age) {
        WriteFile(file, "x");
        const auto result = Orvena::Testing::RunProcess(
            "/usr/bin/touch", {"-d", "@" + std::to_string(NowSeconds() - age.count()), file.string()});
        ASSERT_EQ(result.exitStatus, 0) << result.output;
    };
    const fs::path diagnosis = DataFolder() / "Diagnosis";
    const fs::path inventories = DataFolder() / "OYRInventories";
    // 21,600 minutes are 15 days and 43,200 are 30. The diagnosis files lie one minute on either
    // side of their limit.
    touch(diagnosis / "old.dmp", 21'600min + 1min);
    touch(diagnosis / "young.dmp", 21'600min - 1min);
    touch(inventories / "old.xml", 43'200min + 1min);
    // Past the diagnosis age but short of the inventory age, so it would be lost if both folders
    // shared the shorter limit.
    touch(inventories / "middle.xml", 21'600min + 1min);
    // Old enough for either limit, but directly in the data folder, which the clean-up leaves
    // alone.
    touch(DataFolder() / "other.xml", 43'200min + 1min);

    Run(ServiceUploads::kDeleteOldInventories);
    EXPECT_EQ(Names(diagnosis), std::set<std::string>{"young.dmp"});
    EXPECT_EQ(Names(inventories), std::set<std::string>{"middle.xml"});
    EXPECT_TRUE(fs::exists(DataFolder() / "other.xml"));
    EXPECT_EQ(Logged("Removing old inventories"), 1u);
}

}  // namespace
}  // namespace Orvena::CORE::Testing
