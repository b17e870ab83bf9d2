/*
 * Walks through a cabinet with libmspack and lets a callback decide, file by file, whether it is
 * skipped, extracted or ends the walk. SetupIterateCabinetW resolves and opens the cabinet,
 * describes each file to the callback, extracts to the target the callback filled in and reports
 * the outcome to it. The helpers turn libmspack's error codes, names and times into their Windows
 * forms. Two owners release the library's objects on every return, the cabinet before its
 * decompressor.
 */
#include "Platform/Windows/Setup/SetupApi.h"

#include <mspack.h>

#include <memory>
#include <string>
#include <system_error>

#include "Platform/Windows/Files/FilePaths.h"
#include "Platform/Windows/System/LastError.h"
#include "Platform/Windows/System/WideText.h"

namespace Platform {
namespace {

// The decompressor is made by the library and has to go back to it, so the unique_ptr must not use
// delete.
struct DecompressorDeleter {
    void operator()(mscab_decompressor* d) const { mspack_destroy_cab_decompressor(d); }
};
using Decompressor = std::unique_ptr<mscab_decompressor, DecompressorDeleter>;

// Closes a cabinet through the decompressor that opened it.
class Cabinet {
public:
    Cabinet(mscab_decompressor* decompressor, mscabd_cabinet* cabinet) : _decompressor(decompressor), _cabinet(cabinet) {}
    // A failed open leaves a null cabinet, for which there is nothing to close.
    ~Cabinet() {
        if (_cabinet) _decompressor->close(_decompressor, _cabinet);
    }
    // A copy would close the same cabinet a second time.
    Cabinet(const Cabinet&) = delete;
    Cabinet& operator=(const Cabinet&) = delete;
    mscabd_cabinet* operator->() const { return _cabinet; }

private:
    // Not owned; it must outlive this object, whose destructor calls through it.
    mscab_decompressor* _decompressor;
    mscabd_cabinet* _cabinet;
};

// The library has one code for a file it cannot open, so the resolved path tells a missing file
// from a missing folder. Codes not named here count as a damaged cabinet.
DWORD ErrorOfOpen(int error, const ResolvedPath& path) {
    switch (error) {
        case MSPACK_ERR_OPEN: return path.parentExists ? ERROR_FILE_NOT_FOUND : ERROR_PATH_NOT_FOUND;
        case MSPACK_ERR_NOMEMORY: return ERROR_NOT_ENOUGH_MEMORY;
        default: return ERROR_INVALID_DATA;
    }
}

DWORD ErrorOfExtract(int error, const std::filesystem::path& target) {
    switch (error) {
        case MSPACK_ERR_OK: return ERROR_SUCCESS;
        case MSPACK_ERR_OPEN: {
            std::error_code ec;
            // With the folder in place it is the file itself that was refused; without it, making
            // the folder had failed. The error_code keeps the check from throwing.
            return std::filesystem::is_directory(target.parent_path(), ec) ? ERROR_ACCESS_DENIED : ERROR_PATH_NOT_FOUND;
        }
        case MSPACK_ERR_WRITE: return ERROR_DISK_FULL;
        case MSPACK_ERR_NOMEMORY: return ERROR_NOT_ENOUGH_MEMORY;
        default: return ERROR_INVALID_DATA;
    }
}

// Names are UTF-8 when the file says so, ISO-8859-1 otherwise (each byte its code point).
std::wstring NameOf(const mscabd_file& file) {
    if ((file.attribs & MSCAB_ATTRIB_UTF_NAME) != 0) return FromUtf8(file.filename);
    std::wstring name;
    // Through unsigned char, byte 0xE9 becomes U+00E9; where char is signed, a direct cast would
    // give a negative value.
    for (const char* c = file.filename; *c != '\0'; ++c) name += static_cast<wchar_t>(static_cast<unsigned char>(*c));
    return name;
}

WORD DosDate(const mscabd_file& file) {
    // Years count from 1980, and earlier ones become 0. For 2025-06-15 this is 45 << 9 | 6 << 5 |
    // 15 = 0x5ACF.
    const int year = file.date_y < 1980 ? 0 : file.date_y - 1980;
    return static_cast<WORD>((year << 9) | ((file.date_m & 0x0F) << 5) | (file.date_d & 0x1F));
}

WORD DosTime(const mscabd_file& file) {
    // Seconds are kept in steps of two, so 31 is stored as 15 and reads back as 30.
    return static_cast<WORD>(((file.time_h & 0x1F) << 11) | ((file.time_m & 0x3F) << 5) | ((file.time_s / 2) & 0x1F));
}

// Extracts one file; the target's folders are made first, and a file that failed is removed.
DWORD Extract(mscab_decompressor* decompressor, mscabd_file* file, const std::wstring& target) {
    ResolvedPath resolved;
    if (const DWORD error = ResolvePath(target, resolved); error != 0) return error;
    std::error_code ec;
    // The result is not looked at: if a folder is still missing, the extraction cannot open its
    // target and ErrorOfExtract reports that.
    std::filesystem::create_directories(resolved.host.parent_path(), ec);
    const DWORD error = ErrorOfExtract(decompressor->extract(decompressor, file, resolved.host.c_str()), resolved.host);
    if (error != ERROR_SUCCESS) std::filesystem::remove(resolved.host, ec);
    return error;
}

BOOL Fail(DWORD error) {
    SetLastError(error);
    return 0;
}

}  // namespace

BOOL SetupIterateCabinetW(const wchar_t* CabinetFile, DWORD Reserved, PSP_FILE_CALLBACK_W MsgHandler, void* Context) {
    if (CabinetFile == nullptr || MsgHandler == nullptr || Reserved != 0) return Fail(ERROR_INVALID_PARAMETER);
    ResolvedPath source;
    if (const DWORD error = ResolvePath(CabinetFile, source); error != 0) return Fail(error);
    if (!source.exists) return Fail(source.parentExists ? ERROR_FILE_NOT_FOUND : ERROR_PATH_NOT_FOUND);
    if (source.info.isDirectory) return Fail(ERROR_ACCESS_DENIED);

    // Declared before the cabinet and so destroyed after it, which the cabinet's destructor needs.
    Decompressor decompressor(mspack_create_cab_decompressor(nullptr));
    if (!decompressor) return Fail(ERROR_NOT_ENOUGH_MEMORY);
    mscab_decompressor* d = decompressor.get();
    Cabinet cabinet(d, d->open(d, source.host.c_str()));
    if (cabinet.operator->() == nullptr) return Fail(ErrorOfOpen(d->last_error(d), source));

    const std::wstring cabinetPath = CabinetFile;
    for (mscabd_file* file = cabinet->files; file != nullptr; file = file->next) {
        const std::wstring name = NameOf(*file);
        FILE_IN_CABINET_INFO_W info{};
        info.NameInCabinet = name.c_str();
        info.FileSize = file->length;
        info.DosDate = DosDate(*file);
        info.DosTime = DosTime(*file);
        // Leaves out bit 0x80, which only tells how the name is encoded.
        info.DosAttribs = static_cast<WORD>(file->attribs & 0x7F);
        // Cleared so that an error found after an abort is the callback's own and not an older
        // one; if it set none, ERROR_REQUEST_ABORTED stands in.
        SetLastError(ERROR_SUCCESS);
        const UINT answer = MsgHandler(Context, SPFILENOTIFY_FILEINCABINET, reinterpret_cast<std::uintptr_t>(&info),
                                       reinterpret_cast<std::uintptr_t>(cabinetPath.c_str()));
        if (answer == FILEOP_SKIP) continue;
        if (answer != FILEOP_DOIT) {
            const DWORD error = GetLastError();
            return Fail(error != ERROR_SUCCESS ? error : ERROR_REQUEST_ABORTED);
        }
        // Ends the text inside the buffer even when the callback filled every place.
        info.FullTargetName[MAX_PATH - 1] = L'\0';
        const std::wstring target = info.FullTargetName;
        FILEPATHS_W paths{};
        paths.Target = target.c_str();
        paths.Source = name.c_str();
        // A failed extraction does not end the walk by itself: the callback gets the error, and
        // its answer decides.
        paths.Win32Error = Extract(d, file, target);
        const UINT result = MsgHandler(Context, SPFILENOTIFY_FILEEXTRACTED, reinterpret_cast<std::uintptr_t>(&paths), 0);
        if (result != NO_ERROR) return Fail(result);
    }

    if ((cabinet->flags & MSCAB_HDR_NEXTCAB) != 0) {
        const std::wstring next = cabinet->nextname ? FromUtf8(cabinet->nextname) : std::wstring();
        const std::wstring disk = cabinet->nextinfo ? FromUtf8(cabinet->nextinfo) : std::wstring();
        // Keeps the last separator: "C:\in\a.cab" gives "C:\in\". Without a separator, npos + 1
        // wraps to 0 and the folder is empty.
        const std::wstring folder = cabinetPath.substr(0, cabinetPath.find_last_of(L"\\/") + 1);
        CABINET_INFO_W info{folder.c_str(), next.c_str(), disk.c_str(), cabinet->set_id,
                            static_cast<std::uint16_t>(cabinet->set_index + 1)};
        wchar_t newPath[MAX_PATH] = {};
        const UINT answer = MsgHandler(Context, SPFILENOTIFY_NEEDNEWCABINET, reinterpret_cast<std::uintptr_t>(&info),
                                       reinterpret_cast<std::uintptr_t>(newPath));
        // Both outcomes fail, so a cabinet that continues never counts as iterated to its end.
        return Fail(answer == NO_ERROR ? ERROR_NOT_SUPPORTED : answer);
    }
    return 1;
}

}  // namespace Platform
