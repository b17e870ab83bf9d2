#include "Platform/AgentCommon/TlsTrust.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/stat.h>

#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "Base/Common/LogMessage.h"
#include "Platform/Windows/Crypto/WinCrypt.h"

namespace Orvena::Common {

namespace {

// The encoded certificates of the machine's "Root" store, in the store's order.
std::vector<std::string> MachineRootCertificates() {
    std::vector<std::string> certificates;
    Platform::HCERTSTORE store =
        Platform::CertOpenStore(Platform::CERT_STORE_PROV_SYSTEM_W, 0, 0,
                                Platform::CERT_SYSTEM_STORE_LOCAL_MACHINE | Platform::CERT_STORE_READONLY_FLAG |
                                    Platform::CERT_STORE_OPEN_EXISTING_FLAG,
                                L"Root");
    if (store == nullptr) return certificates;  // no machine roots: the default paths alone
    for (Platform::PCCERT_CONTEXT certificate = Platform::CertEnumCertificatesInStore(store, nullptr); certificate != nullptr;
         certificate = Platform::CertEnumCertificatesInStore(store, certificate)) {
        certificates.emplace_back(reinterpret_cast<const char*>(certificate->pbCertEncoded), certificate->cbCertEncoded);
    }
    Platform::CertCloseStore(store, 0);
    return certificates;
}

void AddCertificates(X509_STORE* trust, const std::vector<std::string>& certificates) {
    for (const auto& encoded : certificates) {
        const auto* der = reinterpret_cast<const unsigned char*>(encoded.data());
        X509* x509 = d2i_X509(nullptr, &der, static_cast<long>(encoded.size()));
        if (x509 == nullptr) {
            LOG_WRN("A certificate of the machine's Root store cannot be read; skipped");
            continue;
        }
        // A certificate already trusted through the default paths is no error.
        X509_STORE_add_cert(trust, x509);
        X509_free(x509);
    }
    ERR_clear_error();
}

// What the default verification paths are read from, as one text that changes when they do:
// the bundle file's name, size and time of change, and the certificate folder's name.
std::string DefaultPathsStamp() {
    const char* fileVariable = std::getenv(X509_get_default_cert_file_env());
    const char* folderVariable = std::getenv(X509_get_default_cert_dir_env());
    const std::string file = fileVariable != nullptr ? fileVariable : X509_get_default_cert_file();
    std::string stamp = file + '\n' + (folderVariable != nullptr ? folderVariable : X509_get_default_cert_dir()) + '\n';
    struct stat status {};
    if (::stat(file.c_str(), &status) == 0) {
        stamp += std::to_string(status.st_size) + ':' + std::to_string(status.st_mtim.tv_sec) + '.' +
                 std::to_string(status.st_mtim.tv_nsec);
    }
    return stamp;
}

struct SharedTrust {
    std::mutex mutex;
    X509_STORE* store = nullptr;
    std::string pathsStamp;
    std::vector<std::string> roots;
};

SharedTrust& Shared() {
    // Never destroyed: a client may still hold the store while the process ends.
    static auto* shared = new SharedTrust;
    return *shared;
}

// The shared store, read again when its sources changed; null, with the TLS library's error
// queued, when the default paths cannot be loaded. The caller owns one reference.
X509_STORE* CurrentTrust() {
    std::string stamp = DefaultPathsStamp();
    std::vector<std::string> roots = MachineRootCertificates();
    auto& shared = Shared();
    std::lock_guard lock(shared.mutex);
    if (shared.store == nullptr || shared.pathsStamp != stamp || shared.roots != roots) {
        X509_STORE* store = X509_STORE_new();
        if (store == nullptr) return nullptr;
        if (X509_STORE_set_default_paths(store) != 1) {
            X509_STORE_free(store);
            return nullptr;
        }
        AddCertificates(store, roots);
        X509_STORE_free(shared.store);
        shared.store = store;
        shared.pathsStamp = std::move(stamp);
        shared.roots = std::move(roots);
    }
    X509_STORE_up_ref(shared.store);
    return shared.store;
}

}  // namespace

bool LoadAgentTrust(SSL_CTX* context) {
    // The caller reports the failure with the TLS library's error, which stays queued.
    X509_STORE* trust = CurrentTrust();
    if (trust == nullptr) return false;
    SSL_CTX_set_cert_store(context, trust);  // takes the reference
    SSL_CTX_set_verify(context, SSL_VERIFY_PEER, nullptr);
    return true;
}

}  // namespace Orvena::Common
