#include "Deployment/KVDeployment/StatusRetryQueue.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "Deployment/KVDeployment/tests/OptionsTestSupport.h"
#include "Deployment/KVDeployment/tests/StatusTestSupport.h"
#include "Platform/Windows/System/Clock.h"

namespace KVDeployment {
namespace {

using Testing::Narrow;
using ::testing::HasSubstr;

constexpr const wchar_t* kQueueFile = L"C:\\Deploy\\r2.txt";
// The expected queue lines below spell this id out, so changing it means changing those literals
// as well.
constexpr const wchar_t* kId = L"6c1f0e58-2b7a-4d8e-9f3a-0b1c2d3e4f50";
const KVCore::CGuid kDeploymentId = KVCore::CGuid::Parse(kId);

std::chrono::system_clock::time_point StartTime() {
    // 2026-03-01T00:00:00Z
    return std::chrono::system_clock::time_point(std::chrono::seconds(1'772'323'200));
}

// Gives each test a handler, a queue folder and a clock that moves only when the test advances it.
// A queue built by MakeQueue starts with no retry time, so its first pass over an existing file
// sends at once.
class StatusRetryQueueTest : public Testing::StatusHandlerTest {
protected:
    StatusRetryQueueTest() {
        handler = Install(KVDEPLOYMENT_STATUS_HANDLER, L"C:\\Handlers\\Online.dll");
        std::filesystem::create_directories(Platform::MapPath(L"C:\\Deploy"));
    }

    CStatusRetryQueue MakeQueue() { return CStatusRetryQueue(CStatusClient(handler), kQueueFile); }

    // Kind 0 is a patch report and carries status id 99; kind 1 is a machine report, whose status
    // id stays 0. The state number is read by the table of its kind, so 99 under kind 0 is written
    // as "Finished" and 34 under kind 1 as "VorlentaPending".
    static CPingRecord Record(std::int32_t kind, std::int32_t state, KVCore::CDateTime created,
                              std::wstring result = L"NR", std::wstring uri = L"https://track.example/s") {
        return CPingRecord{kind, std::move(uri), kDeploymentId, 7, kind == 0 ? 99 : 0, state, false, true,
                           std::move(result), created};
    }
    // Measured from the manual clock, so Ago(1800) at the start time is exactly 23:30:00 on the
    // previous day.
    KVCore::CDateTime Ago(std::int64_t seconds) const {
        return KVCore::CDateTime::UtcNow() - KVCore::CTimeSpan::FromSeconds(seconds);
    }
    std::string QueueText() { return Orvena::Testing::ReadFile(Platform::MapPath(kQueueFile)); }
    bool QueueExists() { return std::filesystem::exists(Platform::MapPath(kQueueFile)); }
    void WriteQueue(const std::string& text) { Orvena::Testing::WriteFile(Platform::MapPath(kQueueFile), text); }
    // Builds the expected file content from the same ToLine the queue format uses, which lets
    // tests compare the whole file byte for byte.
    static std::string Lines(const PingQueue& records) {
        std::string text;
        for (const auto& record : records) text += record.ToLine();
        return text;
    }

    // Must be declared before scopedClock, which is initialized from it. Both are in place before
    // the constructor body runs.
    std::shared_ptr<Platform::ManualClock> clock = std::make_shared<Platform::ManualClock>(StartTime());
    Platform::ScopedClock scopedClock{clock};
    std::wstring handler;
};

TEST_F(StatusRetryQueueTest, LinesAreWrittenByteForByte) {
    // A tick is 100 ns, so 1234567 ticks fill all seven decimals of the written time and would
    // show any rounding.
    const KVCore::CDateTime created(KVCore::CDateTime::UtcNow().GetTicks() + 1234567, KVCore::DateTimeKind::Utc);
    EXPECT_EQ(Record(0, 99, created).ToLine(),
              "0|https://track.example/s|6c1f0e58-2b7a-4d8e-9f3a-0b1c2d3e4f50|7|99|Finished|false|true|NR|"
              "2026-03-01T00:00:00.1234567Z\r\n");
    CPingRecord machine = Record(1, 34, created, L"1603", L"");
    machine.machineId = -2;
    machine.isFailure = true;
    EXPECT_EQ(machine.ToLine(),
              "1||6c1f0e58-2b7a-4d8e-9f3a-0b1c2d3e4f50|-2|0|VorlentaPending|true|true|1603|2026-03-01T00:00:00.1234567Z\r\n");
    // Both read back to what was written.
    for (const CPingRecord& record : {Record(0, 99, created), machine}) {
        std::string line = record.ToLine();
        // ToLine ends the line with CR LF, while Parse takes the line without its terminator.
        line.resize(line.size() - 2);
        EXPECT_EQ(CPingRecord::Parse(line).ToLine(), record.ToLine());
    }
}

TEST_F(StatusRetryQueueTest, MalformedLinesAreRefused) {
    const std::string good = "0|u|6c1f0e58-2b7a-4d8e-9f3a-0b1c2d3e4f50|7|99|Finished|false|true|NR|2026-03-01T00:00:00.0000000Z";
    // The text after the leading kind still holds nine fields, so putting "0|a|b" before it gives
    // twelve where Parse accepts ten.
    const auto eleven = Testing::Caught<KVCore::CArgumentException>([&] { CPingRecord::Parse("0|a|b" + good.substr(1)); });
    ASSERT_TRUE(eleven);
    EXPECT_EQ(eleven->GetParamName(), L"record");
    EXPECT_THAT(Narrow(eleven->GetMessage()), HasSubstr("Malformed ping: [0|a|b|u|"));
    // The state name is read by the kind's table: "Executing" is no machine state.
    const std::string executing = "1" + good.substr(1, good.find("Finished") - 1) + "Executing" +
                                  good.substr(good.find("Finished") + 8);
    EXPECT_THROW(CPingRecord::Parse(executing), KVCore::CArgumentOutOfRangeException);
    EXPECT_NO_THROW(CPingRecord::Parse("0" + executing.substr(1)));
    EXPECT_ANY_THROW(CPingRecord::Parse(good.substr(0, good.find("Finished")) + "finished|false|true|NR|x"));
    EXPECT_EQ(CPingRecord::Parse("5" + good.substr(1)).state, 0);  // an unknown kind keeps no state
}

TEST_F(StatusRetryQueueTest, ReportWhileARetryIsPendingIsOnlyAppended) {
    // The single 1237 makes the first patch report wait for a retry. Calls after the scripted list
    // succeed, which is why the later pass can empty the queue.
    Configure(handler, {{"results", {{"ReportPatchStatusOnline", {1237}}}}});
    CStatusRetryQueue queue = MakeQueue();
    queue.SendStatusMessage(L"https://track.example/s", kDeploymentId, 7, 99, L"NR", PatchStateTarget::Finished, false, true);
    ASSERT_TRUE(queue.GetNextRetryTime());
    EXPECT_EQ(*queue.GetNextRetryTime(), KVCore::CDateTime::UtcNow() + StatusRetryLimits::FastRetryInterval);
    // One second short of the 300 second fast interval, so neither the new report nor the explicit
    // pass may reach the handler.
    clock->Advance(std::chrono::seconds(299));
    // The overload without a status id makes a machine report. It goes to the end of the file,
    // stamped with the time of the report and not the time of sending.
    queue.SendStatusMessage(L"https://track.example/s", kDeploymentId, 7, L"NR", MachineStateTarget::Finished, false, true);
    queue.SendFailedStatusMessages();
    EXPECT_EQ(Reports(handler).size(), 1u);
    const PingQueue waiting = StatusQueueFile::Read(kQueueFile);
    ASSERT_EQ(waiting.size(), 2u);
    EXPECT_EQ(waiting[1].kind, 1);
    EXPECT_EQ(waiting[1].created, KVCore::CDateTime::UtcNow());

    // Once due, the next call sends the whole backlog in order.
    clock->Advance(std::chrono::seconds(1));
    queue.SendFailedStatusMessages();
    const auto reports = Reports(handler);
    ASSERT_EQ(reports.size(), 3u);
    EXPECT_EQ(reports[1]["slot"], 7);
    EXPECT_EQ(reports[2]["slot"], 9);
    // The delivered timestamp is the one stored when the report was made, so waiting in the queue
    // does not shift it.
    EXPECT_EQ(reports[2]["fields"]["timestamp"], waiting[1].created.GetTicks());
    EXPECT_FALSE(QueueExists());
    EXPECT_FALSE(queue.GetNextRetryTime());
}

TEST_F(StatusRetryQueueTest, RetriedRecordKeepsItselfAndEverythingBehindIt) {
    const PingQueue backlog{Record(0, 4, Ago(180)), Record(0, 5, Ago(120)), Record(1, 43, Ago(60), L"0")};
    StatusQueueFile::Append(kQueueFile, backlog);
    // The first record is delivered and the second gets 1237, which ends the pass. The third is
    // never offered, so the order of reports survives the retry.
    Configure(handler, {{"results", {{"ReportPatchStatusOnline", {0, 1237}}}}});
    CStatusRetryQueue queue = MakeQueue();
    queue.SendFailedStatusMessages();
    EXPECT_EQ(Reports(handler).size(), 2u);
    EXPECT_EQ(QueueText(), Lines(PingQueue{backlog[1], backlog[2]}));
    ASSERT_TRUE(queue.GetNextRetryTime());
    EXPECT_EQ(*queue.GetNextRetryTime() - KVCore::CDateTime::UtcNow(), StatusRetryLimits::FastRetryInterval);
}

TEST_F(StatusRetryQueueTest, PassOutcomes) {
    // One pass over a backlog: results are handed out call by call, remaining counts the records
    // still queued afterwards, and an empty retrySeconds means no retry is scheduled.
    struct Case {
        const char* name;
        PingQueue backlog;
        nlohmann::json results;
        std::size_t remaining;
        std::optional<std::int64_t> retrySeconds;
        std::vector<std::string> traced;
    };
    // The limit for fast retries is twenty minutes before now, 23:40:00 here. A record created at
    // 23:30:00 is older and gives 7200 seconds, while one created at exactly 23:40:00 still gives
    // 300. The 17-day-old record is offered once before it is abandoned: had it been skipped
    // unsent, the next record would have received its 1237 and stayed. Once a pass has turned slow
    // it stays slow, even when the record that then waits is only 10 seconds old.
    const Case cases[] = {
        {"old record slows the retries", {Record(0, 5, Ago(1800)), Record(0, 6, Ago(10))}, {1237}, 2, 7200,
         {"Status message switching to slow retries '2026-02-28T23:40:00.0000000Z', '2026-02-28T23:30:00.0000000Z'."}},
        {"twenty minutes is not old yet", {Record(0, 5, Ago(1200))}, {1237}, 1, 300, {}},
        {"too old is abandoned and the pass goes on", {Record(0, 5, Ago(17 * 86400)), Record(0, 6, Ago(10))}, {1237, 0}, 0,
         std::nullopt, {"Status message switching to slow retries", "Status message exceeding max age was abandoned."}},
        {"slow stays slow behind an abandoned one",
         {Record(0, 5, Ago(17 * 86400)), Record(0, 6, Ago(10))}, {1237, 1237}, 1, 7200,
         {"Status message switching to slow retries", "Status message exceeding max age was abandoned."}},
        {"a refusal drops only that record", {Record(0, 5, Ago(10)), Record(0, 6, Ago(5))}, {50, 0}, 0, std::nullopt,
         {"Failed to send online status message: 50."}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Replace, unlike Append, discards what the previous case left in the file.
        StatusQueueFile::Replace(kQueueFile, c.backlog);
        Configure(handler, {{"results", {{"ReportPatchStatusOnline", c.results}}}});
        Testing::DeployTraceCapture trace;
        PingQueue queue = StatusQueueFile::Read(kQueueFile);
        CStatusClient client(handler);
        // The pass removes finished records from the vector it is given and returns the wait until
        // the next attempt, or nothing when no retry is needed.
        const auto interval = SendStatusMessages(queue, client);
        EXPECT_EQ(queue.size(), c.remaining);
        if (c.retrySeconds) {
            ASSERT_TRUE(interval);
            EXPECT_EQ(interval->GetTicks(), *c.retrySeconds * KVCore::CTimeSpan::TicksPerSecond);
        } else {
            EXPECT_FALSE(interval);
        }
        std::vector<std::string> warningsAndErrors;
        for (const auto& line : trace.Lines()) {
            const std::string narrow = Narrow(line);
            // Only warnings and errors are compared, so informational lines such as the one
            // written by Read do not disturb the count.
            if (narrow.find(" W ") != std::string::npos || narrow.find(" E ") != std::string::npos) {
                warningsAndErrors.push_back(narrow);
            }
        }
        ASSERT_EQ(warningsAndErrors.size(), c.traced.size());
        for (std::size_t i = 0; i < c.traced.size(); ++i) EXPECT_THAT(warningsAndErrors[i], HasSubstr(c.traced[i]));
    }
}

TEST_F(StatusRetryQueueTest, ResultTextChoosesTheOperation) {
    // "NR" in any letter case selects the operation without a result code, slot 7 for patches and
    // 9 for machines. Other text is converted to a signed number and goes to slot 8 or 10.
    StatusQueueFile::Append(kQueueFile, PingQueue{Record(0, 5, Ago(3), L"nr"), Record(0, 5, Ago(2), L"-2147467259"),
                                                  Record(1, 42, Ago(1), L"Nr"), Record(1, 1, Ago(1), L"1603")});
    MakeQueue().SendFailedStatusMessages();
    const auto reports = Reports(handler);
    ASSERT_EQ(reports.size(), 4u);
    EXPECT_EQ(reports[0]["slot"], 7);
    EXPECT_EQ(reports[1]["slot"], 8);
    EXPECT_EQ(reports[1]["fields"]["resultCode"], -2147467259);
    EXPECT_EQ(reports[2]["slot"], 9);
    EXPECT_EQ(reports[3]["slot"], 10);
    EXPECT_EQ(reports[3]["fields"]["resultCode"], 1603);
    EXPECT_EQ(reports[3]["fields"]["state"], 1);
}

TEST_F(StatusRetryQueueTest, EmptyUriStillMakesTenFields) {
    // Every call asks for a retry, so the report stays in the file where its line can be
    // inspected.
    Configure(handler, {{"defaultResult", 1237}});
    CStatusRetryQueue queue = MakeQueue();
    queue.SendStatusMessage(L"", kDeploymentId, 7, 99, L"NR", PatchStateTarget::Finished, false, true);
    // The empty URI keeps both of its separators; dropping one would leave nine fields and make
    // the line unreadable.
    EXPECT_THAT(QueueText(), ::testing::StartsWith("0||6c1f0e58-"));
    const PingQueue waiting = StatusQueueFile::Read(kQueueFile);
    ASSERT_EQ(waiting.size(), 1u);
    EXPECT_EQ(waiting[0].trackingServiceUri, L"");
    EXPECT_EQ(Reports(handler).at(0)["uri"], "");
}

TEST_F(StatusRetryQueueTest, UnreadableLinesAreDroppedAndTheOthersRead) {
    const std::string first = Record(0, 5, Ago(2)).ToLine();
    const std::string second = Record(0, 6, Ago(1)).ToLine();
    // Splits the URI with an extra separator, giving eleven fields. The text taken from first
    // keeps its CR LF, so second starts on a line of its own.
    const std::string eleven = "0|https://a|b|" + first.substr(first.find('|', 2) + 1);
    WriteQueue(first + "\r\n\r\n" + eleven + second);
    Testing::DeployTraceCapture trace;
    const PingQueue records = StatusQueueFile::Read(kQueueFile);
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[1].state, 6);
    bool traced = false;
    for (const auto& line : trace.Lines()) traced = traced || Narrow(line).find("Error parsing ping '0|https://a|b|") != std::string::npos;
    EXPECT_TRUE(traced);
    // The traced count includes the line that failed to parse but not the blank ones: two good
    // lines and one bad make 3, although only two records are returned.
    EXPECT_THAT(Narrow(trace.Lines().back()), HasSubstr("Read 3 messages from 'C:\\Deploy\\r2.txt'."));
}

TEST_F(StatusRetryQueueTest, EmptyQueueFilesAreDeleted) {
    // A file holding only line breaks counts as empty, with bare LF accepted beside CR LF.
    for (const char* text : {"", "\r\n\r\n\n"}) {
        WriteQueue(text);
        CStatusRetryQueue queue = MakeQueue();
        queue.SendFailedStatusMessages();
        EXPECT_FALSE(QueueExists());
        EXPECT_FALSE(queue.GetNextRetryTime());
    }
    EXPECT_TRUE(Reports(handler).empty());
}

TEST_F(StatusRetryQueueTest, ConversionFailureMidPassKeepsTheRest) {
    // "twelve" is neither "NR" nor a number, so the second record fails in conversion, before the
    // handler is called.
    const PingQueue backlog{Record(0, 5, Ago(3)), Record(0, 6, Ago(2), L"twelve"), Record(0, 99, Ago(1))};
    StatusQueueFile::Append(kQueueFile, backlog);
    CStatusRetryQueue queue = MakeQueue();
    EXPECT_THROW(queue.SendFailedStatusMessages(), KVCore::CArgumentException);
    // The exception leaves the pass, yet the file is already up to date: the delivered record is
    // gone, so it is not sent twice, and the failing one stays at the front.
    EXPECT_EQ(QueueText(), Lines(PingQueue{backlog[1], backlog[2]}));
    EXPECT_EQ(Reports(handler).size(), 1u);
}

TEST_F(StatusRetryQueueTest, UriTheFileCannotHoldIsRefusedBeforeAnythingIsWritten) {
    CStatusRetryQueue queue = MakeQueue();
    // The separator and both line-break characters would split the record when the file is read
    // back, so the URI is refused before the report is stored or sent.
    for (const wchar_t* uri : {L"https://t/a|b", L"https://t/a\nb", L"https://t/a\rb"}) {
        const auto e = Testing::Caught<KVCore::CArgumentException>(
            [&] { queue.SendStatusMessage(uri, kDeploymentId, 7, L"NR", MachineStateTarget::Finished, false, true); });
        ASSERT_TRUE(e);
        EXPECT_EQ(e->GetParamName(), L"trackingServiceUri");
    }
    EXPECT_FALSE(QueueExists());
    EXPECT_TRUE(Reports(handler).empty());
}

TEST_F(StatusRetryQueueTest, LeftoverTemporaryFileIsRemovedAtTheNextRead) {
    Orvena::Testing::WriteFile(Platform::MapPath(L"C:\\Deploy\\r2.txt.tmp"), "half a li");
    // The queue file itself does not exist here; reading still cleans up the temporary file beside
    // it and does not throw.
    StatusQueueFile::Read(kQueueFile);
    EXPECT_FALSE(std::filesystem::exists(Platform::MapPath(L"C:\\Deploy\\r2.txt.tmp")));
}

// A process killed inside the handler library leaves every report not yet delivered in r2.txt,
// the one it was delivering and a new one included; the next run delivers them.
class StatusQueueCrashTest : public Testing::StatusHandlerTest {};

TEST_F(StatusQueueCrashTest, KilledInTheHandlerLosesNoReport) {
    // killInCall counts handler calls from 1 within the first run. With "report" the new record
    // comes after the backlog, so three waiting records put it in call 4.
    struct Case {
        std::size_t backlog;
        const char* command;
        int killInCall;
    };
    const Case cases[] = {{3, "retry", 1}, {3, "retry", 2}, {3, "retry", 3}, {3, "report", 4}, {0, "report", 1}};
    int round = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.command) + " killed in call " + std::to_string(c.killInCall));
        const std::wstring folder = L"C:\\Run" + std::to_wstring(++round);
        // One file name per round: the calls log is named after it.
        const std::wstring handler =
            Install(KVDEPLOYMENT_STATUS_HANDLER, folder + L"\\Online" + std::to_wstring(round) + L".dll");
        const std::wstring queueFile = folder + L"\\r2.txt";
        PingQueue backlog;
        for (std::size_t i = 0; i < c.backlog; ++i) {
            // The status id is the position in the backlog, which lets the call log prove the
            // delivery order later.
            backlog.push_back(CPingRecord{0, L"https://track.example/s", KVCore::CGuid::NewGuid(), 7,
                                          static_cast<std::int64_t>(i), 4, false, false, L"NR",
                                          KVCore::CDateTime::UtcNow()});
        }
        StatusQueueFile::Append(queueFile, backlog);
        const std::string hostHandler = Narrow(handler);
        const std::string hostQueue = Narrow(queueFile);

        Configure(handler, {{"killInCall", c.killInCall}});
        const auto killed = Orvena::Testing::RunProcess(KVDEPLOYMENT_STATUS_HOST, {c.command, hostHandler, hostQueue});
        ASSERT_EQ(killed.signal, SIGKILL) << killed.output;
        // The "report" command adds one record of its own. Finding it in the file after the kill
        // shows that it was stored before its delivery was tried.
        const std::size_t expected = c.backlog + (std::string(c.command) == "report" ? 1 : 0);
        // Records already delivered in the killed pass are still in the file, so a report may
        // arrive twice but is not lost.
        EXPECT_EQ(StatusQueueFile::Read(queueFile).size(), expected);
        EXPECT_EQ(Reports(handler).size(), static_cast<std::size_t>(c.killInCall));

        // Clears the kill instruction, so that the second run can finish its pass.
        Configure(handler, nlohmann::json::object());
        const auto second = Orvena::Testing::RunProcess(KVDEPLOYMENT_STATUS_HOST, {"retry", hostHandler, hostQueue});
        ASSERT_EQ(second.exitStatus, 0) << second.output;
        EXPECT_FALSE(std::filesystem::exists(Platform::MapPath(queueFile)));
        const auto reports = Reports(handler);
        // Both runs write to one log. A backlog of 3 killed in call 2 gives 2 calls, then all 3
        // records again, 5 in total.
        ASSERT_EQ(reports.size(), c.killInCall + expected);
        // The second run delivered every record, oldest first.
        for (std::size_t i = 0; i < c.backlog; ++i) {
            // Skips the calls of the killed run, so index 0 of the backlog is compared with the
            // first call of the second run.
            EXPECT_EQ(reports[c.killInCall + i]["fields"]["statusId"], static_cast<std::int64_t>(i));
        }
        if (expected > c.backlog) {
            // The host's own report carries status id 99 and must come last, behind the older
            // backlog.
            EXPECT_EQ(reports.back()["fields"]["statusId"], 99);
        }
    }
}

}  // namespace
}  // namespace KVDeployment
