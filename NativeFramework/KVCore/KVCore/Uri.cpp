#include "NativeFramework/KVCore/KVCore/Uri.h"

#include <cwctype>

#include "NativeFramework/KVCore/KVCore/Exception.h"
#include "NativeFramework/KVCore/KVCore/String.h"

namespace KVCore {
namespace {

// Component limits of the URL helper the orchestrator's URIs were made for.
constexpr std::size_t kMaxScheme = 32;
constexpr std::size_t kMaxHost = 255;
constexpr std::size_t kMaxUserName = 255;
constexpr std::size_t kMaxPassword = 255;
constexpr std::size_t kMaxPath = 2048;
constexpr std::size_t kMaxExtraInfo = 2048;
// A password is only put into a rendered URI up to this length.
constexpr std::size_t kMaxRenderedPassword = 128;

bool EqualsNoCase(std::wstring_view a, std::wstring_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (std::towlower(a[i]) != std::towlower(b[i])) return false;
    }
    return true;
}

std::uint16_t DefaultPort(std::wstring_view scheme) {
    if (EqualsNoCase(scheme, L"http")) return 80;
    if (EqualsNoCase(scheme, L"https")) return 443;
    if (EqualsNoCase(scheme, L"ftp")) return 21;
    if (EqualsNoCase(scheme, L"gopher")) return 70;
    return 0;
}

bool IsSchemeName(std::wstring_view scheme) {
    if (scheme.empty() || scheme.size() > kMaxScheme || !std::iswalpha(scheme[0])) return false;
    for (wchar_t c : scheme) {
        if (!std::iswalnum(c) && c != L'+' && c != L'-' && c != L'.') return false;
    }
    return true;
}

// A URL as the helper holds it while cracking or creating one.
struct Url {
    std::wstring scheme = L"http";
    std::uint16_t port = 80;
    std::wstring userName;
    std::wstring password;
    std::wstring host;
    std::wstring path;
    std::wstring extraInfo;

    void SetScheme(const std::wstring& name) {
        scheme = name;
        port = DefaultPort(name);
    }

    bool Crack(const std::wstring& text) {
        std::wstring_view rest(text);
        const std::size_t separator = rest.find(L"://");
        if (separator != std::wstring_view::npos) {
            const std::wstring_view name = rest.substr(0, separator);
            if (!IsSchemeName(name)) return false;
            SetScheme(std::wstring(name));
            rest.remove_prefix(separator + 3);
        }
        // The query and fragment start at the first "?" or "#".
        const std::size_t extra = rest.find_first_of(L"?#");
        if (extra != std::wstring_view::npos) {
            extraInfo = rest.substr(extra);
            rest = rest.substr(0, extra);
        }
        if (EqualsNoCase(scheme, L"file")) {
            // A file URL is all path; its first element names the host.
            const std::size_t slash = rest.find(L'/');
            host = rest.substr(0, slash);
            path = slash == std::wstring_view::npos ? std::wstring() : std::wstring(rest.substr(slash));
            return Fits();
        }
        const std::size_t slash = rest.find(L'/');
        std::wstring_view authority = rest.substr(0, slash);
        if (slash != std::wstring_view::npos) path = rest.substr(slash);
        if (const std::size_t at = authority.rfind(L'@'); at != std::wstring_view::npos) {
            const std::wstring_view user = authority.substr(0, at);
            const std::size_t colon = user.find(L':');
            userName = user.substr(0, colon);
            if (colon != std::wstring_view::npos) password = user.substr(colon + 1);
            authority.remove_prefix(at + 1);
        }
        // A port follows the last ":" outside an IPv6 literal's brackets.
        const std::size_t bracket = authority.rfind(L']');
        const std::size_t colon = authority.rfind(L':');
        if (colon != std::wstring_view::npos && (bracket == std::wstring_view::npos || colon > bracket)) {
            const std::wstring_view digits = authority.substr(colon + 1);
            if (digits.empty() || digits.size() > 5) return false;
            std::uint32_t value = 0;
            for (wchar_t c : digits) {
                if (c < L'0' || c > L'9') return false;
                value = value * 10 + static_cast<std::uint32_t>(c - L'0');
            }
            if (value == 0 || value > 65535) return false;
            port = static_cast<std::uint16_t>(value);
            authority = authority.substr(0, colon);
        }
        host = authority;
        return Fits();
    }

