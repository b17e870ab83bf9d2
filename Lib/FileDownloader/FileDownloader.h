#pragma once
// A set of files fetched into their destination folders from an ordered list of sources (file
// shares, HTTP(S) servers, or each file's own vendor URL), each file checked by digest and
// signature when its record asks for it. Traces go to "KVN.Net".
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "NativeFramework/KVCore/KVCore/DateTime.h"
#include "NativeFramework/KVCore/KVCore/Security/Cryptography/ProtectedMemory.h"
#include "NativeFramework/KVCore/KVCore/Version.h"

namespace KVWin32 {
class CImpersonationContext;
}

namespace fileDownloader {

// One file to fetch, shared by the set and its download.
class CDownloadableFile {
public:
    struct Digest {
        std::wstring algorithm;  // a hash algorithm name, "SHA1" or "SHA256"
        std::vector<std::uint8_t> expected;
    };

    virtual ~CDownloadableFile() = default;

    // The file is at its destination and at least as new as the expected version; without an
    // expected version, only once it was fetched in this process.
    virtual bool DestinationIsCurrent();
    // The version of the file at the destination; nothing when it cannot be told. Throws
    // KVCore::CNotImplementedException for ".msi" and the readers' exceptions.
    std::optional<KVCore::CVersion> GetDestinationVersion();
    std::wstring DestinationPath() const;

    struct XmlVersionAndDate {
        std::optional<KVCore::CVersion> version;
        std::optional<KVCore::CDateTime> date;
    };
    // Version and date attributes near the top of an XML data file.
    static XmlVersionAndDate GetXmlVersionAndDate(const std::wstring& path);
    // The document as wide text, without byte-order mark and XML declaration.
    static std::wstring DecodeXmlText(const std::uint8_t* bytes, std::size_t length);

    std::wstring destinationFolder;
    std::uint64_t size = 1;
    bool signatureRequired = false;
    std::vector<std::wstring> signerProviders;
    std::wstring fileName;
    std::wstring subFolder;
    std::wstring vendorUrl;
    // 0.0 with build and revision absent means none.
    KVCore::CVersion expectedVersion;
    std::optional<Digest> digest;
    bool fetchedSuccessfully = false;
    // A local cabinet holding this file; when current the file is extracted from it.
    std::shared_ptr<CDownloadableFile> package;
    bool first = false;
    std::int64_t result = 0;
};

class CFileSet {
public:
    virtual ~CFileSet() = default;
    virtual bool IsSingleSource() const { return singleSource; }

    std::vector<std::shared_ptr<CDownloadableFile>> files;
    bool singleSource = false;
};

class CDownloadSource {
public:
    // The vendor source: each file's own URL.
    CDownloadSource();
    // A server (http, https or file URI) under which every file lies by name.
    CDownloadSource(const std::wstring& uri, const std::wstring& name);
    virtual ~CDownloadSource();
    CDownloadSource(const CDownloadSource&) = delete;
    CDownloadSource& operator=(const CDownloadSource&) = delete;

    // A file-share source with a user name logs it on for outgoing network access and
    // impersonates it on the calling thread until Disconnect; false (with a Warning) when the
    // logon fails. Every other source answers true.
    virtual bool Connect();
    virtual void Disconnect();
    virtual std::wstring GetFileUrl(const std::wstring& vendorUrl, const std::wstring& subFolder,
                                    const std::wstring& fileName) const;

    bool IsFileShare() const;

    std::wstring uri;
    std::wstring name;
    std::wstring proxyUserName;
    KVCore::Security::Cryptography::CProtectedString proxyPassword;
    std::wstring userName;
    KVCore::Security::Cryptography::CProtectedString password;
    bool vendor = false;

private:
    std::mutex m_lock;
    std::unique_ptr<KVWin32::CImpersonationContext> m_impersonation;
};

class IFileDownloadEvents {
public:
    virtual void OnFileProgress(const std::shared_ptr<CDownloadableFile>& file, std::uint64_t bytes, std::int32_t code,
                                const std::wstring& text) = 0;
    virtual void OnFileComplete(const std::shared_ptr<CDownloadableFile>& file, std::uint64_t bytes, std::int32_t code,
                                const std::wstring& text) = 0;

protected:
    ~IFileDownloadEvents() = default;
};

class CFileSetDownload;

// A URI scheme compared without case.
bool SchemeIs(const std::wstring& scheme, const wchar_t* expected);

class CSingleFileDownload {
public:
    enum State : std::int32_t { NotStarted = 0, Downloading = 1, Failed = 2, Succeeded = 4, SignatureFailed = 5, DigestFailed = 6 };
    static constexpr std::int64_t kDigestMismatch = 0xA0000001;
    static constexpr std::int64_t kSignatureRejected = 0xA0000002;
    static constexpr std::int64_t kInvalidArgument = static_cast<std::int32_t>(0x80070057u);
    static constexpr std::int64_t kUnspecifiedFailure = static_cast<std::int32_t>(0x80004005u);

