#pragma once
// Moves and deletions that wait for the next boot (MoveFileExW with
// MOVEFILE_DELAY_UNTIL_REBOOT). They are kept in the order asked for in one file under the
// platform root, "boot/PendingFileRenameOperations": UTF-8 texts, each ended by a null byte,
// two per operation: the full source path, then the target ("" to delete; a leading '!' to
// replace an existing target). Windows paths are kept as Windows text, so the operations
// apply to whatever root is the machine when the boot is simulated.
#include <string>
#include <vector>

#include "Platform/Windows/System/WinTypes.h"

namespace Platform {

struct PendingFileRename {
    std::wstring source;
    std::wstring target;  // empty: delete the source
    bool replaceExisting = false;
};

// Appends one operation (paths already full). Safe between processes. Returns 0 or the error.
DWORD AddPendingFileRename(const PendingFileRename& operation);

// The operations waiting for the next boot, oldest first.
std::vector<PendingFileRename> GetPendingFileRenameOperations();

struct PendingFileRenameResult {
    PendingFileRename operation;
    DWORD error = 0;  // 0 when carried out
};

// Does what the next boot does before any program runs: carries out every waiting operation
// in order, with no file in use, and forgets them all. A delete removes a file, or a folder
// when it is empty; a rename does not replace an existing target unless asked to. An
// operation that fails is skipped. Returns what happened to each.
std::vector<PendingFileRenameResult> ProcessPendingFileRenameOperations();

}  // namespace Platform
