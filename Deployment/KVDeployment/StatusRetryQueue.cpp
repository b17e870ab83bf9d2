/*
 * Keeps status reports in a text file until a handler has answered for them, so that they outlive
 * failed sends and restarts. A new report is appended to the file first; then, unless a retry time
 * is still ahead, the whole file is read, sent oldest first through the status client, and
 * rewritten with what is left. When the handler asks for a later attempt, sending stops and the
 * next time is kept in memory. Nothing here wakes up by itself: a waiting backlog moves when a new
 * report arrives or SendFailedStatusMessages is called after that time.
 */
#include "Deployment/KVDeployment/StatusRetryQueue.h"

#include <vector>

#include "Deployment/KVDeployment/KillPoint.h"
#include "NativeFramework/KVCore/KVCore/Convert.h"
#include "NativeFramework/KVCore/KVCore/Diagnostics/TraceSource.h"
#include "NativeFramework/KVCore/KVCore/Exception.h"
#include "NativeFramework/KVCore/KVCore/IO/File.h"
#include "NativeFramework/KVCore/KVCore/IO/FileStream.h"
#include "NativeFramework/KVCore/KVCore/String.h"
#include "NativeFramework/KVCore/KVWin32/Win32Exception.h"
#include "NativeFramework/KVCore/KVXml/XmlConvert.h"
#include "Platform/Windows/Files/FileApi.h"
#include "Platform/Windows/System/LastError.h"

