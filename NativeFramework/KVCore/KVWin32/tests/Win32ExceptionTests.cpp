/*
 * Pins the exact wording that error codes turn into, first as plain text from GetErrorMessageText,
 * FormatSystemMessage and FillMessageInserts, then as GetMessage of the exception classes. The
 * exceptions are mostly built directly rather than thrown, with an empty stack trace and null
 * source positions, so an expectation depends on the code, the message and any inserts. The last
 * two tests throw for real, through AtlThrow and KV_THROW_LAST_ERROR. Expected strings are
 * compared in full wherever wording matters, so changing a text or a separator means changing it
 * here too.
 */
#include <gtest/gtest.h>

#include <tuple>
#include <vector>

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

// Codes are printed as unsigned decimals even when they are HRESULTs: 0x80070005 appears as
// 2147942405, although its text is that of error 5. A code with no text gives "Unknown error: "
// and the same decimal form, so 0x80131509 ends in 2148734217.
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
    // The code is streamed into the failure message because the loop would otherwise hide which
    // row failed.
    for (const auto& [code, text] : cases) EXPECT_EQ(GetErrorMessageText(code), text) << code;
}

// What a person reads has no "%1" left: the file the caller knows takes its place, and without
// one the insert reads as what it stands for, or goes with its blank.
TEST(ErrorMessageTextTest, InsertsAreFilledWhereAPersonReadsThem) {
    // The path is passed twice: as the message that goes in front, and in the vector as the value
    // of the text's %1. The expected string therefore holds it at both places.
    const CWin32Exception withFile(193, L"C:\\s\\core.dll", std::vector<std::wstring>{L"C:\\s\\core.dll"},
                                   CStackTrace(), L"f", L"f.cpp", 1);
    EXPECT_EQ(withFile.GetMessage(), L"C:\\s\\core.dll: Error 193: C:\\s\\core.dll is not a valid Win32 application.");
    // A null message leaves no prefix and no stray ": " at the start. With no insert given, the %1
    // of error 193 reads as "The file".
    const CWin32Exception withoutFile(193, nullptr, CStackTrace(), L"f", L"f.cpp", 1);
    EXPECT_EQ(withoutFile.GetMessage(), L"Error 193: The file is not a valid Win32 application.");
    // The low word of 0x800700C1 is 0xC1, which is 193, so this HRESULT finds the text of the
    // Win32 error. ErrorMessage gives the text alone, without the "Error 193: " that
    // GetErrorMessageText puts in front.
    EXPECT_EQ(CComError(static_cast<HRESULT>(0x800700C1u)).ErrorMessage(), L"The file is not a valid Win32 application.");
    // Passing a list, even an empty one, asks for the inserts to be filled. The one-argument call
    // in the test above leaves "%1" in place for the same code.
    EXPECT_EQ(GetErrorMessageText(193, {}), L"Error 193: The file is not a valid Win32 application.");

    // Each row gives a text, its inserts and the result. Unlike error 193 above, a missing insert
    // here vanishes together with one neighbouring blank: "Copy %1 to %2." with only "a" loses the
    // blank before %2 and becomes "Copy a to.", while a leading %1 takes the blank after it. A
    // format such as !d! is swallowed with its insert, and "%%" stays doubled.
    const std::tuple<const wchar_t*, std::vector<std::wstring>, const wchar_t*> texts[] = {
        {L"%1 and %2 end.", {}, L"and end."},
        {L"Copy %1 to %2.", {L"a", L"b"}, L"Copy a to b."},
        {L"Copy %1 to %2.", {L"a"}, L"Copy a to."},
        {L"Value %1!d! kept.", {L"7"}, L"Value 7 kept."},
        {L"100%% done, no insert.", {}, L"100%% done, no insert."},
    };
    for (const auto& [text, inserts, expected] : texts) {
        // The code 0x1234 is the same for each row, so the differences come from the text and the
        // inserts. The wide text is converted before streaming because a narrow stream would not
        // print it readably.
        EXPECT_EQ(FillMessageInserts(text, 0x1234, inserts), expected) << KVCore::CString::ToMultiByte(text);
    }
}

