/*
 * Opens RSA private keys from per-container PEM files, decrypts with them and stores new ones.
 * Each open call registers a heap object in one process-wide table and hands out its address as
 * the handle; later calls look the handle up there before touching the object. A caller opens a
 * provider, then a key through it, decrypts, and frees both handles. Importing bypasses handles
 * and shares only the path rule and the PEM reader with opening.
 */
#include "Platform/Windows/Crypto/NCrypt.h"

#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <unordered_set>
#include <vector>

#include "Platform/Windows/Crypto/CryptoFiles.h"
#include "Platform/Windows/System/LastError.h"
#include "Platform/Windows/Crypto/OpenSslSupport.h"

namespace Platform {
namespace {

using namespace Crypto;

// Base of what a handle can name. The virtual destructor lets NCryptFreeObject delete through this
// type and makes the dynamic_cast in Lookup possible.
struct Object {
    virtual ~Object() = default;
};
struct Provider final : Object {};
struct Key final : Object {
    EvpPkeyPtr key;
};

// Holds the objects whose handles are still open; the mutex guards each access to the set.
struct Registry {
    std::mutex mutex;
    std::unordered_set<const Object*> live;
};

// The registry is allocated once and never deleted, so handle calls made while static objects are
// being destroyed still find it.
Registry& Objects() {
    static Registry* registry = new Registry();
    return *registry;
}

// Takes over the object, which lives until NCryptFreeObject deletes it. The address is taken as
// Object*, the same type that Lookup casts back to.
ULONG_PTR Register(Object* object) {
    auto& registry = Objects();
    std::lock_guard lock(registry.mutex);
    registry.live.insert(object);
    return reinterpret_cast<ULONG_PTR>(object);
}

// Returns null for zero, for a handle that is not open and for one of another type, such as a
// provider handle given where a key is expected.
template <class T>
T* Lookup(ULONG_PTR handle) {
    auto& registry = Objects();
    std::lock_guard lock(registry.mutex);
    auto* object = reinterpret_cast<Object*>(handle);
    // Membership is tested by address alone and must come before the dynamic_cast, which reads the
    // object itself.
    if (handle == 0 || !registry.live.contains(object)) return nullptr;
    return dynamic_cast<T*>(object);
}

EvpPkeyPtr ReadPrivateKey(std::string_view pem) {
    // The BIO reads the caller's bytes in place without copying them, so pem must stay alive until
    // the key is parsed.
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    if (bio == nullptr) return nullptr;
    EvpPkeyPtr key(PEM_read_bio_PrivateKey_ex(bio, nullptr, nullptr, nullptr, LibraryContext(), nullptr));
    BIO_free(bio);
    // Other key types, such as EC, parse well but are dropped here, so callers see one null result
    // for both bad text and a wrong type.
    if (key && !EVP_PKEY_is_a(key.get(), "RSA")) key.reset();
    return key;
}

// The plain text of one decryption, or nothing when the data does not decrypt.
bool Decrypt(EVP_PKEY* key, const BYTE* input, DWORD size, int padding, std::vector<unsigned char>& out) {
    EvpPkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(LibraryContext(), key, nullptr));
    if (!ctx || EVP_PKEY_decrypt_init(ctx.get()) != 1 || EVP_PKEY_CTX_set_rsa_padding(ctx.get(), padding) != 1) {
        return false;
    }
    // The first call gives only an upper bound, the second the real length. With a 2048-bit key
    // and PKCS #1 padding, a 32-byte secret first reports 256, and the buffer is then cut to 32.
    std::size_t length = 0;
    if (EVP_PKEY_decrypt(ctx.get(), nullptr, &length, input, size) != 1) return false;
    out.assign(length, 0);
    if (EVP_PKEY_decrypt(ctx.get(), out.data(), &length, input, size) != 1) {
        OPENSSL_cleanse(out.data(), out.size());
        out.clear();
        return false;
    }
    out.resize(length);
    return true;
}

}  // namespace

// For example, L"My Key" with machineKey set gives <root>/crypto/keys/machine/my%20key.pem. Import
// and open both use this path, so they must keep agreeing on it.
std::filesystem::path KeyContainerPath(std::wstring_view containerName, bool machineKey) {
    return CryptoRoot() / "keys" / (machineKey ? "machine" : "user") / (EncodeName(containerName) + ".pem");
}

SECURITY_STATUS NCryptOpenStorageProvider(NCRYPT_PROV_HANDLE* phProvider, const wchar_t* pszProviderName,
                                          DWORD dwFlags) {
    if (phProvider == nullptr) return NTE_INVALID_PARAMETER;
    *phProvider = 0;
    if (dwFlags != 0) return NTE_BAD_FLAGS;
    // A null name selects the only provider; any other name must match exactly, including case.
    if (pszProviderName != nullptr && std::wstring_view(pszProviderName) != MS_KEY_STORAGE_PROVIDER) {
        return NTE_PROV_DLL_NOT_FOUND;
    }
    *phProvider = Register(new Provider());
    return 0;
}

