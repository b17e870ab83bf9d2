#pragma once
// A registry accessor for one machine, local or remote: one root, one open key, and every
// registry call retried while the remote procedure call layer reports a passing failure.
#include <string>

#include "Platform/Windows/Registry/Registry.h"

namespace RegistryUtils {

class CRegistry {
public:
    CRegistry() = default;
    virtual ~CRegistry();
    CRegistry(const CRegistry&) = delete;
    CRegistry& operator=(const CRegistry&) = delete;

    // Opens `subKey` for backup: a normal open first when `tryNormalOpenFirst` (an error other
    // than access denied ends there), then a create with REG_OPTION_BACKUP_RESTORE.
    virtual bool OpenWithBackupIntent(const wchar_t* subKey, Platform::HKEY root, bool tryNormalOpenFirst);
    // Opens `subKey` for reading. A broken or busy remote root is reconnected once. A missing
    // key is false without a trace; other failures are traced, and thrown
    // (KVWin32::CWin32Exception) when `throwOnError`.
    virtual bool Open(const wchar_t* subKey, Platform::HKEY root, bool throwOnError);
    virtual bool Create(const wchar_t* subKey, Platform::HKEY root);
    // Closes the open key and a remote root connection.
    virtual void Close();
    // Chooses the predefined root; a remote machine is connected to it. A remote machine has no
    // HKEY_CURRENT_USER.
    virtual bool SetRoot(Platform::HKEY root, bool throwOnError);

    void CloseOpenKey();
    bool QueryType(const wchar_t* valueName, Platform::DWORD& type);
    // The open key's "SystemRoot" (REG_SZ, REG_EXPAND_SZ unexpanded, or REG_MULTI_SZ), read
    // into a buffer of 260 bytes of UTF-16: up to 129 characters and the terminator.
    bool Query(std::wstring& value);
    // The machine whose registry is used: a name with or without leading backslashes; empty for
    // this machine, as are this machine's own names and addresses.
    void SetMachine(const std::wstring& name);

    Platform::DWORD GetLastError() const { return m_lastError; }
    Platform::HKEY GetOpenKey() const { return m_openKey; }
    bool IsLocal() const { return m_local; }

protected:
    bool m_local = true;
    Platform::DWORD m_lastError = 0;
    Platform::HKEY m_rootHandle = nullptr;
    Platform::HKEY m_openKey = nullptr;
    Platform::REGSAM m_openAccess = Platform::KEY_READ;
    std::wstring m_machineName;
    Platform::HKEY m_root = nullptr;
    Platform::REGSAM m_extraAccessFlags = 0;
};

class CRegistryEx : public CRegistry {
public:
    explicit CRegistryEx(const std::wstring& machineName);
    ~CRegistryEx() override = default;

    bool Open(const wchar_t* subKey, Platform::HKEY root, bool throwOnError) override;
    bool Create(const wchar_t* subKey, Platform::HKEY root) override;
    // The registry-view flags that Open and Create use: none, so no view is forced.
    virtual Platform::REGSAM GetViewFlags() const;
};

}  // namespace RegistryUtils