// Every code that the XML reader and writer, the cryptography layer and the file-signature
// check return reaches a log as words, never as "Unknown error: <code>".
TEST(ErrorMessageTextTest, CodesOfTheLayersBelowHaveTexts) {
    namespace X = KVXml::XmlErrors;
    // The casts turn signed status values into DWORD. In a brace list the language refuses to
    // narrow a negative constant implicitly, so a new signed entry needs the cast as well.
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
        // Two separate promises are checked: the lookup itself finds a text, and the formatted
        // result does not fall back to the unknown wording. The codes are shown in hexadecimal on
        // failure, as such values are usually written.
        EXPECT_TRUE(FormatSystemMessage(code).has_value()) << std::hex << code;
        EXPECT_EQ(GetErrorMessageText(code).find(L"Unknown error"), std::wstring::npos) << std::hex << code;
    }
    // The loop proves only that some text exists, so two codes are also pinned word for word.
    // 0x8009310B is 2148086027 in decimal, and the syntax error is likewise printed unsigned
    // although its HRESULT is negative.
    EXPECT_EQ(GetErrorMessageText(0x8009310Bu), L"Error 2148086027: ASN1 bad tag value met.");
    EXPECT_EQ(GetErrorMessageText(static_cast<DWORD>(KVXml::XmlErrors::WC_E_SYNTAX)),
              L"Error 3222072877: Incorrect document syntax.");
}

