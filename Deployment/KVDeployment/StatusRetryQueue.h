#pragma once
// Online status reports wait in the queue file "r2.txt" until the online status handler has
// accepted or refused them. Each report joins the file first; the backlog is then sent oldest
// first unless a retry is due later. Records the handler asks to retry stay, with everything
// behind them, and the queue says when the next attempt is due. The file is only ever replaced
// whole, so a crash or kill at any point leaves every report that was not yet delivered in it.
#include <cstdint>
#include <deque>
#include <optional>
#include <string>

#include "Deployment/KVDeployment/StatusClient.h"
#include "NativeFramework/KVCore/KVCore/DateTime.h"
#include "NativeFramework/KVCore/KVCore/Guid.h"
#include "NativeFramework/KVCore/KVCore/TimeSpan.h"

namespace KVDeployment {

namespace StatusRetryLimits {
// A report the handler cannot take now is tried again after this...
inline constexpr KVCore::CTimeSpan FastRetryInterval = KVCore::CTimeSpan::FromSeconds(300);
// ...or, once the handler has been failing for a while, after this.
inline constexpr KVCore::CTimeSpan SlowRetryInterval = KVCore::CTimeSpan::FromSeconds(7'200);
// A record older than this at the start of a pass switches the pass to slow retries.
inline constexpr KVCore::CTimeSpan SlowRetryAge = KVCore::CTimeSpan::FromSeconds(1'200);
// A record older than this that still meets a retry is abandoned (16 days).
inline constexpr KVCore::CTimeSpan MaximumAge = KVCore::CTimeSpan::FromSeconds(1'382'400);
}  // namespace StatusRetryLimits

// One queued report, one line of r2.txt.
struct CPingRecord {
    std::int32_t kind = 0;  // 0 patch report, 1 machine report
    std::wstring trackingServiceUri;
    KVCore::CGuid deploymentId;
    std::int64_t machineId = 0;
    std::int64_t statusId = 0;  // 0 for machine reports
    std::int32_t state = 0;     // PatchStateTarget or MachineStateTarget, by kind
    bool isFailure = false;
    bool isFinal = false;
    std::wstring result;        // "NR" or the result code in decimal
    KVCore::CDateTime created;  // UTC; the timestamp the handler receives

    // One line without its line end; anything but ten "|"-separated fields throws
    // CArgumentException ("record"), bad fields the converters' exceptions.
    static CPingRecord Parse(const std::string& line);
    // UTF-8, ended by CR LF.
    std::string ToLine() const;
};

using PingQueue = std::deque<CPingRecord>;

// The send pass: delivers records from the front until the queue is empty (no interval) or a
// record must be retried later (the interval; that record and those behind it stay).
std::optional<KVCore::CTimeSpan> SendStatusMessages(PingQueue& queue, CStatusClient& client);

class CStatusRetryQueue {
public:
    CStatusRetryQueue(CStatusClient&& client, std::wstring queueFilePath);

    // A URI holding "|", CR or LF is refused (CArgumentException "trackingServiceUri") before
    // anything is written: the file could not hold it.
    void SendStatusMessage(const std::wstring& trackingServiceUri, const KVCore::CGuid& deploymentId,
                           std::int32_t machineId, std::int64_t statusId, const std::wstring& result,
                           PatchStateTarget state, bool isFailure, bool isFinal);
    void SendStatusMessage(const std::wstring& trackingServiceUri, const KVCore::CGuid& deploymentId,
                           std::int32_t machineId, const std::wstring& result, MachineStateTarget state,
                           bool isFailure, bool isFinal);
    // Sends the backlog unless a retry is due later.
    void SendFailedStatusMessages();
    // UTC; empty while nothing waits for a retry in this process.
    const std::optional<KVCore::CDateTime>& GetNextRetryTime() const { return m_nextRetry; }
    // The client the queue sends through, for the handler's other requests.
    CStatusClient& GetClient() { return m_client; }

private:
    void Enqueue(CPingRecord record);
    bool RetryIsPending() const;
    void SendBacklog();

    CStatusClient m_client;
    std::wstring m_queueFilePath;
    std::optional<KVCore::CDateTime> m_nextRetry;
};

// The file operations of the queue, for its tests and benchmarks.
namespace StatusQueueFile {
// The records of the file, oldest first; unreadable lines are traced and skipped. The file is
// left in place; a temporary file left by an interrupted rewrite is removed.
PingQueue Read(const std::wstring& path);
// Appends the records in queue order; with none the file is not touched.
void Append(const std::wstring& path, const PingQueue& records);
// Replaces the file whole with the records (a temporary file beside it, flushed and renamed
// over it); with none the file is removed.
void Replace(const std::wstring& path, const PingQueue& records);
}  // namespace StatusQueueFile

}  // namespace KVDeployment
