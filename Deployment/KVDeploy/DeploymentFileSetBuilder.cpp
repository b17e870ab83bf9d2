/*
 * Works out which patch files a deployment still has to download, and brings the files of one
 * folder into another. The first path turns download records into file entries, drops those whose
 * name the destination folder already holds, and returns the rest as a set. The second lists a
 * source folder and goes through it file by file; copying and moving share that loop and differ
 * only in what happens to the source file. No state is kept between calls, so the folders on disk
 * alone decide the result.
 */
#include "Deployment/KVDeploy/DeploymentFileSetBuilder.h"

#include <algorithm>
#include <optional>

#include "NativeFramework/KVCore/KVCore/Diagnostics/TraceSource.h"
#include "NativeFramework/KVCore/KVCore/Exception.h"
#include "NativeFramework/KVCore/KVCore/IO/File.h"
#include "NativeFramework/KVCore/KVCore/IO/Path.h"
#include "NativeFramework/KVCore/KVWin32/Handle.h"
#include "Platform/Windows/Files/FileApi.h"

namespace KVDeploy {

using KVCore::Diagnostics::TraceEventKind;
namespace TraceSources = KVCore::Diagnostics::TraceSources;

namespace {

// Volume serial number plus the two halves of the 64-bit file index, which together tell one file
// from another on a machine. The defaulted comparison needs all three to match, since an index
// alone can repeat on another volume.
struct FileIdentity {
    Platform::DWORD volume = 0;
    Platform::DWORD indexHigh = 0;
    Platform::DWORD indexLow = 0;
    bool operator==(const FileIdentity&) const = default;
};

// The volume and file index of what `path` names; nothing when it cannot be opened.
std::optional<FileIdentity> IdentityOf(const std::wstring& path) {
    // Sharing read, write and delete lets the open succeed beside other handles already using the
    // file in those ways.
    constexpr Platform::DWORD kShareAll =
        Platform::FILE_SHARE_READ | Platform::FILE_SHARE_WRITE | Platform::FILE_SHARE_DELETE;
    // Only attributes are asked for, so the contents are not read, and OPEN_EXISTING never creates
    // a file. Links are followed because no reparse-point flag is given, so a link yields the
    // identity of the file it leads to.
    KVWin32::CHandle file(Platform::CreateFileW(path.c_str(), Platform::FILE_READ_ATTRIBUTES, kShareAll, nullptr,
                                                Platform::OPEN_EXISTING, 0, nullptr));
    if (!file) return std::nullopt;
    Platform::BY_HANDLE_FILE_INFORMATION info{};
    if (!Platform::GetFileInformationByHandle(file.Get(), &info)) return std::nullopt;
    return FileIdentity{info.dwVolumeSerialNumber, info.nFileIndexHigh, info.nFileIndexLow};
}

// Two spellings of one folder (other case, a trailing separator, a relative form, a link) pass
// the text comparison; the file found at the target is then the source itself.
bool IsSameFile(const std::wstring& source, const std::wstring& target) {
    const auto sourceIdentity = IdentityOf(source);
    // Two empty optionals compare equal, so the first test is needed: without it, two files that
    // both fail to open would count as the same one.
    return sourceIdentity && sourceIdentity == IdentityOf(target);
}

enum class Transfer { Copy, Move };

// With a.cab and b.cab in the source and a.cab in the destination, Copy brings over b.cab only,
// while Move brings over b.cab and deletes the source's a.cab.
void TransferFiles(const std::wstring& sourceFolder, const std::wstring& destinationFolder, Transfer transfer) {
    const std::vector<std::wstring> files = KVCore::IO::CDirectory::GetFiles(sourceFolder, L"*");
    // Tested before the folder comparison, so an empty source throws even when both folders are
    // the same.
    if (files.empty()) KV_THROW(KVCore::CInvalidOperationException, L"Missing deployment files");
    if (sourceFolder == destinationFolder) return;
    const bool move = transfer == Transfer::Move;
    for (const std::wstring& file : files) {
        const std::wstring name = KVCore::IO::CPath::GetFileName(file);
        const std::wstring target = KVCore::IO::CPath::Combine(destinationFolder, name);
        // The name alone decides; the contents of the two files are not compared.
        if (KVCore::IO::CFile::Exists(target)) {
            KV_TRACE(TraceSources::Deploy(), TraceEventKind::Information,
                     move ? L"Not moving '%s' because it already exists in '%s'."
                          : L"Not copying '%s' because it already exists in '%s'.",
                     name, destinationFolder);
            if (!move) continue;
            // Must run before the delete below, as the comparison of folder texts above catches
            // only identical spellings.
            if (IsSameFile(file, target)) {
                // Deleting it would lose the only copy.
                KV_TRACE(TraceSources::Deploy(), TraceEventKind::Information,
                         L"Leaving '%s' in '%s': it is the file found in '%s'.", name, sourceFolder, destinationFolder);
                continue;
            }
            KVCore::IO::CFile::Delete(file, true);
            KV_TRACE(TraceSources::Deploy(), TraceEventKind::Information, L"Deleted '%s' from '%s'.", name,
                     sourceFolder);
            continue;
        }
        if (move) {
            KV_TRACE(TraceSources::Deploy(), TraceEventKind::Information, L"Moving '%s' to '%s'.", file, target);
            KVCore::IO::CFile::Move(file, target);
        } else {
            KV_TRACE(TraceSources::Deploy(), TraceEventKind::Information, L"Copying '%s' to '%s'.", file, target);
            KVCore::IO::CFile::Copy(file, target);
        }
    }
}

}  // namespace

// Entries are made for all records first and filtered afterwards, so the two traces give the
// number before and after the check.
std::shared_ptr<fileDownloader::CFileSet> CDeploymentFileSetBuilder::Build(
    const std::wstring& destinationFolder, const std::vector<KVDeployment::CDownloadInformation>& records) {
    std::vector<std::shared_ptr<fileDownloader::CDownloadableFile>> files;
    files.reserve(records.size());
    for (const auto& record : records) {
        auto file = std::make_shared<fileDownloader::CDownloadableFile>();
        file->destinationFolder = destinationFolder;
        file->fileName = record.fileName;
        // A record without a URL stays in the set with an empty vendorUrl instead of being
        // dropped.
        file->vendorUrl = record.url ? record.url->ToString() : std::wstring();
        // A fixed value, not taken from the record, so it must not be read as the file's length in
        // bytes.
        file->size = 1;
        files.push_back(std::move(file));
    }
    KV_TRACE(TraceSources::Deploy(), TraceEventKind::Information,
             L"Before checking the target machine's Patch Store, number of files to download='%d'.",
             static_cast<std::int32_t>(files.size()));
    // Keeps the order of the files that remain: of three records whose second file is present, the
    // first and third are left.
    std::erase_if(files, [](const auto& file) {
        return KVCore::IO::CFile::Exists(KVCore::IO::CPath::Combine(file->destinationFolder, file->fileName));
    });
    if (files.empty()) {
        KV_TRACE(TraceSources::Deploy(), TraceEventKind::Information,
                 L"No files to download -- they all exist in the target machine's Patch Store.");
        // Null rather than an empty set lets the caller stop with a single pointer test.
        return nullptr;
    }
    KV_TRACE(TraceSources::Deploy(), TraceEventKind::Information,
             L"After checking the target machine's Patch Store, number of files to download='%d'.",
             static_cast<std::int32_t>(files.size()));
    auto set = std::make_shared<fileDownloader::CFileSet>();
    // The vector is given away here, so the trace above has to read its size first.
    set->files = std::move(files);
    set->singleSource = false;
    return set;
}

void CDeploymentFileSetBuilder::Copy(const std::wstring& sourceFolder, const std::wstring& destinationFolder) {
    TransferFiles(sourceFolder, destinationFolder, Transfer::Copy);
}

void CDeploymentFileSetBuilder::Move(const std::wstring& sourceFolder, const std::wstring& destinationFolder) {
    TransferFiles(sourceFolder, destinationFolder, Transfer::Move);
}

}  // namespace KVDeploy