// Every Win32 error that the platform layers under both programs set (files, processes and
// libraries, the registry, services, windows, HTTP) has words too.
TEST(ErrorMessageTextTest, ErrorsOfThePlatformLayersHaveTexts) {
    // Zero is in the list too, so success must have words like any failure. Some codes, such as 31
    // and 1921, also occur in the test above; this list stands for what the platform layers set
    // and can grow independently of the other.
    const DWORD codes[] = {
        // Apartments, variants and class factories.
        0x80010106u /* RPC_E_CHANGED_MODE */, 0x80020005u /* DISP_E_TYPEMISMATCH */,
        0x8002000Au /* DISP_E_OVERFLOW */, 0x8002000Bu /* DISP_E_BADINDEX */,
        0x80030009u /* STG_E_INVALIDPOINTER */, 0x80040110u /* CLASS_E_NOAGGREGATION */,
        0 /* ERROR_SUCCESS */,
        1 /* ERROR_INVALID_FUNCTION */,
        2 /* ERROR_FILE_NOT_FOUND */,
        3 /* ERROR_PATH_NOT_FOUND */,
        4 /* ERROR_TOO_MANY_OPEN_FILES */,
        5 /* ERROR_ACCESS_DENIED */,
        6 /* ERROR_INVALID_HANDLE */,
        8 /* ERROR_NOT_ENOUGH_MEMORY */,
        13 /* ERROR_INVALID_DATA */,
        17 /* ERROR_NOT_SAME_DEVICE */,
        18 /* ERROR_NO_MORE_FILES */,
        19 /* ERROR_WRITE_PROTECT */,
        21 /* ERROR_NOT_READY */,
        31 /* ERROR_GEN_FAILURE */,
        32 /* ERROR_SHARING_VIOLATION */,
        33 /* ERROR_LOCK_VIOLATION */,
        38 /* ERROR_HANDLE_EOF */,
        50 /* ERROR_NOT_SUPPORTED */,
        53 /* ERROR_BAD_NETPATH */,
        67 /* ERROR_BAD_NET_NAME */,
        80 /* ERROR_FILE_EXISTS */,
        87 /* ERROR_INVALID_PARAMETER */,
        109 /* ERROR_BROKEN_PIPE */,
        112 /* ERROR_DISK_FULL */,
        120 /* ERROR_CALL_NOT_IMPLEMENTED */,
        121 /* ERROR_SEM_TIMEOUT */,
        122 /* ERROR_INSUFFICIENT_BUFFER */,
        123 /* ERROR_INVALID_NAME */,
        126 /* ERROR_MOD_NOT_FOUND */,
        127 /* ERROR_PROC_NOT_FOUND */,
        131 /* ERROR_NEGATIVE_SEEK */,
        145 /* ERROR_DIR_NOT_EMPTY */,
        158 /* ERROR_NOT_LOCKED */,
        161 /* ERROR_BAD_PATHNAME */,
        183 /* ERROR_ALREADY_EXISTS */,
        193 /* ERROR_BAD_EXE_FORMAT */,
        206 /* ERROR_FILENAME_EXCED_RANGE */,
        234 /* ERROR_MORE_DATA */,
        259 /* ERROR_NO_MORE_ITEMS */,
        267 /* ERROR_DIRECTORY */,
        288 /* ERROR_NOT_OWNER */,
        995 /* ERROR_OPERATION_ABORTED */,
        996 /* ERROR_IO_INCOMPLETE */,
        997 /* ERROR_IO_PENDING */,
        1004 /* ERROR_INVALID_FLAGS */,
        1006 /* ERROR_FILE_INVALID */,
        1008 /* ERROR_NO_TOKEN */,
        1015 /* ERROR_REGISTRY_CORRUPT */,
        1016 /* ERROR_REGISTRY_IO_FAILED */,
        1018 /* ERROR_KEY_DELETED */,
        1051 /* ERROR_DEPENDENT_SERVICES_RUNNING */,
        1052 /* ERROR_INVALID_SERVICE_CONTROL */,
        1053 /* ERROR_SERVICE_REQUEST_TIMEOUT */,
        1056 /* ERROR_SERVICE_ALREADY_RUNNING */,
        1058 /* ERROR_SERVICE_DISABLED */,
        1060 /* ERROR_SERVICE_DOES_NOT_EXIST */,
        1061 /* ERROR_SERVICE_CANNOT_ACCEPT_CTRL */,
        1062 /* ERROR_SERVICE_NOT_ACTIVE */,
        1063 /* ERROR_FAILED_SERVICE_CONTROLLER_CONNECT */,
        1066 /* ERROR_SERVICE_SPECIFIC_ERROR */,
        1067 /* ERROR_PROCESS_ABORTED */,
        1072 /* ERROR_SERVICE_MARKED_FOR_DELETE */,
        1073 /* ERROR_SERVICE_EXISTS */,
        1083 /* ERROR_SERVICE_NOT_IN_EXE */,
        1115 /* ERROR_SHUTDOWN_IN_PROGRESS */,
        1168 /* ERROR_NOT_FOUND */,
        1235 /* ERROR_REQUEST_ABORTED */,
        1314 /* ERROR_PRIVILEGE_NOT_HELD */,
        1326 /* ERROR_LOGON_FAILURE */,
        1332 /* ERROR_NONE_MAPPED */,
        1400 /* ERROR_INVALID_WINDOW_HANDLE */,
        1401 /* ERROR_INVALID_MENU_HANDLE */,
        1407 /* ERROR_CANNOT_FIND_WND_CLASS */,
        1410 /* ERROR_CLASS_ALREADY_EXISTS */,
        1411 /* ERROR_CLASS_DOES_NOT_EXIST */,
        1412 /* ERROR_CLASS_HAS_WINDOWS */,
        1456 /* ERROR_MENU_ITEM_NOT_FOUND */,
        1812 /* ERROR_RESOURCE_DATA_NOT_FOUND */,
        1813 /* ERROR_RESOURCE_TYPE_NOT_FOUND */,
        1921 /* ERROR_CANT_RESOLVE_FILENAME */,
        4317 /* ERROR_INVALID_OPERATION */,
        12002 /* ERROR_WINHTTP_TIMEOUT */,
        12004 /* ERROR_WINHTTP_INTERNAL_ERROR */,
        12005 /* ERROR_WINHTTP_INVALID_URL */,
        12006 /* ERROR_WINHTTP_UNRECOGNIZED_SCHEME */,
        12007 /* ERROR_WINHTTP_NAME_NOT_RESOLVED */,
        12009 /* ERROR_WINHTTP_INVALID_OPTION */,
        12018 /* ERROR_WINHTTP_INCORRECT_HANDLE_TYPE */,
        12019 /* ERROR_WINHTTP_INCORRECT_HANDLE_STATE */,
        12029 /* ERROR_WINHTTP_CANNOT_CONNECT */,
        12030 /* ERROR_WINHTTP_CONNECTION_ERROR */,
        12032 /* ERROR_WINHTTP_RESEND_REQUEST */,
        12150 /* ERROR_WINHTTP_HEADER_NOT_FOUND */,
        12156 /* ERROR_WINHTTP_REDIRECT_FAILED */,
        12167 /* ERROR_WINHTTP_UNABLE_TO_DOWNLOAD_SCRIPT */,
        12175 /* ERROR_WINHTTP_SECURE_FAILURE */,
        12180 /* ERROR_WINHTTP_AUTODETECTION_FAILED */,
    };
    // Here only the fallback wording is ruled out; FormatSystemMessage is not asked directly as it
    // is in the test above.
    for (const DWORD code : codes) {
        EXPECT_EQ(GetErrorMessageText(code).find(L"Unknown error"), std::wstring::npos) << code;
    }
    // A long text has to come back whole and on a single line, with no line break inside or at the
    // end.
    EXPECT_EQ(GetErrorMessageText(1006),
              L"Error 1006: The volume for a file has been externally altered so that the opened file is no "
              L"longer valid.");
}

