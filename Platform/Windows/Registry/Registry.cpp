/*
 * Answers the Windows registry calls from a store kept in a file. A call turns its HKEY into an
 * OpenKey, works out the path where a sub-key is given, asks for an injected fault, and then works
 * on the store and converts names and data between the stored form and wchar_t. Opened, created
 * and connected keys live in a handle table behind one mutex until RegCloseKey; predefined keys
 * stay out of it and are looked up anew at each use. Injected faults are kept in this machine's
 * store, even those meant for another machine.
 */
#include "Platform/Windows/Registry/Registry.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "Platform/Windows/System/PlatformRoot.h"
#include "Platform/Windows/System/WideText.h"
#include "Platform/Windows/Registry/RegistryStore.h"

namespace Platform {
namespace {

using RegistryDetail::FoldName;
using RegistryDetail::KeyPath;
using RegistryDetail::Store;
using RegistryDetail::Utf8ToWide;
using RegistryDetail::WideToUtf8;

// Longest machine name accepted by RegConnectRegistryW (a DNS name).
constexpr std::size_t kMaxMachineName = 255;

// The view for calls whose access mask names none. It is atomic because it can be changed while
// other threads are inside registry calls.
std::atomic<RegistryView> g_processView{RegistryView::Bits64};

// One open key: the machine's store, the key's row and path, and what the handle allows.
struct OpenKey {
    // Shared by the keys derived from one another, so the store outlives the handle it was first
    // reached through.
    std::shared_ptr<Store> store;
    std::string faultPrefix;  // "" on this machine, "\\HOST\" (folded) on another
    // Value and enumeration calls go by this id; open, create and delete go by the path.
    std::int64_t id = 0;
    KeyPath path;
    // The rights asked for when the key was opened, which the value and enumeration calls test
    // before they touch the store.
    REGSAM access = 0;
    // Set when RootKey has just found the hive for a predefined key, so OpenOrCreate need not
    // check the row again.
    bool predefined = false;
};

// Guards the table and g_nextHandle. It is not recursive, so nothing that holds it may call
// AddHandle or Resolve.
std::mutex g_handleMutex;
// The table is allocated once and not freed, so calls made while static objects are being
// destroyed still find it. Callers hold g_handleMutex.
std::unordered_map<std::uintptr_t, std::shared_ptr<OpenKey>>& Handles() {
    static auto* handles = new std::unordered_map<std::uintptr_t, std::shared_ptr<OpenKey>>();
    return *handles;
}
// Handles run 0x1000, 0x1004, 0x1008 and so on; closing one does not give its value to the next
// key.
std::uintptr_t g_nextHandle = 0x1000;

HKEY AddHandle(std::shared_ptr<OpenKey> key) {
    std::lock_guard lock(g_handleMutex);
    const std::uintptr_t value = g_nextHandle;
    g_nextHandle += 4;
    Handles().emplace(value, std::move(key));
    return reinterpret_cast<HKEY>(value);
}

// The hive behind a predefined key, or null for a value that is no (usable) predefined key.
const char* PredefinedHive(HKEY key) {
    const auto value = reinterpret_cast<std::uintptr_t>(key);
    // 0x80000004 and 0x80000006 are left out: they get null here although IsPredefinedValue knows
    // them, and Resolve refuses them for that reason.
    for (std::uint32_t raw : {0x80000000u, 0x80000001u, 0x80000002u, 0x80000003u, 0x80000005u}) {
        if (value == reinterpret_cast<std::uintptr_t>(PredefinedRegistryKey(raw))) {
            switch (raw) {
                case 0x80000000u: return "HKEY_CLASSES_ROOT";
                case 0x80000001u: return "HKEY_CURRENT_USER";
                case 0x80000002u: return "HKEY_LOCAL_MACHINE";
                case 0x80000003u: return "HKEY_USERS";
                default: return "HKEY_CURRENT_CONFIG";
            }
        }
    }
    return nullptr;
}

// Covers the whole range 0x80000000 to 0x80000006, usable or not. Resolve needs it to refuse the
// unusable ones, RegCloseKey to accept a close of any of them.
bool IsPredefinedValue(HKEY key) {
    const auto value = reinterpret_cast<std::uintptr_t>(key);
    for (std::uint32_t raw = 0x80000000u; raw <= 0x80000006u; ++raw) {
        if (value == reinterpret_cast<std::uintptr_t>(PredefinedRegistryKey(raw))) return true;
    }
    return false;
}

std::filesystem::path LocalFile() { return Root() / "registry" / "registry.sqlite3"; }

std::shared_ptr<Store> LocalStore() { return Store::Open(LocalFile()); }

// Makes a key with full access for a hive's top row. A store that did not open reads as an I/O
// failure, and a missing hive as an invalid handle, since the caller named a handle and not a
// path; other store errors pass through.
std::expected<std::shared_ptr<OpenKey>, LONG> RootKey(std::shared_ptr<Store> store, const char* hive,
                                                      std::string faultPrefix) {
    if (!store) return std::unexpected(ERROR_REGISTRY_IO_FAILED);
    auto entry = store->FindKey({hive});
    if (!entry) return std::unexpected(entry.error() == ERROR_FILE_NOT_FOUND ? ERROR_INVALID_HANDLE : entry.error());
    auto key = std::make_shared<OpenKey>();
    key->store = std::move(store);
    key->faultPrefix = std::move(faultPrefix);
    key->id = entry->id;
    key->path = entry->path;
    key->access = KEY_ALL_ACCESS;
    key->predefined = true;
    return key;
}

// Predefined values are settled before the table is searched, so they need no lock. The shared
// pointer returned keeps the key alive for the whole call, even if another thread closes the
// handle meanwhile.
std::expected<std::shared_ptr<OpenKey>, LONG> Resolve(HKEY handle) {
    if (handle == nullptr) return std::unexpected(ERROR_INVALID_HANDLE);
    if (const char* hive = PredefinedHive(handle)) return RootKey(LocalStore(), hive, "");
    if (IsPredefinedValue(handle)) return std::unexpected(ERROR_INVALID_HANDLE);
    std::lock_guard lock(g_handleMutex);
    auto it = Handles().find(reinterpret_cast<std::uintptr_t>(handle));
    if (it == Handles().end()) return std::unexpected(ERROR_INVALID_HANDLE);
    return it->second;
}

std::string JoinPath(const KeyPath& path) {
    std::string text;
    for (const auto& name : path) {
        if (!text.empty()) text += '\\';
        text += name;
    }
    return text;
}

// The fault of `call` on `path` of `key`'s machine, if a test injected one.
std::optional<LONG> Fault(RegistryCall call, const OpenKey& key, const KeyPath& path) {
    // The faults for every machine sit in the local store, so it is asked even when the key
    // belongs to another one.
    auto local = LocalStore();
    if (!local) return std::nullopt;
    // The prefix is folded already. Software under HKEY_LOCAL_MACHINE on host box is looked up as
    // \\BOX\HKEY_LOCAL_MACHINE\SOFTWARE.
    return local->TakeFault(call, key.faultPrefix + FoldName(JoinPath(path)));
}

// Splits a sub-key argument into key names. A leading backslash is refused as on Windows;
// empty names between separators are skipped.
std::expected<std::vector<std::string>, LONG> SplitSubKey(const wchar_t* subKey) {
    std::vector<std::string> names;
    // No names means the base key itself, and is not an error.
    if (subKey == nullptr || *subKey == L'\0') return names;
    if (*subKey == L'\\') return std::unexpected(ERROR_BAD_PATHNAME);
    std::wstring_view rest(subKey);
    while (!rest.empty()) {
        const auto cut = rest.find(L'\\');
        auto name = rest.substr(0, cut);
        if (!name.empty()) names.push_back(WideToUtf8(name));
        if (cut == std::wstring_view::npos) break;
        rest.remove_prefix(cut + 1);
    }
    return names;
}

// The path a call reaches from `base` through `names` in the view of `sam`.
std::expected<KeyPath, LONG> TargetPath(const OpenKey& base, const std::vector<std::string>& names, REGSAM sam) {
    const REGSAM view = sam & KEY_WOW64_RES;
    // Both view bits together contradict each other, and are refused even when no sub-key is
    // named.
    if (view == KEY_WOW64_RES) return std::unexpected(ERROR_INVALID_PARAMETER);
    KeyPath path = base.path;
    path.insert(path.end(), names.begin(), names.end());
    // The base path was settled when its key was opened, so naming the key itself does not move it
    // to another view.
    if (names.empty()) return path;
    // A view named in the call wins over the process's own; the latter counts only when neither
    // bit is set.
    const bool bits32 = view == KEY_WOW64_32KEY || (view == 0 && g_processView.load() == RegistryView::Bits32);
    // 32-bit programs see HKLM\Software through its WOW6432Node sub-key; a path that already
    // names WOW6432Node is taken as it is.
    if (bits32 && path.size() >= 2 && FoldName(path[0]) == "HKEY_LOCAL_MACHINE" && FoldName(path[1]) == "SOFTWARE" &&
        (path.size() == 2 || FoldName(path[2]) != "WOW6432NODE")) {
        // In the 32-bit view HKLM\Software\Acme becomes HKLM\Software\WOW6432Node\Acme. The size
        // test above keeps the insert position valid, and the name test keeps a base that was
        // already redirected from being redirected twice.
        path.insert(path.begin() + 2, "WOW6432Node");
    }
    return path;
}

// The new key stays on its parent's machine but takes its own rights. It is left not predefined,
// so later opens through it check its row first.
std::shared_ptr<OpenKey> Derive(const OpenKey& base, const RegistryDetail::KeyEntry& entry, REGSAM access) {
    auto key = std::make_shared<OpenKey>();
    key->store = base.store;
    key->faultPrefix = base.faultPrefix;
    key->id = entry.id;
    key->path = entry.path;
    key->access = access;
    return key;
}

// These types are stored as UTF-16LE and converted on the way in and out; all others pass through
// byte for byte.
bool IsStringType(DWORD type) { return type == REG_SZ || type == REG_EXPAND_SZ || type == REG_MULTI_SZ; }

// Stored data as the caller receives it.
std::string CallerData(const RegistryDetail::ValueEntry& value) {
    if (!IsStringType(value.type)) return value.data;
    const std::wstring wide = RegistryDetail::Utf16LeToWideData(value.data);
    // Sizes seen by the caller count wchar_t bytes: where wchar_t is four bytes wide, two plain
    // characters take 4 bytes in the store and 8 here.
    return std::string(reinterpret_cast<const char*>(wide.data()), wide.size() * sizeof(wchar_t));
}

// Hands out `data` under the buffer rules of RegQueryValueExW.
LONG DeliverData(const std::string& data, BYTE* buffer, DWORD* size) {
    // With neither buffer nor size the caller only asks whether the value exists, or for its type.
    if (size == nullptr) return buffer == nullptr ? ERROR_SUCCESS : ERROR_INVALID_PARAMETER;
    const auto needed = static_cast<DWORD>(data.size());
    // A size without a buffer is a question for the length, and so a success.
    if (buffer == nullptr) {
        *size = needed;
        return ERROR_SUCCESS;
    }
    // Nothing is copied in part; the size needed is reported so that the caller can try again with
    // enough room.
    if (*size < needed) {
        *size = needed;
        return ERROR_MORE_DATA;
    }
    if (!data.empty()) std::memcpy(buffer, data.data(), data.size());
    *size = needed;
    return ERROR_SUCCESS;
}

// Hands out a name under the rules of the enumeration calls: `*capacity` counts characters
// with the terminating zero, the returned length counts them without it.
LONG DeliverName(const std::string& name, wchar_t* buffer, DWORD* capacity) {
    if (buffer == nullptr || capacity == nullptr) return ERROR_INVALID_PARAMETER;
    const std::wstring wide = Utf8ToWide(name);
    // The name abc needs a capacity of 4 and comes back with 3. When the room is too small the
    // capacity is left as it was, so the needed length is not reported here.
    if (*capacity < wide.size() + 1) return ERROR_MORE_DATA;
    std::copy(wide.begin(), wide.end(), buffer);
    buffer[wide.size()] = L'\0';
    *capacity = static_cast<DWORD>(wide.size());
    return ERROR_SUCCESS;
}

// Splits the 64-bit tick count into halves: 0x100000002 gives a low part of 2 and a high part of
// 1.
FILETIME ToFileTime(std::int64_t ticks) {
    const auto value = static_cast<std::uint64_t>(ticks);
    return FILETIME{static_cast<DWORD>(value & 0xFFFFFFFFu), static_cast<DWORD>(value >> 32)};
}

// Decides whether a connection stays on this machine. An empty name counts as local, as do the
// loopback names and the host name, in full or up to its first dot.
bool IsLocalMachineName(std::string_view name) {
    const std::string folded = FoldName(name);
    if (folded.empty() || folded == "LOCALHOST" || folded == "127.0.0.1" || folded == "::1" || folded == ".") return true;
    char host[256] = {};
    // Without a host name to compare with, the name is treated as another machine's. The buffer
    // was zeroed and one byte is held back, so the text stays terminated.
    if (gethostname(host, sizeof host - 1) != 0) return false;
    const std::string self = FoldName(host);
    return folded == self || folded == self.substr(0, self.find('.'));
}

// A machine name becomes one folder name below <root>/unc: anything that could climb out of
// it or name a folder other than one machine is refused.
bool IsUsableMachineName(std::string_view name) {
    if (name.empty() || name.size() > kMaxMachineName || name == "." || name == "..") return false;
    // The cast matters where char is signed: bytes of non-ASCII UTF-8 names would be negative and
    // be taken for control characters.
    return std::none_of(name.begin(), name.end(), [](char c) {
        return c == '/' || c == '\\' || static_cast<unsigned char>(c) < 0x20;
    });
}

// The shared body of open and create. The result is cleared before anything can fail, so a caller
// that passed a valid pointer finds null after an error, and a handle is added only once the store
// has answered.
LONG OpenOrCreate(HKEY hKey, const wchar_t* lpSubKey, REGSAM samDesired, bool create, PHKEY phkResult,
                  DWORD* disposition) {
    if (phkResult == nullptr) return ERROR_INVALID_PARAMETER;
    *phkResult = nullptr;
    auto base = Resolve(hKey);
    if (!base) return base.error();
    const OpenKey& parent = **base;
    if (!parent.predefined) {
        // The store calls below go by path and not by id, so the row behind an opened handle is
        // checked first.
        if (LONG check = parent.store->CheckKey(parent.id); check != ERROR_SUCCESS) return check;
    }
    auto names = SplitSubKey(lpSubKey);
    if (!names) return names.error();
    auto path = TargetPath(parent, *names, samDesired);
    if (!path) return path.error();
    // The path is the one after redirection, so a fault meant for a 32-bit open must name
    // WOW6432Node. It strikes before the store is changed.
    if (auto fault = Fault(create ? RegistryCall::CreateKey : RegistryCall::OpenKey, parent, *path)) return *fault;
    if (create) {
        bool created = false;
        auto entry = parent.store->CreateKey(*path, created);
        if (!entry) return entry.error();
        // Tells the caller whether the key is new; optional, as the pointer may be null.
        if (disposition) *disposition = created ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
        *phkResult = AddHandle(Derive(parent, *entry, samDesired));
        return ERROR_SUCCESS;
    }
    auto entry = parent.store->FindKey(*path);
    if (!entry) return entry.error();
    *phkResult = AddHandle(Derive(parent, *entry, samDesired));
    return ERROR_SUCCESS;
}

}  // namespace

// A null or empty sub-key opens the same key once more, under a new handle with its own rights.
LSTATUS RegOpenKeyExW(HKEY hKey, const wchar_t* lpSubKey, DWORD /*ulOptions*/, REGSAM samDesired, PHKEY phkResult) {
    return OpenOrCreate(hKey, lpSubKey, samDesired, false, phkResult, nullptr);
}

LSTATUS RegCreateKeyExW(HKEY hKey, const wchar_t* lpSubKey, DWORD /*Reserved*/, wchar_t* /*lpClass*/,
                        DWORD dwOptions, REGSAM samDesired, const void* /*lpSecurityAttributes*/, PHKEY phkResult,
                        DWORD* lpdwDisposition) {
    // Unlike an open, a create needs the sub-key argument; an empty string passes and reaches the
    // key itself.
    if (lpSubKey == nullptr) return ERROR_INVALID_PARAMETER;
    // The rights asked for are replaced by full access, but the view bits are kept, or TargetPath
    // would fall back to the process's view.
    if (dwOptions & REG_OPTION_BACKUP_RESTORE) samDesired = KEY_ALL_ACCESS | (samDesired & KEY_WOW64_RES);
    return OpenOrCreate(hKey, lpSubKey, samDesired, true, phkResult, lpdwDisposition);
}

LSTATUS RegQueryValueExW(HKEY hKey, const wchar_t* lpValueName, DWORD* /*lpReserved*/, DWORD* lpType, BYTE* lpData,
                         DWORD* lpcbData) {
    auto key = Resolve(hKey);
    if (!key) return key.error();
    if (lpData != nullptr && lpcbData == nullptr) return ERROR_INVALID_PARAMETER;
    // Faults come before the access check, so an injected error shows even on a handle without the
    // right to read.
    if (auto fault = Fault(RegistryCall::QueryValue, **key, (*key)->path)) return *fault;
    if (((*key)->access & KEY_QUERY_VALUE) == 0) return ERROR_ACCESS_DENIED;
    // A null name means the same as an empty one: the key's default value.
    auto value = (*key)->store->GetValue((*key)->id, lpValueName ? WideToUtf8(lpValueName) : std::string());
    if (!value) return value.error();
    // The type is written before the data is delivered, so the caller has it even when its buffer
    // is too small.
    if (lpType) *lpType = value->type;
    return DeliverData(CallerData(*value), lpData, lpcbData);
}

LSTATUS RegSetValueExW(HKEY hKey, const wchar_t* lpValueName, DWORD /*Reserved*/, DWORD dwType, const BYTE* lpData,
                       DWORD cbData) {
    auto key = Resolve(hKey);
    if (!key) return key.error();
    if (lpData == nullptr && cbData != 0) return ERROR_INVALID_PARAMETER;
    if (auto fault = Fault(RegistryCall::SetValue, **key, (*key)->path)) return *fault;
    if (((*key)->access & KEY_SET_VALUE) == 0) return ERROR_ACCESS_DENIED;
    // The reverse of CallerData: cbData counts the caller's wchar_t bytes, while the store gets
    // UTF-16LE.
    std::string stored = IsStringType(dwType) ? RegistryDetail::WideDataToUtf16Le(lpData, cbData)
                                              : std::string(reinterpret_cast<const char*>(lpData), cbData);
    return (*key)->store->SetValue((*key)->id, lpValueName ? WideToUtf8(lpValueName) : std::string(), dwType, stored);
}

LSTATUS RegDeleteValueW(HKEY hKey, const wchar_t* lpValueName) {
    auto key = Resolve(hKey);
    if (!key) return key.error();
    if (auto fault = Fault(RegistryCall::DeleteValue, **key, (*key)->path)) return *fault;
    // Deleting a value needs the same right as setting one.
    if (((*key)->access & KEY_SET_VALUE) == 0) return ERROR_ACCESS_DENIED;
    return (*key)->store->DeleteValue((*key)->id, lpValueName ? WideToUtf8(lpValueName) : std::string());
}

// Names no view, so the process's own view decides which key is meant.
LSTATUS RegDeleteKeyW(HKEY hKey, const wchar_t* lpSubKey) { return RegDeleteKeyExW(hKey, lpSubKey, 0, 0); }

LSTATUS RegDeleteKeyExW(HKEY hKey, const wchar_t* lpSubKey, REGSAM samDesired, DWORD /*Reserved*/) {
    if (lpSubKey == nullptr) return ERROR_INVALID_PARAMETER;
    auto base = Resolve(hKey);
    if (!base) return base.error();
    auto names = SplitSubKey(lpSubKey);
    if (!names) return names.error();
    // An empty sub-key leads to the path of hKey itself, so that key is the one deleted.
    auto path = TargetPath(**base, *names, samDesired);
    if (!path) return path.error();
    if (auto fault = Fault(RegistryCall::DeleteKey, **base, *path)) return *fault;
    return (*base)->store->DeleteKey(*path);
}

LSTATUS RegEnumKeyExW(HKEY hKey, DWORD dwIndex, wchar_t* lpName, DWORD* lpcchName, DWORD* /*lpReserved*/,
                      wchar_t* lpClass, DWORD* lpcchClass, FILETIME* lpftLastWriteTime) {
    auto key = Resolve(hKey);
    if (!key) return key.error();
    if (lpName == nullptr || lpcchName == nullptr) return ERROR_INVALID_PARAMETER;
    if (auto fault = Fault(RegistryCall::EnumKey, **key, (*key)->path)) return *fault;
    if (((*key)->access & KEY_ENUMERATE_SUB_KEYS) == 0) return ERROR_ACCESS_DENIED;
    // Callers count dwIndex up from 0 until the store answers with an error, which is passed on as
    // it is.
    auto entry = (*key)->store->EnumKey((*key)->id, dwIndex);
    if (!entry) return entry.error();
    // A name that does not fit ends the call before the class and the time are written.
    if (LONG rc = DeliverName(entry->name, lpName, lpcchName); rc != ERROR_SUCCESS) return rc;
    // Key classes are not kept, so each key reports an empty one.
    if (lpcchClass) {
        if (lpClass && *lpcchClass > 0) lpClass[0] = L'\0';
        *lpcchClass = 0;
    }
    if (lpftLastWriteTime) *lpftLastWriteTime = ToFileTime(entry->lastWrite);
    return ERROR_SUCCESS;
}

LSTATUS RegEnumValueW(HKEY hKey, DWORD dwIndex, wchar_t* lpValueName, DWORD* lpcchValueName, DWORD* /*lpReserved*/,
                      DWORD* lpType, BYTE* lpData, DWORD* lpcbData) {
    auto key = Resolve(hKey);
    if (!key) return key.error();
    if (lpValueName == nullptr || lpcchValueName == nullptr) return ERROR_INVALID_PARAMETER;
    if (lpData != nullptr && lpcbData == nullptr) return ERROR_INVALID_PARAMETER;
    if (auto fault = Fault(RegistryCall::EnumValue, **key, (*key)->path)) return *fault;
    if (((*key)->access & KEY_QUERY_VALUE) == 0) return ERROR_ACCESS_DENIED;
    auto value = (*key)->store->EnumValue((*key)->id, dwIndex);
    if (!value) return value.error();
    // The name goes first: if it does not fit, the type and data arguments stay untouched. If only
    // the data does not fit, the name and type have already been written and the same
    // ERROR_MORE_DATA comes back.
    if (LONG rc = DeliverName(value->name, lpValueName, lpcchValueName); rc != ERROR_SUCCESS) return rc;
    if (lpType) *lpType = value->type;
    return DeliverData(CallerData(*value), lpData, lpcbData);
}

LSTATUS RegQueryInfoKeyW(HKEY hKey, wchar_t* lpClass, DWORD* lpcchClass, DWORD* /*lpReserved*/, DWORD* lpcSubKeys,
                         DWORD* lpcbMaxSubKeyLen, DWORD* lpcbMaxClassLen, DWORD* lpcValues,
                         DWORD* lpcbMaxValueNameLen, DWORD* lpcbMaxValueLen, DWORD* lpcbSecurityDescriptor,
                         FILETIME* lpftLastWriteTime) {
    auto key = Resolve(hKey);
    if (!key) return key.error();
    if (auto fault = Fault(RegistryCall::QueryInfoKey, **key, (*key)->path)) return *fault;
    if (((*key)->access & KEY_QUERY_VALUE) == 0) return ERROR_ACCESS_DENIED;
    auto summary = (*key)->store->Summarize((*key)->id);
    if (!summary) return summary.error();
    DWORD maxSubKey = 0, maxValueName = 0, maxValue = 0;
    // Name lengths count wchar_t characters without the terminating zero, so a buffer for
    // RegEnumKeyExW needs one more than this.
    for (const auto& name : summary->subKeys) maxSubKey = std::max(maxSubKey, static_cast<DWORD>(Utf8ToWide(name).size()));
    for (const auto& value : summary->values) {
        maxValueName = std::max(maxValueName, static_cast<DWORD>(Utf8ToWide(value.name).size()));
        // Measured after conversion and in bytes, so a buffer of this size holds any of the values
        // as DeliverData hands them out.
        maxValue = std::max(maxValue, static_cast<DWORD>(CallerData(value).size()));
    }
    if (lpcchClass) {
        if (lpClass && *lpcchClass > 0) lpClass[0] = L'\0';
        *lpcchClass = 0;
    }
    if (lpcSubKeys) *lpcSubKeys = static_cast<DWORD>(summary->subKeys.size());
    if (lpcbMaxSubKeyLen) *lpcbMaxSubKeyLen = maxSubKey;
    if (lpcbMaxClassLen) *lpcbMaxClassLen = 0;
    if (lpcValues) *lpcValues = static_cast<DWORD>(summary->values.size());
    if (lpcbMaxValueNameLen) *lpcbMaxValueNameLen = maxValueName;
    if (lpcbMaxValueLen) *lpcbMaxValueLen = maxValue;
    if (lpcbSecurityDescriptor) *lpcbSecurityDescriptor = 0;
    if (lpftLastWriteTime) *lpftLastWriteTime = ToFileTime(summary->lastWrite);
    return ERROR_SUCCESS;
}

LSTATUS RegCloseKey(HKEY hKey) {
    // Predefined keys are not in the table: closing one succeeds, changes nothing and leaves it
    // usable.
    if (IsPredefinedValue(hKey)) return ERROR_SUCCESS;
    auto key = Resolve(hKey);
    if (!key) return key.error();
    // An injected fault leaves the handle open, so it can still be used or closed again.
    if (auto fault = Fault(RegistryCall::CloseKey, **key, (*key)->path)) return *fault;
    std::lock_guard lock(g_handleMutex);
    // Resolve released the lock before this one was taken; if another thread closed the handle in
    // between, nothing is erased and the handle is reported as invalid.
    return Handles().erase(reinterpret_cast<std::uintptr_t>(hKey)) ? ERROR_SUCCESS : ERROR_INVALID_HANDLE;
}

LSTATUS RegConnectRegistryW(const wchar_t* lpMachineName, HKEY hKey, PHKEY phkResult) {
    if (phkResult == nullptr) return ERROR_INVALID_PARAMETER;
    *phkResult = nullptr;
    // Only a usable predefined key can be connected to; a handle from the table gives null here
    // and is refused.
    const char* hive = PredefinedHive(hKey);
    if (hive == nullptr) return ERROR_INVALID_HANDLE;
    std::string machine = lpMachineName ? WideToUtf8(lpMachineName) : std::string();
    // Both \\BOX and BOX name the same machine. A name of backslashes alone becomes empty, which
    // means this machine.
    const std::size_t start = machine.find_first_not_of('\\');
    machine = start == std::string::npos ? std::string() : machine.substr(start);
    const bool local = IsLocalMachineName(machine);
    const std::string faultPrefix = local ? std::string() : "\\\\" + FoldName(machine) + "\\";
    if (!local) {
        // Must come before the name is joined to the unc folder below.
        if (!IsUsableMachineName(machine)) return ERROR_BAD_NETPATH;
        // Another machine offers only these two hives; the local one offers each hive that
        // PredefinedHive knows.
        if (hKey != HKEY_LOCAL_MACHINE && hKey != HKEY_USERS) return ERROR_INVALID_HANDLE;
    }
    if (auto store = LocalStore()) {
        // A connection fault is keyed by the prefix and the hive alone, such as
        // \\BOX\HKEY_LOCAL_MACHINE, and strikes before the other machine's folder is looked for.
        if (auto fault = store->TakeFault(RegistryCall::ConnectRegistry, faultPrefix + hive)) return *fault;
    }
    std::shared_ptr<Store> store;
    if (local) {
        store = LocalStore();
    } else {
        // The folder is found whatever its case, and one that does not exist reads as a machine
        // that cannot be reached.
        const auto folder = FindCaseInsensitive(Root() / "unc" / machine);
        std::error_code ec;
        if (!std::filesystem::is_directory(folder, ec)) return ERROR_BAD_NETPATH;
        // The store is given the folder's own name, cut to 15 characters and in capitals:
        // workstation-number-1 becomes WORKSTATION-NUM.
        std::wstring name = FromUtf8(folder.filename().string()).substr(0, 15);
        for (auto& c : name) c = UpcaseChar(c);
        store = Store::Open(folder / "registry" / "registry.sqlite3", name);
    }
    // RootKey marks its key as predefined; the mark is taken off because this key goes into the
    // table and can outlive its row, so later opens through it must check it.
    auto root = RootKey(std::move(store), hive, faultPrefix);
    if (!root) return root.error();
    (*root)->predefined = false;
    *phkResult = AddHandle(*root);
    return ERROR_SUCCESS;
}

// Affects only paths worked out after this; keys already open keep theirs.
void SetProcessRegistryView(RegistryView view) { g_processView.store(view); }
RegistryView GetProcessRegistryView() { return g_processView.load(); }

bool InjectRegistryFault(const RegistryFault& fault) {
    auto store = LocalStore();
    if (!store) return false;
    // Trailing backslashes are dropped because the paths that Fault looks up do not end in one,
    // and the two texts have to match.
    std::string path = WideToUtf8(fault.keyPath);
    while (!path.empty() && path.back() == '\\') path.pop_back();
    return store->AddFault(fault.call, FoldName(path), fault.error, fault.times);
}

void ClearRegistryFaults() {
    if (auto store = LocalStore()) store->ClearFaults();
}

std::filesystem::path RegistryFilePath() { return LocalFile(); }

}  // namespace Platform
