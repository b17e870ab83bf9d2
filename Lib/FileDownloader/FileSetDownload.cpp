/*
 * Runs a file set against an ordered list of sources until the files are all fetched, the sources
 * run out or the run is cancelled. StartFileSet makes one CSingleFileDownload per file, then puts
 * each source's work between Connect and Disconnect on the calling thread. The state left in each
 * download tells it what the next source still has to do. CDownloadSource supplies the credentials
 * and the URL for each file.
 */
#include <algorithm>
#include <cwctype>

#include "Lib/FileDownloader/FileDownloader.h"
#include "NativeFramework/KVCore/KVCore/Diagnostics/TraceSource.h"
#include "NativeFramework/KVCore/KVCore/Exception.h"
#include "NativeFramework/KVCore/KVCore/String.h"
#include "NativeFramework/KVCore/KVCore/Uri.h"
#include "NativeFramework/KVCore/KVWin32/ImpersonationContext.h"
#include "NativeFramework/KVCore/KVWin32/Win32Exception.h"

namespace fileDownloader {

using KVCore::Diagnostics::TraceEventKind;
using KVCore::Diagnostics::TraceSources::Net;

namespace {
// The credentials serve only outgoing network access; the thread keeps its own identity.
constexpr KVWin32::DWORD kLogonNewCredentials = 9;
}  // namespace

bool SchemeIs(const std::wstring& scheme, const wchar_t* expected) {
    const std::wstring wanted(expected);
    // The sizes must match first, since this form of std::equal reads as many characters from
    // `wanted` as `scheme` has.
    return scheme.size() == wanted.size() && std::equal(scheme.begin(), scheme.end(), wanted.begin(), [](wchar_t a, wchar_t b) {
               return std::towlower(a) == std::towlower(b);
           });
}

CDownloadSource::CDownloadSource() : name(L"Vendor"), vendor(true) {}

CDownloadSource::CDownloadSource(const std::wstring& uri_, const std::wstring& name_) : uri(uri_), name(name_) {}

// Defined here, where CImpersonationContext is complete; the header only declares it, and the
// unique_ptr needs the full type to delete it.
CDownloadSource::~CDownloadSource() = default;

bool CDownloadSource::IsFileShare() const {
    if (vendor) return false;
    return SchemeIs(KVCore::CUriBuilder(uri).GetScheme(), L"file");
}

bool CDownloadSource::Connect() {
    if (!IsFileShare() || userName.empty()) return true;
    std::lock_guard lock(m_lock);
    KV_TRACE(Net(), TraceEventKind::Verbose, L"Connecting to %s for downloading", uri.c_str());
    try {
        // Ends the old context before the new one is built; assignment alone would build the new
        // one first and destroy the old one after it.
        m_impersonation.reset();
        m_impersonation = std::make_unique<KVWin32::CImpersonationContext>(userName, password, kLogonNewCredentials);
        return true;
    } catch (const KVWin32::CWin32Exception& e) {
        KV_TRACE(Net(), TraceEventKind::Warning, L"%s", e.GetMessage().c_str());
        return false;
    }
}

void CDownloadSource::Disconnect() {
    std::lock_guard lock(m_lock);
    m_impersonation.reset();
}

std::wstring CDownloadSource::GetFileUrl(const std::wstring& vendorUrl, const std::wstring& subFolder,
                                         const std::wstring& fileName) const {
    if (vendor) return vendorUrl;
    KVCore::CUriBuilder builder(uri);
    std::wstring path = builder.GetPath();
    // With the URI path "/base", sub-folder "a\b" and name "f.cab", the result is
    // "/base/a/b/f.cab". An empty sub-folder adds no second slash, because the path already ends
    // in one.
    if (path.empty() || path.back() != L'/') path += L'/';
    path += subFolder;
    if (path.back() != L'/') path += L'/';
    path += fileName;
    for (auto& c : path) {
        if (c == L'\\') c = L'/';
    }
    builder.SetPath(path);
    return builder.ToString();
}

CFileSetDownload::CFileSetDownload(std::shared_ptr<CFileSet> fileSet, bool verifySignatures, std::int32_t throttle)
    : m_fileSet(std::move(fileSet)), m_verifySignatures(verifySignatures), m_throttle(throttle) {}

void CFileSetDownload::StartFileSet() {
    if (sources.empty()) KV_THROW(KVCore::CInvalidOperationException, L"Attempt to download from no source.");
    std::uint64_t totalSize = 0;
    for (const auto& file : m_fileSet->files) {
        auto download = std::make_shared<CSingleFileDownload>(file, *this);
        // Each such file goes to the very front, so several end up reversed: A, B (first), C
        // (first) becomes C, B, A.
        if (file->first) {
            m_downloads.insert(m_downloads.begin(), download);
        } else {
            m_downloads.push_back(download);
        }
        totalSize += file->size;
    }
    ProcessStart(m_fileSet->files.size(), totalSize, 0, L"Starting download");
    const bool singleSource = m_fileSet->IsSingleSource();
    // This object must be owned by a shared_ptr, or shared_from_this throws. The downloads get a
    // weak pointer because this object owns them, and a strong one would form a cycle.
    const std::weak_ptr<IFileDownloadEvents> events = std::static_pointer_cast<IFileDownloadEvents>(shared_from_this());
    bool success = false;
    for (const auto& source : sources) {
        if (m_cancel) break;
        if (!source->Connect()) {
            KV_TRACE(Net(), TraceEventKind::Warning, L"Cannot connect to %s for downloading", source->name.c_str());
            continue;
        }
        // The whole set must then come from one source, so earlier successes are discarded: if A
        // succeeds and B fails, the next source fetches both. Without this flag it is asked only
        // for B.
        if (singleSource) {
            for (auto& download : m_downloads) download->SetState(CSingleFileDownload::NotStarted);
        }
        bool allDone = true;
        for (auto& download : m_downloads) {
            if (m_cancel) break;
            if (!allDone && singleSource) break;
            if (download->GetState() == CSingleFileDownload::Succeeded) continue;
            StatusFileStart(download->File(), 0, 0, download->DestinationPath());
            try {
                download->DownloadSync(events, *source);
            } catch (...) {
                // Ends any impersonation before the exception leaves. StatusComplete is not
                // reported in this case.
                source->Disconnect();
                throw;
            }
            if (download->GetState() != CSingleFileDownload::Succeeded) allDone = false;
        }
        source->Disconnect();
        // Tested before allDone, which is still true when a cancel stops the inner loop before any
        // failure; the cancelled run would otherwise be reported as a success.
        if (m_cancel) break;
        if (allDone) {
            success = true;
            break;
        }
    }
    StatusComplete(0, 0, success ? 0 : -1, L"Download finished");
}

}  // namespace fileDownloader