namespace KVDeployment {

using KVCore::Diagnostics::TraceEventKind;
namespace TraceSources = KVCore::Diagnostics::TraceSources;

namespace {

// The fields of a line, in order: kind, URI, deployment id, machine id, status id, state, failure
// flag, final flag, result, creation time. ToLine, Parse and this count have to change together.
constexpr std::size_t kFieldCount = 10;
// These numbers are written to the queue file, so changing them would make lines stored by an
// earlier run mean something else.
constexpr std::int32_t kPatchReport = 0;
constexpr std::int32_t kMachineReport = 1;

// "NR" in any case: the report carries no result code.
bool IsNoResult(const std::wstring& result) {
    return result.size() == 2 && (result[0] == L'N' || result[0] == L'n') && (result[1] == L'R' || result[1] == L'r');
}

// Lower case is the XML spelling of a boolean, which Parse reads back through XmlConvert.
const wchar_t* BoolText(bool value) { return value ? L"true" : L"false"; }

// States are stored by name, and the same number can stand for different states in the two
// enumerations, so the kind decides which one supplies the name.
std::wstring StateName(std::int32_t kind, std::int32_t state) {
    if (kind == kMachineReport) return MachineStateTargetExt::ToString(static_cast<MachineStateTarget>(state));
    return PatchStateTargetExt::ToString(static_cast<PatchStateTarget>(state));
}

// The queue file is written under a temporary name and renamed over the old one, so that it is
// always either the old or the new list.
std::wstring TemporaryPath(const std::wstring& path) { return path + L".tmp"; }

// The lines are gathered first and handed over in one write, in queue order. An empty list writes
// nothing.
void WriteRecords(KVCore::IO::CFileStream& file, const PingQueue& records) {
    std::string text;
    for (const CPingRecord& record : records) text += record.ToLine();
    if (!text.empty()) file.Write(text.data(), static_cast<std::uint32_t>(text.size()));
}

// The line format has no escaping. A URI of "a|b" would give eleven fields instead of ten, and a
// line break would cut the record in two; Read would then drop the report, so it is refused before
// it is stored.
void RefuseUnstorableUri(const std::wstring& trackingServiceUri) {
    if (trackingServiceUri.find_first_of(L"|\r\n") != std::wstring::npos) {
        KV_THROW(KVCore::CArgumentException, L"trackingServiceUri",
                 L"The tracking service URI must not hold '|', carriage return or line feed");
    }
}

}  // namespace

// Reverses ToLine for one line without its line end, and throws when the field count is wrong or a
// field cannot be converted.
CPingRecord CPingRecord::Parse(const std::string& line) {
    std::vector<std::string> fields;
    std::size_t start = 0;
    for (;;) {
        const std::size_t bar = line.find('|', start);
        // Empty fields are kept, so positions do not shift: "a||b" yields "a", "" and "b". Nine
        // bars therefore always give ten fields.
        fields.push_back(line.substr(start, bar == std::string::npos ? std::string::npos : bar - start));
        if (bar == std::string::npos) break;
        start = bar + 1;
    }
    if (fields.size() != kFieldCount) {
        KV_THROW(KVCore::CArgumentException, L"record", KVCore::CString::Format(L"Malformed ping: [%S]", line));
    }
    auto wide = [&](std::size_t i) { return KVCore::CString::FromUtf8(fields[i]); };
    CPingRecord record;
    record.kind = KVCore::CConvert::ToInt32(wide(0));
    record.trackingServiceUri = wide(1);
    record.deploymentId = KVCore::CGuid::Parse(wide(2));
    record.machineId = KVCore::CConvert::ToInt32(wide(3));
    record.statusId = KVCore::CConvert::ToInt64(wide(4));
    const std::wstring state = wide(5);
    // The kind has to be parsed before the state, because it selects the enumeration whose names
    // apply.
    if (record.kind == kPatchReport) {
        record.state = static_cast<std::int32_t>(PatchStateTargetExt::Parse(state.c_str()));
    } else if (record.kind == kMachineReport) {
        record.state = static_cast<std::int32_t>(MachineStateTargetExt::Parse(state.c_str()));
    }
    record.isFailure = KVXml::XmlConvert::To<bool>(wide(6));
    record.isFinal = KVXml::XmlConvert::To<bool>(wide(7));
    record.result = wide(8);
    // The same "O" format that ToLine writes. The original creation time survives the file, so a
    // restart does not make a report young again.
    record.created = KVCore::CDateTime::ParseExact(wide(9).c_str(), L"O");
    return record;
}

std::string CPingRecord::ToLine() const {
    return KVCore::CString::ToMultiByte(KVCore::CString::Format(
        L"%d|%s|%s|%I64d|%I64d|%s|%s|%s|%s|%s\r\n", kind, trackingServiceUri, deploymentId.ToString(L"D"), machineId,
        statusId, StateName(kind, state), BoolText(isFailure), BoolText(isFinal), result, created.ToString(L"O")));
}

namespace StatusQueueFile {

PingQueue Read(const std::wstring& path) {
    // A leftover temporary file comes from a Replace that never reached its rename. The real file
    // still holds the complete older list, so the leftover can go.
    KVCore::IO::CFile::Delete(TemporaryPath(path), false);
    PingQueue records;
    if (!KVCore::IO::CFile::Exists(path)) return records;
    std::string text;
    {
        KVCore::IO::CFileStream file(path, Platform::GENERIC_READ, Platform::FILE_SHARE_READ, nullptr,
                                     Platform::OPEN_EXISTING, Platform::FILE_ATTRIBUTE_NORMAL);
        text.resize(static_cast<std::size_t>(file.GetLength()));
        // Cut to the number of bytes actually read, so that no zero padding is parsed as a line.
        text.resize(file.GreedyRead(text.data(), static_cast<std::uint32_t>(text.size())));
    }
    std::size_t lines = 0;
    // Runs of line-end characters are skipped as one. In "a\r\n\r\nb" the first line is "a", the
    // search resumes at 1 and finds "b" at 5, so the blank line is neither parsed nor counted.
    for (std::size_t start = text.find_first_not_of("\r\n"); start != std::string::npos;
         start = text.find_first_not_of("\r\n", start)) {
        // For a last line without a line end the search returns npos, and the minimum turns that
        // into the end of the text.
        const std::size_t end = std::min(text.find_first_of("\r\n", start), text.size());
        const std::string line = text.substr(start, end - start);
        start = end;
        ++lines;
        // One unreadable line costs only itself: it is traced and left out while the rest are
        // still read. As SendBacklog rewrites the file from the result, such a line is gone after
        // that. The traced count includes it.
        try {
            records.push_back(CPingRecord::Parse(line));
        } catch (const KVCore::CException& e) {
            KV_TRACE(TraceSources::Deploy(), TraceEventKind::Error, L"Error parsing ping '%S': %s", line,
                     KVCore::GetReason(e));
        }
    }
    KV_TRACE(TraceSources::Deploy(), TraceEventKind::Verbose, L"Read %Iu messages from '%s'.", lines, path);
    return records;
}

void Append(const std::wstring& path, const PingQueue& records) {
    if (records.empty()) return;
    KillPoint(L"r2-append");
    KVCore::IO::CFileStream file(path, Platform::GENERIC_WRITE, 0, nullptr, Platform::OPEN_ALWAYS,
                                 Platform::FILE_ATTRIBUTE_NORMAL);
    // OPEN_ALWAYS keeps existing content but starts at offset 0, so without this seek the new line
    // would overwrite the oldest reports.
    file.Seek(0, KVCore::IO::SeekOrigin::End);
    WriteRecords(file, records);
    file.Flush();
}

void Replace(const std::wstring& path, const PingQueue& records) {
    // An empty queue is represented by no file at all, which Read turns back into an empty list.
    if (records.empty()) {
        KVCore::IO::CFile::Delete(path, false);
        return;
    }
    const std::wstring temporary = TemporaryPath(path);
    {
        // Opened without sharing, so the block must close it before the rename below, which would
        // otherwise fail with a sharing violation.
        KVCore::IO::CFileStream file(temporary, Platform::GENERIC_WRITE, 0, nullptr, Platform::CREATE_ALWAYS,
                                     Platform::FILE_ATTRIBUTE_NORMAL);
        WriteRecords(file, records);
        file.Flush();
    }
    if (!Platform::MoveFileExW(temporary.c_str(), path.c_str(),
                               Platform::MOVEFILE_REPLACE_EXISTING | Platform::MOVEFILE_WRITE_THROUGH)) {
        // Saved before the clean-up, since deleting the temporary file may change the last error.
        // The old queue file is still in place at this point.
        const auto error = static_cast<KVWin32::DWORD>(Platform::GetLastError());
        KVCore::IO::CFile::Delete(temporary, false);
        KV_THROW(KVWin32::CWin32Exception, error, path);
    }
}

}  // namespace StatusQueueFile

// Sends from the front until the queue is empty or a report has to wait. With answers 0, some
// other error and kStatusRetryLater for three young reports, the first two are removed, the third
// stays, and the wait is returned. An empty result means that the queue was emptied.
std::optional<KVCore::CTimeSpan> SendStatusMessages(PingQueue& queue, CStatusClient& client) {
    const KVCore::CDateTime now = KVCore::CDateTime::UtcNow();
    const KVCore::CDateTime slowThreshold = now - StatusRetryLimits::SlowRetryAge;
    const KVCore::CDateTime ageLimit = now - StatusRetryLimits::MaximumAge;
    KVCore::CTimeSpan interval = StatusRetryLimits::FastRetryInterval;
    while (!queue.empty()) {
        // A reference into the queue: it dangles after pop_front, so everything needed from the
        // record has to be read before that.
        const CPingRecord& record = queue.front();
        std::uint16_t answer;
        const bool withoutResult = IsNoResult(record.result);
        // The 0 is a filler for reports without a result; those take the overload that has no
        // result code, so it is never sent.
        const std::int32_t resultCode = withoutResult ? 0 : KVCore::CConvert::ToInt32(record.result);
        const KVCore::CGuid& id = record.deploymentId;
        if (record.kind == kMachineReport) {
            const auto state = static_cast<MachineStateTarget>(record.state);
            answer = withoutResult
                         ? client.ReportMachineStatusOnline(record.trackingServiceUri, id, record.machineId, state,
                                                            record.isFailure, record.isFinal, record.created)
                         : client.ReportMachineStatusOnline(record.trackingServiceUri, id, record.machineId, state,
                                                            record.isFailure, record.isFinal, resultCode, record.created);
        } else {
            const auto state = static_cast<PatchStateTarget>(record.state);
            answer = withoutResult
                         ? client.ReportPatchStatusOnline(record.trackingServiceUri, id, record.machineId,
                                                          record.statusId, state, record.isFailure, record.isFinal,
                                                          record.created)
                         : client.ReportPatchStatusOnline(record.trackingServiceUri, id, record.machineId,
                                                          record.statusId, state, record.isFailure, record.isFinal,
                                                          resultCode, record.created);
        }
        if (answer == 0) {
            queue.pop_front();
            continue;
        }
        // Neither success nor a request to retry: the answer is taken as final, and the report is
        // dropped so that it cannot block those behind it.
        if (answer != kStatusRetryLater) {
            KV_TRACE(TraceSources::Deploy(), TraceEventKind::Error, L"Failed to send online status message: %lu.",
                     static_cast<unsigned long>(answer));
            queue.pop_front();
            continue;
        }
        // Age is judged by creation time, not by the number of attempts. The second condition
        // limits the switch and its warning to once per pass; the interval does not return to fast
        // within the pass.
        if (record.created < slowThreshold && interval == StatusRetryLimits::FastRetryInterval) {
            interval = StatusRetryLimits::SlowRetryInterval;
            KV_TRACE(TraceSources::Deploy(), TraceEventKind::Warning, L"Status message switching to slow retries '%s', '%s'.",
                     slowThreshold.ToString(L"O"), record.created.ToString(L"O"));
        }
        // A report exactly at the age limit is still kept. Returning here leaves later reports
        // untried, which preserves their order; an older one is abandoned and the loop goes on to
        // the next.
        if (record.created >= ageLimit) return interval;
        queue.pop_front();
        KV_TRACE(TraceSources::Deploy(), TraceEventKind::Warning, L"Status message exceeding max age was abandoned.");
    }
    return std::nullopt;
}

// Reads and sends nothing. Reports left by an earlier run go out with the first call that sends.
CStatusRetryQueue::CStatusRetryQueue(CStatusClient&& client, std::wstring queueFilePath)
    : m_client(std::move(client)), m_queueFilePath(std::move(queueFilePath)) {}

void CStatusRetryQueue::SendStatusMessage(const std::wstring& trackingServiceUri, const KVCore::CGuid& deploymentId,
                                          std::int32_t machineId, std::int64_t statusId, const std::wstring& result,
                                          PatchStateTarget state, bool isFailure, bool isFinal) {
    KV_TRACE_SCOPE(TraceSources::Deploy());
    RefuseUnstorableUri(trackingServiceUri);
    // The name is discarded. A state that ToString rejects with an exception is stopped here,
    // before a record is made, rather than while its line is being written.
    PatchStateTargetExt::ToString(state);
    Enqueue(CPingRecord{kPatchReport, trackingServiceUri, deploymentId, machineId, statusId,
                        static_cast<std::int32_t>(state), isFailure, isFinal, result, KVCore::CDateTime::UtcNow()});
}

void CStatusRetryQueue::SendStatusMessage(const std::wstring& trackingServiceUri, const KVCore::CGuid& deploymentId,
                                          std::int32_t machineId, const std::wstring& result, MachineStateTarget state,
                                          bool isFailure, bool isFinal) {
    KV_TRACE_SCOPE(TraceSources::Deploy());
    RefuseUnstorableUri(trackingServiceUri);
    MachineStateTargetExt::ToString(state);
    // The 0 fills the status id, which machine reports lack; the line keeps its ten fields, and
    // sending ignores the value for this kind.
    Enqueue(CPingRecord{kMachineReport, trackingServiceUri, deploymentId, machineId, 0,
                        static_cast<std::int32_t>(state), isFailure, isFinal, result, KVCore::CDateTime::UtcNow()});
}

// Does nothing while the wait is running, so it may be called as often as convenient.
void CStatusRetryQueue::SendFailedStatusMessages() {
    KV_TRACE_SCOPE(TraceSources::Deploy());
    if (RetryIsPending()) return;
    SendBacklog();
}

void CStatusRetryQueue::Enqueue(CPingRecord record) {
    // The report is in the file before any handler call, so no crash from here on loses it.
    StatusQueueFile::Append(m_queueFilePath, PingQueue{std::move(record)});
    // During a wait the new report stays in the file behind the older ones and is sent in its
    // turn.
    if (RetryIsPending()) return;
    SendBacklog();
}

// Without a stored time there is no wait, and at the exact moment itself the wait is over. The
// time is not written to the file, so a new queue object starts without one.
bool CStatusRetryQueue::RetryIsPending() const {
    return m_nextRetry && KVCore::CDateTime::UtcNow() < *m_nextRetry;
}

void CStatusRetryQueue::SendBacklog() {
    // Read stays outside the try block: if it failed inside, the handler below would see an empty
    // queue and delete the file.
    PingQueue queue = StatusQueueFile::Read(m_queueFilePath);
    std::optional<KVCore::CTimeSpan> interval;
    try {
        // Reports leave the file only after the pass. If the process dies during it, the full list
        // remains and reports already accepted are sent again.
        interval = SendStatusMessages(queue, m_client);
    } catch (...) {
        // The records still in memory, the one in flight included, are the file from now on.
        StatusQueueFile::Replace(m_queueFilePath, queue);
        throw;
    }
    // The file is brought up to date before the consistency checks below, so their exceptions do
    // not bring sent reports back.
    StatusQueueFile::Replace(m_queueFilePath, queue);
    if (!queue.empty()) {
        if (!interval) KV_THROW(KVCore::CInvalidOperationException, L"Status reports stranded in queue");
        // The wait counts from the end of the pass, so the time spent in handler calls does not
        // shorten it.
        m_nextRetry = KVCore::CDateTime::UtcNow() + *interval;
    } else {
        if (interval) KV_THROW(KVCore::CInvalidOperationException, L"Request for retry of an empty status queue");
        m_nextRetry.reset();
    }
}

}  // namespace KVDeployment
