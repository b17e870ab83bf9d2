/*
 * Wraps the registry calls in key objects whose copies share one handle. Operations fetch the key
 * through Key(), which rejects an empty key, and pass its view bits on to the sub-keys they open,
 * create or delete, so a whole walk stays in one registry view. Status codes become
 * CWin32Exception with the key or value name as insert, except for "not found", which has a result
 * of its own in opening, probing, deleting and reading.
 */
#include "NativeFramework/KVCore/KVWin32/RegistryKey.h"

#include <vector>

#include "NativeFramework/KVCore/KVCore/Environment.h"
#include "NativeFramework/KVCore/KVCore/Resources.h"
#include "NativeFramework/KVCore/KVWin32/Win32Exception.h"

namespace KVWin32 {
namespace {

// Only these two bits are kept from what a caller passes, so access rights cannot slip into the
// view and be added to later opens.
constexpr Platform::REGSAM kViewMask = Platform::KEY_WOW64_32KEY | Platform::KEY_WOW64_64KEY;
constexpr Platform::REGSAM kReadWrite = 0x2001F;  // KEY_READ | KEY_WRITE

[[noreturn]] void ThrowRegistryError(Platform::LSTATUS status, const wchar_t* name) {
    KV_THROW(CWin32Exception, static_cast<DWORD>(status), name);
}

void CheckName(const wchar_t* name) {
    if (name == nullptr) KV_THROW(KVCore::CArgumentNullException, L"name", nullptr);
}

}  // namespace

// The shared state behind the copies of a key. Its destructor closes the handle, so a handle given
// to a CRegistryKey must not be closed elsewhere.
struct CRegistryKey::KeyObject {
    Platform::HKEY handle = nullptr;
    Platform::REGSAM view = 0;
    void* transaction = nullptr;  // never set: no transacted registry work in this system

