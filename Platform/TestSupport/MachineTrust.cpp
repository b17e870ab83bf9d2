/*
 * Reads one PEM certificate with OpenSSL, converts it to DER and hands those bytes to the
 * machine's Root store through the Platform certificate calls.
 */
#include "Platform/TestSupport/MachineTrust.h"

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "Platform/Windows/Crypto/WinCrypt.h"

namespace Orvena::Testing {

void TrustInMachineRoot(const std::filesystem::path& pem) {
    BIO* bio = BIO_new_file(pem.c_str(), "r");
    ASSERT_NE(bio, nullptr) << pem;
    X509* certificate = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    ASSERT_NE(certificate, nullptr) << pem;
    // Given a null pointer, i2d_X509 allocates the buffer itself and returns its length;
    // OPENSSL_free at the end releases it.
    unsigned char* der = nullptr;
    const int size = i2d_X509(certificate, &der);
    X509_free(certificate);
    Platform::HCERTSTORE store = Platform::CertOpenStore(Platform::CERT_STORE_PROV_SYSTEM_W, 0, 0,
                                                         Platform::CERT_SYSTEM_STORE_LOCAL_MACHINE, L"Root");
    ASSERT_NE(store, nullptr);
    // EXPECT instead of ASSERT: a failed add still reaches the two releases below.
    EXPECT_TRUE(Platform::CertAddEncodedCertificateToStore(store, Platform::X509_ASN_ENCODING, der,
                                                           static_cast<Platform::DWORD>(size),
                                                           Platform::CERT_STORE_ADD_REPLACE_EXISTING, nullptr));
    Platform::CertCloseStore(store, 0);
    OPENSSL_free(der);
}

}  // namespace Orvena::Testing
