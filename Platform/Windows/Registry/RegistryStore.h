#pragma once
// The registry file behind the registry calls: one SQLite database per machine. Used only by
// Registry.cpp; other code goes through the calls of Registry.h.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/Windows/Registry/Registry.h"

struct sqlite3;

namespace Platform::RegistryDetail {

// A key's path: the hive's name ("HKEY_LOCAL_MACHINE") and the key names below it, UTF-8.
using KeyPath = std::vector<std::string>;

struct KeyEntry {
    std::int64_t id = 0;
    KeyPath path;  // with the case each key was created with
};

struct ValueEntry {
    std::string name;
    DWORD type = REG_NONE;
    std::string data;  // bytes as stored: UTF-16LE for string types
};

struct SubKeyEntry {
    std::string name;
    std::int64_t lastWrite = 0;
};

struct KeySummary {
    std::vector<std::string> subKeys;
    std::vector<ValueEntry> values;
    std::int64_t lastWrite = 0;
};

// The hives every registry file has.
inline constexpr const char* kHiveNames[] = {"HKEY_CLASSES_ROOT", "HKEY_CURRENT_USER", "HKEY_LOCAL_MACHINE",
                                             "HKEY_USERS", "HKEY_CURRENT_CONFIG"};

class Store {
public:
    // The store of `file`, shared by the whole process; created with its folder when missing.
    // A file that was removed or replaced since it was opened is opened anew. Null when the
    // file cannot be opened or set up. A new file is seeded with a fresh installation's
    // values; `machine` names a remote machine (its computer name), empty for this one.
    static std::shared_ptr<Store> Open(const std::filesystem::path& file, const std::wstring& machine = {});

    ~Store();
    Store(const Store&) = delete;
    Store& operator=(const Store&) = delete;

    std::expected<KeyEntry, LONG> FindKey(const KeyPath& path);
    // Creates the key and every missing key above it; `created` tells whether the last one
    // was new.
    std::expected<KeyEntry, LONG> CreateKey(const KeyPath& path, bool& created);
    // ERROR_ACCESS_DENIED for a hive or a key with sub-keys.
    LONG DeleteKey(const KeyPath& path);

    std::expected<ValueEntry, LONG> GetValue(std::int64_t key, std::string_view name);
    LONG SetValue(std::int64_t key, std::string_view name, DWORD type, std::string_view data);
    LONG DeleteValue(std::int64_t key, std::string_view name);

    std::expected<SubKeyEntry, LONG> EnumKey(std::int64_t key, DWORD index);
    std::expected<ValueEntry, LONG> EnumValue(std::int64_t key, DWORD index);
    std::expected<KeySummary, LONG> Summarize(std::int64_t key);
    // ERROR_SUCCESS when the key still exists, ERROR_KEY_DELETED when not.
    LONG CheckKey(std::int64_t key);

    // The error of the first fault matching the call and the key's folded full path, used up
    // by one; nothing when no fault matches.
    std::optional<LONG> TakeFault(RegistryCall call, const std::string& foldedPath);
    bool AddFault(RegistryCall call, const std::string& foldedPath, LONG error, int times);
    void ClearFaults();

private:
    class Connection;
    explicit Store(std::unique_ptr<Connection> connection);

    std::mutex _mutex;
    std::unique_ptr<Connection> _connection;
};

// Text helpers. Wide text is UTF-32 on this platform; a lone surrogate survives the round
// trip through UTF-8 as its three-byte form, as it would through the registry on Windows.
std::string WideToUtf8(std::wstring_view text);
std::wstring Utf8ToWide(std::string_view text);
// Upper case, the way the registry compares names.
std::string FoldName(std::string_view utf8);
// wchar_t string data given by a caller (`size` bytes) as the UTF-16LE bytes the file keeps.
std::string WideDataToUtf16Le(const BYTE* data, std::size_t size);
// Stored UTF-16LE string data as the caller's wchar_t units.
std::wstring Utf16LeToWideData(std::string_view bytes);

}  // namespace Platform::RegistryDetail