    ~KeyObject() {
        if (handle != nullptr) Platform::RegCloseKey(handle);
    }
};

// These are set up at run time during static initialization, so a static object in another source
// file must not count on them in its own constructor.
const CRegistryKey CRegistryKey::ClassesRoot(HKEY_CLASSES_ROOT, 0);
const CRegistryKey CRegistryKey::CurrentConfig(HKEY_CURRENT_CONFIG, 0);
const CRegistryKey CRegistryKey::CurrentUser(HKEY_CURRENT_USER, 0);
const CRegistryKey CRegistryKey::DynData(HKEY_DYN_DATA, 0);
const CRegistryKey CRegistryKey::LocalMachine(HKEY_LOCAL_MACHINE, 0);
const CRegistryKey CRegistryKey::PerformanceData(HKEY_PERFORMANCE_DATA, 0);
const CRegistryKey CRegistryKey::Users(HKEY_USERS, 0);

CRegistryKey::CRegistryKey(Platform::HKEY key, Platform::REGSAM viewBits) {
    if (key == nullptr) return;
    m_key = std::make_shared<KeyObject>();
    m_key->handle = key;
    m_key->view = viewBits & kViewMask;
}

// The common gate of the operations: it turns an empty key, such as OpenSubKey returns for an
// absent sub-key, into an exception before a null handle reaches the platform.
const CRegistryKey::KeyObject& CRegistryKey::Key() const {
    if (!m_key) {
        KV_THROW(KVCore::CInvalidOperationException, KVCore::CResources::GetString(KVCore::ResourceId::InvalidHandle));
    }
    return *m_key;
}

Platform::HKEY CRegistryKey::GetHandle() const { return m_key ? m_key->handle : nullptr; }
Platform::REGSAM CRegistryKey::GetViewBits() const { return m_key ? m_key->view : 0; }

CRegistryKey CRegistryKey::CreateSubKey(const wchar_t* name) const {
    CheckName(name);
    const KeyObject& key = Key();
    Platform::HKEY created = nullptr;
    const Platform::LSTATUS status =
        Platform::RegCreateKeyExW(key.handle, name, 0, nullptr, Platform::REG_OPTION_NON_VOLATILE,
                                  Platform::KEY_ALL_ACCESS | key.view, nullptr, &created, nullptr);
    if (status != Platform::ERROR_SUCCESS) ThrowRegistryError(status, name);
    return CRegistryKey(created, key.view);
}

CRegistryKey CRegistryKey::OpenSubKey(const wchar_t* name, Platform::REGSAM access) const {
    CheckName(name);
    const KeyObject& key = Key();
    Platform::HKEY opened = nullptr;
    const Platform::LSTATUS status = Platform::RegOpenKeyExW(key.handle, name, 0, access | key.view, &opened);
    // Only this status means absent. Denied access, for example, still throws, so an empty result
    // is a dependable "does not exist".
    if (status == Platform::ERROR_FILE_NOT_FOUND) return CRegistryKey();
    if (status != Platform::ERROR_SUCCESS) ThrowRegistryError(status, name);
    return CRegistryKey(opened, key.view);
}

bool CRegistryKey::SubKeyExists(const wchar_t* name) const {
    CheckName(name);
    const KeyObject& key = Key();
    Platform::HKEY probe = nullptr;
    // Asks for the smallest useful right. A key that exists but may not be queried throws instead
    // of counting as absent.
    const Platform::LSTATUS status =
        Platform::RegOpenKeyExW(key.handle, name, 0, Platform::KEY_QUERY_VALUE | key.view, &probe);
    if (status == Platform::ERROR_FILE_NOT_FOUND) return false;
    if (status != Platform::ERROR_SUCCESS) ThrowRegistryError(status, name);
    Platform::RegCloseKey(probe);
    return true;
}

// Works depth first, because RegDeleteKeyExW refuses a key that still has sub-keys. The children
// are opened relative to this key, with the same view.
void CRegistryKey::DeleteTree(Platform::HKEY parent, const wchar_t* name, Platform::REGSAM view) {
    Platform::HKEY key = nullptr;
    Platform::LSTATUS status = Platform::RegOpenKeyExW(parent, name, 0, kReadWrite | view, &key);
    if (status == Platform::ERROR_FILE_NOT_FOUND) return;
    if (status != Platform::ERROR_SUCCESS) ThrowRegistryError(status, name);
    const CRegistryKey owner(key, view);  // closes the key on every way out

    // The names are gathered before anything is deleted, since a deletion shifts the indexes: with
    // a, b and c, deleting a at index 0 would make index 1 return c and skip b.
    std::vector<std::wstring> children;
    for (Platform::DWORD index = 0;; ++index) {
        wchar_t child[256];
        // Set anew in each round, because the call replaces the buffer size with the length of the
        // name. Key names have at most 255 characters, so 256 leaves room for the terminator.
        Platform::DWORD length = 256;
        status = Platform::RegEnumKeyExW(key, index, child, &length, nullptr, nullptr, nullptr, nullptr);
        if (status == Platform::ERROR_NO_MORE_ITEMS) break;
        if (status != Platform::ERROR_SUCCESS) ThrowRegistryError(status, name);
        children.emplace_back(child, length);
    }
    for (const auto& child : children) DeleteTree(key, child.c_str(), view);

    status = Platform::RegDeleteKeyExW(parent, name, view, 0);
    // A key that vanished in the meantime, perhaps deleted by another process, is as good as
    // deleted.
    if (status != Platform::ERROR_SUCCESS && status != Platform::ERROR_FILE_NOT_FOUND) ThrowRegistryError(status, name);
}

void CRegistryKey::DeleteSubKey(const wchar_t* name) const {
    CheckName(name);
    const KeyObject& key = Key();
    DeleteTree(key.handle, name, key.view);
}

// Asks for type and size first, then for the data. The value name is not checked, because null
// stands for the key's default value. A value that grows between the two calls makes the second
// one fail and throws.
std::wstring CRegistryKey::GetValueString(const wchar_t* valueName) const {
    const KeyObject& key = Key();
    Platform::DWORD type = 0;
    Platform::DWORD size = 0;
    Platform::LSTATUS status = Platform::RegQueryValueExW(key.handle, valueName, nullptr, &type, nullptr, &size);
    if (status == Platform::ERROR_FILE_NOT_FOUND) return std::wstring();
    if (status != Platform::ERROR_SUCCESS) ThrowRegistryError(status, valueName);
    if (type != Platform::REG_SZ && type != Platform::REG_EXPAND_SZ) {
        ThrowRegistryError(Platform::ERROR_INVALID_DATA, valueName);
    }
    if (size == 0) return std::wstring();
    // Sizes count bytes of this platform's wide characters; a partial character rounds up.
    size = (size + sizeof(wchar_t) - 1) / sizeof(wchar_t) * sizeof(wchar_t);
    std::wstring text(size / sizeof(wchar_t), L'\0');
    status = Platform::RegQueryValueExW(key.handle, valueName, nullptr, &type,
                                        reinterpret_cast<Platform::BYTE*>(text.data()), &size);
    if (status != Platform::ERROR_SUCCESS) ThrowRegistryError(status, valueName);
    // The second call reports the bytes it really stored, which may be fewer than the buffer
    // holds.
    text.resize(size / sizeof(wchar_t));
    if (!text.empty() && text.back() == L'\0') text.pop_back();  // one terminator only
    if (type == Platform::REG_EXPAND_SZ) return KVCore::CEnvironment::ExpandEnvironmentVariables(text.c_str());
    return text;
}

// The size is in bytes and includes the terminator: "ab" is written as 3 * sizeof(wchar_t) bytes.
// An empty text is stored as a lone terminator, which GetValueString reads back as empty, just as
// it reports an absent value.
void CRegistryKey::SetValue(const wchar_t* name, const wchar_t* value) const {
    CheckName(name);
    if (value == nullptr) KV_THROW(KVCore::CArgumentNullException, L"value", nullptr);
    const KeyObject& key = Key();
    const std::wstring text = value;
    const Platform::LSTATUS status = Platform::RegSetValueExW(
        key.handle, name, 0, Platform::REG_SZ, reinterpret_cast<const Platform::BYTE*>(text.c_str()),
        static_cast<Platform::DWORD>((text.size() + 1) * sizeof(wchar_t)));
    if (status != Platform::ERROR_SUCCESS) ThrowRegistryError(status, name);
}

}  // namespace KVWin32
