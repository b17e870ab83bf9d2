#include <gtest/gtest.h>

#include "NativeFramework/KVCore/KVCore/String.h"
#include "NativeFramework/KVCore/KVNet/Sockets/SocketException.h"
#include "NativeFramework/KVCore/KVWin32/SystemMessages.h"
#include "NativeFramework/KVCore/KVWin32/Win32Exception.h"
#include "NativeFramework/KVCore/KVXml/XmlErrors.h"
#include "NativeFramework/KVCore/KVXml/XmlException.h"
#include "Platform/Windows/Crypto/BCrypt.h"
#include "Platform/Windows/Crypto/NCrypt.h"
#include "Platform/Windows/Crypto/WinCrypt.h"
#include "Platform/Windows/WinTrust/WinTrust.h"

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

// Every code that the XML reader and writer, the cryptography layer and the file-signature
// check return reaches a log as words, never as "Unknown error: <code>".
TEST(ErrorMessageTextTest, CodesOfTheLayersBelowHaveTexts) {
    namespace X = KVXml::XmlErrors;
    const DWORD codes[] = {
        // XML reader and writer.
        static_cast<DWORD>(X::MX_E_INPUTEND), static_cast<DWORD>(X::MX_E_ENCODING),
        static_cast<DWORD>(X::WC_E_XMLCHARACTER), static_cast<DWORD>(X::WC_E_NAMECHARACTER),
        static_cast<DWORD>(X::WC_E_SYNTAX), static_cast<DWORD>(X::WC_E_ELEMENTMATCH),
        static_cast<DWORD>(X::WC_E_UNIQUEATTRIBUTE), static_cast<DWORD>(X::WC_E_UNDECLAREDENTITY),
        static_cast<DWORD>(X::WC_E_DTDPROHIBITED), static_cast<DWORD>(X::WR_E_DUPLICATEATTRIBUTE),
        static_cast<DWORD>(X::WR_E_INVALIDACTION), static_cast<DWORD>(E_FAIL), static_cast<DWORD>(E_INVALIDARG),
        static_cast<DWORD>(E_OUTOFMEMORY),
        // Certificates, chains and cryptographic messages.
        Platform::CRYPT_E_MSG_ERROR, Platform::CRYPT_E_INVALID_MSG_TYPE, Platform::CRYPT_E_UNEXPECTED_MSG_TYPE,
        Platform::CRYPT_E_HASH_VALUE, Platform::CRYPT_E_NOT_FOUND, Platform::CRYPT_E_EXISTS,
        Platform::CRYPT_E_ASN1_BADTAG, Platform::NTE_BAD_SIGNATURE, Platform::E_INVALIDARG_ERROR,
        Platform::CERT_E_EXPIRED, Platform::CERT_E_UNTRUSTEDROOT, Platform::CERT_E_CHAINING,
        Platform::CERT_E_WRONG_USAGE, Platform::TRUST_E_CERT_SIGNATURE, Platform::TRUST_E_BASIC_CONSTRAINTS,
        0x80091008u /* CRYPT_E_INVALID_INDEX */, 0x80091010u /* CRYPT_E_STREAM_MSG_NOT_READY */,
        0x80092010u /* CRYPT_E_REVOKED */, 0x800B0105u /* CERT_E_CRITICAL */,
        // Key storage.
        static_cast<DWORD>(Platform::NTE_BAD_DATA), static_cast<DWORD>(Platform::NTE_BAD_FLAGS),
        static_cast<DWORD>(Platform::NTE_BAD_KEYSET), static_cast<DWORD>(Platform::NTE_PROV_DLL_NOT_FOUND),
        static_cast<DWORD>(Platform::NTE_INVALID_HANDLE), static_cast<DWORD>(Platform::NTE_INVALID_PARAMETER),
        static_cast<DWORD>(Platform::NTE_BUFFER_TOO_SMALL), static_cast<DWORD>(Platform::NTE_NOT_SUPPORTED),
        static_cast<DWORD>(Platform::NTE_EXISTS),
        // Hashes, ciphers and signatures.
        static_cast<DWORD>(Platform::STATUS_INVALID_HANDLE), static_cast<DWORD>(Platform::STATUS_INVALID_PARAMETER),
        static_cast<DWORD>(Platform::STATUS_NO_MEMORY), static_cast<DWORD>(Platform::STATUS_BUFFER_TOO_SMALL),
        static_cast<DWORD>(Platform::STATUS_DATA_ERROR), static_cast<DWORD>(Platform::STATUS_NOT_SUPPORTED),
        static_cast<DWORD>(Platform::STATUS_INVALID_BUFFER_SIZE), static_cast<DWORD>(Platform::STATUS_NOT_FOUND),
        static_cast<DWORD>(Platform::STATUS_INVALID_SIGNATURE),
        // File signatures.
        Platform::CRYPT_E_NO_MATCH, static_cast<DWORD>(Platform::TRUST_E_PROVIDER_UNKNOWN),
        static_cast<DWORD>(Platform::TRUST_E_SUBJECT_FORM_UNKNOWN), static_cast<DWORD>(Platform::TRUST_E_NOSIGNATURE),
        static_cast<DWORD>(Platform::TRUST_E_BAD_DIGEST), static_cast<DWORD>(Platform::HRESULT_FILE_NOT_FOUND),
        // What the certificate store makes of a file error.
        1921 /* ERROR_CANT_RESOLVE_FILENAME */, 31 /* ERROR_GEN_FAILURE */,
    };
    for (const DWORD code : codes) {
        EXPECT_TRUE(FormatSystemMessage(code).has_value()) << std::hex << code;
        EXPECT_EQ(GetErrorMessageText(code).find(L"Unknown error"), std::wstring::npos) << std::hex << code;
    }
    EXPECT_EQ(GetErrorMessageText(0x8009310Bu), L"Error 2148086027: ASN1 bad tag value met.");
    EXPECT_EQ(GetErrorMessageText(static_cast<DWORD>(KVXml::XmlErrors::WC_E_SYNTAX)),
              L"Error 3222072877: Incorrect document syntax.");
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
