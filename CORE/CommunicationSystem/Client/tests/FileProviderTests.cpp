// Downloads of every type from a test communication node over HTTPS, with their size checks.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iostream>
#include <optional>
#include <regex>
#include <sstream>

#include <nlohmann/json.hpp>

#include "CORE/CommunicationSystem/Client/FileProvider.h"
#include "CORE/CommunicationSystem/Client/tests/ClientManagerTestSupport.h"
#include "Platform/AgentCommon/Paths.h"
#include "Platform/AgentCommon/TimedMutexInfo.h"
#include "Platform/AgentCommon/TransferLimits.h"
#include "Platform/TestSupport/CapturedAgentLog.h"
#include "Platform/TestSupport/TestServer.h"
#include "Platform/Windows/System/Clock.h"

namespace Orvena::CORE {
namespace {

using nlohmann::json;
using Orvena::Testing::TestServer;
using Orvena::Testing::TestServerOptions;
using Testing::ClientMachine;
using Testing::Nodes;

const std::string kBody = "0123456789";

// GET serves `body`; HEAD and GET both carry the name and the size the server claims. With
// `headFails` the node cannot tell the size.
std::size_t LinesWith(const std::string& log, const std::string& fragment) {
    std::istringstream lines(log);
    std::size_t count = 0;
    for (std::string line; std::getline(lines, line);) count += line.find(fragment) != std::string::npos;
    return count;
}

json Serving(const std::string& name, std::int64_t claimedSize, bool headFails = false, json extra = json::object()) {
    json rules = json::array();
    if (headFails) rules.push_back({{"method", "HEAD"}, {"action", "close"}});
    json serve = {{"status", 200},
                  {"body", kBody},
                  {"headers", json::array({json::array({"Content-Disposition",
                                                        "attachment; filename=" + name + "; size=" +
                                                            std::to_string(claimedSize)})})}};
    serve.update(extra);
    rules.push_back(serve);
    return {{"rules", rules}};
}

class FileProviderTest : public Testing::NodeTest {
protected:
    void SetUp() override {
        NodeTest::SetUp();
        _node->SetScript(Serving("f.bin", 10));
        _manager = std::make_shared<ClientManager>(_machine.Db(), nullptr, _machine.identification);
        _manager->Set(Nodes({_node->Url("/node")}));
        _provider = std::make_unique<FileProvider>(nullptr, _manager, _machine.Db());
        _target = std::filesystem::path(Common::Paths(Common::Paths::Data, true).AppData()) / "in" / "deeper";
        ASSERT_TRUE(Common::V2::DataBaseSchema::CreateTables());
    }

    std::unique_ptr<Common::DownloadFileResponseInfo> Download(std::int32_t type) {
        switch (type) {
            case FileProvider::Package:
                return _provider->DownloadPackageSync(31, _target.string(), 1, 10);
            case FileProvider::Catalog:
                return _provider->DownloadCatalogSync(31, _target.string(), 1);
            case FileProvider::Policy:
                return _provider->DownloadPolicy(31);
            case FileProvider::AgentInstaller:
                return _provider->DownloadAgentInstallerSync(31, _target.string(), 1);
            case FileProvider::OgxAgent:
                return _provider->DownloadOgxAgentSync(31, _target.string(), 1);
            case FileProvider::OzeAgentInstaller:
                return _provider->DownloadAgentInstallerByOZESync(31, _target.string(), 1);
        }
        return nullptr;
    }

