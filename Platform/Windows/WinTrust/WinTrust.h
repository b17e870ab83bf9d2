#pragma once
// Embedded code signatures with the shape of the Windows calls (CryptQueryObject for the
// embedded PKCS #7 message, WinVerifyTrustEx with the generic verify action), backed by
// OpenSSL 3.
//
// How this machine stands in for Windows:
// - A PE file ("MZ") carries its signature in the certificate table that the security data
//   directory points to: one WIN_CERTIFICATE of type PKCS_SIGNED_DATA holding PKCS #7 signed
//   data over an SpcIndirectDataContent. Its digest is compared with the image digest
//   recomputed over the whole file less the checksum field, the certificate-table directory
//   entry and the table itself.
// - An ELF file ("\x7F" "ELF"), as the programs that run here are, carries an appended
//   signature: DER CMS signed data, detached, over every byte before it, followed by its
//   length (32-bit little-endian) and the magic "ORVSIG01".
// - Any other file has no embedded signature (CRYPT_E_NO_MATCH).
// - Trust: the signature must verify with the signer's certificate from the message, and that
//   certificate's chain must lead to the local machine's "Root" store at the platform clock's
//   time (the Crypto facility's chains), with the code-signing usage when the leaf names
//   usages. Revocation and timestamp countersignatures are not evaluated.
// - Malformed structures (a table outside the file, lengths that overflow) are never read
//   beyond the file: they count as no signature or as a message that does not decode.
#include <cstdint>

#include "Platform/Windows/Crypto/WinCrypt.h"
#include "Platform/Windows/System/ComBase.h"
#include "Platform/Windows/System/WinTypes.h"

namespace Platform {

// CryptQueryObject.
inline constexpr DWORD CERT_QUERY_OBJECT_FILE = 1;
inline constexpr DWORD CERT_QUERY_CONTENT_PKCS7_SIGNED_EMBED = 10;
inline constexpr DWORD CERT_QUERY_CONTENT_FLAG_PKCS7_SIGNED_EMBED = 1u << CERT_QUERY_CONTENT_PKCS7_SIGNED_EMBED;
inline constexpr DWORD CERT_QUERY_FORMAT_BINARY = 1;
inline constexpr DWORD CERT_QUERY_FORMAT_FLAG_BINARY = 1u << CERT_QUERY_FORMAT_BINARY;
inline constexpr DWORD CERT_QUERY_FORMAT_FLAG_ALL = 0x0000000Eu;

// Results.
inline constexpr DWORD CRYPT_E_NO_MATCH = 0x80092009u;
inline constexpr LONG TRUST_E_PROVIDER_UNKNOWN = static_cast<LONG>(0x800B0001u);
inline constexpr LONG TRUST_E_SUBJECT_FORM_UNKNOWN = static_cast<LONG>(0x800B0003u);
inline constexpr LONG TRUST_E_NOSIGNATURE = static_cast<LONG>(0x800B0100u);
inline constexpr LONG TRUST_E_BAD_DIGEST = static_cast<LONG>(0x80096010u);
inline constexpr LONG HRESULT_FILE_NOT_FOUND = static_cast<LONG>(0x80070002u);

// The file, its embedded message and the store of the message's certificates. Only file
// objects and the embedded PKCS #7 content type are supported; the encoding and content and
// format type outputs may be null. The context output must be null. Failures: the HRESULT of
// the file's Win32 error (0x80070002 for a missing file), CRYPT_E_NO_MATCH for a file without
// an embedded signature, CRYPT_E_ASN1_BADTAG for one that does not decode.
BOOL CryptQueryObject(DWORD dwObjectType, const void* pvObject, DWORD dwExpectedContentTypeFlags,
                      DWORD dwExpectedFormatTypeFlags, DWORD dwFlags, DWORD* pdwMsgAndCertEncodingType,
                      DWORD* pdwContentType, DWORD* pdwFormatType, HCERTSTORE* phCertStore, HCRYPTMSG* phMsg,
                      const void** ppvContext);

// WinVerifyTrustEx.
using HWND = void*;

inline constexpr GUID WINTRUST_ACTION_GENERIC_VERIFY_V2 = {
    0x00AAC56B, 0xCD44, 0x11D0, {0x8C, 0xC2, 0x00, 0xC0, 0x4F, 0xC2, 0x95, 0xEE}};

inline constexpr DWORD WTD_UI_NONE = 2;
inline constexpr DWORD WTD_REVOKE_NONE = 0;
inline constexpr DWORD WTD_CHOICE_FILE = 1;
inline constexpr DWORD WTD_STATEACTION_IGNORE = 0;
inline constexpr DWORD WTD_STATEACTION_VERIFY = 1;
inline constexpr DWORD WTD_STATEACTION_CLOSE = 2;

struct WINTRUST_FILE_INFO {
    DWORD cbStruct;
    const wchar_t* pcwszFilePath;
    HANDLE hFile;
    const GUID* pgKnownSubject;
};

struct WINTRUST_DATA {
    DWORD cbStruct;
    void* pPolicyCallbackData;
    void* pSIPClientData;
    DWORD dwUIChoice;
    DWORD fdwRevocationChecks;
    DWORD dwUnionChoice;
    WINTRUST_FILE_INFO* pFile;
    DWORD dwStateAction;
    HANDLE hWVTStateData;
    const wchar_t* pwszURLReference;
    DWORD dwProvFlags;
    DWORD dwUIContext;
};

// The generic verify action on a file: 0 when its embedded signature verifies and its signer
// is trusted for code signing, else TRUST_E_NOSIGNATURE (none), TRUST_E_BAD_DIGEST (the file
// or message does not match its signature), CERT_E_UNTRUSTEDROOT, CERT_E_CHAINING,
// CERT_E_EXPIRED, CERT_E_WRONG_USAGE, or the HRESULT of a file error. WTD_STATEACTION_CLOSE
// releases nothing (no state is kept) and returns 0. Another action gives
// TRUST_E_PROVIDER_UNKNOWN; another union choice TRUST_E_SUBJECT_FORM_UNKNOWN.
LONG WinVerifyTrustEx(HWND hwnd, const GUID* pgActionID, WINTRUST_DATA* pWinTrustData);

}  // namespace Platform
