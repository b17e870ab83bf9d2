/*
 * Keeps service definitions in the registry, one key for each service. ReadServiceConfig is the
 * centre: a service exists when its name is valid, its key opens and its ImagePath is not empty,
 * and the functions that create, change or delete a definition ask it first. No state is shared
 * between calls; each opens its own key and closes it on every return path. Reading takes missing
 * or mistyped optional values as defaults, while writing returns a Windows error code.
 */
#include "Platform/Windows/Services/ServiceConfig.h"

#include <cstring>

#include "Platform/Windows/Registry/Registry.h"
#include "Platform/Windows/Services/ServiceControl.h"

namespace Platform::Services {
namespace {

// The fixed head of the failure-actions record: reset period, reboot message, command, count,
// actions pointer (the three unused ones are written as 0).
constexpr std::size_t kFailureHeadWords = 5;

// Owns one open registry key and closes it on leaving scope. Copies are barred because two owners
// would close the same handle twice. Out() does not close a key already held, so fill each object
// once.
class Key {
public:
    Key() = default;
    ~Key() {
        if (_key != nullptr) RegCloseKey(_key);
    }
    Key(const Key&) = delete;
    Key& operator=(const Key&) = delete;
    HKEY* Out() { return &_key; }
    HKEY Get() const { return _key; }

private:
    HKEY _key = nullptr;
};

std::wstring KeyPath(const std::wstring& name) { return std::wstring(kServicesKey) + L"\\" + name; }

// Asks first for the size, then for the bytes. A value that grows in between makes the second call
// fail and gives nothing; one that shrinks is cut to the size really read.
std::optional<std::vector<BYTE>> QueryValue(HKEY key, const wchar_t* name, DWORD& type) {
    DWORD size = 0;
    if (RegQueryValueExW(key, name, nullptr, &type, nullptr, &size) != ERROR_SUCCESS) return std::nullopt;
    std::vector<BYTE> data(size);
    if (RegQueryValueExW(key, name, nullptr, &type, data.data(), &size) != ERROR_SUCCESS) return std::nullopt;
    data.resize(size);
    return data;
}

// Missing, mistyped and empty values all give an empty text. Variables inside a REG_EXPAND_SZ
// value are left unexpanded.
std::wstring QueryText(HKEY key, const wchar_t* name) {
    DWORD type = 0;
    const auto data = QueryValue(key, name, type);
    if (!data || (type != REG_SZ && type != REG_EXPAND_SZ)) return {};
    std::wstring text(data->size() / sizeof(wchar_t), L'\0');
    std::memcpy(text.data(), data->data(), text.size() * sizeof(wchar_t));
    while (!text.empty() && text.back() == L'\0') text.pop_back();
    return text;
}

std::optional<DWORD> QueryDword(HKEY key, const wchar_t* name) {
    DWORD type = 0;
    const auto data = QueryValue(key, name, type);
    if (!data || type != REG_DWORD || data->size() != sizeof(DWORD)) return std::nullopt;
    DWORD value;
    std::memcpy(&value, data->data(), sizeof(value));
    return value;
}

// The size counts the closing zero, so a text of three characters is stored as four.
LSTATUS SetText(HKEY key, const wchar_t* name, DWORD type, const std::wstring& text) {
    return RegSetValueExW(key, name, 0, type, reinterpret_cast<const BYTE*>(text.c_str()),
                          static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t)));
}

LSTATUS SetDword(HKEY key, const wchar_t* name, DWORD value) {
    return RegSetValueExW(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof(value));
}

// Leaves the defaults (period 0, no actions) when the record is missing, mistyped or shorter than
// its five-word head. A record of 36 bytes has 9 words, room for (9 - 5) / 2 = 2 actions, even if
// its count says 10.
void ReadFailureActions(HKEY key, ServiceConfig& config) {
    DWORD type = 0;
    const auto data = QueryValue(key, L"FailureActions", type);
    if (!data || type != REG_BINARY || data->size() < kFailureHeadWords * sizeof(DWORD)) return;
    std::vector<DWORD> words(data->size() / sizeof(DWORD));
    std::memcpy(words.data(), data->data(), words.size() * sizeof(DWORD));
    config.resetPeriodSeconds = words[0];
    // A count larger than the record holds is cut to what is there.
    const std::size_t count = std::min<std::size_t>(words[3], (words.size() - kFailureHeadWords) / 2);
    for (std::size_t i = 0; i < count; ++i) {
        config.failureActions.push_back({words[kFailureHeadWords + 2 * i], words[kFailureHeadWords + 2 * i + 1]});
    }
}

}  // namespace

bool IsValidServiceName(const std::wstring& name) {
    if (name.empty() || name.size() > 256) return false;
    for (wchar_t c : name) {
        if (c == L'/' || c == L'\\' || c < 0x20) return false;
    }
    return true;
}

