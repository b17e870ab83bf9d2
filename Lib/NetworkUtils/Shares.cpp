/*
 * Lists the shares of a server as plain rows of name, path and remark. EnumerateShares fetches
 * them in rounds until the server reports no more, and Add turns each native entry into a row
 * while the round's buffer is still held. Any status other than success or "more data" is thrown,
 * and the rows gathered so far are lost with it.
 */
#include "Lib/NetworkUtils/Shares.h"

#include "NativeFramework/KVCore/KVCore/Diagnostics/TraceSource.h"
#include "NativeFramework/KVCore/KVWin32/Win32Exception.h"
#include "Platform/Windows/NetApi/NetApi.h"

namespace NetworkUtils {
namespace {

using KVCore::Diagnostics::TraceEventKind;
using KVCore::Diagnostics::TraceSources::Net;

// Frees an enumeration buffer however the loop leaves.
struct BufferGuard {
    // Starts as null because NetShareEnum fills it in through its address.
    Platform::BYTE* buffer = nullptr;
    ~BufferGuard() {
        if (buffer != nullptr) Platform::NetApiBufferFree(buffer);
    }
};

// Null fields become empty text, so callers can compare names and paths without testing for null.
void Add(std::vector<ShareInfo>& shares, const wchar_t* name, const wchar_t* path, const wchar_t* remark) {
    shares.push_back({name ? name : L"", path ? path : L"", remark ? remark : L""});
}

}  // namespace

std::vector<ShareInfo> CShares::EnumerateShares(const std::wstring& server, Platform::DWORD level) {
    KV_TRACE(Net(), TraceEventKind::Verbose, L"Share enumeration start.");
    std::vector<ShareInfo> shares;
    // Carries the position from one round to the next, so it must live outside the loop; resetting
    // it would fetch the first entries again.
    Platform::DWORD resume = 0;
    // Set to "more data" so that the loop is entered the first time.
    Platform::NET_API_STATUS status = Platform::ERROR_MORE_DATA;
    while (status == static_cast<Platform::NET_API_STATUS>(Platform::ERROR_MORE_DATA)) {
        // A new guard for each round frees that round's buffer before the next call, and also when
        // the status is thrown.
        BufferGuard guard;
        Platform::DWORD read = 0;
        Platform::DWORD total = 0;
        status = Platform::NetShareEnum(server.empty() ? nullptr : server.c_str(), level, &guard.buffer,
                                        Platform::MAX_PREFERRED_LENGTH, &read, &total, &resume);
        if (status != Platform::NERR_Success && status != static_cast<Platform::NET_API_STATUS>(Platform::ERROR_MORE_DATA)) {
            KV_THROW(KVWin32::CWin32Exception, status, L"NetShareEnum");
        }
        // Goes back to the loop condition, so a success without a buffer ends the listing.
        if (guard.buffer == nullptr) continue;
        for (Platform::DWORD i = 0; i < read; ++i) {
            // The level decides the layout of the buffer. Every level but 502 is read as
            // SHARE_INFO_2, so callers may pass only 2 or 502.
            if (level == 502) {
                const auto& entry = reinterpret_cast<const Platform::SHARE_INFO_502*>(guard.buffer)[i];
                Add(shares, entry.shi502_netname, entry.shi502_path, entry.shi502_remark);
            } else {
                const auto& entry = reinterpret_cast<const Platform::SHARE_INFO_2*>(guard.buffer)[i];
                Add(shares, entry.shi2_netname, entry.shi2_path, entry.shi2_remark);
            }
        }
    }
    KV_TRACE(Net(), TraceEventKind::Verbose, L"Share enumeration end");
    return shares;
}

}  // namespace NetworkUtils
