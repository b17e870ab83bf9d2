#include <gtest/gtest.h>

#include "NativeFramework/KVCore/KVCore/Exception.h"
#include "NativeFramework/KVCore/KVCore/String.h"
#include "NativeFramework/KVCore/KVCore/Uri.h"

namespace {

using namespace KVCore;

struct UriCase {
    const wchar_t* text;
    const wchar_t* scheme;
    const wchar_t* user;
    const wchar_t* password;
    const wchar_t* host;
    std::uint16_t port;
    const wchar_t* path;
    const wchar_t* extra;
    const wchar_t* rendered;
};

TEST(UriBuilderTest, ComponentsAndDefaults) {
    const UriCase cases[] = {
        {L"http://example.com/a/b.cab", L"http", L"", L"", L"example.com", 80, L"/a/b.cab", L"", L"http://example.com/a/b.cab"},
        {L"https://example.com", L"https", L"", L"", L"example.com", 443, L"", L"", L"https://example.com"},
        {L"https://example.com:8443/x?y=1#z", L"https", L"", L"", L"example.com", 8443, L"/x", L"?y=1#z",
         L"https://example.com:8443/x?y=1#z"},
        {L"http://example.com:80/x", L"http", L"", L"", L"example.com", 80, L"/x", L"", L"http://example.com/x"},
        {L"ftp://user:secret@files.example.com/pub", L"ftp", L"user", L"secret", L"files.example.com", 21, L"/pub", L"",
         L"ftp://user:secret@files.example.com/pub"},
        {L"http://[fe80::1]:8080/p", L"http", L"", L"", L"[fe80::1]", 8080, L"/p", L"", L"http://[fe80::1]:8080/p"},
        {L"example.com/path", L"http", L"", L"", L"example.com", 80, L"/path", L"", L"http://example.com/path"},
        {L"file://server/share/dir/file.msu", L"file", L"", L"", L"server", 0, L"/share/dir/file.msu", L"",
         L"file://server/share/dir/file.msu"},
        {L"file:///C:/patches", L"file", L"", L"", L"", 0, L"/C:/patches", L"", L"file:///C:/patches"},
        {L"HTTPS://Example.com", L"HTTPS", L"", L"", L"Example.com", 443, L"", L"", L"HTTPS://Example.com"},
        {L"", L"", L"", L"", L"", 0, L"", L"", L""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(CString::ToMultiByte(c.text));
        const CUriBuilder uri(c.text);
        EXPECT_EQ(uri.GetScheme(), c.scheme);
        EXPECT_EQ(uri.GetUserName(), c.user);
        EXPECT_EQ(uri.GetPassword(), c.password);
        EXPECT_EQ(uri.GetHost(), c.host);
        EXPECT_EQ(uri.GetPort(), c.port);
        EXPECT_EQ(uri.GetPath(), c.path);
        EXPECT_EQ(uri.GetExtraInfo(), c.extra);
        EXPECT_EQ(uri.ToString(), c.rendered);
    }
}

TEST(UriBuilderTest, ReplacedComponentsRenderAgain) {
    CUriBuilder uri(L"https://dist.example.com/patches");
    uri.SetPath(uri.GetPath() + L"/sub/file.cab");
    EXPECT_EQ(uri.ToString(), L"https://dist.example.com/patches/sub/file.cab");
    uri.SetPath(L"relative");
    EXPECT_EQ(uri.ToString(), L"https://dist.example.com/relative");
    uri.SetScheme(L"http");
    EXPECT_EQ(uri.ToString(), L"http://dist.example.com:443/relative");

    CUriBuilder cleared(L"https://u:p@h:1/x?y");
    using Setter = void (CUriBuilder::*)(const std::wstring&);
    for (Setter setter : {&CUriBuilder::SetScheme, &CUriBuilder::SetUserName, &CUriBuilder::SetPassword,
                          &CUriBuilder::SetHost, &CUriBuilder::SetPath, &CUriBuilder::SetExtraInfo}) {
        (cleared.*setter)(L"");
    }
    cleared.SetPort(0);
    EXPECT_EQ(cleared.ToString(), L"");

    CUriBuilder withPassword(L"http://host/");
    withPassword.SetPassword(L"secret");
    EXPECT_EQ(withPassword.ToString(), L"http://host/");  // no user name: the password is not written
    withPassword.SetUserName(L"user");
    withPassword.SetPassword(std::wstring(129, L'p'));
    EXPECT_EQ(withPassword.ToString(), L"http://user@host/");

    CUriBuilder tooLong(L"http://host/");
    tooLong.SetHost(std::wstring(256, L'h'));
    try {
        tooLong.ToString();
        ADD_FAILURE();
    } catch (const CInvalidOperationException& e) {
        EXPECT_EQ(e.GetMessage(), L"Cannot render URI");
    }
    const CUriBuilder copy = uri;
    EXPECT_EQ(copy.ToString(), uri.ToString());
}

TEST(UriBuilderTest, TextThatIsNotAUri) {
    for (const wchar_t* bad : {L"http://host:port/", L"http://host:/", L"http://host:70000/", L"1http://host/",
                               L"http://host:0/"}) {
        try {
            CUriBuilder uri(bad);
            ADD_FAILURE() << CString::ToMultiByte(bad);
        } catch (const CArgumentException& e) {
            EXPECT_EQ(e.GetParamName(), L"url");
            EXPECT_EQ(e.GetMessage(), L"'Cannot parse URI': parameter name: 'url'");
        }
    }
    EXPECT_THROW(CUriBuilder(L"http://" + std::wstring(256, L'h') + L"/"), CArgumentException);
}

TEST(UriTest, KeepsTheCanonicalForm) {
    const CUri uri(L"HTTP://Dist.Example.com:80/Patches?x=1");
    EXPECT_EQ(uri.ToString(), L"HTTP://Dist.Example.com/Patches?x=1");
    EXPECT_EQ(uri.GetScheme(), L"HTTP");
    EXPECT_EQ(uri.GetHost(), L"Dist.Example.com");
    EXPECT_EQ(CUri(L"tracking.example.com/status").ToString(), L"http://tracking.example.com/status");
    EXPECT_THROW(CUri(L"http://h:x/"), CArgumentException);
}

}  // namespace