std::optional<ServiceConfig> ReadServiceConfig(const std::wstring& name) {
    if (!IsValidServiceName(name)) return std::nullopt;
    Key key;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, KeyPath(name).c_str(), 0, KEY_READ, key.Out()) != ERROR_SUCCESS) {
        return std::nullopt;
    }
    ServiceConfig config;
    config.imagePath = QueryText(key.Get(), L"ImagePath");
    if (config.imagePath.empty()) return std::nullopt;
    config.name = name;
    config.displayName = QueryText(key.Get(), L"DisplayName");
    config.startType = QueryDword(key.Get(), L"Start").value_or(SERVICE_DEMAND_START);
    ReadFailureActions(key.Get(), config);
    return config;
}

// Lists every key name, also of keys without an ImagePath, so ReadServiceConfig may still find
// nothing for a name from here.
std::vector<std::wstring> ServiceNames() {
    std::vector<std::wstring> names;
    Key key;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kServicesKey, 0, KEY_READ, key.Out()) != ERROR_SUCCESS) return names;
    for (DWORD index = 0;; ++index) {
        wchar_t name[300];
        // Goes in as the buffer's size and comes back as the name's length without its zero, so it
        // must be set anew for each key.
        DWORD length = 300;
        if (RegEnumKeyExW(key.Get(), index, name, &length, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
        names.emplace_back(name, length);
    }
    return names;
}

DWORD CreateServiceConfig(const ServiceConfig& config) {
    if (!IsValidServiceName(config.name) || config.imagePath.empty() || config.startType < SERVICE_AUTO_START ||
        config.startType > SERVICE_DISABLED) {
        return ERROR_INVALID_PARAMETER;
    }
    if (ReadServiceConfig(config.name)) return ERROR_SERVICE_EXISTS;
    Key key;
    LSTATUS result = RegCreateKeyExW(HKEY_LOCAL_MACHINE, KeyPath(config.name).c_str(), 0, nullptr, 0, KEY_ALL_ACCESS,
                                     nullptr, key.Out(), nullptr);
    if (result != ERROR_SUCCESS) return static_cast<DWORD>(result);
    // The list is built before the loop looks at it, so all four writes are tried in order and the
    // first error among them is returned. An empty display name is stored as the service name.
    for (const LSTATUS step : {SetText(key.Get(), L"ImagePath", REG_EXPAND_SZ, config.imagePath),
                               SetText(key.Get(), L"DisplayName", REG_SZ,
                                       config.displayName.empty() ? config.name : config.displayName),
                               SetDword(key.Get(), L"Start", config.startType),
                               SetDword(key.Get(), L"Type", SERVICE_WIN32_OWN_PROCESS)}) {
        if (step != ERROR_SUCCESS) return static_cast<DWORD>(step);
    }
    return ERROR_SUCCESS;
}

DWORD WriteFailureActions(const std::wstring& name, DWORD resetPeriodSeconds, const std::vector<FailureAction>& actions) {
    if (!ReadServiceConfig(name)) return ERROR_SERVICE_DOES_NOT_EXIST;
    Key key;
    LSTATUS result = RegOpenKeyExW(HKEY_LOCAL_MACHINE, KeyPath(name).c_str(), 0, KEY_ALL_ACCESS, key.Out());
    if (result != ERROR_SUCCESS) return static_cast<DWORD>(result);
    // Replaces the whole record, in the layout ReadFailureActions expects. Two actions make 5 + 4
    // = 9 words; no actions leave just the head with count 0.
    std::vector<DWORD> words{resetPeriodSeconds, 0, 0, static_cast<DWORD>(actions.size()), 0};
    for (const auto& action : actions) {
        words.push_back(action.type);
        words.push_back(action.delayMs);
    }
    return static_cast<DWORD>(RegSetValueExW(key.Get(), L"FailureActions", 0, REG_BINARY,
                                             reinterpret_cast<const BYTE*>(words.data()),
                                             static_cast<DWORD>(words.size() * sizeof(DWORD))));
}

DWORD DeleteServiceConfig(const std::wstring& name) {
    // This also turns away empty names and names with separators, so the delete below names a
    // direct child of the services key.
    if (!ReadServiceConfig(name)) return ERROR_SERVICE_DOES_NOT_EXIST;
    Key services;
    LSTATUS result = RegOpenKeyExW(HKEY_LOCAL_MACHINE, kServicesKey, 0, KEY_ALL_ACCESS, services.Out());
    if (result == ERROR_SUCCESS) result = RegDeleteKeyW(services.Get(), name.c_str());
    return static_cast<DWORD>(result);
}

}  // namespace Platform::Services
