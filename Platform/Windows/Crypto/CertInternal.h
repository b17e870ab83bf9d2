#pragma once
// What the certificate stand-ins (WinCrypt.h) share between their sources: the objects behind
// certificate contexts and stores. Included only by those sources.
#include <array>
#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Platform/Windows/Crypto/OpenSslSupport.h"
#include "Platform/Windows/Crypto/WinCrypt.h"

namespace Platform::Crypto {

struct StoreImpl;

// One certificate context. The CERT_CONTEXT part is what callers see; its pointers lead into
// the buffers below, which never change after construction.
struct CertContextImpl : CERT_CONTEXT {
    std::atomic<int> references{1};
    X509Ptr x509;
    std::vector<BYTE> encoded;
    CERT_INFO info{};
    std::vector<BYTE> serial;  // little-endian
    std::vector<BYTE> issuer;
    std::vector<BYTE> subject;
    std::string signatureAlgorithm;
    std::vector<BYTE> signatureParameters;
    std::string keyAlgorithm;
    std::vector<BYTE> keyParameters;
    std::vector<BYTE> keyBits;
    std::array<BYTE, 20> sha1{};
    std::array<BYTE, 16> md5{};
    // The store the context belongs to; kept alive by its contexts.
    std::shared_ptr<StoreImpl> store;
};

struct StoreImpl {
    std::mutex mutex;
    bool system = false;
    bool readOnly = false;
    bool autoResync = false;
    std::filesystem::path folder;
    std::string fingerprint;              // what the folder held when it was last read
    std::vector<CertContextImpl*> certs;  // one reference each
};

// A new context (one reference) from DER, or null when the bytes are not one certificate.
CertContextImpl* NewCertContext(const BYTE* der, std::size_t size);
// The context behind a pointer handed out, or null (last error set) for an unknown one.
CertContextImpl* LookupCertContext(PCCERT_CONTEXT context);
void AddReference(CertContextImpl* context);
void Release(CertContextImpl* context);

// Serial numbers as Windows gives them: the DER content octets of the INTEGER, reversed.
std::vector<BYTE> SerialToBlob(const ASN1_INTEGER* serial);
std::vector<BYTE> NameToBlob(const X509_NAME* name);

// The certificates of a store, each with one reference for the caller; for a system store
// with automatic resynchronisation, its folder is read first. Null (last error set) for an
// unknown store.
bool SnapshotStore(HCERTSTORE store, std::vector<CertContextImpl*>& out);
// The certificates of a system store by location flag and name, without opening a handle.
std::vector<CertContextImpl*> ReadSystemStore(DWORD locationFlag, std::wstring_view name);

struct ContextListReleaser {
    std::vector<CertContextImpl*>& contexts;
    ~ContextListReleaser() {
        for (auto* context : contexts) Release(context);
    }
};

// The current time of the platform clock as seconds since 1970.
std::int64_t ClockNowSeconds();

}  // namespace Platform::Crypto
