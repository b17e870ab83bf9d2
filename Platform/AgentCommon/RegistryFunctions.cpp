/*
 * Wraps the registry API in whole operations on UTF-8 text. Each call turns its hive into a root
 * key and a view flag, opens or creates the key in a scoped holder, does its work and lets the
 * holder close the key on every return path.
 */
#include "Platform/AgentCommon/RegistryFunctions.h"

#include <optional>

#include "Platform/AgentCommon/TextConversions.h"
#include "Platform/Windows/Registry/Registry.h"

namespace Orvena::Common::Win32Functions {
namespace {

using namespace Platform;

struct Hive {
    HKEY root;
    REGSAM view;
};

// Empty for a number outside the enumeration, which the callers turn into failure. The view is
// stated for the local machine hives only, as the same path can name different keys in the 64-bit
// and 32-bit views.
std::optional<Hive> Resolve(HKeyMap hive) {
    switch (hive) {
        case HKeyMap::LocalMachine: return Hive{HKEY_LOCAL_MACHINE, KEY_WOW64_64KEY};
        case HKeyMap::CurrentUser: return Hive{HKEY_CURRENT_USER, 0};
        case HKeyMap::LocalMachine32: return Hive{HKEY_LOCAL_MACHINE, KEY_WOW64_32KEY};
        case HKeyMap::Users: return Hive{HKEY_USERS, 0};
        case HKeyMap::ClassesRoot: return Hive{HKEY_CLASSES_ROOT, 0};
    }
    return std::nullopt;
}

// An open key, closed at the end of the scope.
class ScopedKey {
public:
    ~ScopedKey() {
        // The handle stays null when opening failed, and then there is nothing to close.
        if (_key) RegCloseKey(_key);
    }
    // For one open per object: a second would overwrite the first handle, which would then never
    // be closed.
    HKEY* Out() { return &_key; }
    HKEY Get() const { return _key; }

private:
    HKEY _key = nullptr;
};

bool OpenKey(const std::string& keyPath, HKeyMap hive, REGSAM access, ScopedKey& key) {
    const auto resolved = Resolve(hive);
    if (!resolved) return false;
    return RegOpenKeyExW(resolved->root, StringToWstring_Deprecated(keyPath).c_str(), 0, access | resolved->view,
                         key.Out()) == ERROR_SUCCESS;
}

}  // namespace

bool ExistsRegistry(const std::string& keyPath, HKeyMap hive) {
    ScopedKey key;
    return OpenKey(keyPath, hive, KEY_READ, key);
}

bool CreateRegistryKey(const std::string& keyPath, HKeyMap hive) {
    const auto resolved = Resolve(hive);
    if (!resolved) return false;
    ScopedKey key;
    // Asks for full access, so an existing key that the caller may not fully control counts as
    // failure.
    return RegCreateKeyExW(resolved->root, StringToWstring_Deprecated(keyPath).c_str(), 0, nullptr,
                           REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS | resolved->view, nullptr, key.Out(),
                           nullptr) == ERROR_SUCCESS;
}

std::string GetStringFromRegistry(const std::string& keyPath, const std::string& valueName, HKeyMap hive) {
    ScopedKey key;
    if (!OpenKey(keyPath, hive, KEY_QUERY_VALUE, key)) return {};
    const std::wstring name = StringToWstring_Deprecated(valueName);
    DWORD type = REG_NONE;
    DWORD size = 0;
    // The first query fetches only type and size, so other types are turned away before a buffer
    // is made.
    if (RegQueryValueExW(key.Get(), name.c_str(), nullptr, &type, nullptr, &size) != ERROR_SUCCESS) return {};
    if (type != REG_SZ && type != REG_EXPAND_SZ) return {};
    // The extra character covers a byte count that is no whole number of characters, as the
    // division rounds down. A value that outgrows the buffer before the second query fails there
    // and reads as empty text.
    std::wstring text(size / sizeof(wchar_t) + 1, L'\0');
    size = static_cast<DWORD>(text.size() * sizeof(wchar_t));
    if (RegQueryValueExW(key.Get(), name.c_str(), nullptr, &type, reinterpret_cast<BYTE*>(text.data()), &size) !=
        ERROR_SUCCESS) {
        return {};
    }
    text.resize(size / sizeof(wchar_t));
    // Stored text may or may not include its terminator: "ab" comes back as 3 characters with it
    // and is cut to 2, or as 2 without it and stays.
    if (const auto end = text.find(L'\0'); end != std::wstring::npos) text.resize(end);
    return WstringToUtf8_Deprecated(text);
}

bool SetStringToRegistry(const std::string& keyPath, const std::string& value, const std::string& valueName,
                         HKeyMap hive) {
    ScopedKey key;
    if (!OpenKey(keyPath, hive, KEY_SET_VALUE, key)) return false;
    const std::wstring text = StringToWstring_Deprecated(value);
    // The size is in bytes and counts the terminator: "on" is written as 3 wide characters.
    return RegSetValueExW(key.Get(), StringToWstring_Deprecated(valueName).c_str(), 0, REG_SZ,
                          reinterpret_cast<const BYTE*>(text.c_str()),
                          static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t))) == ERROR_SUCCESS;
}

}  // namespace Orvena::Common::Win32Functions
