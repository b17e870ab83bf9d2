#pragma once
// Files out of a cabinet (CAB) file, through the setup library's cabinet iterator.
#include <cstdint>
#include <string>

#include "Platform/Windows/System/WinTypes.h"

namespace cab {

// What every notification of one extraction sees.
struct ExtractionContext {
    std::wstring destinationFolder;  // every file goes here under its name (no wanted name)
    std::wstring wantedName;         // the one file to take; empty for all
    std::wstring destinationPath;    // where the wanted file goes
    bool found = false;              // the wanted file was met
    // The first pass only checks every name and target and writes nothing.
    bool checking = false;
};

// With an empty `fileName` every file of the cabinet goes into `destinationFolder` under its
// name in the cabinet; otherwise only the file of that name (compared without case), to
// `destinationFolder` combined with `fileName`. True when the cabinet was read to its end and
// every file taken. False (with a trace) when the cabinet cannot be read, continues in another
// file, holds a name that would place a file outside the folder (rooted, with a drive, or with
// a ".." element) or a target of 260 characters or more (both found before anything is
// written), when a file cannot be extracted whole (its partial file is removed), and when the
// wanted file is not in the cabinet.
bool ExtractFilesFromCab(const std::wstring& cabinetPath, const std::wstring& fileName,
                         const std::wstring& destinationFolder);

// The notification callback handed to the iterator; `context` is an ExtractionContext.
Platform::UINT cabinetExtractionCB(void* context, Platform::UINT notification, std::uintptr_t param1,
                                   std::uintptr_t param2);

}  // namespace cab
