#pragma once
// The registry key class of the agent's user-interface library, with the members the agent
// calls, over the platform's registry. The library's own class exists only on Windows.
#include <wx/string.h>

#include "Platform/Windows/Registry/Registry.h"

namespace Orvena::Common {

class wxRegKey {
public:
    enum StdKey { HKCR, HKCU, HKLM, HKUSR, HKPD, HKCC, HKDD };
    enum AccessMode { Read, Write };
    enum WOW64ViewMode { WOW64ViewMode_Default, WOW64ViewMode_32, WOW64ViewMode_64 };

    // Names a key below a predefined one; nothing is opened yet.
    wxRegKey(StdKey keyParent, const wxString& strKey, WOW64ViewMode viewMode = WOW64ViewMode_Default);
    ~wxRegKey();  // closes the key
    wxRegKey(const wxRegKey&) = delete;
    wxRegKey& operator=(const wxRegKey&) = delete;

    const wxString& GetName() const { return _name; }
    bool IsOpened() const { return _key != nullptr; }
    // The key is open, or could be opened for reading.
    bool Exists() const;

    // Opens the key for reading or for writing; an open key is reopened only for more access.
    bool Open(AccessMode mode = Write);
    // Creates the key (and the keys above it) and leaves it open for writing. With
    // `bOkIfExists` false an existing key is a failure.
    bool Create(bool bOkIfExists = true);
    bool Close();

    bool HasValue(const wxString& valueName) const;
    // Reads a REG_SZ or REG_EXPAND_SZ value (the latter with %VARIABLE% references expanded
    // unless `raw`), opening the key for reading if needed. A missing default value reads as
    // empty text; any other missing value, or a value of another type, is a failure.
    bool QueryValue(const wxString& valueName, wxString& value, bool raw = false) const;
    // The default (unnamed) value, empty when there is none or it cannot be read.
    wxString QueryDefaultValue() const;
    // Writes a REG_SZ value, opening the key for writing if needed.
    bool SetValue(const wxString& valueName, const wxString& value);
    bool DeleteValue(const wxString& valueName);

    // The error of the last registry call that failed (0 after success).
    long GetLastError() const { return _lastError; }

private:
    Platform::REGSAM ViewFlags() const;
    bool OpenFor(AccessMode mode) const;

    Platform::HKEY _parent;
    wxString _name;
    WOW64ViewMode _viewMode;
    mutable Platform::HKEY _key = nullptr;
    mutable AccessMode _mode = Read;
    mutable long _lastError = 0;
};

}  // namespace Orvena::Common
