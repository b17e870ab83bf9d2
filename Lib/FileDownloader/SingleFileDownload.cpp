/*
 * Fetches one file to its destination and keeps it only if its checks pass. DownloadSync removes
 * the old copy, then gets the file from a local package through ExtractFile, from a share through
 * DownloadUNC or from a web server through DownloadUri. The outcome of that step goes into
 * m_state, which decides whether the digest and signature checks run and whether the file is
 * deleted again. During a copy from a share, CopyFileExW calls back into CopyProgress, which
 * reports bytes and obeys a cancel. The final outcome is also stored in the shared file record,
 * where DestinationIsCurrent reads it.
 */
#include <chrono>
#include <thread>

#include "Lib/Cab/Cab.h"
#include "Lib/FileDownloader/FileDownloader.h"
#include "Lib/HttpDownload/HTTPDownload.h"
#include "Lib/SignatureVerifier/Authenticode.h"
#include "Lib/SignatureVerifier/PublisherNames.h"
#include "NativeFramework/KVCore/KVCore/Diagnostics/TraceSource.h"
#include "NativeFramework/KVCore/KVCore/Exception.h"
#include "NativeFramework/KVCore/KVCore/IO/FileStream.h"
#include "NativeFramework/KVCore/KVCore/IO/Path.h"
#include "NativeFramework/KVCore/KVCore/Security/Cryptography/HashAlgorithm.h"
#include "NativeFramework/KVCore/KVCore/String.h"
#include "NativeFramework/KVCore/KVCore/Uri.h"
#include "NativeFramework/KVCore/KVWin32/Win32Exception.h"
#include "Platform/Windows/Files/FileApi.h"
#include "Platform/Windows/System/LastError.h"

