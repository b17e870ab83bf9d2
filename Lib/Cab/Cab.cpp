#include "Lib/Cab/Cab.h"

#include <cwchar>
#include <string_view>

#include "NativeFramework/KVCore/KVCore/Diagnostics/TraceSource.h"
#include "NativeFramework/KVCore/KVCore/IO/Path.h"
#include "NativeFramework/KVCore/KVWin32/Win32Exception.h"
#include "Platform/Windows/Setup/SetupApi.h"
#include "Platform/Windows/System/LastError.h"
#include "Platform/Windows/System/WideText.h"

namespace cab {
namespace {

using KVCore::Diagnostics::TraceEventKind;
using KVCore::Diagnostics::TraceSources::Core;
using namespace Platform;

// A name from the cabinet may only name a place inside the destination folder: the folder
// combined with a rooted name would be that name alone, and ".." climbs out of it.
bool StaysInsideFolder(std::wstring_view name) {
    if (name.empty() || name.front() == L'\\' || name.front() == L'/' || name.find(L':') != std::wstring_view::npos) {
        return false;
    }
    std::size_t start = 0;
    while (start <= name.size()) {
        const std::size_t end = name.find_first_of(L"\\/", start);
        const std::wstring_view element = name.substr(start, end == std::wstring_view::npos ? end : end - start);
        if (element == L"..") return false;
        if (end == std::wstring_view::npos) break;
        start = end + 1;
    }
    return true;
}

UINT Abort(DWORD error) {
    SetLastError(error);
    return FILEOP_ABORT;
}

UINT OnFileInCabinet(ExtractionContext& context, FILE_IN_CABINET_INFO_W& info) {
    const std::wstring name = info.NameInCabinet;
    std::wstring target;
    if (context.wantedName.empty()) {
        if (!StaysInsideFolder(name)) return Abort(ERROR_INVALID_NAME);
        target = KVCore::IO::CPath::Combine(context.destinationFolder, name);
    } else {
        if (!FileNamesEqual(std::wstring_view(context.wantedName), std::wstring_view(name))) return FILEOP_SKIP;
        context.found = true;
        target = context.destinationPath;
    }
    // The target field holds 259 characters and a terminator; a longer target is refused
    // rather than cut to another path.
    if (target.size() >= MAX_PATH) return Abort(ERROR_FILENAME_EXCED_RANGE);
    if (context.checking) return FILEOP_SKIP;
    KV_TRACE(Core(), TraceEventKind::Verbose, L"Extracting %s to %s", name.c_str(), target.c_str());
    std::wmemcpy(info.FullTargetName, target.c_str(), target.size() + 1);
    return FILEOP_DOIT;
}

bool Iterate(const std::wstring& cabinetPath, ExtractionContext& context) {
    if (SetupIterateCabinetW(cabinetPath.c_str(), 0, cabinetExtractionCB, &context)) return true;
    const DWORD error = GetLastError();
    KV_TRACE(Core(), TraceEventKind::Verbose, L"Cab extraction failed: %s", KVWin32::GetErrorMessageText(error, {}).c_str());
    return false;
}

}  // namespace

UINT cabinetExtractionCB(void* contextPointer, UINT notification, std::uintptr_t param1, std::uintptr_t param2) {
    auto& context = *static_cast<ExtractionContext*>(contextPointer);
    switch (notification) {
        case SPFILENOTIFY_FILEINCABINET:
            return OnFileInCabinet(context, *reinterpret_cast<FILE_IN_CABINET_INFO_W*>(param1));
        case SPFILENOTIFY_NEEDNEWCABINET:
            // Cabinets that continue in another file are not supported.
            return 1;
        case SPFILENOTIFY_FILEEXTRACTED: {
            const auto& paths = *reinterpret_cast<const FILEPATHS_W*>(param1);
            KV_TRACE(Core(), TraceEventKind::Verbose, L"Extracted %s from %s", paths.Target, paths.Source);
            // A file that was not written whole fails the extraction (the iterator has removed it).
            return paths.Win32Error;
        }
        default:
            (void)param2;
            return 0;
    }
}

bool ExtractFilesFromCab(const std::wstring& cabinetPath, const std::wstring& fileName,
                         const std::wstring& destinationFolder) {
    ExtractionContext context;
    if (fileName.empty()) {
        context.destinationFolder = destinationFolder;
    } else {
        context.wantedName = fileName;
        context.destinationPath = KVCore::IO::CPath::Combine(destinationFolder, fileName);
    }
    KV_TRACE(Core(), TraceEventKind::Verbose, L"Extracting files from '%s'.", cabinetPath.c_str());

    // Every name is checked before the first file is written, so that a cabinet with one bad
    // name leaves nothing behind.
    context.checking = true;
    if (!Iterate(cabinetPath, context)) return false;
    if (!context.wantedName.empty() && !context.found) {
        KV_TRACE(Core(), TraceEventKind::Verbose, L"Cab extraction failed: %s",
                 KVWin32::GetErrorMessageText(ERROR_FILE_NOT_FOUND, {}).c_str());
        return false;
    }
    context.checking = false;
    context.found = false;
    return Iterate(cabinetPath, context);
}

}  // namespace cab
