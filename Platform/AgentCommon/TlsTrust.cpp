#include "Platform/AgentCommon/TlsTrust.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "Base/Common/LogMessage.h"
#include "Platform/Windows/Crypto/WinCrypt.h"

namespace Orvena::Common {

int AddMachineRootCertificates(SSL_CTX* context) {
    X509_STORE* trust = SSL_CTX_get_cert_store(context);
    Platform::HCERTSTORE store =
        Platform::CertOpenStore(Platform::CERT_STORE_PROV_SYSTEM_W, 0, 0,
                                Platform::CERT_SYSTEM_STORE_LOCAL_MACHINE | Platform::CERT_STORE_READONLY_FLAG |
                                    Platform::CERT_STORE_OPEN_EXISTING_FLAG,
                                L"Root");
    if (store == nullptr) return 0;  // no machine roots: the default paths alone
    int added = 0;
    for (Platform::PCCERT_CONTEXT certificate = Platform::CertEnumCertificatesInStore(store, nullptr); certificate != nullptr;
         certificate = Platform::CertEnumCertificatesInStore(store, certificate)) {
        const unsigned char* der = certificate->pbCertEncoded;
        X509* x509 = d2i_X509(nullptr, &der, static_cast<long>(certificate->cbCertEncoded));
        if (x509 == nullptr) {
            LOG_WRN("A certificate of the machine's Root store cannot be read; skipped");
            continue;
        }
        // A certificate already trusted through the default paths is no error.
        if (X509_STORE_add_cert(trust, x509) == 1) ++added;
        X509_free(x509);
    }
    ERR_clear_error();
    Platform::CertCloseStore(store, 0);
    return added;
}

bool LoadAgentTrust(SSL_CTX* context) {
    if (SSL_CTX_set_default_verify_paths(context) != 1) {
        LOG_ERR("Unable to load the default certificate verification paths");
        return false;
    }
    AddMachineRootCertificates(context);
    SSL_CTX_set_verify(context, SSL_VERIFY_PEER, nullptr);
    return true;
}

}  // namespace Orvena::Common
