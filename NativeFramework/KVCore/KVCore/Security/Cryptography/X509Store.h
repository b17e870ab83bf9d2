#pragma once
// Certificate stores: the platform's system stores by name and location, and in-memory stores
// over a set of certificates.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "NativeFramework/KVCore/KVCore/Security/Cryptography/X509Certificate.h"
#include "Platform/Windows/Crypto/WinCrypt.h"

namespace KVCore::Security::Cryptography {

enum class StoreLocation : std::int32_t { CurrentUser = 0, LocalMachine = 1, Services = 2, CurrentService = 3 };

enum class StoreOpenMode : std::int32_t {
    OpenExisting = 0,          // an existing store, for reading and writing
    OpenOrCreate = 1,          // for reading and writing, created when missing
    OpenExistingReadOnly = 2,  // an existing store, read-only
};

class CX509StoreImpl {
public:
    // A system store. A null name throws CArgumentNullException ("storeName"), an empty one
    // CArgumentException ("storeName"); a location or mode out of range
    // CArgumentOutOfRangeException ("location", "mode") with the value; a store that cannot be
    // opened CWin32Exception.
    CX509StoreImpl(const wchar_t* storeName, StoreLocation location, StoreOpenMode mode);
    // An in-memory store named "Memory" that links the given certificates.
    explicit CX509StoreImpl(const std::vector<CX509Certificate>& certificates);
    ~CX509StoreImpl();
    CX509StoreImpl(const CX509StoreImpl&) = delete;
    CX509StoreImpl& operator=(const CX509StoreImpl&) = delete;

    // Every certificate the platform's find returns for the type and parameter (for example
    // CERT_FIND_SHA1_HASH with a CRYPT_HASH_BLOB).
    std::vector<CX509Certificate> FindCertificates(Platform::DWORD findType, const void* findParameter) const;
    std::vector<CX509Certificate> FindByIssuerAndSerialNumber(const Platform::CERT_NAME_BLOB& issuer,
                                                              const Platform::CRYPT_INTEGER_BLOB& serialNumber) const;

    const std::wstring& GetName() const { return m_name; }
    std::int32_t GetLocation() const { return m_location; }
    Platform::HCERTSTORE GetHandle() const { return m_store; }

private:
    Platform::HCERTSTORE m_store = nullptr;
    std::wstring m_name;
    std::int32_t m_location = -1;
};

class CX509Store {
public:
    CX509Store(const wchar_t* storeName, StoreLocation location, StoreOpenMode mode)
        : m_impl(std::make_unique<CX509StoreImpl>(storeName, location, mode)) {}
    explicit CX509Store(const std::vector<CX509Certificate>& certificates)
        : m_impl(std::make_unique<CX509StoreImpl>(certificates)) {}

    std::vector<CX509Certificate> FindCertificates(Platform::DWORD findType, const void* findParameter) const {
        return m_impl->FindCertificates(findType, findParameter);
    }
    // The certificates whose SHA-1 thumbprint is the given one.
    std::vector<CX509Certificate> FindByThumbprint(const std::vector<std::uint8_t>& thumbprint) const;
    CX509StoreImpl& GetImpl() const { return *m_impl; }

private:
    std::unique_ptr<CX509StoreImpl> m_impl;
};

}  // namespace KVCore::Security::Cryptography
