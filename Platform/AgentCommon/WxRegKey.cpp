/*
 * Keeps one registry key, named by a predefined parent and a path, and opens it when a call first
 * needs it. Reading and writing go through OpenFor, which reuses the open handle or replaces it
 * with one of wider access. That also happens in const methods, which is why the handle, its
 * access mode and the last error are mutable. Create opens the key on its own path, and Close,
 * also run by the destructor, gives the handle back.
 */
#include "Platform/AgentCommon/WxRegKey.h"

#include <cstdlib>
#include <string>

#include "Platform/AgentCommon/TextConversions.h"

namespace Orvena::Common {
namespace {

using namespace Platform;

HKEY ParentKey(wxRegKey::StdKey key) {
    switch (key) {
        case wxRegKey::HKCR: return HKEY_CLASSES_ROOT;
        case wxRegKey::HKCU: return HKEY_CURRENT_USER;
        case wxRegKey::HKLM: return HKEY_LOCAL_MACHINE;
        case wxRegKey::HKUSR: return HKEY_USERS;
        case wxRegKey::HKPD: return HKEY_PERFORMANCE_DATA;
        case wxRegKey::HKCC: return HKEY_CURRENT_CONFIG;
        case wxRegKey::HKDD: return HKEY_DYN_DATA;
    }
    // Reached only by a value outside the enumeration; each named key returns above.
    return nullptr;
}

// %NAME% references to set variables are replaced; others stay as written, as Windows does.
std::wstring ExpandVariables(const std::wstring& text) {
    std::wstring out;
    std::size_t i = 0;
    while (i < text.size()) {
        const auto open = text.find(L'%', i);
        const auto close = open == std::wstring::npos ? std::wstring::npos : text.find(L'%', open + 1);
        // No further pair of percent signs: the rest is copied as it is, a single % included.
        if (close == std::wstring::npos) {
            out.append(text, i, std::wstring::npos);
            break;
        }
        out.append(text, i, open - i);
        const std::wstring name = text.substr(open + 1, close - open - 1);
        // An empty name, as in "%%", or one with an equals sign counts as unset, so it stays in
        // the text.
        const char* value = name.empty() || name.find(L'=') != std::wstring::npos
                                ? nullptr
                                : std::getenv(WstringToUtf8_Deprecated(name).c_str());
        if (value != nullptr) {
            out += StringToWstring_Deprecated(value);
            // Goes on after the closing sign, so percent signs inside the inserted value are not
            // expanded again.
            i = close + 1;
        } else {
            out.append(text, open, close - open);
            // The closing sign of an unset name may open the next reference, so it is looked at
            // again. With A unset and B set to x, "%A%B%" first gives "%A", then "%B%" gives x:
            // "%Ax".
            i = close;
        }
    }
    return out;
}

}  // namespace

wxRegKey::wxRegKey(StdKey keyParent, const wxString& strKey, WOW64ViewMode viewMode)
    : _parent(ParentKey(keyParent)), _name(strKey), _viewMode(viewMode) {}

wxRegKey::~wxRegKey() { Close(); }

// The registry view belongs to each open, so the probe, OpenFor and Create all add these flags;
// without them in one place, that call could look at a different key.
REGSAM wxRegKey::ViewFlags() const {
    switch (_viewMode) {
        case WOW64ViewMode_32: return KEY_WOW64_32KEY;
        case WOW64ViewMode_64: return KEY_WOW64_64KEY;
        default: return 0;
    }
}

bool wxRegKey::Exists() const {
    if (IsOpened()) return true;
    // A separate handle, closed again below, so a mere question changes neither the object's open
    // state nor its last error.
    HKEY probe = nullptr;
    if (RegOpenKeyExW(_parent, _name.ToStdWstring().c_str(), 0, KEY_READ | ViewFlags(), &probe) != ERROR_SUCCESS) {
        return false;
    }
    RegCloseKey(probe);
    return true;
}

bool wxRegKey::OpenFor(AccessMode mode) const {
    if (IsOpened()) {
        // Relies on Read being declared before Write. A key open for writing also serves reading;
        // one open for reading is closed and opened again when writing is asked for. If that is
        // refused, the key is left closed, and the next reading call opens it anew.
        if (mode <= _mode) return true;
        RegCloseKey(_key);
        _key = nullptr;
    }
    const REGSAM access = (mode == Read ? KEY_READ : KEY_ALL_ACCESS) | ViewFlags();
    // Goes into a local first, since a non-null _key is what IsOpened takes for an open key.
    HKEY key = nullptr;
    _lastError = RegOpenKeyExW(_parent, _name.ToStdWstring().c_str(), 0, access, &key);
    if (_lastError != ERROR_SUCCESS) return false;
    _key = key;
    _mode = mode;
    return true;
}

bool wxRegKey::Open(AccessMode mode) { return OpenFor(mode); }

bool wxRegKey::Create(bool bOkIfExists) {
    if (!bOkIfExists && Exists()) return false;
    if (IsOpened() && _mode == Write) return true;
    // A handle open for reading has to go before _key is overwritten below, or it would leak.
    Close();
    HKEY key = nullptr;
    _lastError = RegCreateKeyExW(_parent, _name.ToStdWstring().c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                                 KEY_ALL_ACCESS | ViewFlags(), nullptr, &key, nullptr);
    if (_lastError != ERROR_SUCCESS) return false;
    _key = key;
    _mode = Write;
    return true;
}

bool wxRegKey::Close() {
    if (!IsOpened()) return true;
    _lastError = RegCloseKey(_key);
    // Reset even when closing failed, so the same handle is not closed a second time by the
    // destructor.
    _key = nullptr;
    return _lastError == ERROR_SUCCESS;
}

bool wxRegKey::HasValue(const wxString& valueName) const {
    if (!OpenFor(Read)) return false;
    // Without buffers the call just tells whether the value exists; its result is not kept as the
    // last error, unlike that of a failed open.
    return RegQueryValueExW(_key, valueName.ToStdWstring().c_str(), nullptr, nullptr, nullptr, nullptr) ==
           ERROR_SUCCESS;
}

bool wxRegKey::QueryValue(const wxString& valueName, wxString& value, bool raw) const {
    if (!OpenFor(Read)) return false;
    const std::wstring name = valueName.ToStdWstring();
    DWORD type = REG_NONE;
    DWORD size = 0;
    // The first call asks for type and size alone; the text is read by the second. The caller's
    // text stays untouched whenever this method fails.
    _lastError = RegQueryValueExW(_key, name.c_str(), nullptr, &type, nullptr, &size);
    if (_lastError == ERROR_FILE_NOT_FOUND && name.empty()) {
        // A key need not have a default value; that reads as empty text.
        value.clear();
        _lastError = ERROR_SUCCESS;
        return true;
    }
    if (_lastError != ERROR_SUCCESS) return false;
    if (type != REG_SZ && type != REG_EXPAND_SZ) {
        // The registry call itself succeeded, so the error for a wrong type has to be set by hand.
        _lastError = ERROR_INVALID_DATA;
        return false;
    }
    // The size is in bytes and need not be a multiple of a character. With a four-byte wchar_t, 10
    // bytes divide to 2, and the extra character makes 12 bytes, enough for them.
    std::wstring text(size / sizeof(wchar_t) + 1, L'\0');
    size = static_cast<DWORD>(text.size() * sizeof(wchar_t));
    _lastError = RegQueryValueExW(_key, name.c_str(), nullptr, &type, reinterpret_cast<BYTE*>(text.data()), &size);
    if (_lastError != ERROR_SUCCESS) return false;
    // The second call has put the bytes really read into size.
    text.resize(size / sizeof(wchar_t));
    // The text ends at its terminating zero; stored data need not have one.
    if (const auto end = text.find(L'\0'); end != std::wstring::npos) text.resize(end);
    if (type == REG_EXPAND_SZ && !raw) text = ExpandVariables(text);
    value = wxString(text);
    return true;
}

wxString wxRegKey::QueryDefaultValue() const {
    wxString value;
    if (!QueryValue(wxString(), value)) value.clear();
    return value;
}

// The type is REG_SZ whatever the value had before, so %NAME% references written here are read
// back unexpanded.
bool wxRegKey::SetValue(const wxString& valueName, const wxString& value) {
    if (!OpenFor(Write)) return false;
    const std::wstring text = value.ToStdWstring();
    _lastError = RegSetValueExW(_key, valueName.ToStdWstring().c_str(), 0, REG_SZ,
                                reinterpret_cast<const BYTE*>(text.c_str()),
                                static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t)));
    return _lastError == ERROR_SUCCESS;
}

bool wxRegKey::DeleteValue(const wxString& valueName) {
    if (!OpenFor(Write)) return false;
    // Deleting a value that does not exist is a failure, with ERROR_FILE_NOT_FOUND as the last
    // error.
    _lastError = RegDeleteValueW(_key, valueName.ToStdWstring().c_str());
    return _lastError == ERROR_SUCCESS;
}

}  // namespace Orvena::Common