// The message is laid out as the given message, then ": ", then the error text. The null function
// and file names and the line number 0 must not show up in it.
TEST(Win32ExceptionTest, MessageIsTheErrorTextJoinedToTheGivenMessage) {
    const CWin32Exception bare(2, nullptr, CStackTrace(), nullptr, nullptr, 0);
    EXPECT_EQ(bare.GetMessage(), L"Error 2: The system cannot find the file specified.");
    // The code comes back as it was given: 2 stays 2 and is not turned into the HRESULT
    // 0x80070002.
    EXPECT_EQ(bare.GetCode(), 2);
    const CWin32Exception withMessage(2, L"Opening 'x'", CStackTrace(), nullptr, nullptr, 0);
    EXPECT_EQ(withMessage.GetMessage(), L"Opening 'x': Error 2: The system cannot find the file specified.");

    // The socket exception follows the same joining rule, here with a Winsock code in place of a
    // file error.
    const KVNet::Sockets::CSocketException socket(10061, L"connect", CStackTrace(), nullptr, nullptr, 0);
    EXPECT_EQ(socket.GetMessage(),
              L"connect: Error 10061: No connection could be made because the target machine actively refused it.");

    // This code has no text, so the joined part is the unknown form with the unsigned decimal:
    // 0xC00CE556 is 3222070614. The message in front is kept, which leaves the reader with at
    // least the place of the failure.
    const KVXml::CXmlException xml(static_cast<HRESULT>(0xC00CE556u), L"KVXml::CXmlReader::Read", CStackTrace(),
                                   nullptr, nullptr, 0);
    EXPECT_EQ(xml.GetMessage(), L"KVXml::CXmlReader::Read: Unknown error: 3222070614");
}

// A subclass of another component supplies its own error text through the virtual hook.
class CCustomWin32Exception : public CWin32Exception {
public:
    using CWin32Exception::CWin32Exception;
    // The clone check below needs a copy of this exact type. A copy cut down to CWin32Exception
    // would lose the override and report the system's text again.
    KVCORE_EXCEPTION_COPY_OPERATIONS(CCustomWin32Exception)
    std::wstring GetErrorText() const override { return L"custom text"; }
};