namespace fileDownloader {

using KVCore::CString;
using KVCore::Diagnostics::TraceEventKind;
using KVCore::Diagnostics::TraceSources::Net;

namespace {

// DeleteFileW reports this when the file is absent, which both deletes in DownloadSync accept.
constexpr std::uint32_t kFileNotFound = 2;

std::wstring Hex(std::uint32_t value) { return CString::Format(L"%x", value); }

// A name from package data must stay inside the destination folder: no separator, drive, "."
// or "..", and a sub-folder without ".." segments or a root.
bool IsSafeName(const std::wstring& name) {
    // Only the whole names "." and ".." are refused, not dots within a name: "a..b.dll" passes,
    // while "sub\a.dll" and "c:a.dll" do not.
    return !name.empty() && name != L"." && name != L".." && name.find_first_of(L"/\\:") == std::wstring::npos;
}

// The sub-folder only shapes the source URL; the destination path is built without it.
bool IsSafeSubFolder(const std::wstring& folder) {
    if (folder.empty()) return true;
    if (folder.front() == L'/' || folder.front() == L'\\' || folder.find(L':') != std::wstring::npos) return false;
    std::size_t start = 0;
    // `start` equals the size after a trailing separator: for "a/" the second round starts at 2,
    // finds an empty segment and ends. Segments are compared whole, so "a/../b" is refused and
    // "a/..b" passes.
    while (start <= folder.size()) {
        const auto end = folder.find_first_of(L"/\\", start);
        const std::wstring segment = folder.substr(start, end == std::wstring::npos ? std::wstring::npos : end - start);
        if (segment == L"..") return false;
        if (end == std::wstring::npos) break;
        start = end + 1;
    }
    return true;
}

}  // namespace

// m_destinationPath is declared before m_file, so it is initialised while `file` still holds the
// pointer; with the two members swapped in the class, a moved-from pointer would be used. The path
// is fixed here and does not follow later changes to the record. `owner` is kept by reference and
// must outlive this object.
CSingleFileDownload::CSingleFileDownload(std::shared_ptr<CDownloadableFile> file, CFileSetDownload& owner)
    : m_destinationPath(file->DestinationPath()), m_file(std::move(file)), m_owner(owner) {}

void CSingleFileDownload::Progress(std::uint64_t bytes, std::int32_t code, const std::wstring& text) {
    // The listener may be gone by now, in which case the report is dropped; otherwise the lock
    // keeps it alive during the call.
    if (auto events = m_events.lock()) events->OnFileProgress(m_file, bytes, code, text);
}

void CSingleFileDownload::Complete(std::uint64_t bytes, std::int32_t code, const std::wstring& text) {
    if (auto events = m_events.lock()) events->OnFileComplete(m_file, bytes, code, text);
}

// Can run again with another source after a failure, since it sets the state anew and deletes the
// destination file each time. Exceptions from the transfer and check methods are not caught here;
// StartFileSet disconnects the source and passes them on.
void CSingleFileDownload::DownloadSync(const std::weak_ptr<IFileDownloadEvents>& events, CDownloadSource& source) {
    m_events = events;
    m_state = Downloading;
    const std::wstring about = L"About to retrieve " + m_file->fileName;
    Progress(0, 0, about);
    KV_TRACE(Net(), TraceEventKind::Verbose, L"%s", about.c_str());

    // Has to come before the delete, which already acts on a path built from this name.
    if (!IsSafeName(m_file->fileName) || !IsSafeSubFolder(m_file->subFolder)) {
        KV_TRACE(Net(), TraceEventKind::Error, L"Refusing file name '%s' in '%s': it would leave its folder.",
                 m_file->fileName.c_str(), m_file->subFolder.c_str());
        m_state = Failed;
        m_file->result = kInvalidArgument;
        m_file->fetchedSuccessfully = false;
        return;
    }

    if (!Platform::DeleteFileW(m_destinationPath.c_str())) {
        // Read at once, before another call can replace the thread's last error.
        const std::uint32_t error = Platform::GetLastError();
        // An absent file is the normal case. A missing destination folder gives a different code
        // (path not found) and ends the attempt, so the folder must exist beforehand.
        if (error != kFileNotFound) {
            const std::wstring text = L"Error 0x" + Hex(error) + L" trying to delete " + m_destinationPath + L" before downloading.";
            KV_TRACE(Net(), TraceEventKind::Error, L"%s", text.c_str());
            m_state = Failed;
            Complete(m_bytes, static_cast<std::int32_t>(error), text);
            m_file->result = error;
            m_file->fetchedSuccessfully = false;
            return;
        }
    }
    KV_TRACE(Net(), TraceEventKind::Verbose, L"Delete succeeded. Starting extract/copy/download...");

    // A current package takes the place of the source, and a failed extraction is not followed by
    // a download in this call. A package without an expected version is current only once it was
    // fetched, so it has to be downloaded before the files it holds.
    if (m_file->package && m_file->package->DestinationIsCurrent()) {
        KV_TRACE(Net(), TraceEventKind::Verbose,
                 L"Download source is a package and local copy is current. Extracting files from local package.");
        m_state = ExtractFile(*m_file->package) ? Succeeded : Failed;
    } else {
        if (source.vendor && m_file->vendorUrl.empty()) {
            KV_TRACE(Net(), TraceEventKind::Warning, L"Vendor specified but vendor URI is empty; cannot download to '%s'.",
                     m_destinationPath.c_str());
            m_state = Failed;
            m_file->result = kInvalidArgument;
            m_file->fetchedSuccessfully = false;
            return;
        }
        KV_TRACE(Net(), TraceEventKind::Verbose, L"Performing download to '%s'.", m_destinationPath.c_str());
        // The return values are not needed, as both methods set m_state. A vendor source is not a
        // file share whatever its URLs look like, so those go to DownloadUri.
        if (source.IsFileShare()) {
            DownloadUNC(source);
        } else {
            DownloadUri(source);
        }
    }

    Progress(0, 0, CString::Format(L"Verifying integrity of '%s'", m_destinationPath.c_str()));
    // Both checks require the state to be still Succeeded, so a failed transfer is not opened and
    // a digest mismatch skips the signature check. Extracted files are checked in the same way.
    if (m_state == Succeeded && !IsDigestValid()) {
        Progress(0, 0, CString::Format(L"'%s' failed digest check", m_destinationPath.c_str()));
        m_file->result = kDigestMismatch;
        m_state = DigestFailed;
    }
    // Takes both the set-wide switch and the file's own signatureRequired, which IsSignatureValid
    // tests.
    if (m_state == Succeeded && m_owner.VerifySignatures() && !IsSignatureValid()) {
        Progress(0, 0, CString::Format(L"'%s' failed digital signature check", m_destinationPath.c_str()));
        m_file->result = kSignatureRejected;
        m_state = SignatureFailed;
    }

    if (m_state == Failed || m_state == SignatureFailed || m_state == DigestFailed) {
        const std::wstring text = CString::Format(L"Failed to download '%s'", m_destinationPath.c_str());
        Complete(0, static_cast<std::int32_t>(kUnspecifiedFailure), text);
        KV_TRACE(Net(), TraceEventKind::Warning, L"%s: %lu.", text.c_str(), static_cast<unsigned long>(m_state));
        // Removes a partial or rejected file so that it is not left behind looking like a finished
        // download.
        if (Platform::DeleteFileW(m_destinationPath.c_str())) {
            KV_TRACE(Net(), TraceEventKind::Verbose, L"Cleaned up failed download of '%s'.", m_destinationPath.c_str());
        } else {
            const std::uint32_t error = Platform::GetLastError();
            if (error != kFileNotFound) {
                KV_TRACE(Net(), TraceEventKind::Warning, L"Error %lu cleaning up failed download of '%s'.",
                         static_cast<unsigned long>(error), m_destinationPath.c_str());
            }
        }
        // A code set by the transfer or by a check is kept. ExtractFile sets none, so a first
        // attempt that fails there gets this general one.
        if (m_file->result == 0) m_file->result = kUnspecifiedFailure;
    } else {
        const std::wstring text = CString::Format(L"'%s' download succeeded", m_destinationPath.c_str());
        Complete(0, 0, text);
        KV_TRACE(Net(), TraceEventKind::Verbose, L"%s.", text.c_str());
        m_file->result = 0;
    }
    m_file->fetchedSuccessfully = m_state == Succeeded;
}

std::uint32_t CSingleFileDownload::CopyProgress(std::int64_t totalSize, std::int64_t copied, void* data) {
    auto& self = *static_cast<CSingleFileDownload*>(data);
    self.m_bytes = static_cast<std::uint64_t>(copied);
    // The real total replaces the size in the record, which is 1 unless someone set it.
    self.m_file->size = static_cast<std::uint64_t>(totalSize);
    self.Progress(self.m_bytes, 0, L"");
    // Makes CopyFileExW stop, delete the partial copy and report failure, so DownloadUNC takes its
    // error path. Testing this before the sleep spares a cancelled copy the wait.
    if (self.m_owner.IsCancelled()) return Platform::PROGRESS_CANCEL;
    if (const std::int32_t throttle = self.m_owner.Throttle(); throttle < 0) {
        // The bitwise complement turns -1 into 0 ms and -101 into 100 ms. Zero and positive
        // throttles do not sleep.
        std::this_thread::sleep_for(std::chrono::milliseconds(~throttle));
    }
    return Platform::PROGRESS_CONTINUE;
}

namespace {
// Adapts CopyProgress to the signature CopyFileExW expects and drops the per-stream details. It
// runs while the copy is in progress, so the `this` that DownloadUNC passes as `data` is still
// alive.
Platform::DWORD CopyProgressRoutine(Platform::LARGE_INTEGER totalSize, Platform::LARGE_INTEGER copied, Platform::LARGE_INTEGER,
                                    Platform::LARGE_INTEGER, Platform::DWORD, Platform::DWORD, Platform::HANDLE, Platform::HANDLE,
                                    void* data) {
    return CSingleFileDownload::CopyProgress(totalSize.QuadPart, copied.QuadPart, data);
}
}  // namespace

std::uint32_t CSingleFileDownload::DownloadUNC(CDownloadSource& source) {
    const std::wstring url = source.GetFileUrl(m_file->vendorUrl, m_file->subFolder, m_file->fileName);
    const KVCore::CUriBuilder builder(url);
    // DownloadSync comes here only for sources with a file URI, and GetFileUrl replaces only the
    // path, so this guards against other uses.
    if (!SchemeIs(builder.GetScheme(), L"file")) {
        KV_THROW(KVCore::CInvalidOperationException, CString::Format(L"Bad url passed to DownloadUNC: %s.", url.c_str()));
    }
    std::wstring sharePath = L"\\\\" + KVCore::IO::CPath::MakeUncHostName(builder.GetHost()) + builder.GetPath();
    for (auto& c : sharePath) {
        if (c == L'/') c = L'\\';
    }
    if (Platform::CopyFileExW(sharePath.c_str(), m_destinationPath.c_str(), &CopyProgressRoutine, this, nullptr, 0)) {
        m_state = Succeeded;
        const std::wstring text = L"Copied '" + sharePath + L"' to '" + m_destinationPath + L"'";
        KV_TRACE(Net(), TraceEventKind::Verbose, L"%s.", text.c_str());
        Progress(0, 0, text);
        return 0;
    }
    const std::uint32_t error = Platform::GetLastError();
    m_state = Failed;
    const std::wstring text = L"Error 0x" + Hex(error) + L" copying " + sharePath + L" to " + m_destinationPath;
    KV_TRACE(Net(), TraceEventKind::Error, L"%s", text.c_str());
    Complete(0, static_cast<std::int32_t>(error), text);
    m_file->result = error;
    return error;
}

std::uint32_t CSingleFileDownload::DownloadUri(CDownloadSource& source) {
    const std::wstring url = source.GetFileUrl(m_file->vendorUrl, m_file->subFolder, m_file->fileName);
    KV_TRACE(Net(), TraceEventKind::Verbose, L"Attempting download of %s to %s.", url.c_str(), m_destinationPath.c_str());
    const KVCore::CUriBuilder builder(url);
    // Throws instead of setting Failed, so an unsupported scheme ends the whole set and the next
    // source is not tried.
    if (!SchemeIs(builder.GetScheme(), L"http") && !SchemeIs(builder.GetScheme(), L"https")) {
        KV_THROW(KVCore::CNotSupportedException, CString::Format(L"Unsupported download scheme. '%s'", builder.GetScheme().c_str()));
    }
    httpDownload::CHTTPDownload download;
    download.SetOutputPath(m_destinationPath);
    download.SetURL(url);
    download.SetPort(builder.GetPort());
    download.SetServerCredentials(source.userName, source.password);
    download.SetProxyCredentials(source.proxyUserName, source.proxyPassword);
    // This may be the total that CopyProgress stored during an earlier attempt from a share.
    download.SetExpectedSize(static_cast<std::int64_t>(m_file->size));
    if (download.Download()) {
        m_state = Succeeded;
        const std::wstring text = L"Downloaded '" + m_file->fileName + L"'";
        KV_TRACE(Net(), TraceEventKind::Verbose, L"%s", text.c_str());
        Progress(0, 0, text);
        return 0;
    }
    m_state = Failed;
    const std::uint32_t error = download.LastError();
    const std::wstring text = CString::Format(L"Error %lu downloading '%s' to '%s'", static_cast<unsigned long>(error), url.c_str(),
                                              m_destinationPath.c_str());
    KV_TRACE(Net(), TraceEventKind::Error, L"%s, detail: %s", text.c_str(), KVWin32::GetErrorMessageText(error, {}).c_str());
    Complete(0, static_cast<std::int32_t>(error), text);
    m_file->result = error;
    return error;
}

bool CSingleFileDownload::ExtractFile(const CDownloadableFile& package) {
    const std::wstring cabinet = package.DestinationPath();
    // The folder is cut from m_destinationPath, whose last part is the file's name, so an entry
    // unpacked under that name lands where the later checks look for it.
    const std::wstring folder = KVCore::IO::CPath::GetDirectoryName(m_destinationPath);
    if (cab::ExtractFilesFromCab(cabinet, m_file->fileName, folder)) return true;
    const std::wstring text = L"Error extracting " + m_file->fileName + L" from " + cabinet;
    KV_TRACE(Net(), TraceEventKind::Verbose, L"%s", text.c_str());
    Progress(m_bytes, -1, text);
    return false;
}

bool CSingleFileDownload::IsDigestValid() {
    if (!m_file->digest) return true;
    // Writing is not shared, so the content cannot change through another handle while it is
    // hashed. The stream closes on return, before DownloadSync deletes a file that failed.
    KVCore::IO::CFileStream stream(m_destinationPath, Platform::GENERIC_READ, Platform::FILE_SHARE_READ | Platform::FILE_SHARE_DELETE,
                                   nullptr, Platform::OPEN_EXISTING, 0);
    KVCore::Security::Cryptography::CHashAlgorithm hash(m_file->digest->algorithm.c_str());
    return hash.ComputeHash(stream) == m_file->digest->expected;
}

bool CSingleFileDownload::IsSignatureValid() {
    if (!m_file->signatureRequired) return true;
    const wchar_t* path = m_destinationPath.c_str();
    // With no provider named, the operating system's trust in the signer decides alone.
    if (m_file->signerProviders.empty()) {
        const bool trusted = authenticode::IsSignedByOSTrustedSigner(m_destinationPath);
        KV_TRACE(Net(), TraceEventKind::Verbose, L"No providers provided for '%s'. Signed by an OS trusted signer? '%d'.", path,
                 trusted ? 1 : 0);
        return trusted;
    }
    using authenticode::VerificationResult;
    bool passed = false;
    // One accepted provider is enough, and only GoodDigest counts as accepted. For the list "A",
    // "B" and a file signed by B, the first round fails on A and on the Microsoft fallback, and
    // the second passes on B.
    for (const auto& provider : m_file->signerProviders) {
        if (passed) break;
        VerificationResult result;
        if (provider == L"Microsoft Corporation") {
            result = authenticode::IsSignedByOneOf(m_destinationPath, authenticode::MicrosoftPublisherNames,
                                                   authenticode::MicrosoftIssuerNames);
            KV_TRACE(Net(), TraceEventKind::Verbose, L"Microsoft listed as a provider for '%s'. Signed by Microsoft? '%d'.", path,
                     result == VerificationResult::GoodDigest ? 1 : 0);
            // For this provider the fallback is MakerPublisherNames, passed without issuer names.
            if (result != VerificationResult::GoodDigest) {
                result = authenticode::IsSignedByOneOf(m_destinationPath, authenticode::MakerPublisherNames, {});
                KV_TRACE(Net(), TraceEventKind::Verbose, L"Is KV a fallback provider? '%d'.",
                         result == VerificationResult::GoodDigest ? 1 : 0);
            }
        } else {
            const wchar_t* const names[] = {provider.c_str()};
            result = authenticode::IsSignedByOneOf(m_destinationPath, names, {});
            KV_TRACE(Net(), TraceEventKind::Verbose, L"Is '%s' signed by provider '%s'? '%d'. Result='%s'.", path, provider.c_str(),
                     result == VerificationResult::GoodDigest ? 1 : 0, authenticode::ToString(result).c_str());
            // A Microsoft signature is accepted in place of the named provider. Together with the
            // branch above, this means that a Microsoft signature satisfies any non-empty provider
            // list.
            if (result != VerificationResult::GoodDigest) {
                result = authenticode::IsSignedByOneOf(m_destinationPath, authenticode::MicrosoftPublisherNames,
                                                       authenticode::MicrosoftIssuerNames);
                KV_TRACE(Net(), TraceEventKind::Verbose, L"Is Microsoft a fallback provider? '%d'.",
                         result == VerificationResult::GoodDigest ? 1 : 0);
            }
        }
        passed = result == VerificationResult::GoodDigest;
    }
    KV_TRACE(Net(), passed ? TraceEventKind::Verbose : TraceEventKind::Warning, L"'%s' -- Signature verified? '%d'", path,
             passed ? 1 : 0);
    return passed;
}

}  // namespace fileDownloader