SECURITY_STATUS NCryptOpenKey(NCRYPT_PROV_HANDLE hProvider, NCRYPT_KEY_HANDLE* phKey, const wchar_t* pszKeyName,
                              DWORD /*dwLegacyKeySpec*/, DWORD dwFlags) {
    if (phKey == nullptr) return NTE_INVALID_PARAMETER;
    *phKey = 0;
    // The provider only gates the call. The key object keeps no link to it, so the provider handle
    // may be freed first.
    if (Lookup<Provider>(hProvider) == nullptr) return NTE_INVALID_HANDLE;
    if ((dwFlags & ~(NCRYPT_MACHINE_KEY_FLAG | NCRYPT_SILENT_FLAG)) != 0) return NTE_BAD_FLAGS;
    if (pszKeyName == nullptr || *pszKeyName == L'\0') return NTE_INVALID_PARAMETER;

    std::ifstream file(KeyContainerPath(pszKeyName, (dwFlags & NCRYPT_MACHINE_KEY_FLAG) != 0), std::ios::binary);
    if (!file) return NTE_BAD_KEYSET;
    std::ostringstream text;
    text << file.rdbuf();
    std::string pem = text.str();
    EvpPkeyPtr key = ReadPrivateKey(pem);
    // The key text is wiped before the result is tested, so the failure path clears this string
    // too.
    OPENSSL_cleanse(pem.data(), pem.size());
    if (!key) return NTE_BAD_KEYSET;
    auto* object = new Key();
    object->key = std::move(key);
    *phKey = Register(object);
    return 0;
}

SECURITY_STATUS NCryptDecrypt(NCRYPT_KEY_HANDLE hKey, const BYTE* pbInput, DWORD cbInput, void* /*pPaddingInfo*/,
                              BYTE* pbOutput, DWORD cbOutput, DWORD* pcbResult, DWORD dwFlags) {
    auto* key = Lookup<Key>(hKey);
    if (key == nullptr) return NTE_INVALID_HANDLE;
    if (pcbResult == nullptr || pbInput == nullptr) return NTE_INVALID_PARAMETER;
    int padding = 0;
    // The flags must equal exactly one padding choice; both together, or none, are refused.
    if (dwFlags == NCRYPT_PAD_PKCS1_FLAG) {
        padding = RSA_PKCS1_PADDING;
    } else if (dwFlags == NCRYPT_NO_PADDING_FLAG) {
        padding = RSA_NO_PADDING;
    } else {
        return NTE_BAD_FLAGS;
    }
    std::vector<unsigned char> plain;
    if (!Decrypt(key->key.get(), pbInput, cbInput, padding, plain)) return NTE_BAD_DATA;
    *pcbResult = static_cast<DWORD>(plain.size());
    SECURITY_STATUS status = 0;
    if (pbOutput != nullptr) {
        // The size is already reported at this point, so a caller with a 16-byte buffer for 32
        // bytes of text gets 32 and NTE_BUFFER_TOO_SMALL, with nothing copied.
        if (cbOutput < plain.size()) {
            status = NTE_BUFFER_TOO_SMALL;
        } else if (!plain.empty()) {
            std::memcpy(pbOutput, plain.data(), plain.size());
        }
    }
    OPENSSL_cleanse(plain.data(), plain.size());
    return status;
}

SECURITY_STATUS NCryptFreeObject(NCRYPT_HANDLE hObject) {
    Object* object = nullptr;
    {
        auto& registry = Objects();
        std::lock_guard lock(registry.mutex);
        object = reinterpret_cast<Object*>(hObject);
        if (hObject == 0 || !registry.live.contains(object)) return NTE_INVALID_HANDLE;
        // Erasing under the lock lets only one of two racing frees reach the delete; the other
        // gets NTE_INVALID_HANDLE.
        registry.live.erase(object);
    }
    delete object;
    return 0;
}

BOOL NCryptIsKeyHandle(NCRYPT_KEY_HANDLE hKey) { return Lookup<Key>(hKey) != nullptr ? 1 : 0; }

BOOL CryptReleaseContext(HCRYPTPROV /*hProv*/, DWORD /*dwFlags*/) {
    SetLastError(ERROR_INVALID_HANDLE);
    return 0;
}

// The key is parsed before anything is written, so bad input leaves an existing container as it
// was. Key handles already open keep the key they loaded.
SECURITY_STATUS ImportKeyContainer(const wchar_t* containerName, bool machineKey, std::string_view pemPrivateKey) {
    if (containerName == nullptr || *containerName == L'\0') return NTE_INVALID_PARAMETER;
    EvpPkeyPtr key = ReadPrivateKey(pemPrivateKey);
    if (!key) return NTE_BAD_DATA;
    // Kept as PKCS #8 whatever form it came in.
    BIO* bio = BIO_new(BIO_s_secmem());
    if (bio == nullptr) return NTE_BAD_DATA;
    std::string pem;
    if (PEM_write_bio_PrivateKey(bio, key.get(), nullptr, nullptr, 0, nullptr, nullptr) == 1) {
        char* data = nullptr;
        const long size = BIO_get_mem_data(bio, &data);
        // The data pointer belongs to the BIO, so the text is copied out before the BIO is freed.
        // An empty string afterwards means that encoding failed.
        pem.assign(data, static_cast<std::size_t>(size));
    }
    BIO_free_all(bio);
    if (pem.empty()) return NTE_BAD_DATA;
    const bool written = Crypto::WritePrivateFile(KeyContainerPath(containerName, machineKey), pem);
    OPENSSL_cleanse(pem.data(), pem.size());
    return written ? 0 : NTE_BAD_KEYSET;
}

}  // namespace Platform