// The override replaces the whole error part, including "Error 14109: ", while the message in
// front is still joined by the base. A virtual call made inside the base constructor would not
// reach the override, so the text has to be fetched after construction.
TEST(Win32ExceptionTest, SubclassErrorTextIsUsedByGetMessage) {
    const CCustomWin32Exception e(14109, L"Deploy", CStackTrace(), nullptr, nullptr, 0);
    EXPECT_EQ(e.GetMessage(), L"Deploy: custom text");
    // Clone is called through the derived object but held as the root exception type, so the
    // second check also covers virtual dispatch from there. The unique_ptr takes ownership of the
    // copy.
    std::unique_ptr<KVCore::CException> clone(e.Clone());
    EXPECT_EQ(clone->GetMessage(), L"Deploy: custom text");
}

// COM exceptions show the text without an "Error <code>: " part, unlike the Win32 ones above.
TEST(ComExceptionTest, MessageFollowsTheComErrorRules) {
    const CComException bare(E_FAIL, nullptr, CStackTrace(), nullptr, nullptr, 0);
    EXPECT_EQ(bare.GetMessage(), L"Unspecified error");
    const CComException withMessage(E_INVALIDARG, L"Task", CStackTrace(), nullptr, nullptr, 0);
    EXPECT_EQ(withMessage.GetMessage(), L"Task: The parameter is incorrect.");
    // A description carried by the CComError wins over the standard text of its code, which for
    // E_FAIL would be "Unspecified error". The empty message acts like a null one: no prefix and
    // no separator.
    const CComException described(CComError(E_FAIL, L"The task XML is malformed."), L"", CStackTrace(), nullptr,
                                  nullptr, 0);
    EXPECT_EQ(described.GetMessage(), L"The task XML is malformed.");
    // Codes from 0x80040200 upwards in this range are numbered from that base, so 0x80040205 gives
    // #5.
    EXPECT_EQ(CComError(static_cast<HRESULT>(0x80040205u)).ErrorMessage(), L"IDispatch error #5");
    // A COM code without a text is written as 0x and eight upper-case hexadecimal digits, not as
    // the decimal number that GetErrorMessageText uses.
    EXPECT_EQ(CComError(static_cast<HRESULT>(0x8123ABCDu)).ErrorMessage(), L"Unknown error 0x8123ABCD");
}

TEST(AtlThrowTest, RendersAsAnAtlOriginatedWin32Exception) {
    try {
        AtlThrow(E_OUTOFMEMORY);
        // Reached only if AtlThrow returns; without it the test would pass with no check made.
        FAIL() << "no exception";
    } catch (const CWin32Exception& e) {
        EXPECT_EQ(e.GetCode(), E_OUTOFMEMORY);
        EXPECT_EQ(e.GetFunction(), L"");
        // 0x8007000E is 2147942414 in decimal, and its text is that of the Win32 error in its low
        // word, 14.
        const std::wstring head =
            L"class KVWin32::CWin32Exception at :0: ATL originated: Error 2147942414: Not enough memory resources are "
            L"available to complete this operation.\n    ";
        // Only the start is compared, because a stack trace follows and its content depends on the
        // build and the run. If the whole string is shorter than the head, substr returns what
        // there is and the comparison fails cleanly.
        EXPECT_EQ(e.ToString().substr(0, head.size()), head) << KVCore::CString::ToMultiByte(e.ToString());
    }
}

TEST(Win32ExceptionTest, LastErrorMacroCarriesTheThreadsLastError) {
    // The last error is per thread and almost any system call may change it, so nothing should
    // come between setting it and the macro that reads it.
    Platform::SetLastError(ERROR_ACCESS_DENIED);
    try {
        KV_THROW_LAST_ERROR();
    } catch (const CWin32Exception& e) {
        // ERROR_ACCESS_DENIED is 5, and the macro adds no message of its own, so the text stands
        // without a prefix.
        EXPECT_EQ(e.GetCode(), 5);
        EXPECT_EQ(e.GetMessage(), L"Error 5: Access is denied.");
    }
}

}  // namespace
