#pragma once
// RSA keys in named key containers, with the shape of the Windows key-storage calls (ncrypt).
//
// How this machine keeps them: one PEM file per container (the PKCS #8 private key), below
// the platform root in <root>/crypto/keys/machine (NCRYPT_MACHINE_KEY_FLAG) or
// <root>/crypto/keys/user. The folders are mode 0700 and the files 0600. Container names
// compare case-insensitively, as on Windows; a name becomes one file name with every character
// outside [a-z0-9._-] written as %XX of its UTF-8 bytes, so no name can reach outside its
// folder. ImportKeyContainer (below) puts a key into a container; the system itself only opens
// containers and decrypts with them.
//
// As on Windows the calls return a SECURITY_STATUS (NTE_BAD_KEYSET for a missing container)
// and leave the last error alone. Only the software key storage provider exists.
#include <cstdint>
#include <filesystem>
#include <string_view>

#include "Platform/Windows/System/WinTypes.h"

namespace Platform {

using SECURITY_STATUS = LONG;
using NCRYPT_HANDLE = ULONG_PTR;
using NCRYPT_PROV_HANDLE = ULONG_PTR;
using NCRYPT_KEY_HANDLE = ULONG_PTR;
using HCRYPTPROV = ULONG_PTR;

inline constexpr const wchar_t* MS_KEY_STORAGE_PROVIDER = L"Microsoft Software Key Storage Provider";

inline constexpr SECURITY_STATUS NTE_BAD_DATA = static_cast<SECURITY_STATUS>(0x80090005u);
inline constexpr SECURITY_STATUS NTE_BAD_FLAGS = static_cast<SECURITY_STATUS>(0x80090009u);
inline constexpr SECURITY_STATUS NTE_BAD_KEYSET = static_cast<SECURITY_STATUS>(0x80090016u);
inline constexpr SECURITY_STATUS NTE_PROV_DLL_NOT_FOUND = static_cast<SECURITY_STATUS>(0x8009001Eu);
inline constexpr SECURITY_STATUS NTE_INVALID_HANDLE = static_cast<SECURITY_STATUS>(0x80090026u);
inline constexpr SECURITY_STATUS NTE_INVALID_PARAMETER = static_cast<SECURITY_STATUS>(0x80090027u);
inline constexpr SECURITY_STATUS NTE_BUFFER_TOO_SMALL = static_cast<SECURITY_STATUS>(0x80090028u);
inline constexpr SECURITY_STATUS NTE_NOT_SUPPORTED = static_cast<SECURITY_STATUS>(0x80090029u);
inline constexpr SECURITY_STATUS NTE_EXISTS = static_cast<SECURITY_STATUS>(0x8009000Fu);

inline constexpr DWORD AT_KEYEXCHANGE = 1;
inline constexpr DWORD AT_SIGNATURE = 2;
inline constexpr DWORD NCRYPT_MACHINE_KEY_FLAG = 0x00000020;
inline constexpr DWORD NCRYPT_SILENT_FLAG = 0x00000040;
inline constexpr DWORD NCRYPT_NO_PADDING_FLAG = 0x00000001;
inline constexpr DWORD NCRYPT_PAD_PKCS1_FLAG = 0x00000002;

SECURITY_STATUS NCryptOpenStorageProvider(NCRYPT_PROV_HANDLE* phProvider, const wchar_t* pszProviderName,
                                          DWORD dwFlags);
// The key of a container. dwLegacyKeySpec (AT_KEYEXCHANGE, AT_SIGNATURE or 0) is accepted and
// not checked: a container holds one key.
SECURITY_STATUS NCryptOpenKey(NCRYPT_PROV_HANDLE hProvider, NCRYPT_KEY_HANDLE* phKey, const wchar_t* pszKeyName,
                              DWORD dwLegacyKeySpec, DWORD dwFlags);
// RSA decryption with NCRYPT_PAD_PKCS1_FLAG. A null pbOutput asks for the size of the plain
// text, which is exact: the key storage decrypts to learn it.
SECURITY_STATUS NCryptDecrypt(NCRYPT_KEY_HANDLE hKey, const BYTE* pbInput, DWORD cbInput, void* pPaddingInfo,
                              BYTE* pbOutput, DWORD cbOutput, DWORD* pcbResult, DWORD dwFlags);
SECURITY_STATUS NCryptFreeObject(NCRYPT_HANDLE hObject);
BOOL NCryptIsKeyHandle(NCRYPT_KEY_HANDLE hKey);

// The legacy provider contexts' release. No legacy provider exists on this machine, so every
// handle is refused (FALSE, ERROR_INVALID_HANDLE).
BOOL CryptReleaseContext(HCRYPTPROV hProv, DWORD dwFlags);

// Stand-in provisioning: stores an RSA private key (PEM, PKCS #1 or PKCS #8, unencrypted) as
// the container's key, replacing one that is there. NTE_BAD_DATA for text that is not an RSA
// key, NTE_INVALID_PARAMETER for an empty name.
SECURITY_STATUS ImportKeyContainer(const wchar_t* containerName, bool machineKey, std::string_view pemPrivateKey);

// The file of a container on this machine (whether or not it exists).
std::filesystem::path KeyContainerPath(std::wstring_view containerName, bool machineKey);

}  // namespace Platform
