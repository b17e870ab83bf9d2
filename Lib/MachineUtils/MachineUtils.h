#pragma once
// Small services about a machine, local or remote: its system and jobs folders, whether a time
// lies in its past, process identities, and a descriptor that reaches its drives through shares.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "Platform/Windows/System/WinTypes.h"

namespace MachineUtils {

// A remote machine named by name or IP address, with the temporary shares made on it (deleted
// with the descriptor).
class CMachine {
public:
    explicit CMachine(std::wstring nameOrAddress);
    ~CMachine();
    CMachine(const CMachine&) = delete;
    CMachine& operator=(const CMachine&) = delete;

    // Cached after the first answer; no address at all counts as this machine.
    bool IsLocalMachine();
    // "X:\rest" of another machine becomes "\\<host>\<share of X:>\rest"; trailing separators
    // go. Other forms, and paths of this machine, keep their text (leading blanks removed).
    void ResolvePathToMachine(std::wstring& path);
    // The share whose path is the drive's root; a temporary share when the machine has none.
    std::wstring GetShare(wchar_t driveLetter);
    // A temporary share "patch-{GUID}-patch" of `volume`; throws KVWin32::CWin32Exception when
    // the machine refuses it.
    std::wstring CreateShare(const std::wstring& volume);
    void DeleteShare(const std::wstring& name);

    const std::wstring& GetName() const { return m_name; }

private:
    std::wstring m_name;
    std::optional<bool> m_local;
    std::vector<std::wstring> m_createdShares;
};

class CSystemInformation {
public:
    CSystemInformation(std::wstring machineName, std::wstring registryBasePath, CMachine* machine);
    virtual ~CSystemInformation() = default;

    // The machine's "SystemRoot" ("C:\Windows"); for another machine, unless `localForm`, in
    // UNC form ("\\srv\C$\Windows", or through the descriptor's shares). A registry that stays
    // busy, or another failure to open the key, throws KVWin32::CWin32Exception; a value that
    // cannot be read gives the empty text.
    std::wstring GetDirectory(bool localForm);

private:
    std::wstring m_machineName;
    std::wstring m_registryBasePath;
    CMachine* m_machine;
};

class CSystemTasksFolder {
public:
    CSystemTasksFolder(std::wstring machineName, CMachine* machine);
    // The machine's jobs folder: its system folder followed by "\tasks\", in UNC form for
    // another machine; read once.
    std::wstring GetPath();

private:
    CMachine* m_machine;
    std::wstring m_remotePath;
    std::wstring m_localPath;
    std::wstring m_machineName;
};

class CMachineTime {
public:
    // Whether `year`-`month`-day at `minutesOfDay` lies before the machine's current time, both
    // read as wall-clock time in the machine's zone, the day being the highest set bit of
    // `daysOfMonth` (bit 0 is day 1). Unknown machines, and a
    // day, month or year of 0, give false with an Error trace. A date the calendar cannot hold
    // throws through AtlThrow.
    static bool IsTimeInThePast(const std::wstring& machineName, bool local, Platform::WORD year, Platform::WORD month,
                                Platform::DWORD minutesOfDay, std::int32_t daysOfMonth);
};

// The parent of a running process; nothing when the process is not there.
std::optional<Platform::DWORD> GetParentProcessId(Platform::DWORD processId);
// The file name of a running process's program; empty when the process is not there.
std::wstring GetProcessName(Platform::DWORD processId);

}  // namespace MachineUtils