    CSingleFileDownload(std::shared_ptr<CDownloadableFile> file, CFileSetDownload& owner);

    void DownloadSync(const std::weak_ptr<IFileDownloadEvents>& events, CDownloadSource& source);

    std::int32_t GetState() const { return m_state; }
    void SetState(std::int32_t state) { m_state = state; }
    const std::wstring& DestinationPath() const { return m_destinationPath; }
    const std::shared_ptr<CDownloadableFile>& File() const { return m_file; }

    // The copy's progress routine; `data` is the download.
    static std::uint32_t CopyProgress(std::int64_t totalSize, std::int64_t copied, void* data);

private:
    std::uint32_t DownloadUNC(CDownloadSource& source);
    std::uint32_t DownloadUri(CDownloadSource& source);
    bool ExtractFile(const CDownloadableFile& package);
    bool IsDigestValid();
    bool IsSignatureValid();
    void Progress(std::uint64_t bytes, std::int32_t code, const std::wstring& text);
    void Complete(std::uint64_t bytes, std::int32_t code, const std::wstring& text);

    std::wstring m_destinationPath;
    std::int32_t m_state = NotStarted;
    std::uint64_t m_bytes = 0;
    std::shared_ptr<CDownloadableFile> m_file;
    CFileSetDownload& m_owner;
    std::weak_ptr<IFileDownloadEvents> m_events;
};

class CFileSetDownload : public IFileDownloadEvents, public std::enable_shared_from_this<CFileSetDownload> {
public:
    // A negative throttle T makes a file-share copy sleep ~T milliseconds at every progress step.
    CFileSetDownload(std::shared_ptr<CFileSet> fileSet, bool verifySignatures, std::int32_t throttle);
    virtual ~CFileSetDownload() = default;

    void OnFileProgress(const std::shared_ptr<CDownloadableFile>& file, std::uint64_t bytes, std::int32_t code,
                        const std::wstring& text) override {
        FileProgress(file, bytes, code, text);
    }
    void OnFileComplete(const std::shared_ptr<CDownloadableFile>& file, std::uint64_t bytes, std::int32_t code,
                        const std::wstring& text) override {
        FileComplete(file, bytes, code, text);
    }
    virtual void ProcessStart(std::uint64_t, std::uint64_t, std::int32_t, const std::wstring&) {}
    virtual void StatusFileStart(const std::shared_ptr<CDownloadableFile>&, std::uint64_t, std::int32_t, const std::wstring&) {}
    virtual void FileProgress(const std::shared_ptr<CDownloadableFile>&, std::uint64_t, std::int32_t, const std::wstring&) {}
    virtual void FileComplete(const std::shared_ptr<CDownloadableFile>&, std::uint64_t, std::int32_t, const std::wstring&) {}
    virtual void StatusComplete(std::uint64_t, std::uint64_t, std::int32_t, const std::wstring&) {}

    // Runs the whole set on the calling thread. Throws KVCore::CInvalidOperationException
    // without sources.
    void StartFileSet();
    void Cancel() { m_cancel = true; }
    bool IsCancelled() const { return m_cancel; }
    bool VerifySignatures() const { return m_verifySignatures; }
    std::int32_t Throttle() const { return m_throttle; }

    std::vector<std::shared_ptr<CDownloadSource>> sources;
    const std::vector<std::shared_ptr<CSingleFileDownload>>& Downloads() const { return m_downloads; }

private:
    std::shared_ptr<CFileSet> m_fileSet;
    std::vector<std::shared_ptr<CSingleFileDownload>> m_downloads;
    std::atomic<bool> m_cancel{false};
    bool m_verifySignatures;
    std::int32_t m_throttle;
};

}  // namespace fileDownloader
