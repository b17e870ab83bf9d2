#pragma once
// A registry key shared by its copies: the handle is closed when the last copy goes. An empty
// key (no key object) is how OpenSubKey reports a missing sub-key; every operation on it
// throws CInvalidOperationException "The handle is invalid".
#include <memory>
#include <string>

#include "Platform/Windows/Registry/Registry.h"

namespace KVWin32 {

class CRegistryKey {
public:
    // An empty key.
    CRegistryKey() = default;
    // Takes the handle over; a null handle gives an empty key. `viewBits` are the registry view
    // flags of the access mask (KEY_WOW64_32KEY, KEY_WOW64_64KEY) that sub-keys inherit.
    CRegistryKey(Platform::HKEY key, Platform::REGSAM viewBits);

    // The predefined roots, over the predefined handles, without view bits.
    static const CRegistryKey ClassesRoot;
    static const CRegistryKey CurrentConfig;
    static const CRegistryKey CurrentUser;
    static const CRegistryKey DynData;
    static const CRegistryKey LocalMachine;
    static const CRegistryKey PerformanceData;
    static const CRegistryKey Users;

    // Creates or opens a sub-key (non-volatile, all access).
    CRegistryKey CreateSubKey(const wchar_t* name) const;
    // Opens a sub-key with `access` (KEY_READ, KEY_WRITE, ...); an empty key when it does not
    // exist.
    CRegistryKey OpenSubKey(const wchar_t* name, Platform::REGSAM access) const;
    bool SubKeyExists(const wchar_t* name) const;
    // Deletes a sub-key with everything below it; a missing sub-key is no error.
    void DeleteSubKey(const wchar_t* name) const;
    // REG_SZ as stored (one terminating zero dropped), REG_EXPAND_SZ expanded; the empty text
    // for a missing value; CWin32Exception 13 for a value of another type.
    std::wstring GetValueString(const wchar_t* valueName) const;
    // Writes REG_SZ with its terminating zero.
    void SetValue(const wchar_t* name, const wchar_t* value) const;

    bool IsEmpty() const { return !m_key; }
    Platform::HKEY GetHandle() const;
    Platform::REGSAM GetViewBits() const;

private:
    struct KeyObject;
    const KeyObject& Key() const;
    static void DeleteTree(Platform::HKEY parent, const wchar_t* name, Platform::REGSAM view);

    std::shared_ptr<KeyObject> m_key;
};

}  // namespace KVWin32
