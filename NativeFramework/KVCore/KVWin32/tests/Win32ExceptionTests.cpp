#include <gtest/gtest.h>

#include "NativeFramework/KVCore/KVCore/String.h"
#include "NativeFramework/KVCore/KVNet/Sockets/SocketException.h"
#include "NativeFramework/KVCore/KVWin32/Win32Exception.h"
#include "NativeFramework/KVCore/KVXml/XmlException.h"

namespace {

using namespace KVWin32;
using KVCore::Diagnostics::CStackTrace;

TEST(ErrorMessageTextTest, KnownAndUnknownCodes) {
    const std::pair<DWORD, const wchar_t*> cases[] = {
        {2, L"Error 2: The system cannot find the file specified."},
        {5, L"Error 5: Access is denied."},
        // An HRESULT of the Win32 facility has the text of its Win32 error.
        {0x80070005u, L"Error 2147942405: Access is denied."},
        // Inserts stay in the text.
        {193, L"Error 193: %1 is not a valid Win32 application."},
        {0x80131509u, L"Unknown error: 2148734217"},
        {999999, L"Unknown error: 999999"},
    };
    for (const auto& [code, text] : cases) EXPECT_EQ(GetErrorMessageText(code), text) << code;
}

TEST(Win32ExceptionTest, MessageIsTheErrorTextJoinedToTheGivenMessage) {
    const CWin32Exception bare(2, nullptr, CStackTrace(), nullptr, nullptr, 0);
    EXPECT_EQ(bare.GetMessage(), L"Error 2: The system cannot find the file specified.");
    EXPECT_EQ(bare.GetCode(), 2);
    const CWin32Exception withMessage(2, L"Opening 'x'", CStackTrace(), nullptr, nullptr, 0);
    EXPECT_EQ(withMessage.GetMessage(), L"Opening 'x': Error 2: The system cannot find the file specified.");

    const KVNet::Sockets::CSocketException socket(10061, L"connect", CStackTrace(), nullptr, nullptr, 0);
    EXPECT_EQ(socket.GetMessage(),
              L"connect: Error 10061: No connection could be made because the target machine actively refused it.");

    const KVXml::CXmlException xml(static_cast<HRESULT>(0xC00CE556u), L"KVXml::CXmlReader::Read", CStackTrace(),
                                   nullptr, nullptr, 0);
    EXPECT_EQ(xml.GetMessage(), L"KVXml::CXmlReader::Read: Unknown error: 3222070614");
}

// A subclass of another component supplies its own error text through the virtual hook.
class CCustomWin32Exception : public CWin32Exception {
public:
    using CWin32Exception::CWin32Exception;
    KVCORE_EXCEPTION_COPY_OPERATIONS(CCustomWin32Exception)
    std::wstring GetErrorText() const override { return L"custom text"; }
};

TEST(Win32ExceptionTest, SubclassErrorTextIsUsedByGetMessage) {
    const CCustomWin32Exception e(14109, L"Deploy", CStackTrace(), nullptr, nullptr, 0);
    EXPECT_EQ(e.GetMessage(), L"Deploy: custom text");
    std::unique_ptr<KVCore::CException> clone(e.Clone());
    EXPECT_EQ(clone->GetMessage(), L"Deploy: custom text");
}

TEST(ComExceptionTest, MessageFollowsTheComErrorRules) {
    const CComException bare(E_FAIL, nullptr, CStackTrace(), nullptr, nullptr, 0);
    EXPECT_EQ(bare.GetMessage(), L"Unspecified error");
    const CComException withMessage(E_INVALIDARG, L"Task", CStackTrace(), nullptr, nullptr, 0);
    EXPECT_EQ(withMessage.GetMessage(), L"Task: The parameter is incorrect.");
    const CComException described(CComError(E_FAIL, L"The task XML is malformed."), L"", CStackTrace(), nullptr,
                                  nullptr, 0);
    EXPECT_EQ(described.GetMessage(), L"The task XML is malformed.");
    EXPECT_EQ(CComError(static_cast<HRESULT>(0x80040205u)).ErrorMessage(), L"IDispatch error #5");
    EXPECT_EQ(CComError(static_cast<HRESULT>(0x8123ABCDu)).ErrorMessage(), L"Unknown error 0x8123ABCD");
}

TEST(AtlThrowTest, RendersAsAnAtlOriginatedWin32Exception) {
    try {
        AtlThrow(E_OUTOFMEMORY);
        FAIL() << "no exception";
    } catch (const CWin32Exception& e) {
        EXPECT_EQ(e.GetCode(), E_OUTOFMEMORY);
        EXPECT_EQ(e.GetFunction(), L"");
        const std::wstring head =
            L"class KVWin32::CWin32Exception at :0: ATL originated: Error 2147942414: Not enough memory resources are "
            L"available to complete this operation.\n    ";
        EXPECT_EQ(e.ToString().substr(0, head.size()), head) << KVCore::CString::ToMultiByte(e.ToString());
    }
}

TEST(Win32ExceptionTest, LastErrorMacroCarriesTheThreadsLastError) {
    Platform::SetLastError(ERROR_ACCESS_DENIED);
    try {
        KV_THROW_LAST_ERROR();
    } catch (const CWin32Exception& e) {
        EXPECT_EQ(e.GetCode(), 5);
        EXPECT_EQ(e.GetMessage(), L"Error 5: Access is denied.");
    }
}

}  // namespace
