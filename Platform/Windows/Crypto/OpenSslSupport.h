#pragma once
// Shared by the crypto stand-ins' sources only (it pulls in OpenSSL): the library context they
// fetch algorithms from, owners of OpenSSL objects, and the bridge from an OpenSSL public key
// to a CNG key handle.
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <string>

#include "Platform/Windows/Crypto/BCrypt.h"

namespace Platform::Crypto {

// A library context of our own with the default and the legacy provider loaded explicitly:
// DES lives only in the legacy provider, and loading it here leaves the process-wide default
// context (and whatever else in the process uses OpenSSL) untouched. Never null; made once.
OSSL_LIB_CTX* LibraryContext();

struct EvpPkeyDeleter {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct EvpCipherCtxDeleter {
    void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
struct EvpMdCtxDeleter {
    void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};
struct EvpPkeyCtxDeleter {
    void operator()(EVP_PKEY_CTX* ctx) const { EVP_PKEY_CTX_free(ctx); }
};
struct X509Deleter {
    void operator()(X509* cert) const { X509_free(cert); }
};
using EvpPkeyPtr = std::unique_ptr<EVP_PKEY, EvpPkeyDeleter>;
using EvpCipherCtxPtr = std::unique_ptr<EVP_CIPHER_CTX, EvpCipherCtxDeleter>;
using EvpMdCtxPtr = std::unique_ptr<EVP_MD_CTX, EvpMdCtxDeleter>;
using EvpPkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, EvpPkeyCtxDeleter>;
using X509Ptr = std::unique_ptr<X509, X509Deleter>;

// The OpenSSL digest name of a CNG hash identifier ("SHA256" -> "SHA2-256"), or null.
const char* DigestName(const wchar_t* cngAlgorithm);

// A CNG key handle that owns `key` (an RSA public key), destroyed with BCryptDestroyKey.
BCRYPT_KEY_HANDLE MakePublicKeyHandle(EvpPkeyPtr key);

}  // namespace Platform::Crypto
