#pragma once
// Cryptographic primitives with the shape of the Windows CNG calls (bcrypt), backed by
// OpenSSL 3. Only the algorithms, properties and flags the system uses are here:
//
//   "AES" and "DES"   block ciphers in CBC (the default chaining mode, as on Windows) or ECB,
//                     keys imported from a key-data blob; DES comes from OpenSSL's legacy
//                     provider, which is loaded explicitly into a library context of our own
//   "SHA1", "SHA256", "SHA384", "SHA512", "MD5"   hashes
//   "RNG"             random bytes (also BCRYPT_USE_SYSTEM_PREFERRED_RNG without a handle)
//   "RSA"             public keys, imported from a certificate's public-key information
//                     (CryptImportPublicKeyInfoEx2, WinCrypt.h), for PKCS #1 v1.5 signature checks
//
// As on Windows the calls return an NTSTATUS and leave the last error alone. BCryptEncrypt and
// BCryptDecrypt update the IV buffer in place so that successive calls continue one CBC chain;
// with BCRYPT_BLOCK_PADDING the last block carries PKCS #7 padding, which decryption checks and
// removes (a bad padding gives STATUS_DATA_ERROR; an empty input decrypts to nothing).
#include <cstdint>

#include "Platform/Windows/System/WinTypes.h"

