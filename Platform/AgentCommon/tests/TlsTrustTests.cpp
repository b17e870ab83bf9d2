// The agent's TLS trust: the machine's Root store and the default bundle, shared by every
// context and read again when either changes.
#include <gtest/gtest.h>

#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "Platform/AgentCommon/TlsTrust.h"
#include "Platform/TestSupport/TestCertificates.h"
#include "Platform/TestSupport/TestSupport.h"
#include "Platform/Windows/Crypto/WinCrypt.h"

namespace {

using Orvena::Common::LoadAgentTrust;
using Orvena::Testing::StandardTlsMaterial;

struct ContextFree {
    void operator()(SSL_CTX* context) const { SSL_CTX_free(context); }
};
using Context = std::unique_ptr<SSL_CTX, ContextFree>;

// A failed load is recorded as a test failure, but the context is still returned, so the caller's
// own checks run on.
Context TrustingContext() {
    Context context(SSL_CTX_new(TLS_client_method()));
    EXPECT_TRUE(LoadAgentTrust(context.get()));
    return context;
}

// The certificate in the PEM file `pem`; the caller frees it.
X509* ReadCertificate(const std::filesystem::path& pem) {
    const std::string text = Orvena::Testing::ReadFile(pem);
    // The BIO reads from the string's own memory without copying it, so text must live until
    // BIO_free.
    BIO* input = BIO_new_mem_buf(text.data(), static_cast<int>(text.size()));
    X509* certificate = PEM_read_bio_X509(input, nullptr, nullptr, nullptr);
    BIO_free(input);
    if (certificate == nullptr) throw std::runtime_error("no certificate in " + pem.string());
    return certificate;
}

// Whether `context`'s trust verifies the certificate in the PEM file `pem`.
bool Verifies(SSL_CTX* context, const std::filesystem::path& pem) {
    X509* certificate = ReadCertificate(pem);
    X509_STORE_CTX* verification = X509_STORE_CTX_new();
    // No intermediate certificates are passed (the last argument is null), so the result depends
    // on what the context's store holds: a server certificate passes only when the store can
    // complete its chain.
    X509_STORE_CTX_init(verification, SSL_CTX_get_cert_store(context), certificate, nullptr);
    // Only 1 means verified; X509_verify_cert can also return a negative value on an error, which
    // a plain truth test would take for success.
    const bool verified = X509_verify_cert(verification) == 1;
    X509_STORE_CTX_free(verification);
    X509_free(certificate);
    return verified;
}

// Takes the certificate in `pem` out of the machine's Root store.
void Distrust(const std::filesystem::path& pem) {
    X509* certificate = ReadCertificate(pem);
    unsigned char* der = nullptr;
    // With der null, i2d_X509 allocates the buffer itself and returns its length; OPENSSL_free
    // releases it after the search.
    const int length = i2d_X509(certificate, &der);
    X509_free(certificate);
    Platform::HCERTSTORE store = Platform::CertOpenStore(Platform::CERT_STORE_PROV_SYSTEM_W, 0, 0,
                                                         Platform::CERT_SYSTEM_STORE_LOCAL_MACHINE, L"Root");
    ASSERT_NE(store, nullptr);
    Platform::PCCERT_CONTEXT found = nullptr;
    for (auto entry = Platform::CertEnumCertificatesInStore(store, nullptr); entry != nullptr;
         entry = Platform::CertEnumCertificatesInStore(store, entry)) {
        if (static_cast<int>(entry->cbCertEncoded) == length && std::equal(der, der + length, entry->pbCertEncoded)) {
            // By the Win32 contract the enumeration frees the entry it is handed back, so a match
            // needs a reference of its own to outlive the loop. The loop runs to the end rather
            // than breaking off, which leaves no entry to free.
            found = Platform::CertDuplicateCertificateContext(entry);
        }
    }
    OPENSSL_free(der);
    ASSERT_NE(found, nullptr);
    // By the same contract the deletion frees the context it is given, so found is not freed again
    // here.
    EXPECT_TRUE(Platform::CertDeleteCertificateFromStore(found));
    Platform::CertCloseStore(store, 0);
}

// Sets an environment variable for the scope, and puts back what was there.
class ScopedVariable {
public:
    ScopedVariable(const char* name, const std::string& value) : _name(name) {
        // The text is copied because the pointer from getenv need not stay valid once setenv
        // changes the variable.
        if (const char* old = std::getenv(name)) _old = old;
        ::setenv(name, value.c_str(), 1);
    }
    ~ScopedVariable() {
        if (_old) {
            ::setenv(_name, _old->c_str(), 1);
        } else {
            ::unsetenv(_name);
        }
    }

private:
    // Borrowed, not copied: the name must outlive this object, since the destructor uses it again.
    const char* _name;
    std::optional<std::string> _old;
};

class TlsTrustTest : public ::testing::Test {
protected:
    // GoogleTest builds a new fixture for each test, so certificates are added under a root that
    // belongs to that test alone.
    Orvena::Testing::ScopedPlatformRoot _root;
};

TEST_F(TlsTrustTest, TheMachineRootStoreIsReadAgainWhenItChanges) {
    const auto& material = StandardTlsMaterial();
    // Shows that the server certificate fails before its CA is added, so the success further down
    // is due to the Root store.
    EXPECT_FALSE(Verifies(TrustingContext().get(), material.server.certificate));

    Orvena::Testing::TrustInMachineRoot(material.ca.certificate);
    const Context trusting = TrustingContext();
    EXPECT_TRUE(Verifies(trusting.get(), material.server.certificate));
    // The stray server's CA was not added, so a context that accepted everything would fail here.
    EXPECT_FALSE(Verifies(trusting.get(), material.strayServer.certificate));
    EXPECT_EQ(SSL_CTX_get_verify_mode(trusting.get()), SSL_VERIFY_PEER);

    Distrust(material.ca.certificate);
    EXPECT_FALSE(Verifies(TrustingContext().get(), material.server.certificate));
}

TEST_F(TlsTrustTest, ContextsShareOneStoreUntilItsSourcesChange) {
    Orvena::Testing::TrustInMachineRoot(StandardTlsMaterial().ca.certificate);
    const Context first = TrustingContext();
    const Context second = TrustingContext();
    // The same address means that the second load reused the store instead of building an equal
    // one.
    EXPECT_EQ(SSL_CTX_get_cert_store(first.get()), SSL_CTX_get_cert_store(second.get()));

    Orvena::Testing::TrustInMachineRoot(StandardTlsMaterial().strayCa.certificate);
    const Context third = TrustingContext();
    // The first context is still alive and holds its store, so the old address cannot have been
    // used again for the new one.
    EXPECT_NE(SSL_CTX_get_cert_store(third.get()), SSL_CTX_get_cert_store(first.get()));
    // A context made before the change keeps a whole store of its own.
    EXPECT_TRUE(Verifies(first.get(), StandardTlsMaterial().server.certificate));
    EXPECT_FALSE(Verifies(first.get(), StandardTlsMaterial().strayServer.certificate));
    EXPECT_TRUE(Verifies(third.get(), StandardTlsMaterial().strayServer.certificate));
}

TEST_F(TlsTrustTest, TheDefaultBundleIsReadAgainWhenItOrItsNameChanges) {
    const auto& material = StandardTlsMaterial();
    Orvena::Testing::TempDir folder;
    const auto bundle = folder.Path() / "bundle.pem";
    Orvena::Testing::WriteFile(bundle, Orvena::Testing::ReadFile(material.ca.certificate));
    {
        // OpenSSL itself gives the name of the variable that points to its default bundle, so the
        // test does not spell it out.
        ScopedVariable file(X509_get_default_cert_file_env(), bundle.string());
        EXPECT_TRUE(Verifies(TrustingContext().get(), material.server.certificate));
        EXPECT_FALSE(Verifies(TrustingContext().get(), material.strayServer.certificate));

        // The path stays the same and only the content changes, so this covers the file being read
        // again; the end of the scope covers the change of name.
        Orvena::Testing::WriteFile(bundle, Orvena::Testing::ReadFile(material.strayCa.certificate));
        EXPECT_TRUE(Verifies(TrustingContext().get(), material.strayServer.certificate));
        EXPECT_FALSE(Verifies(TrustingContext().get(), material.server.certificate));
    }
    // The bundle file still exists and still holds the stray CA; only the variable has been put
    // back. A store kept from the last load would wrongly verify here.
    EXPECT_FALSE(Verifies(TrustingContext().get(), material.strayServer.certificate));
}

}  // namespace
