#pragma once
// Certificates, certificate stores, chains and CMS signed messages, with the shape of the
// Windows certificate and message calls (crypt32), backed by OpenSSL 3.
//
// How this machine stands in for Windows:
// - Certificate contexts. A context is reference-counted (CertDuplicateCertificateContext,
//   CertFreeCertificateContext) and carries the encoded certificate and a decoded CERT_INFO
//   whose blobs point into the context itself. Serial numbers are little-endian, as Windows
//   gives them; names are the DER of the X.509 Name.
// - System stores are folders of PEM files below the platform root:
//   <root>/crypto/certstores/<location>/<store name>/<SHA-1 thumbprint>.pem, where <location>
//   is currentuser, localmachine, services or currentservice and the store name is lower-cased
//   ("Root" and "ROOT" are one store). Folders are mode 0700, files 0600. Opening a store reads
//   its folder; adding a certificate to a writable system store writes its file at once. The
//   machine's trusted roots are the "Root" store of the local machine.
// - Chains are built by OpenSSL's verifier at the platform clock's current time (or the time
//   given), with the trusted roots of the engine's location (the current user's engine trusts
//   both the user's and the machine's "Root" store) and, as intermediates, the "CA" stores of
//   the location, the certificate's own store and the additional store. Every fault found is
//   recorded as CERT_TRUST_* bits on its element; nothing stops at the first one. Revocation is
//   not checked (no revocation flag is supported). CertVerifyCertificateChainPolicy knows the
//   base policy.
// - CMS messages are decoded whole (no streaming, no detached content) and report the
//   parameters the system reads; CMSG_SIGNER_INFO_PARAM gives the signer's version, issuer,
//   serial number, algorithms and encrypted hash (no attributes).
//
// Failures return FALSE or null with the reason in the last error, as on Windows.
#include <cstdint>

#include "Platform/Windows/Crypto/BCrypt.h"
#include "Platform/Windows/System/WinTypes.h"