namespace Platform {

using NTSTATUS = LONG;
using ULONG = std::uint32_t;
using BCRYPT_HANDLE = void*;
using BCRYPT_ALG_HANDLE = void*;
using BCRYPT_KEY_HANDLE = void*;
using BCRYPT_HASH_HANDLE = void*;

inline constexpr bool BCRYPT_SUCCESS(NTSTATUS status) { return status >= 0; }

// NTSTATUS values.
inline constexpr NTSTATUS STATUS_SUCCESS = 0;
inline constexpr NTSTATUS STATUS_INVALID_HANDLE = static_cast<NTSTATUS>(0xC0000008u);
inline constexpr NTSTATUS STATUS_INVALID_PARAMETER = static_cast<NTSTATUS>(0xC000000Du);
inline constexpr NTSTATUS STATUS_NO_MEMORY = static_cast<NTSTATUS>(0xC0000017u);
inline constexpr NTSTATUS STATUS_BUFFER_TOO_SMALL = static_cast<NTSTATUS>(0xC0000023u);
inline constexpr NTSTATUS STATUS_DATA_ERROR = static_cast<NTSTATUS>(0xC000003Eu);
inline constexpr NTSTATUS STATUS_NOT_SUPPORTED = static_cast<NTSTATUS>(0xC00000BBu);
inline constexpr NTSTATUS STATUS_INVALID_BUFFER_SIZE = static_cast<NTSTATUS>(0xC0000206u);
inline constexpr NTSTATUS STATUS_NOT_FOUND = static_cast<NTSTATUS>(0xC0000225u);
inline constexpr NTSTATUS STATUS_INVALID_SIGNATURE = static_cast<NTSTATUS>(0xC000A000u);

// Algorithm identifiers.
inline constexpr const wchar_t* BCRYPT_AES_ALGORITHM = L"AES";
inline constexpr const wchar_t* BCRYPT_DES_ALGORITHM = L"DES";
inline constexpr const wchar_t* BCRYPT_SHA1_ALGORITHM = L"SHA1";
inline constexpr const wchar_t* BCRYPT_SHA256_ALGORITHM = L"SHA256";
inline constexpr const wchar_t* BCRYPT_SHA384_ALGORITHM = L"SHA384";
inline constexpr const wchar_t* BCRYPT_SHA512_ALGORITHM = L"SHA512";
inline constexpr const wchar_t* BCRYPT_MD5_ALGORITHM = L"MD5";
inline constexpr const wchar_t* BCRYPT_RNG_ALGORITHM = L"RNG";
inline constexpr const wchar_t* BCRYPT_RSA_ALGORITHM = L"RSA";

// Properties. String values are given with their terminating zero, sizes in bytes.
inline constexpr const wchar_t* BCRYPT_CHAINING_MODE = L"ChainingMode";
inline constexpr const wchar_t* BCRYPT_CHAIN_MODE_CBC = L"ChainingModeCBC";
inline constexpr const wchar_t* BCRYPT_CHAIN_MODE_ECB = L"ChainingModeECB";
inline constexpr const wchar_t* BCRYPT_HASH_LENGTH = L"HashDigestLength";
inline constexpr const wchar_t* BCRYPT_OBJECT_LENGTH = L"ObjectLength";
inline constexpr const wchar_t* BCRYPT_BLOCK_LENGTH = L"BlockLength";

// Key blobs.
inline constexpr const wchar_t* BCRYPT_KEY_DATA_BLOB = L"KeyDataBlob";
inline constexpr ULONG BCRYPT_KEY_DATA_BLOB_MAGIC = 0x4D42444B;
inline constexpr ULONG BCRYPT_KEY_DATA_BLOB_VERSION1 = 1;
struct BCRYPT_KEY_DATA_BLOB_HEADER {
    ULONG dwMagic;
    ULONG dwVersion;
    ULONG cbKeyData;
};
static_assert(sizeof(BCRYPT_KEY_DATA_BLOB_HEADER) == 12);

// Flags.
inline constexpr ULONG BCRYPT_BLOCK_PADDING = 0x00000001;
inline constexpr ULONG BCRYPT_PAD_PKCS1 = 0x00000002;
inline constexpr ULONG BCRYPT_USE_SYSTEM_PREFERRED_RNG = 0x00000002;

struct BCRYPT_PKCS1_PADDING_INFO {
    const wchar_t* pszAlgId;  // the hash whose DigestInfo the signature carries; null for none
};

NTSTATUS BCryptOpenAlgorithmProvider(BCRYPT_ALG_HANDLE* phAlgorithm, const wchar_t* pszAlgId,
                                     const wchar_t* pszImplementation, ULONG dwFlags);
NTSTATUS BCryptCloseAlgorithmProvider(BCRYPT_ALG_HANDLE hAlgorithm, ULONG dwFlags);

// Algorithm handles take ChainingMode; algorithm, key and hash handles answer
// HashDigestLength, ObjectLength and BlockLength as a ULONG.
NTSTATUS BCryptSetProperty(BCRYPT_HANDLE hObject, const wchar_t* pszProperty, const BYTE* pbInput, ULONG cbInput,
                           ULONG dwFlags);
NTSTATUS BCryptGetProperty(BCRYPT_HANDLE hObject, const wchar_t* pszProperty, BYTE* pbOutput, ULONG cbOutput,
                           ULONG* pcbResult, ULONG dwFlags);

// Imports a symmetric key from a BCRYPT_KEY_DATA_BLOB; the key takes the provider's chaining
// mode as it is at this moment. Key objects are allocated here: pbKeyObject must be null.
NTSTATUS BCryptImportKey(BCRYPT_ALG_HANDLE hAlgorithm, BCRYPT_KEY_HANDLE hImportKey, const wchar_t* pszBlobType,
                         BCRYPT_KEY_HANDLE* phKey, BYTE* pbKeyObject, ULONG cbKeyObject, const BYTE* pbInput,
                         ULONG cbInput, ULONG dwFlags);
NTSTATUS BCryptDestroyKey(BCRYPT_KEY_HANDLE hKey);

// A null pbOutput asks for the output size. Input and output may be the same buffer.
NTSTATUS BCryptEncrypt(BCRYPT_KEY_HANDLE hKey, const BYTE* pbInput, ULONG cbInput, void* pPaddingInfo, BYTE* pbIV,
                       ULONG cbIV, BYTE* pbOutput, ULONG cbOutput, ULONG* pcbResult, ULONG dwFlags);
NTSTATUS BCryptDecrypt(BCRYPT_KEY_HANDLE hKey, const BYTE* pbInput, ULONG cbInput, void* pPaddingInfo, BYTE* pbIV,
                       ULONG cbIV, BYTE* pbOutput, ULONG cbOutput, ULONG* pcbResult, ULONG dwFlags);

// Hash objects are allocated here: pbHashObject must be null. A secret (HMAC) is not supported.
NTSTATUS BCryptCreateHash(BCRYPT_ALG_HANDLE hAlgorithm, BCRYPT_HASH_HANDLE* phHash, BYTE* pbHashObject,
                          ULONG cbHashObject, const BYTE* pbSecret, ULONG cbSecret, ULONG dwFlags);
NTSTATUS BCryptHashData(BCRYPT_HASH_HANDLE hHash, const BYTE* pbInput, ULONG cbInput, ULONG dwFlags);
// cbOutput must be the digest length. A hash yields one digest; it cannot be used afterwards.
NTSTATUS BCryptFinishHash(BCRYPT_HASH_HANDLE hHash, BYTE* pbOutput, ULONG cbOutput, ULONG dwFlags);
NTSTATUS BCryptDestroyHash(BCRYPT_HASH_HANDLE hHash);

NTSTATUS BCryptGenRandom(BCRYPT_ALG_HANDLE hAlgorithm, BYTE* pbBuffer, ULONG cbBuffer, ULONG dwFlags);

// Checks a PKCS #1 v1.5 signature (BCRYPT_PAD_PKCS1) over a digest with an RSA public key:
// STATUS_SUCCESS or STATUS_INVALID_SIGNATURE.
NTSTATUS BCryptVerifySignature(BCRYPT_KEY_HANDLE hKey, void* pPaddingInfo, const BYTE* pbHash, ULONG cbHash,
                               const BYTE* pbSignature, ULONG cbSignature, ULONG dwFlags);

}  // namespace Platform