    void StoreRemoteControl(const std::string& url) {
        Common::V2::DataBase access;
        const std::string sql = "INSERT OR REPLACE INTO V2_SETTINGS (Name, Value) VALUES ('" +
                                std::string(Common::V2::DataBase::kOgxUrlSetting) + "', '" + url + "');";
        ASSERT_EQ(sqlite3_exec(access.Session(), sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
    }

    // The GET targets the node received, in order.
    std::vector<std::string> Fetched() const {
        std::vector<std::string> targets;
        for (const auto& record : _node->Records())
            if (record.value("method", "") == "GET") targets.push_back(record["target"]);
        return targets;
    }

    enum class Cut { Nothing, Deadline, Stop };
    // Runs `run` on a thread of its own. Unless `cut` is Nothing, once `reached` holds it ends what
    // then hangs: the agent's stop (the spacing of the HTTP exchanges skipped), or `advance` on the
    // agent's clock. What `run` returned; nothing when it did not end within 60 s (the node goes
    // then, so that the test ends).
    std::optional<bool> RunAndCut(const std::function<bool()>& run, Cut cut, const std::function<bool()>& reached,
                                  std::chrono::seconds advance) {
        using namespace std::chrono_literals;
        const auto mutex = Common::TimedMutexInfo::GetHttpMutex();
        struct Lift {
            std::shared_ptr<Common::TimedMutexInfo> mutex;
            ~Lift() { mutex->KeepSpacing(); }
        } lift{mutex};
        auto running = std::async(std::launch::async, run);
        if (cut != Cut::Nothing) {
            EXPECT_TRUE(Orvena::Testing::Eventually(reached, 30s)) << "the request reached the node";
            if (cut == Cut::Stop) {
                mutex->SkipSpacing();
            } else {
                _clock->Advance(advance);
            }
        }
        if (running.wait_for(60s) != std::future_status::ready) {
            _node->Stop();
            return std::nullopt;
        }
        return running.get();
    }

    std::shared_ptr<ClientManager> _manager;
    std::unique_ptr<FileProvider> _provider;
    std::filesystem::path _target;
};

TEST_F(FileProviderTest, EveryTypeIsFetchedFromItsAddressIntoAFolderMadeOnUse) {
    StoreRemoteControl(_node->Url("/remote/agent.bin"));
    for (std::int32_t type : {0, 1, 3, 5, 6, 7}) {
        SCOPED_TRACE(type);
        const auto result = Download(type);
        ASSERT_TRUE(result);
        EXPECT_EQ(Orvena::Testing::ReadFile(result->filePath), kBody);
        EXPECT_EQ(std::filesystem::path(result->filePath).filename(), "f.bin");
    }
    EXPECT_EQ(Fetched(), (std::vector<std::string>{"/node/CommunicationNodeV2/File/0/31", "/node/CommunicationNodeV2/File/1/31",
                                                   "/node/CommunicationNodeV2/File/3/31", "/node/CommunicationNodeV2/File/5/31",
                                                   "/remote/agent.bin", "/node/api/agentupdate/com.orvenasoft.ovl.agent.windows"}));
    EXPECT_TRUE(std::filesystem::exists(std::filesystem::path(Common::Paths(Common::Paths::Data, true).AppData()) / "Downloads" /
                                        "Policy" / "f.bin"));
    EXPECT_TRUE(_machine.Logged("Catalog Downloaded successful: "));
    EXPECT_TRUE(_machine.Logged("OGX Agent Downloaded successful: "));
    EXPECT_TRUE(_machine.Logged("Agent installer was Downloaded successfully: "));
}

TEST_F(FileProviderTest, AFileShorterThanTheServerSaysIsKeptOrDeletedByType) {
    _node->SetScript(Serving("f.bin", 11));
    EXPECT_FALSE(Download(FileProvider::Catalog));
    EXPECT_TRUE(std::filesystem::exists(_target / "f.bin"));
    EXPECT_TRUE(_machine.Logged("Downloaded file missmatch: file size reported by server (11 bytes) and file size downloaded "
                                "(10 bytes)"));
    std::filesystem::remove(_target / "f.bin");
    EXPECT_FALSE(Download(FileProvider::AgentInstaller));
    EXPECT_FALSE(std::filesystem::exists(_target / "f.bin"));
    // A package of a size other than the caller's is deleted too.
    EXPECT_FALSE(_provider->DownloadPackageSync(31, _target.string(), 1, 11));
    EXPECT_FALSE(std::filesystem::exists(_target / "f.bin"));
}

TEST_F(FileProviderTest, APackageWithoutASizeIsReturnedWithAWarning) {
    const auto result = _provider->DownloadPackageSync(31, _target.string(), 1);
    ASSERT_TRUE(result);
    EXPECT_TRUE(_machine.Logged("Expected file size is 0 for file " + result->filePath + ", skipping size validation"));
}

TEST_F(FileProviderTest, TextsMustHaveTheLengthTheServerSays) {
    const auto text = _provider->DownloadConfigurationString(8);
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, kBody);
    _node->SetScript(Serving("config.xml", 12));
    EXPECT_FALSE(_provider->DownloadConfigurationString(8));
    EXPECT_FALSE(_provider->DownloadGatewaysString(8));
    // A text kept in memory is named as the node names it.
    EXPECT_TRUE(_machine.Logged("Configuration file missmatch: file size reported by server (12 bytes) and file size "
                                "downloaded (10 bytes). File name is File/2/8 "));
    EXPECT_TRUE(_machine.Logged("downloaded (10 bytes). File name is File/4/8 "));
    EXPECT_TRUE(_machine.Logged("Invalid download"));
    EXPECT_EQ(Fetched().back(), "/node/CommunicationNodeV2/File/4/8");
}

TEST_F(FileProviderTest, WhenTheNodeCannotTellTheSizeOnlyPackagesAndAgentsFromElsewherePass) {
    StoreRemoteControl(_node->Url("/remote/agent.bin"));
    _node->SetScript(Serving("f.bin", 10, true));
    for (std::int32_t type : {0, 1, 3, 5, 6, 7}) {
        SCOPED_TRACE(type);
        const bool passes = type == 0 || type == 6 || type == 7;
        EXPECT_EQ(static_cast<bool>(Download(type)), passes);
    }
    EXPECT_FALSE(_provider->DownloadConfigurationString(8));
    EXPECT_TRUE(_machine.Logged("File information for file 8 of kind 2 from node " + _node->Url() + "/node failed: "));
}

TEST_F(FileProviderTest, ASizeThatIsNoNumberFailsTheDownloadAndSaysWhy) {
    _node->SetScript({{"rules",
                       {{{"status", 200},
                         {"body", kBody},
                         {"headers", json::array({json::array({"Content-Disposition", "attachment; filename=c.xml; size=ten"})})}}}}});
    const std::size_t logBefore = _machine.Log().size();
    EXPECT_FALSE(_provider->DownloadConfigurationString(8));
    const std::string log = _machine.Log().substr(logBefore);
    EXPECT_EQ(LinesWith(log, "File information for file 8 of kind 2 from node " + _node->Url() +
                                 "/node failed: The node's file information has a size that is not a number of bytes in "
                                 "digits: \"ten\""),
              1u)
        << log;
    EXPECT_EQ(LinesWith(log, " ERR  "), 1u) << log;
}

TEST_F(FileProviderTest, ACutTransferLeavesNoFileAndAServerNameStaysInTheFolder) {
    _node->SetScript(Serving("f.bin", 10, false, {{"contentLength", 100}}));
    EXPECT_FALSE(Download(FileProvider::OzeAgentInstaller));
    EXPECT_TRUE(std::filesystem::is_empty(_target));

    _node->SetScript(Serving("../x", 10));
    const auto result = Download(FileProvider::OzeAgentInstaller);
    ASSERT_TRUE(result);
    EXPECT_EQ(std::filesystem::path(result->filePath), _target / "x");
    EXPECT_FALSE(std::filesystem::exists(_target.parent_path() / "x"));
}

// A configuration sent 2 bytes a second would take 97 days to reach the content limit: the
// download ends at its deadline on the agent's clock, or at once when the agent stops, and says
// which. A body past the content limit is refused in words: at its announced length, or where it
// passes the limit when it announces none.
TEST_F(FileProviderTest, AContentDownloadEndsAtItsDeadlineAtTheStopOrAtItsLimit) {
    using namespace std::chrono_literals;
    enum class End { Deadline, Stop, Limit };
    struct Case {
        const char* name;
        json get;
        End end;
        std::string line;
    };
    const std::uint64_t tooLarge = Common::TransferLimits::kContentBytes + 1024 * 1024;
    const std::vector<Case> cases = {
        {"2 bytes a second, the deadline", {{"trickle", 2}}, End::Deadline,
         "failed: the transfer passed its deadline of 300 s on the whole download (its size at no less than 16384 bytes "
         "a second): it is given up after "},
        {"2 bytes a second, the stop", {{"trickle", 2}}, End::Stop, "ended: the agent stops"},
        {"a length past the limit", {{"bodySize", tooLarge}}, End::Limit,
         "failed: the server announces " + std::to_string(tooLarge) +
             " bytes, more than the limit of 16777216 bytes that the agent takes"},
        {"no length, a body past the limit", {{"bodySize", tooLarge}, {"noContentLength", true}}, End::Limit,
         "failed: the answer passed the limit of 16777216 bytes that the agent takes of it"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        json get = c.get;
        get["method"] = "GET";
        // The node's file information announces more than the agent takes: the content limit
        // bounds the body.
        json script = Serving("config.xml", static_cast<std::int64_t>(tooLarge));
        script["rules"].insert(script["rules"].begin(), get);
        _node->SetScript(script);
        const std::size_t before = Fetched().size();
        // Without the deadline a trickle would never end.
        const auto downloaded = RunAndCut([&] { return _provider->DownloadConfigurationString(8) != nullptr; },
                                          c.end == End::Limit ? Cut::Nothing : c.end == End::Stop ? Cut::Stop : Cut::Deadline,
                                          [&] { return Fetched().size() > before; },
                                          Common::TransferLimits::kContentDownload);
        ASSERT_TRUE(downloaded.has_value()) << "it ended";
        EXPECT_FALSE(*downloaded);
        EXPECT_TRUE(_machine.Logged(c.line)) << c.line;
    }
}

// The size the node's file information announces bounds what is read of the file: a server that
// sends more, with or without a length, is given up once it passes it (within one piece of the
// transfer), in one line naming both sizes and the file, and nothing of it is kept.
TEST_F(FileProviderTest, ADownloadLongerThanItsFileInformationSaysIsGivenUpAtThatSize) {
    constexpr std::uint64_t kAnnounced = 200;
    constexpr std::uint64_t kSent = 10 * 1024 * 1024;
    // At most one piece of the transfer library past the announced size.
    constexpr std::uint64_t kMargin = 64 * 1024;
    struct Case {
        const char* name;
        std::int32_t type;
        bool contentLength;
    };
    const std::vector<Case> cases = {
        {"a catalog with its length", FileProvider::Catalog, true},
        {"a catalog without a length", FileProvider::Catalog, false},
        {"a configuration with its length", FileProvider::Configuration, true},
        {"a configuration without a length", FileProvider::Configuration, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const json disposition = json::array({json::array({"Content-Disposition", "attachment; filename=f.bin; size=" +
                                                                                      std::to_string(kAnnounced)})});
        json get = {{"method", "GET"}, {"status", 200}, {"bodySize", kSent}, {"headers", disposition}};
        if (!c.contentLength) get["noContentLength"] = true;
        _node->SetScript({{"rules", {{{"method", "HEAD"}, {"status", 200}, {"headers", disposition}}, get}}});
        const std::size_t logBefore = _machine.Log().size();
        if (c.type == FileProvider::Configuration) {
            EXPECT_FALSE(_provider->DownloadConfigurationString(8));
        } else {
            EXPECT_FALSE(Download(c.type));
            EXPECT_TRUE(std::filesystem::is_empty(_target)) << "nothing of it is kept";
        }
        const std::string log = _machine.Log().substr(logBefore);
        const std::string file = c.type == FileProvider::Configuration ? "/File/2/8" : "/File/1/31";
        const std::regex line(
            "Download of \\S+" + file + " failed: the server sends " +
            (c.contentLength ? std::to_string(kSent) + " bytes, not the " : std::string("more than the ")) +
            std::to_string(kAnnounced) + " bytes announced for the file: it is given up after (\\d+) bytes");
        std::smatch found;
        ASSERT_TRUE(std::regex_search(log, found, line)) << log;
        EXPECT_LE(std::stoull(found[1].str()), kAnnounced + kMargin);
        EXPECT_FALSE(std::regex_search(found.suffix().first, log.cend(), line)) << "one line";
        std::istringstream lines(log);
        for (std::string text; std::getline(lines, text);) {
            if (text.find(" ERR  ") != std::string::npos) {
                EXPECT_NE(text.find("Download of"), std::string::npos) << text;
            }
        }
    }
}

// The agent never asks for a part of a file: a 206 answer is the file only when its range covers
// the whole of it as the node's file information announces it. Any other range (or none) fails
// the download in one line that names the file and the range, and nothing of it is kept.
TEST_F(FileProviderTest, APartialAnswerIsTakenOnlyWhenItsRangeIsTheWholeFile) {
    struct Case {
        const char* name;
        std::optional<std::string> range;
        std::string body;
        std::string why;
    };
    const std::vector<Case> cases = {
        {"the whole file", "bytes 0-9/10", kBody, ""},
        {"no range", std::nullopt, kBody, "without a Content-Range"},
        {"the first half", "bytes 0-4/10", "01234", "with the range \"bytes 0-4/10\", not the whole file of 10 bytes"},
        {"the second half", "bytes 5-9/10", "56789", "with the range \"bytes 5-9/10\", not the whole file of 10 bytes"},
        {"an unknown complete length", "bytes 0-9/*", kBody, "with the range \"bytes 0-9/*\""},
        {"the first 10 bytes of a larger file", "bytes 0-9/20", kBody, "with the range \"bytes 0-9/20\""},
        {"another unit", "items 0-9/10", kBody, "with the range \"items 0-9/10\""},
    };
    const json disposition = json::array({json::array({"Content-Disposition", "attachment; filename=f.bin; size=10"})});
    for (const auto& [name, range, body, why] : cases) {
        SCOPED_TRACE(name);
        json headers = disposition;
        if (range) headers.push_back(json::array({"Content-Range", *range}));
        _node->SetScript({{"rules",
                           {{{"method", "HEAD"}, {"status", 200}, {"headers", disposition}},
                            {{"method", "GET"}, {"status", 206}, {"body", body}, {"headers", headers}}}}});
        const std::size_t logBefore = _machine.Log().size();
        const auto result = Download(FileProvider::Catalog);
        const std::string log = _machine.Log().substr(logBefore);
        if (why.empty()) {
            ASSERT_TRUE(result) << log;
            EXPECT_EQ(Orvena::Testing::ReadFile(result->filePath), kBody);
            std::filesystem::remove(result->filePath);
            continue;
        }
        EXPECT_FALSE(result);
        EXPECT_EQ(LinesWith(log, "/File/1/31 failed: the server answers 206 " + why), 1u) << log;
        EXPECT_EQ(LinesWith(log, " ERR  "), 1u) << "one line says it:\n" << log;
        EXPECT_TRUE(std::filesystem::is_empty(_target)) << "nothing of it is kept";
    }
}

// Each failed download, file information or upload is one ERR line naming the file, the node and
// why, whatever step failed and however many layers saw it; a retry or a check that follows adds
// no line at the warning or error level. A stop is no failure: one INF line, no ERR, no WRN.
TEST_F(FileProviderTest, EachFailureIsOneLineNamingTheFileTheNodeAndWhy) {
    using namespace std::chrono_literals;
    struct Case {
        const char* name;
        json rules;
        std::function<bool()> run;
        // What ends it, once its request reached the node; how far the deadline is.
        Cut then;
        std::chrono::seconds advance;
        // What the one line holds.
        std::string line;
    };
    const std::string node = _node->Url();
    const json sized = json::array({json::array({"Content-Disposition", "attachment; filename=f.bin; size=10"})});
    const json head = {{"method", "HEAD"}, {"status", 200}, {"headers", sized}};
    const auto outbox = std::filesystem::path(Common::Paths(Common::Paths::Outbox, true).AppData());
    const auto upload = outbox / "u.dat";
    _manager->SetFileExtensionListToUpload({".dat"});
    const auto catalog = [&] { return Download(FileProvider::Catalog) != nullptr; };
    const auto profileStatus = [&] {
        Common::FileVersionInformationRequest request;
        request.fileKind = FileProvider::Configuration;
        request.fileId = 8;
        return _manager->GetRemoteFileInformationStatus(request) != 0;
    };
    const auto sendOutbox = [&] {
        std::ofstream(upload, std::ios::binary) << std::string(16, 'x');
        return _manager->SendFilesInOutFolder();
    };
    const json stall = {{"action", "stall"}};
    const std::vector<Case> cases = {
        {"a download answered 404", {head, {{"method", "GET"}, {"status", 404}}}, catalog, Cut::Nothing, 0s,
         "Download of " + node + "/node/CommunicationNodeV2/File/1/31 failed: HTTP status 404"},
        {"a file information answered 500", {{{"method", "HEAD"}, {"status", 500}, {"headers", sized}}}, catalog,
         Cut::Nothing, 0s, "File information for file 31 of kind 1 from node " + node + "/node failed: answered 500 Internal Server Error"},
        {"a profile's status answered 500", {{{"method", "HEAD"}, {"status", 500}}}, profileStatus, Cut::Nothing, 0s,
         "File information for file 8 of kind 2 from node " + node + "/node failed: answered 500 Internal Server Error"},
        {"a file information of size 0",
         {{{"method", "HEAD"}, {"headers", json::array({json::array({"Content-Disposition", "attachment; filename=f.bin; size=0"})})}}},
         catalog, Cut::Nothing, 0s, "The node's information for file 31 of kind 1 gives no size: it is not downloaded (node " + node},
        {"a download past its deadline", {head, {{"method", "GET"}, {"trickle", 2}}}, catalog, Cut::Deadline,
         Common::TransferLimits::FileDeadline(10),
         "Download of " + node + "/node/CommunicationNodeV2/File/1/31 failed: the transfer passed its deadline of 300 s"},
        {"an upload past its deadline", {json{{"method", "POST"}, {"action", "stall"}}}, sendOutbox, Cut::Deadline, 1156s,
         "Upload of file " + upload.string() + " to node " + node + "/node failed: the exchange passed its deadline of 1156 s"},
        {"a download at the stop", {head, {{"method", "GET"}, {"trickle", 2}}}, catalog, Cut::Stop, 0s,
         "Download of " + node + "/node/CommunicationNodeV2/File/1/31 ended: the agent stops"},
        {"a file information at the stop", {json{{"method", "HEAD"}, {"action", "stall"}}}, catalog, Cut::Stop, 0s,
         "The GetRemoteFileInformation exchange with node " + node + "/node ended: the agent stops"},
        {"an upload at the stop", {json{{"method", "POST"}, {"action", "stall"}}}, sendOutbox, Cut::Stop, 0s,
         "The SendFile exchange with node " + node + "/node ended: the agent stops"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        _node->SetScript({{"rules", c.rules}});
        const std::size_t asked = _node->Records().size();
        const std::size_t logBefore = _machine.Log().size();
        // The last request the case makes is the one that hangs.
        const std::size_t requests = c.rules.size();
        const auto ran = RunAndCut(c.run, c.then, [&] { return _node->Records().size() >= asked + requests; }, c.advance);
        ASSERT_TRUE(ran.has_value()) << "it ended";
        EXPECT_FALSE(*ran);
        const std::string log = _machine.Log().substr(logBefore);
        const bool stop = c.then == Cut::Stop;
        EXPECT_EQ(LinesWith(log, " ERR  "), stop ? 0u : 1u) << log;
        EXPECT_EQ(LinesWith(log, " WRN  "), 0u) << log;
        // The line at its level.
        std::size_t told = 0;
        std::istringstream lines(log);
        for (std::string text; std::getline(lines, text);) {
            told += text.find(c.line) != std::string::npos && text.find(stop ? " INF  " : " ERR  ") != std::string::npos;
            EXPECT_EQ(text.find("Modified date is not valid"), std::string::npos) << text;
            EXPECT_EQ(text.find("conserverUri"), std::string::npos) << text;
        }
        EXPECT_EQ(told, 1u) << log;
        std::filesystem::remove(upload);
    }
}

// A file sent without its size, of which nobody announced one (a package whose task gives none),
// is given the deadline of the largest file the agent expects, not a configuration's 5 minutes:
// a large file over a slow link is not cut for lack of a length.
TEST_F(FileProviderTest, AFileOfUnknownSizeHasTheDeadlineOfTheLargestFile) {
    using namespace std::chrono_literals;
    const auto deadline = Common::TransferLimits::FileDeadline(Common::TransferLimits::kLargestFileBytes);
    ASSERT_GT(deadline, Common::TransferLimits::kContentDownload);
    json script = Serving("f.bin", 0);
    // Sent 2 bytes a second, without a length.
    const json trickle = {{"method", "GET"}, {"trickle", 2}};
    script["rules"].insert(script["rules"].begin(), trickle);
    _node->SetScript(script);
    auto download = std::async(std::launch::async, [&] { return _provider->DownloadPackageSync(31, _target.string(), 1) != nullptr; });
    ASSERT_TRUE(Orvena::Testing::Eventually([&] { return !Fetched().empty(); }, 30s));
    _clock->Advance(deadline);
    const bool ended = download.wait_for(60s) == std::future_status::ready;
    if (!ended) _node->Stop();
    ASSERT_TRUE(ended);
    EXPECT_FALSE(download.get());
    EXPECT_TRUE(_machine.Logged("failed: the transfer passed its deadline of " + std::to_string(deadline.count()) +
                                " s on the whole download"));
}

// A size is what bounds a download asked after its file information: an answer that gives none
// (no size, a size of 0, or any answer but 200, whose disposition describes no file) is of no use.
// Texts and files alike are refused in one line naming the file and why, and nothing is fetched.
TEST_F(FileProviderTest, AFileInformationWithoutASizeIsRefusedAndNothingIsFetched) {
    using Line = std::function<std::string(std::int32_t identifier, std::int32_t kind)>;
    struct Case {
        const char* name;
        json head;
        Line line;
    };
    const auto disposition = [](const std::string& value) {
        return json::array({json::array({"Content-Disposition", value})});
    };
    // An answer about the file that is of no use, and a failed exchange, which names the status.
    const auto refused = [this](const std::string& why) -> Line {
        return [this, why](std::int32_t identifier, std::int32_t kind) {
            return "The node's information for file " + std::to_string(identifier) + " of kind " + std::to_string(kind) +
                   " " + why + ": it is not downloaded (node " + _node->Url() + "/node)";
        };
    };
    const Line failed = [this](std::int32_t identifier, std::int32_t kind) {
        return "File information for file " + std::to_string(identifier) + " of kind " + std::to_string(kind) +
               " from node " + _node->Url() + "/node failed: answered 500 Internal Server Error";
    };
    const std::vector<Case> cases = {
        {"a size of 0", {{"headers", disposition("attachment; filename=f.bin; size=0")}}, refused("gives no size")},
        {"no size", {{"headers", disposition("attachment; filename=f.bin; modification-date=\"Wed, 12 Feb 2025 16:29:51 GMT\"")}},
         refused("gives no size")},
        {"an answer 500 with a disposition", {{"status", 500}, {"headers", disposition("attachment; filename=f.bin; size=10")}},
         failed},
        {"an answer 404 with a disposition", {{"status", 404}, {"headers", disposition("attachment; filename=f.bin; size=10")}},
         refused("answered 404 Not Found")},
    };
    struct Asked {
        std::int32_t kind;
        std::int32_t identifier;
        std::function<bool()> run;
    };
    const std::vector<Asked> downloads = {
        {FileProvider::Configuration, 8, [&] { return _provider->DownloadConfigurationString(8) != nullptr; }},
        {FileProvider::Gateways, 8, [&] { return _provider->DownloadGatewaysString(8) != nullptr; }},
        {FileProvider::Catalog, 31, [&] { return Download(FileProvider::Catalog) != nullptr; }},
        {FileProvider::Policy, 31, [&] { return Download(FileProvider::Policy) != nullptr; }},
        {FileProvider::AgentInstaller, 31, [&] { return Download(FileProvider::AgentInstaller) != nullptr; }},
    };
    for (const auto& [name, head, expected] : cases) {
        SCOPED_TRACE(name);
        json headRule = head;
        headRule["method"] = "HEAD";
        // The GET would serve a body: it must not be asked for.
        _node->SetScript({{"rules", {headRule, {{"method", "GET"}, {"body", kBody}}}}});
        for (const auto& download : downloads) {
            SCOPED_TRACE(download.kind);
            const std::size_t logBefore = _machine.Log().size();
            EXPECT_FALSE(download.run());
            const std::string log = _machine.Log().substr(logBefore);
            EXPECT_EQ(LinesWith(log, expected(download.identifier, download.kind)), 1u) << log;
            EXPECT_EQ(LinesWith(log, " ERR  "), 1u) << "one line says it:\n" << log;
        }
        EXPECT_TRUE(Fetched().empty());
        EXPECT_FALSE(std::filesystem::exists(_target));
    }
}

// A server that sends a file, but a trickle of it, is given up once a window of the minimum
// rate's length has passed below that rate, in one line saying so: not at its deadline, days
// later for a large file and the largest file's for one without a size.
TEST_F(FileProviderTest, ADownloadBelowTheMinimumRateEndsAtTheRatesBound) {
    using namespace std::chrono_literals;
    using namespace Common::TransferLimits;
    struct Case {
        const char* name;
        std::int32_t type;
        std::uint64_t announced;
    };
    const std::vector<Case> cases = {
        {"a catalog of 1 GiB", FileProvider::Catalog, 1024ull * 1024 * 1024},
        {"a package without a size", FileProvider::Package, 0},
    };
    for (const auto& [name, type, announced] : cases) {
        SCOPED_TRACE(name);
        ASSERT_GT(FileDeadline(announced > 0 ? announced : kLargestFileBytes), 100 * kRateWindow);
        json script = Serving("f.bin", static_cast<std::int64_t>(announced));
        // 2 bytes a second, without a length.
        script["rules"].insert(script["rules"].begin(), json{{"method", "GET"}, {"trickle", 2}});
        _node->SetScript(script);
        const std::size_t fetched = Fetched().size();
        const std::size_t logBefore = _machine.Log().size();
        auto download = std::async(std::launch::async, [&, type = type] {
            return (type == FileProvider::Package ? _provider->DownloadPackageSync(31, _target.string(), 1)
                                                  : Download(type)) != nullptr;
        });
        ASSERT_TRUE(Orvena::Testing::Eventually([&] { return Fetched().size() > fetched; }, 30s));
        _clock->Advance(kRateWindow);
        const bool ended = download.wait_for(60s) == std::future_status::ready;
        if (!ended) _node->Stop();
        ASSERT_TRUE(ended);
        EXPECT_FALSE(download.get());
        const std::string log = _machine.Log().substr(logBefore);
        // The clock stood at the window's end: the line gives its length.
        EXPECT_EQ(LinesWith(log, "in 60 s, less than the minimum of 1024 bytes a second: it is given up after "), 1u) << log;
        EXPECT_EQ(LinesWith(log, "passed its deadline"), 0u) << log;
        EXPECT_TRUE(std::filesystem::is_empty(_target)) << "nothing of it is kept";
    }
}

}  // namespace
}  // namespace Orvena::CORE
