#pragma once
// URI text split into its components and rendered again:
//   scheme://user:password@host:port/path?extra
// A text without a scheme is read as "http"; a URI without a port gets its scheme's default
// port (http 80, https 443, ftp 21, gopher 70), which rendering leaves out again. Components
// are not escaped or unescaped.
#include <cstdint>
#include <memory>
#include <string>

namespace KVCore {

class CUriBuilder {
public:
    // An empty text leaves every component empty and the port 0. Text that does not read as a
    // URI throws CArgumentException ("url", "Cannot parse URI").
    explicit CUriBuilder(const std::wstring& url, std::uint32_t flags = 0);
    CUriBuilder(const CUriBuilder& other);
    CUriBuilder& operator=(const CUriBuilder& other);
    ~CUriBuilder();

    const std::wstring& GetScheme() const;
    const std::wstring& GetUserName() const;
    const std::wstring& GetPassword() const;
    const std::wstring& GetHost() const;
    std::uint16_t GetPort() const;
    const std::wstring& GetPath() const;
    // The query and fragment, with their leading "?" or "#".
    const std::wstring& GetExtraInfo() const;

    void SetScheme(const std::wstring& scheme);
    void SetUserName(const std::wstring& userName);
    void SetPassword(const std::wstring& password);
    void SetHost(const std::wstring& host);
    void SetPort(std::uint16_t port);
    void SetPath(const std::wstring& path);
    void SetExtraInfo(const std::wstring& extraInfo);

    // The URI text; empty when nothing is set. A component too long to render throws
    // CInvalidOperationException ("Cannot render URI").
    std::wstring ToString() const;

    class CUriBuilderImpl;

private:
    std::unique_ptr<CUriBuilderImpl> m_impl;
};

// A URI kept in the form the builder renders it.
class CUri {
public:
    explicit CUri(const std::wstring& uri);

    std::wstring GetScheme() const;
    std::wstring GetHost() const;
    const std::wstring& ToString() const { return m_uri; }

private:
    std::wstring m_uri;
};

}  // namespace KVCore