namespace Platform {

using HCERTSTORE = void*;
using HCRYPTMSG = void*;
using HCERTCHAINENGINE = void*;

// Encodings.
inline constexpr DWORD X509_ASN_ENCODING = 0x00000001;
inline constexpr DWORD PKCS_7_ASN_ENCODING = 0x00010000;

// Errors (HRESULT values, left as the last error).
inline constexpr DWORD CRYPT_E_MSG_ERROR = 0x80091001u;
inline constexpr DWORD CRYPT_E_INVALID_MSG_TYPE = 0x80091004u;
inline constexpr DWORD CRYPT_E_UNEXPECTED_MSG_TYPE = 0x8009100Au;
inline constexpr DWORD CRYPT_E_HASH_VALUE = 0x80091007u;
inline constexpr DWORD CRYPT_E_NOT_FOUND = 0x80092004u;
inline constexpr DWORD CRYPT_E_EXISTS = 0x80092005u;
inline constexpr DWORD CRYPT_E_ASN1_BADTAG = 0x8009310Bu;
inline constexpr DWORD NTE_BAD_SIGNATURE = 0x80090006u;
inline constexpr DWORD E_INVALIDARG_ERROR = 0x80070057u;
inline constexpr DWORD CERT_E_EXPIRED = 0x800B0101u;
inline constexpr DWORD CERT_E_UNTRUSTEDROOT = 0x800B0109u;
inline constexpr DWORD CERT_E_CHAINING = 0x800B010Au;
inline constexpr DWORD CERT_E_WRONG_USAGE = 0x800B0110u;
inline constexpr DWORD TRUST_E_CERT_SIGNATURE = 0x80096004u;
inline constexpr DWORD TRUST_E_BASIC_CONSTRAINTS = 0x80096019u;

struct CRYPT_INTEGER_BLOB {
    DWORD cbData;
    BYTE* pbData;
};
using CRYPT_DATA_BLOB = CRYPT_INTEGER_BLOB;
using CRYPT_HASH_BLOB = CRYPT_INTEGER_BLOB;
using CRYPT_OBJID_BLOB = CRYPT_INTEGER_BLOB;
using CERT_NAME_BLOB = CRYPT_INTEGER_BLOB;

struct CRYPT_BIT_BLOB {
    DWORD cbData;
    BYTE* pbData;
    DWORD cUnusedBits;
};

struct CRYPT_ALGORITHM_IDENTIFIER {
    char* pszObjId;                // dotted object identifier
    CRYPT_OBJID_BLOB Parameters;   // DER of the parameters, empty when absent
};

// A subject's public key as a certificate carries it: the algorithm and the key bits (for RSA,
// the DER of the RSAPublicKey).
struct CERT_PUBLIC_KEY_INFO {
    CRYPT_ALGORITHM_IDENTIFIER Algorithm;
    CRYPT_BIT_BLOB PublicKey;
};

struct CERT_INFO {
    DWORD dwVersion;  // 0 for v1, 2 for v3
    CRYPT_INTEGER_BLOB SerialNumber;
    CRYPT_ALGORITHM_IDENTIFIER SignatureAlgorithm;
    CERT_NAME_BLOB Issuer;
    FILETIME NotBefore;
    FILETIME NotAfter;
    CERT_NAME_BLOB Subject;
    CERT_PUBLIC_KEY_INFO SubjectPublicKeyInfo;
};

struct CERT_CONTEXT {
    DWORD dwCertEncodingType;
    BYTE* pbCertEncoded;
    DWORD cbCertEncoded;
    CERT_INFO* pCertInfo;
    HCERTSTORE hCertStore;  // the store the context belongs to, or null
};
using PCCERT_CONTEXT = const CERT_CONTEXT*;

// --- Contexts ---

// Decodes a DER certificate. Null with CRYPT_E_ASN1_BADTAG for bytes that are not one.
PCCERT_CONTEXT CertCreateCertificateContext(DWORD dwCertEncodingType, const BYTE* pbCertEncoded, DWORD cbCertEncoded);
PCCERT_CONTEXT CertDuplicateCertificateContext(PCCERT_CONTEXT pCertContext);
BOOL CertFreeCertificateContext(PCCERT_CONTEXT pCertContext);

inline constexpr DWORD CERT_NAME_EMAIL_TYPE = 1;
inline constexpr DWORD CERT_NAME_RDN_TYPE = 2;
inline constexpr DWORD CERT_NAME_ATTR_TYPE = 3;
inline constexpr DWORD CERT_NAME_SIMPLE_DISPLAY_TYPE = 4;
inline constexpr DWORD CERT_NAME_FRIENDLY_DISPLAY_TYPE = 5;
inline constexpr DWORD CERT_NAME_ISSUER_FLAG = 0x1;

// CERT_NAME_SIMPLE_DISPLAY_TYPE and CERT_NAME_FRIENDLY_DISPLAY_TYPE: the common name, else the
// organizational unit, else the organization, else the e-mail address of the subject (or the
// issuer with CERT_NAME_ISSUER_FLAG); CERT_NAME_EMAIL_TYPE: the e-mail address. Returns the
// characters written or needed, terminator included (1 for an empty name).
DWORD CertGetNameStringW(PCCERT_CONTEXT pCertContext, DWORD dwType, DWORD dwFlags, void* pvTypePara,
                         wchar_t* pszNameString, DWORD cchNameString);

inline constexpr DWORD CERT_HASH_PROP_ID = 3;
inline constexpr DWORD CERT_SHA1_HASH_PROP_ID = 3;
inline constexpr DWORD CERT_MD5_HASH_PROP_ID = 4;

// The SHA-1 (or MD5) hash of the encoded certificate. A null pvData asks for the size; a
// short buffer gives ERROR_MORE_DATA; other properties CRYPT_E_NOT_FOUND.
BOOL CertGetCertificateContextProperty(PCCERT_CONTEXT pCertContext, DWORD dwPropId, void* pvData, DWORD* pcbData);

// Rebuilds a public key from its certificate form as a CNG key handle (destroyed with
// BCryptDestroyKey). Only RSA keys.
BOOL CryptImportPublicKeyInfoEx2(DWORD dwCertEncodingType, const CERT_PUBLIC_KEY_INFO* pInfo, DWORD dwFlags,
                                 void* pvAuxInfo, BCRYPT_KEY_HANDLE* phKey);

// --- Stores ---

// Store providers, by their Windows numbers.
inline const char* const CERT_STORE_PROV_MEMORY = reinterpret_cast<const char*>(2);
inline const char* const CERT_STORE_PROV_SYSTEM_W = reinterpret_cast<const char*>(10);

inline constexpr DWORD CERT_STORE_CREATE_NEW_FLAG = 0x00002000;
inline constexpr DWORD CERT_STORE_OPEN_EXISTING_FLAG = 0x00004000;
inline constexpr DWORD CERT_STORE_READONLY_FLAG = 0x00008000;
inline constexpr DWORD CERT_SYSTEM_STORE_CURRENT_USER = 0x00010000;
inline constexpr DWORD CERT_SYSTEM_STORE_LOCAL_MACHINE = 0x00020000;
inline constexpr DWORD CERT_SYSTEM_STORE_CURRENT_SERVICE = 0x00040000;
inline constexpr DWORD CERT_SYSTEM_STORE_SERVICES = 0x00050000;
inline constexpr DWORD CERT_SYSTEM_STORE_LOCATION_MASK = 0x00FF0000;

inline constexpr DWORD CERT_CLOSE_STORE_FORCE_FLAG = 0x1;
inline constexpr DWORD CERT_CLOSE_STORE_CHECK_FLAG = 0x2;

inline constexpr DWORD CERT_STORE_CTRL_RESYNC = 1;
inline constexpr DWORD CERT_STORE_CTRL_AUTO_RESYNC = 4;

inline constexpr DWORD CERT_STORE_ADD_NEW = 1;
inline constexpr DWORD CERT_STORE_ADD_USE_EXISTING = 2;
inline constexpr DWORD CERT_STORE_ADD_REPLACE_EXISTING = 3;
inline constexpr DWORD CERT_STORE_ADD_ALWAYS = 4;

// A memory store (pvPara unused) or a system store (pvPara: the wide store name; dwFlags: one
// location and CERT_STORE_OPEN_EXISTING_FLAG / CERT_STORE_READONLY_FLAG). A missing system
// store opened as existing fails with ERROR_FILE_NOT_FOUND; otherwise it is created.
HCERTSTORE CertOpenStore(const char* lpszStoreProvider, DWORD dwEncodingType, ULONG_PTR hCryptProv, DWORD dwFlags,
                         const void* pvPara);
BOOL CertCloseStore(HCERTSTORE hCertStore, DWORD dwFlags);
// CERT_STORE_CTRL_RESYNC reads a system store's folder again; CERT_STORE_CTRL_AUTO_RESYNC makes
// every search and enumeration do so first.
BOOL CertControlStore(HCERTSTORE hCertStore, DWORD dwFlags, DWORD dwCtrlType, const void* pvCtrlPara);

// Adds a certificate: a link (the same context) or a copy. ALWAYS adds even a duplicate; NEW
// fails with CRYPT_E_EXISTS for one; USE_EXISTING and REPLACE_EXISTING keep one entry. A copy
// added to a system store is written to its folder; a read-only store refuses with
// ERROR_ACCESS_DENIED. ppStoreContext, when not null, receives the store's context.
BOOL CertAddCertificateLinkToStore(HCERTSTORE hCertStore, PCCERT_CONTEXT pCertContext, DWORD dwAddDisposition,
                                   PCCERT_CONTEXT* ppStoreContext);
BOOL CertAddCertificateContextToStore(HCERTSTORE hCertStore, PCCERT_CONTEXT pCertContext, DWORD dwAddDisposition,
                                      PCCERT_CONTEXT* ppStoreContext);
BOOL CertAddEncodedCertificateToStore(HCERTSTORE hCertStore, DWORD dwCertEncodingType, const BYTE* pbCertEncoded,
                                      DWORD cbCertEncoded, DWORD dwAddDisposition, PCCERT_CONTEXT* ppCertContext);

inline constexpr DWORD CERT_FIND_ANY = 0;
inline constexpr DWORD CERT_FIND_SHA1_HASH = 0x00010000;  // pvFindPara: CRYPT_HASH_BLOB
inline constexpr DWORD CERT_FIND_HASH = CERT_FIND_SHA1_HASH;
inline constexpr DWORD CERT_FIND_SUBJECT_CERT = 0x000B0000;  // pvFindPara: CERT_INFO (Issuer, SerialNumber)

// The next match after pPrevCertContext (which is freed), or null with CRYPT_E_NOT_FOUND.
PCCERT_CONTEXT CertFindCertificateInStore(HCERTSTORE hCertStore, DWORD dwCertEncodingType, DWORD dwFindFlags,
                                          DWORD dwFindType, const void* pvFindPara, PCCERT_CONTEXT pPrevCertContext);
PCCERT_CONTEXT CertEnumCertificatesInStore(HCERTSTORE hCertStore, PCCERT_CONTEXT pPrevCertContext);
// Removes the certificate from the store its context came from (from a system store's folder
// at once: every file holding it loses it) and frees the context, also when it fails: a
// context of no store gives E_INVALIDARG, a read-only store ERROR_ACCESS_DENIED.
BOOL CertDeleteCertificateFromStore(PCCERT_CONTEXT pCertContext);

// --- Chains ---

// Trust error bits.
inline constexpr DWORD CERT_TRUST_NO_ERROR = 0x00000000;
inline constexpr DWORD CERT_TRUST_IS_NOT_TIME_VALID = 0x00000001;
inline constexpr DWORD CERT_TRUST_IS_REVOKED = 0x00000004;
inline constexpr DWORD CERT_TRUST_IS_NOT_SIGNATURE_VALID = 0x00000008;
inline constexpr DWORD CERT_TRUST_IS_NOT_VALID_FOR_USAGE = 0x00000010;
inline constexpr DWORD CERT_TRUST_IS_UNTRUSTED_ROOT = 0x00000020;
inline constexpr DWORD CERT_TRUST_REVOCATION_STATUS_UNKNOWN = 0x00000040;
inline constexpr DWORD CERT_TRUST_IS_CYCLIC = 0x00000080;
inline constexpr DWORD CERT_TRUST_INVALID_EXTENSION = 0x00000100;
inline constexpr DWORD CERT_TRUST_INVALID_BASIC_CONSTRAINTS = 0x00000400;
inline constexpr DWORD CERT_TRUST_IS_PARTIAL_CHAIN = 0x00010000;
// Info bits.
inline constexpr DWORD CERT_TRUST_IS_SELF_SIGNED = 0x00000008;

struct CERT_TRUST_STATUS {
    DWORD dwErrorStatus;
    DWORD dwInfoStatus;
};

struct CERT_CHAIN_ELEMENT {
    DWORD cbSize;
    PCCERT_CONTEXT pCertContext;
    CERT_TRUST_STATUS TrustStatus;
    void* pRevocationInfo;
    void* pIssuanceUsage;
    void* pApplicationUsage;
    const wchar_t* pwszExtendedErrorInfo;  // null when the element has no error
};

struct CERT_SIMPLE_CHAIN {
    DWORD cbSize;
    CERT_TRUST_STATUS TrustStatus;
    DWORD cElement;
    CERT_CHAIN_ELEMENT** rgpElement;  // leaf first
};

struct CERT_CHAIN_CONTEXT {
    DWORD cbSize;
    CERT_TRUST_STATUS TrustStatus;
    DWORD cChain;
    CERT_SIMPLE_CHAIN** rgpChain;
};
using PCCERT_CHAIN_CONTEXT = const CERT_CHAIN_CONTEXT*;

// No usage requirement is supported: RequestedUsage must be empty.
struct CERT_USAGE_MATCH {
    DWORD dwType;
    struct {
        DWORD cUsageIdentifier;
        char** rgpszUsageIdentifier;
    } Usage;
};
struct CERT_CHAIN_PARA {
    DWORD cbSize;
    CERT_USAGE_MATCH RequestedUsage;
};

// A private engine's configuration: its additional stores are searched for intermediates
// (and, with CERT_CHAIN_POLICY_ALLOW_UNKNOWN_CA_FLAG, may end a chain). Restricted and
// exclusive roots are not supported and must be null.
struct CERT_CHAIN_ENGINE_CONFIG {
    DWORD cbSize;
    HCERTSTORE hRestrictedRoot;
    HCERTSTORE hRestrictedTrust;
    HCERTSTORE hRestrictedOther;
    DWORD cAdditionalStore;
    HCERTSTORE* rghAdditionalStore;
    DWORD dwFlags;
    DWORD dwUrlRetrievalTimeout;
    DWORD MaximumCachedCertificates;
    DWORD CycleDetectionModulus;
    HCERTSTORE hExclusiveRoot;
    HCERTSTORE hExclusiveTrustedPeople;
    DWORD dwExclusiveFlags;
};

inline HCERTCHAINENGINE const HCCE_CURRENT_USER = nullptr;
inline HCERTCHAINENGINE const HCCE_LOCAL_MACHINE = reinterpret_cast<HCERTCHAINENGINE>(1);

BOOL CertCreateCertificateChainEngine(const CERT_CHAIN_ENGINE_CONFIG* pConfig, HCERTCHAINENGINE* phChainEngine);
void CertFreeCertificateChainEngine(HCERTCHAINENGINE hChainEngine);

// dwFlags must be 0 (no revocation checking is supported). A null pTime is the clock's now.
BOOL CertGetCertificateChain(HCERTCHAINENGINE hChainEngine, PCCERT_CONTEXT pCertContext, const FILETIME* pTime,
                             HCERTSTORE hAdditionalStore, const CERT_CHAIN_PARA* pChainPara, DWORD dwFlags,
                             void* pvReserved, PCCERT_CHAIN_CONTEXT* ppChainContext);
void CertFreeCertificateChain(PCCERT_CHAIN_CONTEXT pChainContext);

inline const char* const CERT_CHAIN_POLICY_BASE = reinterpret_cast<const char*>(1);

inline constexpr DWORD CERT_CHAIN_POLICY_IGNORE_NOT_TIME_VALID_FLAG = 0x00000001;
inline constexpr DWORD CERT_CHAIN_POLICY_ALLOW_UNKNOWN_CA_FLAG = 0x00000010;
inline constexpr DWORD CERT_CHAIN_POLICY_IGNORE_WRONG_USAGE_FLAG = 0x00000020;
inline constexpr DWORD CERT_CHAIN_POLICY_IGNORE_INVALID_BASIC_CONSTRAINTS_FLAG = 0x00000080;

struct CERT_CHAIN_POLICY_PARA {
    DWORD cbSize;
    DWORD dwFlags;
    void* pvExtraPolicyPara;
};
struct CERT_CHAIN_POLICY_STATUS {
    DWORD cbSize;
    DWORD dwError;
    LONG lChainIndex;
    LONG lElementIndex;
    void* pvExtraPolicyStatus;
};

// The base policy: dwError is 0, or the first fault in the order signature, trust
// (CERT_E_UNTRUSTEDROOT, CERT_E_CHAINING), time, usage, basic constraints, with the index of
// the chain and element at fault. Returns FALSE only when the check itself cannot run.
BOOL CertVerifyCertificateChainPolicy(const char* pszPolicyOID, PCCERT_CHAIN_CONTEXT pChainContext,
                                      const CERT_CHAIN_POLICY_PARA* pPolicyPara,
                                      CERT_CHAIN_POLICY_STATUS* pPolicyStatus);

// --- Messages ---

inline constexpr DWORD CMSG_DATA = 1;
inline constexpr DWORD CMSG_SIGNED = 2;
inline constexpr DWORD CMSG_ENVELOPED = 3;
inline constexpr DWORD CMSG_SIGNED_AND_ENVELOPED = 4;
inline constexpr DWORD CMSG_HASHED = 5;
inline constexpr DWORD CMSG_ENCRYPTED = 6;

inline constexpr DWORD CMSG_TYPE_PARAM = 1;
inline constexpr DWORD CMSG_CONTENT_PARAM = 2;
inline constexpr DWORD CMSG_SIGNER_COUNT_PARAM = 5;
inline constexpr DWORD CMSG_SIGNER_INFO_PARAM = 6;
inline constexpr DWORD CMSG_CERT_COUNT_PARAM = 11;
inline constexpr DWORD CMSG_CERT_PARAM = 12;

inline constexpr DWORD CMSG_CTRL_VERIFY_SIGNATURE_EX = 19;
inline constexpr DWORD CMSG_VERIFY_SIGNER_PUBKEY = 1;
inline constexpr DWORD CMSG_VERIFY_SIGNER_CERT = 2;

struct CMSG_SIGNER_INFO {
    DWORD dwVersion;
    CERT_NAME_BLOB Issuer;
    CRYPT_INTEGER_BLOB SerialNumber;
    CRYPT_ALGORITHM_IDENTIFIER HashAlgorithm;
    CRYPT_ALGORITHM_IDENTIFIER HashEncryptionAlgorithm;
    CRYPT_DATA_BLOB EncryptedHash;
};

struct CMSG_CTRL_VERIFY_SIGNATURE_EX_PARA {
    DWORD cbSize;
    ULONG_PTR hCryptProv;
    DWORD dwSignerIndex;
    DWORD dwSignerType;
    void* pvSigner;  // PCCERT_CONTEXT for CMSG_VERIFY_SIGNER_CERT, CERT_PUBLIC_KEY_INFO* for _PUBKEY
};

// A message for decoding. dwMsgType 0 detects the type; no provider, recipient or stream.
HCRYPTMSG CryptMsgOpenToDecode(DWORD dwMsgEncodingType, DWORD dwFlags, DWORD dwMsgType, ULONG_PTR hCryptProv,
                               void* pRecipientInfo, void* pStreamInfo);
// The whole message must come in one final update; an encoding that does not decode gives
// CRYPT_E_ASN1_BADTAG.
BOOL CryptMsgUpdate(HCRYPTMSG hCryptMsg, const BYTE* pbData, DWORD cbData, BOOL fFinal);
// A null pvData asks for the size; a short buffer gives ERROR_MORE_DATA with the size needed.
// Signer information is laid out in the caller's buffer, its blobs pointing into it.
BOOL CryptMsgGetParam(HCRYPTMSG hCryptMsg, DWORD dwParamType, DWORD dwIndex, void* pvData, DWORD* pcbData);
// CMSG_CTRL_VERIFY_SIGNATURE_EX: CRYPT_E_HASH_VALUE when the content does not match the
// signer's message digest, NTE_BAD_SIGNATURE when the signature does not verify with the key.
BOOL CryptMsgControl(HCRYPTMSG hCryptMsg, DWORD dwFlags, DWORD dwCtrlType, const void* pvCtrlPara);
BOOL CryptMsgClose(HCRYPTMSG hCryptMsg);

}  // namespace Platform