    bool Fits() const {
        return scheme.size() <= kMaxScheme && host.size() <= kMaxHost && userName.size() <= kMaxUserName &&
               password.size() <= kMaxPassword && path.size() <= kMaxPath && extraInfo.size() <= kMaxExtraInfo;
    }

    bool Create(std::wstring& out) const {
        if (!Fits()) return false;
        out = scheme + L"://";
        if (!userName.empty()) {
            out += userName;
            if (!password.empty()) out += L":" + password;
            out += L"@";
        }
        out += host;
        if (port != 0 && port != DefaultPort(scheme)) out += L":" + std::to_wstring(port);
        if (!path.empty() && path.front() != L'/' && !host.empty()) out += L"/";
        out += path;
        out += extraInfo;
        return true;
    }
};

}  // namespace

class CUriBuilder::CUriBuilderImpl {
public:
    CUriBuilderImpl(const std::wstring& text, std::uint32_t flags) : flags(flags) {
        if (text.empty()) return;
        Url url;
        if (!url.Crack(text)) KV_THROW(CArgumentException, L"url", L"Cannot parse URI");
        scheme = url.scheme;
        userName = url.userName;
        password = url.password;
        host = url.host;
        port = url.port;
        path = url.path;
        extraInfo = url.extraInfo;
    }

    std::wstring scheme;
    std::wstring userName;
    std::wstring password;
    std::wstring host;
    std::uint16_t port = 0;
    std::wstring path;
    std::wstring extraInfo;
    // Rendering options of the URL helper; no escaping is asked for anywhere.
    std::uint32_t flags = 0;
};

CUriBuilder::CUriBuilder(const std::wstring& url, std::uint32_t flags)
    : m_impl(std::make_unique<CUriBuilderImpl>(url, flags)) {}
CUriBuilder::CUriBuilder(const CUriBuilder& other) : m_impl(std::make_unique<CUriBuilderImpl>(*other.m_impl)) {}
CUriBuilder& CUriBuilder::operator=(const CUriBuilder& other) {
    if (this != &other) *m_impl = *other.m_impl;
    return *this;
}
CUriBuilder::~CUriBuilder() = default;

const std::wstring& CUriBuilder::GetScheme() const { return m_impl->scheme; }
const std::wstring& CUriBuilder::GetUserName() const { return m_impl->userName; }
const std::wstring& CUriBuilder::GetPassword() const { return m_impl->password; }
const std::wstring& CUriBuilder::GetHost() const { return m_impl->host; }
std::uint16_t CUriBuilder::GetPort() const { return m_impl->port; }
const std::wstring& CUriBuilder::GetPath() const { return m_impl->path; }
const std::wstring& CUriBuilder::GetExtraInfo() const { return m_impl->extraInfo; }

void CUriBuilder::SetScheme(const std::wstring& scheme) { m_impl->scheme = scheme; }
void CUriBuilder::SetUserName(const std::wstring& userName) { m_impl->userName = userName; }
void CUriBuilder::SetPassword(const std::wstring& password) { m_impl->password = password; }
void CUriBuilder::SetHost(const std::wstring& host) { m_impl->host = host; }
void CUriBuilder::SetPort(std::uint16_t port) { m_impl->port = port; }
void CUriBuilder::SetPath(const std::wstring& path) { m_impl->path = path; }
void CUriBuilder::SetExtraInfo(const std::wstring& extraInfo) { m_impl->extraInfo = extraInfo; }

std::wstring CUriBuilder::ToString() const {
    Url url;
    if (!m_impl->scheme.empty()) url.SetScheme(m_impl->scheme);
    if (!m_impl->userName.empty()) {
        url.userName = m_impl->userName;
        if (!m_impl->password.empty() && m_impl->password.size() <= kMaxRenderedPassword) url.password = m_impl->password;
    }
    if (!m_impl->host.empty()) url.host = m_impl->host;
    if (m_impl->port != 0) url.port = m_impl->port;
    if (!m_impl->path.empty()) url.path = m_impl->path;
    if (!m_impl->extraInfo.empty()) url.extraInfo = m_impl->extraInfo;
    std::wstring text;
    if (!url.Create(text)) KV_THROW(CInvalidOperationException, L"Cannot render URI");
    return text == L"http://" ? std::wstring() : text;
}

CUri::CUri(const std::wstring& uri) : m_uri(CUriBuilder(uri).ToString()) {}

std::wstring CUri::GetScheme() const { return CUriBuilder(m_uri).GetScheme(); }
std::wstring CUri::GetHost() const { return CUriBuilder(m_uri).GetHost(); }

}  // namespace KVCore
