/*
 * Opens a certificate store through the platform's store calls, either a named system store or a
 * memory store filled with links to given certificates, and searches it. CX509Store forwards to a
 * CX509StoreImpl, which holds the store handle from a successful constructor until its destructor
 * closes it. The searches all end in FindCertificates, which walks the platform's matches and
 * gives the caller a vector of contexts duplicated from them.
 */
#include "NativeFramework/KVCore/KVCore/Security/Cryptography/X509Store.h"

#include "NativeFramework/KVCore/KVCore/Convert.h"
#include "NativeFramework/KVCore/KVCore/Security/Cryptography/CryptoErrors.h"

namespace KVCore::Security::Cryptography {
namespace {

constexpr Platform::DWORD kEncoding = Platform::X509_ASN_ENCODING | Platform::PKCS_7_ASN_ENCODING;

}  // namespace

CX509StoreImpl::CX509StoreImpl(const wchar_t* storeName, StoreLocation location, StoreOpenMode mode) {
    if (storeName == nullptr) KV_THROW(CArgumentNullException, L"storeName", nullptr);
    if (*storeName == L'\0') KV_THROW(CArgumentException, L"storeName", nullptr);
    // Indexed by the numeric value of StoreLocation, so the order must follow the enum:
    // LocalMachine is 1 and picks CERT_SYSTEM_STORE_LOCAL_MACHINE.
    static constexpr Platform::DWORD locationFlags[] = {
        Platform::CERT_SYSTEM_STORE_CURRENT_USER, Platform::CERT_SYSTEM_STORE_LOCAL_MACHINE,
        Platform::CERT_SYSTEM_STORE_SERVICES, Platform::CERT_SYSTEM_STORE_CURRENT_SERVICE};
    // Indexed by StoreOpenMode in the same way. OpenOrCreate has no flags because CertOpenStore
    // creates a missing store unless told to open only an existing one.
    static constexpr Platform::DWORD modeFlags[] = {
        Platform::CERT_STORE_OPEN_EXISTING_FLAG, 0,
        Platform::CERT_STORE_READONLY_FLAG | Platform::CERT_STORE_OPEN_EXISTING_FLAG};
    const auto locationValue = static_cast<std::int32_t>(location);
    const auto modeValue = static_cast<std::int32_t>(mode);
    // An enum with a fixed underlying type can hold any int32 value, so a cast -1 or 4 would index
    // outside the table without this check.
    if (locationValue < 0 || locationValue > 3) {
        KV_THROW(CArgumentOutOfRangeException, L"location", CConvert::ToString(locationValue), nullptr);
    }
    if (modeValue < 0 || modeValue > 2) {
        KV_THROW(CArgumentOutOfRangeException, L"mode", CConvert::ToString(modeValue), nullptr);
    }
    m_store = Platform::CertOpenStore(Platform::CERT_STORE_PROV_SYSTEM_W, 0, 0,
                                      modeFlags[modeValue] | locationFlags[locationValue], storeName);
    if (m_store == nullptr) KV_THROW_LAST_ERROR();
    if (!Platform::CertControlStore(m_store, 0, Platform::CERT_STORE_CTRL_AUTO_RESYNC, nullptr)) {
        // The error is read before the close, which may overwrite it. The store is closed by hand
        // because no destructor runs for an object whose constructor throws.
        const Platform::DWORD error = Platform::GetLastError();
        Platform::CertCloseStore(m_store, 0);
        KV_THROW(KVWin32::CWin32Exception, error, nullptr);
    }
    m_name = storeName;
    m_location = locationValue;
}

// m_location keeps its default of -1 here, which is no StoreLocation value.
CX509StoreImpl::CX509StoreImpl(const std::vector<CX509Certificate>& certificates) : m_name(L"Memory") {
    m_store = Platform::CertOpenStore(Platform::CERT_STORE_PROV_MEMORY, kEncoding, 0, 0, nullptr);
    if (m_store == nullptr) KV_THROW_LAST_ERROR();
    for (const auto& certificate : certificates) {
        // CERT_STORE_ADD_ALWAYS adds without looking for an equal certificate, so duplicates in
        // the vector stay duplicates in the store.
        if (!Platform::CertAddCertificateLinkToStore(m_store, certificate.GetContext(), Platform::CERT_STORE_ADD_ALWAYS,
                                                     nullptr)) {
            const Platform::DWORD error = Platform::GetLastError();
            Platform::CertCloseStore(m_store, 0);
            KV_THROW(KVWin32::CWin32Exception, error, nullptr);
        }
    }
}

CX509StoreImpl::~CX509StoreImpl() {
    if (m_store != nullptr) Platform::CertCloseStore(m_store, 0);
}

std::vector<CX509Certificate> CX509StoreImpl::FindCertificates(Platform::DWORD findType,
                                                               const void* findParameter) const {
    std::vector<CX509Certificate> found;
    Platform::PCCERT_CONTEXT previous = nullptr;
    // Each call frees the context passed as previous, so the loop must not free it, and the result
    // needs its own reference from the duplicate call. The final null leaves nothing to release.
    while ((previous = Platform::CertFindCertificateInStore(m_store, kEncoding, 0, findType, findParameter,
                                                            previous)) != nullptr) {
        found.emplace_back(Platform::CertDuplicateCertificateContext(previous));
    }
    return found;
}

std::vector<CX509Certificate> CX509StoreImpl::FindByIssuerAndSerialNumber(
    const Platform::CERT_NAME_BLOB& issuer, const Platform::CRYPT_INTEGER_BLOB& serialNumber) const {
    // CERT_FIND_SUBJECT_CERT compares only the issuer and the serial number, so the other fields
    // may stay zero.
    Platform::CERT_INFO info{};
    info.Issuer = issuer;
    info.SerialNumber = serialNumber;
    return FindCertificates(Platform::CERT_FIND_SUBJECT_CERT, &info);
}

std::vector<CX509Certificate> CX509Store::FindByThumbprint(const std::vector<std::uint8_t>& thumbprint) const {
    Platform::CRYPT_HASH_BLOB blob{static_cast<Platform::DWORD>(thumbprint.size()),
                                   const_cast<std::uint8_t*>(thumbprint.data())};
    return m_impl->FindCertificates(Platform::CERT_FIND_SHA1_HASH, &blob);
}

}  // namespace KVCore::Security::Cryptography
