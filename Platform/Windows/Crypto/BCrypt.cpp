/*
 * Implements CNG-style calls as a layer of handles over OpenSSL 3. Opening a provider, importing a
 * key or creating a hash builds a heap object and enters it in one process-wide registry guarded
 * by a mutex; the handle given out is that object's address. Later calls turn the handle back into
 * a typed object through the registry, work with algorithms fetched from a private library
 * context, and map failures to status codes. Keys and hashes take what they need from the provider
 * object when they are made, so the provider may be closed before them.
 */
#include "Platform/Windows/Crypto/BCrypt.h"

#include <openssl/crypto.h>
#include <openssl/provider.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>

#include <cstring>
#include <cwchar>
#include <mutex>
#include <string>
#include <unordered_set>
#include <vector>

#include "Platform/Windows/Crypto/OpenSslSupport.h"

namespace Platform {
namespace Crypto {

// The initialiser of a function-local static runs once, even when several threads arrive together,
// so callers share one fully loaded context. A failed setup aborts the process, which is why no
// caller tests the result for null.
OSSL_LIB_CTX* LibraryContext() {
    static OSSL_LIB_CTX* const context = [] {
        OSSL_LIB_CTX* ctx = OSSL_LIB_CTX_new();
        if (ctx == nullptr) std::abort();
        // Loading a provider explicitly turns off the automatic default provider, so both are
        // named. The providers stay loaded for the life of the process.
        if (OSSL_PROVIDER_load(ctx, "default") == nullptr) std::abort();
        if (OSSL_PROVIDER_load(ctx, "legacy") == nullptr) std::abort();
        return ctx;
    }();
    return context;
}

// Maps a CNG identifier to the name OpenSSL fetches by, with an exact, case-sensitive match. Null
// means "not a hash", and both BCryptOpenAlgorithmProvider and BCryptGetProperty use it as that
// test.
const char* DigestName(const wchar_t* cngAlgorithm) {
    if (cngAlgorithm == nullptr) return nullptr;
    const std::wstring_view id(cngAlgorithm);
    if (id == L"SHA1") return "SHA1";
    if (id == L"SHA256") return "SHA2-256";
    if (id == L"SHA384") return "SHA2-384";
    if (id == L"SHA512") return "SHA2-512";
    if (id == L"MD5") return "MD5";
    return nullptr;
}

}  // namespace Crypto

namespace {

using namespace Crypto;

enum class AlgorithmType { Cipher, Hash, Rng, Rsa };

// The virtual destructor makes the type polymorphic, which the dynamic_cast in Lookup and Destroy
// needs to tell one kind of handle from another.
struct Object {
    virtual ~Object() = default;
};

struct Algorithm final : Object {
    AlgorithmType type = AlgorithmType::Cipher;
    std::wstring id;
    bool cbc = true;  // cipher providers: the chaining mode keys take on import
};

// Self-contained once imported: the mode is a copy, so a later BCryptSetProperty on the provider
// does not reach existing keys. Owns the fetched cipher.
struct SymmetricKey final : Object {
    std::wstring algorithm;
    bool cbc = true;
    std::vector<unsigned char> key;
    // In bytes, 16 for AES and 8 for DES. CipherCall divides by it, so it must be set before the
    // key is registered.
    ULONG blockSize = 0;
    EVP_CIPHER* cipher = nullptr;
    ~SymmetricKey() override {
        // A plain vector destructor would leave the key bytes in freed memory; OPENSSL_cleanse is
        // a wipe the compiler does not drop.
        OPENSSL_cleanse(key.data(), key.size());
        EVP_CIPHER_free(cipher);
    }
};

struct PublicKey final : Object {
    EvpPkeyPtr key;
};

struct Hash final : Object {
    EvpMdCtxPtr context;
    ULONG digestLength = 0;
    // Set by BCryptFinishHash; from then on the context takes no more data and gives no second
    // digest.
    bool finished = false;
};

// Every live object, so that a stale or foreign handle is refused instead of followed.
struct Registry {
    // Guards the set only, not the objects in it. Callers that share one hash handle between
    // threads must order their own calls.
    std::mutex mutex;
    std::unordered_set<const Object*> live;
};

// Allocated once and never deleted, so handles can still be looked up and closed by static
// destructors that run at process exit.
Registry& Objects() {
    static Registry* registry = new Registry();
    return *registry;
}

// The parameter type matters: the void pointer is made from an Object pointer, and Lookup and
// Destroy cast back to exactly that type.
void* Register(Object* object) {
    auto& registry = Objects();
    std::lock_guard lock(registry.mutex);
    registry.live.insert(object);
    return object;
}

// Gives null for a null handle, an address that is not registered, or a live object of another
// type. The lock is released on return, so the caller must keep the handle open while it uses the
// pointer.
template <class T>
T* Lookup(void* handle) {
    if (handle == nullptr) return nullptr;
    auto& registry = Objects();
    std::lock_guard lock(registry.mutex);
    auto* object = static_cast<Object*>(handle);
    // Must come before the dynamic_cast, which reads the object's type information and would touch
    // freed memory for a closed handle.
    if (!registry.live.contains(object)) return nullptr;
    return dynamic_cast<T*>(object);
}

// Checks and unregisters under a single lock, so when two threads close the same handle one
// succeeds and the other gets STATUS_INVALID_HANDLE. A handle of the wrong kind is refused and
// stays live.
template <class T>
NTSTATUS Destroy(void* handle) {
    T* object = nullptr;
    {
        auto& registry = Objects();
        std::lock_guard lock(registry.mutex);
        auto* candidate = static_cast<Object*>(handle);
        if (handle == nullptr || !registry.live.contains(candidate)) return STATUS_INVALID_HANDLE;
        object = dynamic_cast<T*>(candidate);
        if (object == nullptr) return STATUS_INVALID_HANDLE;
        registry.live.erase(candidate);
    }
    // Runs after the lock is gone; the entry is already erased, so no other call can find the
    // object by now.
    delete object;
    return STATUS_SUCCESS;
}

// Converts a property value given in bytes to text without its terminating zeros, so a value
// compares equal whether or not the terminator was counted. Bytes that do not fill a whole wchar_t
// are dropped.
std::wstring PropertyText(const BYTE* data, ULONG size) {
    std::wstring text(reinterpret_cast<const wchar_t*>(data), size / sizeof(wchar_t));
    while (!text.empty() && text.back() == L'\0') text.pop_back();
    return text;
}

// Follows the size-query convention: the needed size is stored first, so it is reported for a null
// buffer and for one that is too small as well as on success.
NTSTATUS PutUlong(ULONG value, BYTE* out, ULONG size, ULONG* result) {
    if (result == nullptr) return STATUS_INVALID_PARAMETER;
    *result = sizeof(ULONG);
    if (out == nullptr) return STATUS_SUCCESS;
    if (size < sizeof(ULONG)) return STATUS_BUFFER_TOO_SMALL;
    std::memcpy(out, &value, sizeof(value));
    return STATUS_SUCCESS;
}

// One CBC (or ECB) pass over whole blocks, with the IV given.
bool RunCipher(const SymmetricKey& key, bool encrypt, const unsigned char* iv, const unsigned char* in,
               unsigned char* out, std::size_t size) {
    EvpCipherCtxPtr ctx(EVP_CIPHER_CTX_new());
    if (!ctx) return false;
    // The direction is passed as 1 or 0. ECB has no chaining, so the IV is withheld there.
    if (EVP_CipherInit_ex2(ctx.get(), key.cipher, key.key.data(), key.cbc ? iv : nullptr, encrypt ? 1 : 0,
                           nullptr) != 1) {
        return false;
    }
    // OpenSSL pads by default. Left on, encrypting 16 bytes with AES would write 32 and run past
    // the output; CipherCall adds and removes the padding itself.
    EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
    int written = 0;
    if (size > 0 && EVP_CipherUpdate(ctx.get(), out, &written, in, static_cast<int>(size)) != 1) return false;
    int tail = 0;
    if (EVP_CipherFinal_ex(ctx.get(), out + written, &tail) != 1) return false;
    // With padding off the output must be as long as the input; any other total is treated as a
    // failure.
    return static_cast<std::size_t>(written + tail) == size;
}

// Validates, copies the input into a work buffer, runs the cipher there in place, and only then
// writes output, size and IV. A failed call leaves the caller's output and IV untouched, so it can
// be repeated with a larger buffer.
NTSTATUS CipherCall(bool encrypt, BCRYPT_KEY_HANDLE hKey, const BYTE* pbInput, ULONG cbInput, BYTE* pbIV, ULONG cbIV,
                    BYTE* pbOutput, ULONG cbOutput, ULONG* pcbResult, ULONG dwFlags) {
    auto* key = Lookup<SymmetricKey>(hKey);
    if (key == nullptr) return STATUS_INVALID_HANDLE;
    if (pcbResult == nullptr || (cbInput > 0 && pbInput == nullptr)) return STATUS_INVALID_PARAMETER;
    if ((dwFlags & ~BCRYPT_BLOCK_PADDING) != 0) return STATUS_INVALID_PARAMETER;
    const ULONG block = key->blockSize;
    const bool padding = (dwFlags & BCRYPT_BLOCK_PADDING) != 0;
    // A null IV is accepted in CBC and stands for a block of zeros; in ECB the IV arguments are
    // ignored.
    if (pbIV != nullptr && key->cbc && cbIV != block) return STATUS_INVALID_PARAMETER;
    // Only padded encryption takes a partial block. With AES, 20 bytes unpadded leave 20 % 16 = 4
    // and are refused; ciphertext must be whole blocks in either case.
    if ((!padding || !encrypt) && cbInput % block != 0) return STATUS_INVALID_BUFFER_SIZE;

    // Padding always adds at least one byte, so whole-block input grows by a full block. With AES,
    // 20 bytes give (20 / 16 + 1) * 16 = 32, and 16 bytes also give 32.
    const std::size_t needed = encrypt && padding ? (cbInput / block + 1) * block : cbInput;
    // For padded decryption this is an upper bound, since the padding length is known only after
    // deciphering.
    if (pbOutput == nullptr) {
        *pcbResult = static_cast<ULONG>(needed);
        return STATUS_SUCCESS;
    }

    std::vector<unsigned char> iv(block, 0);
    if (pbIV != nullptr && key->cbc) std::memcpy(iv.data(), pbIV, block);

    // Work on a copy: input and output may be the same buffer, and nothing reaches the
    // caller's output unless the whole call succeeds.
    std::vector<unsigned char> work(needed);
    if (cbInput > 0) std::memcpy(work.data(), pbInput, cbInput);
    // Declared after the work buffer and therefore destroyed before it, so plaintext is wiped on
    // every return path while the memory is still owned.
    struct Wipe {
        std::vector<unsigned char>& bytes;
        ~Wipe() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
    } wipe{work};

    std::size_t resultSize = needed;
    std::vector<unsigned char> nextIv;
    if (encrypt) {
        if (padding) {
            // Each added byte holds the number of bytes added: 20 bytes under AES get twelve bytes
            // of value 12.
            const auto pad = static_cast<unsigned char>(needed - cbInput);
            std::memset(work.data() + cbInput, pad, needed - cbInput);
        }
        // The encrypted size is known up front, so a short buffer is reported before any cipher
        // work is done.
        if (cbOutput < needed) {
            *pcbResult = static_cast<ULONG>(needed);
            return STATUS_BUFFER_TOO_SMALL;
        }
        if (needed > 0 && !RunCipher(*key, true, iv.data(), work.data(), work.data(), needed)) return STATUS_DATA_ERROR;
        // The next CBC call chains from the last ciphertext block, which after encryption is the
        // end of the work buffer. Empty input leaves this unset and the IV unchanged.
        if (needed >= block) nextIv.assign(work.end() - block, work.end());
    } else {
        // Taken before deciphering, because RunCipher overwrites the ciphertext in place and the
        // next IV is the last ciphertext block.
        if (needed >= block) nextIv.assign(work.end() - block, work.end());
        if (needed > 0 && !RunCipher(*key, false, iv.data(), work.data(), work.data(), needed)) return STATUS_DATA_ERROR;
        if (padding && needed > 0) {
            const unsigned pad = work[needed - 1];
            // A valid count lies between 1 and the block size. The check also keeps needed - pad
            // from going below zero in the loop that follows.
            if (pad == 0 || pad > block) return STATUS_DATA_ERROR;
            for (std::size_t i = needed - pad; i < needed; ++i) {
                if (work[i] != pad) return STATUS_DATA_ERROR;
            }
            resultSize = needed - pad;
        }
        // The buffer need only hold the unpadded text, so this test waits until the padding is
        // removed. A 32-byte AES input with 12 bytes of padding fits in 20.
        if (cbOutput < resultSize) {
            *pcbResult = static_cast<ULONG>(resultSize);
            return STATUS_BUFFER_TOO_SMALL;
        }
    }
    if (resultSize > 0) std::memcpy(pbOutput, work.data(), resultSize);
    *pcbResult = static_cast<ULONG>(resultSize);
    if (pbIV != nullptr && key->cbc && !nextIv.empty()) std::memcpy(pbIV, nextIv.data(), block);
    return STATUS_SUCCESS;
}

}  // namespace

namespace Crypto {

// Takes over the key and returns a handle that BCryptVerifySignature accepts and BCryptDestroyKey
// must close.
BCRYPT_KEY_HANDLE MakePublicKeyHandle(EvpPkeyPtr key) {
    auto* object = new PublicKey();
    object->key = std::move(key);
    return Register(object);
}

}  // namespace Crypto

// The output handle is cleared first and set only on success. An unknown identifier gives
// STATUS_NOT_FOUND, and the half-built object is freed by its unique_ptr.
NTSTATUS BCryptOpenAlgorithmProvider(BCRYPT_ALG_HANDLE* phAlgorithm, const wchar_t* pszAlgId,
                                     const wchar_t* pszImplementation, ULONG dwFlags) {
    if (phAlgorithm == nullptr || pszAlgId == nullptr) return STATUS_INVALID_PARAMETER;
    *phAlgorithm = nullptr;
    if (pszImplementation != nullptr && *pszImplementation != L'\0' &&
        std::wstring_view(pszImplementation) != L"Microsoft Primitive Provider") {
        return STATUS_NOT_FOUND;
    }
    if (dwFlags != 0) return STATUS_INVALID_PARAMETER;
    auto algorithm = std::make_unique<Algorithm>();
    algorithm->id = pszAlgId;
    const std::wstring_view id(pszAlgId);
    if (id == BCRYPT_AES_ALGORITHM || id == BCRYPT_DES_ALGORITHM) {
        algorithm->type = AlgorithmType::Cipher;
    } else if (DigestName(pszAlgId) != nullptr) {
        algorithm->type = AlgorithmType::Hash;
    } else if (id == BCRYPT_RNG_ALGORITHM) {
        algorithm->type = AlgorithmType::Rng;
    } else if (id == BCRYPT_RSA_ALGORITHM) {
        algorithm->type = AlgorithmType::Rsa;
    } else {
        return STATUS_NOT_FOUND;
    }
    *phAlgorithm = Register(algorithm.release());
    return STATUS_SUCCESS;
}

NTSTATUS BCryptCloseAlgorithmProvider(BCRYPT_ALG_HANDLE hAlgorithm, ULONG /*dwFlags*/) {
    return Destroy<Algorithm>(hAlgorithm);
}

// Only the chaining mode of a cipher provider can be set. It acts on keys imported afterwards, so
// it has to be called before BCryptImportKey.
NTSTATUS BCryptSetProperty(BCRYPT_HANDLE hObject, const wchar_t* pszProperty, const BYTE* pbInput, ULONG cbInput,
                           ULONG /*dwFlags*/) {
    if (pszProperty == nullptr || pbInput == nullptr) return STATUS_INVALID_PARAMETER;
    auto* algorithm = Lookup<Algorithm>(hObject);
    if (algorithm == nullptr) return STATUS_INVALID_HANDLE;
    if (std::wstring_view(pszProperty) != BCRYPT_CHAINING_MODE) return STATUS_NOT_SUPPORTED;
    if (algorithm->type != AlgorithmType::Cipher) return STATUS_NOT_SUPPORTED;
    const std::wstring mode = PropertyText(pbInput, cbInput);
    if (mode == BCRYPT_CHAIN_MODE_CBC) {
        algorithm->cbc = true;
    } else if (mode == BCRYPT_CHAIN_MODE_ECB) {
        algorithm->cbc = false;
    } else {
        return STATUS_NOT_SUPPORTED;
    }
    return STATUS_SUCCESS;
}

// Tries the handle as a provider, then a symmetric key, then a hash. The first two are answered
// from the algorithm identifier alone; a hash object answers from its stored digest length.
NTSTATUS BCryptGetProperty(BCRYPT_HANDLE hObject, const wchar_t* pszProperty, BYTE* pbOutput, ULONG cbOutput,
                           ULONG* pcbResult, ULONG /*dwFlags*/) {
    if (pszProperty == nullptr) return STATUS_INVALID_PARAMETER;
    const std::wstring_view property(pszProperty);
    std::wstring algorithmId;
    if (auto* algorithm = Lookup<Algorithm>(hObject)) {
        algorithmId = algorithm->id;
    } else if (auto* key = Lookup<SymmetricKey>(hObject)) {
        algorithmId = key->algorithm;
    } else if (auto* hash = Lookup<Hash>(hObject)) {
        if (property == BCRYPT_HASH_LENGTH) return PutUlong(hash->digestLength, pbOutput, cbOutput, pcbResult);
        if (property == BCRYPT_OBJECT_LENGTH) return PutUlong(sizeof(Hash), pbOutput, cbOutput, pcbResult);
        return STATUS_NOT_SUPPORTED;
    } else {
        return STATUS_INVALID_HANDLE;
    }

    if (property == BCRYPT_OBJECT_LENGTH) return PutUlong(sizeof(SymmetricKey), pbOutput, cbOutput, pcbResult);
    // Sizes come from OpenSSL rather than a table. Both are read before the fetched digest is
    // freed, and that free precedes every return below.
    if (const char* digest = DigestName(algorithmId.c_str())) {
        EVP_MD* md = EVP_MD_fetch(LibraryContext(), digest, nullptr);
        if (md == nullptr) return STATUS_NOT_SUPPORTED;
        const ULONG length = static_cast<ULONG>(EVP_MD_get_size(md));
        const ULONG blockLength = static_cast<ULONG>(EVP_MD_get_block_size(md));
        EVP_MD_free(md);
        if (property == BCRYPT_HASH_LENGTH) return PutUlong(length, pbOutput, cbOutput, pcbResult);
        if (property == BCRYPT_BLOCK_LENGTH) return PutUlong(blockLength, pbOutput, cbOutput, pcbResult);
        return STATUS_NOT_SUPPORTED;
    }
    if (property == BCRYPT_BLOCK_LENGTH) {
        if (algorithmId == BCRYPT_AES_ALGORITHM) return PutUlong(16, pbOutput, cbOutput, pcbResult);
        if (algorithmId == BCRYPT_DES_ALGORITHM) return PutUlong(8, pbOutput, cbOutput, pcbResult);
    }
    return STATUS_NOT_SUPPORTED;
}

// Reads a fixed header followed by the raw key bytes, then fetches the OpenSSL cipher that matches
// algorithm, key length and mode. The new key is registered last, so a failed import leaves no
// handle behind.
NTSTATUS BCryptImportKey(BCRYPT_ALG_HANDLE hAlgorithm, BCRYPT_KEY_HANDLE hImportKey, const wchar_t* pszBlobType,
                         BCRYPT_KEY_HANDLE* phKey, BYTE* pbKeyObject, ULONG /*cbKeyObject*/, const BYTE* pbInput,
                         ULONG cbInput, ULONG dwFlags) {
    if (phKey == nullptr || pbInput == nullptr || pszBlobType == nullptr) return STATUS_INVALID_PARAMETER;
    *phKey = nullptr;
    if (hImportKey != nullptr || pbKeyObject != nullptr || dwFlags != 0) return STATUS_NOT_SUPPORTED;
    auto* algorithm = Lookup<Algorithm>(hAlgorithm);
    if (algorithm == nullptr) return STATUS_INVALID_HANDLE;
    if (algorithm->type != AlgorithmType::Cipher) return STATUS_NOT_SUPPORTED;
    if (std::wstring_view(pszBlobType) != BCRYPT_KEY_DATA_BLOB) return STATUS_NOT_SUPPORTED;

    BCRYPT_KEY_DATA_BLOB_HEADER header{};
    if (cbInput < sizeof(header)) return STATUS_INVALID_PARAMETER;
    std::memcpy(&header, pbInput, sizeof(header));
    // The size test above ensures the subtraction cannot wrap. The lengths must agree exactly: a
    // 16-byte key needs cbInput = 12 + 16 = 28, and trailing bytes are refused.
    if (header.dwMagic != BCRYPT_KEY_DATA_BLOB_MAGIC || header.dwVersion != BCRYPT_KEY_DATA_BLOB_VERSION1 ||
        header.cbKeyData != cbInput - sizeof(header)) {
        return STATUS_INVALID_PARAMETER;
    }

    auto key = std::make_unique<SymmetricKey>();
    key->algorithm = algorithm->id;
    key->cbc = algorithm->cbc;
    std::string cipherName;
    if (algorithm->id == BCRYPT_AES_ALGORITHM) {
        if (header.cbKeyData != 16 && header.cbKeyData != 24 && header.cbKeyData != 32) {
            return STATUS_INVALID_PARAMETER;
        }
        // The name is built from the key length in bits: 32 bytes in CBC mode give "AES-256-CBC".
        cipherName = "AES-" + std::to_string(header.cbKeyData * 8) + (key->cbc ? "-CBC" : "-ECB");
        key->blockSize = 16;
    } else {
        if (header.cbKeyData != 8) return STATUS_INVALID_PARAMETER;
        cipherName = key->cbc ? "DES-CBC" : "DES-ECB";
        key->blockSize = 8;
    }
    key->cipher = EVP_CIPHER_fetch(LibraryContext(), cipherName.c_str(), nullptr);
    if (key->cipher == nullptr) return STATUS_NOT_SUPPORTED;
    key->key.assign(pbInput + sizeof(header), pbInput + cbInput);
    *phKey = Register(key.release());
    return STATUS_SUCCESS;
}

// Symmetric and public keys share this call, so the kind is found first. Null and unknown handles
// fall through to the second Destroy, which rejects them.
NTSTATUS BCryptDestroyKey(BCRYPT_KEY_HANDLE hKey) {
    if (Lookup<PublicKey>(hKey) != nullptr) return Destroy<PublicKey>(hKey);
    return Destroy<SymmetricKey>(hKey);
}

NTSTATUS BCryptEncrypt(BCRYPT_KEY_HANDLE hKey, const BYTE* pbInput, ULONG cbInput, void* /*pPaddingInfo*/, BYTE* pbIV,
                       ULONG cbIV, BYTE* pbOutput, ULONG cbOutput, ULONG* pcbResult, ULONG dwFlags) {
    return CipherCall(true, hKey, pbInput, cbInput, pbIV, cbIV, pbOutput, cbOutput, pcbResult, dwFlags);
}

NTSTATUS BCryptDecrypt(BCRYPT_KEY_HANDLE hKey, const BYTE* pbInput, ULONG cbInput, void* /*pPaddingInfo*/, BYTE* pbIV,
                       ULONG cbIV, BYTE* pbOutput, ULONG cbOutput, ULONG* pcbResult, ULONG dwFlags) {
    return CipherCall(false, hKey, pbInput, cbInput, pbIV, cbIV, pbOutput, cbOutput, pcbResult, dwFlags);
}

// A provider of type Hash was accepted because DigestName knew its identifier, so the name passed
// to the fetch below is not null.
NTSTATUS BCryptCreateHash(BCRYPT_ALG_HANDLE hAlgorithm, BCRYPT_HASH_HANDLE* phHash, BYTE* pbHashObject,
                          ULONG /*cbHashObject*/, const BYTE* pbSecret, ULONG cbSecret, ULONG dwFlags) {
    if (phHash == nullptr) return STATUS_INVALID_PARAMETER;
    *phHash = nullptr;
    auto* algorithm = Lookup<Algorithm>(hAlgorithm);
    if (algorithm == nullptr) return STATUS_INVALID_HANDLE;
    if (algorithm->type != AlgorithmType::Hash) return STATUS_NOT_SUPPORTED;
    if (pbHashObject != nullptr || (pbSecret != nullptr && cbSecret > 0) || dwFlags != 0) return STATUS_NOT_SUPPORTED;

    EVP_MD* md = EVP_MD_fetch(LibraryContext(), DigestName(algorithm->id.c_str()), nullptr);
    if (md == nullptr) return STATUS_NOT_SUPPORTED;
    auto hash = std::make_unique<Hash>();
    hash->context.reset(EVP_MD_CTX_new());
    hash->digestLength = static_cast<ULONG>(EVP_MD_get_size(md));
    // The context keeps its own reference to the digest after a successful init, so the fetched
    // one can be freed on both outcomes.
    const bool ok = hash->context && EVP_DigestInit_ex2(hash->context.get(), md, nullptr) == 1;
    EVP_MD_free(md);
    if (!ok) return STATUS_NO_MEMORY;
    *phHash = Register(hash.release());
    return STATUS_SUCCESS;
}

NTSTATUS BCryptHashData(BCRYPT_HASH_HANDLE hHash, const BYTE* pbInput, ULONG cbInput, ULONG /*dwFlags*/) {
    auto* hash = Lookup<Hash>(hHash);
    if (hash == nullptr) return STATUS_INVALID_HANDLE;
    if (hash->finished) return STATUS_INVALID_HANDLE;
    // An empty update succeeds even with a null pointer, but only after the handle and its state
    // have been checked.
    if (cbInput == 0) return STATUS_SUCCESS;
    if (pbInput == nullptr) return STATUS_INVALID_PARAMETER;
    return EVP_DigestUpdate(hash->context.get(), pbInput, cbInput) == 1 ? STATUS_SUCCESS : STATUS_INVALID_PARAMETER;
}

// The length must match exactly, for example 32 for SHA256; a larger buffer is refused too. Such a
// refusal leaves the hash usable for another try.
NTSTATUS BCryptFinishHash(BCRYPT_HASH_HANDLE hHash, BYTE* pbOutput, ULONG cbOutput, ULONG /*dwFlags*/) {
    auto* hash = Lookup<Hash>(hHash);
    if (hash == nullptr || hash->finished) return STATUS_INVALID_HANDLE;
    if (pbOutput == nullptr || cbOutput != hash->digestLength) return STATUS_INVALID_PARAMETER;
    unsigned int written = 0;
    if (EVP_DigestFinal_ex(hash->context.get(), pbOutput, &written) != 1) return STATUS_INVALID_PARAMETER;
    hash->finished = true;
    return STATUS_SUCCESS;
}

NTSTATUS BCryptDestroyHash(BCRYPT_HASH_HANDLE hHash) { return Destroy<Hash>(hHash); }

// The handle and the flag exclude each other: a null handle needs BCRYPT_USE_SYSTEM_PREFERRED_RNG,
// and an RNG provider handle must come without it.
NTSTATUS BCryptGenRandom(BCRYPT_ALG_HANDLE hAlgorithm, BYTE* pbBuffer, ULONG cbBuffer, ULONG dwFlags) {
    if (hAlgorithm == nullptr) {
        if ((dwFlags & BCRYPT_USE_SYSTEM_PREFERRED_RNG) == 0) return STATUS_INVALID_HANDLE;
    } else {
        auto* algorithm = Lookup<Algorithm>(hAlgorithm);
        if (algorithm == nullptr) return STATUS_INVALID_HANDLE;
        if (algorithm->type != AlgorithmType::Rng || (dwFlags & BCRYPT_USE_SYSTEM_PREFERRED_RNG) != 0) {
            return STATUS_INVALID_PARAMETER;
        }
    }
    if (cbBuffer == 0) return STATUS_SUCCESS;
    if (pbBuffer == nullptr) return STATUS_INVALID_PARAMETER;
    return RAND_bytes_ex(LibraryContext(), pbBuffer, cbBuffer, 0) == 1 ? STATUS_SUCCESS : STATUS_NO_MEMORY;
}

// Compares against a digest the caller has already computed; no message is hashed here. Setup
// problems give STATUS_NOT_SUPPORTED, kept apart from a signature that does not match.
NTSTATUS BCryptVerifySignature(BCRYPT_KEY_HANDLE hKey, void* pPaddingInfo, const BYTE* pbHash, ULONG cbHash,
                               const BYTE* pbSignature, ULONG cbSignature, ULONG dwFlags) {
    auto* key = Lookup<PublicKey>(hKey);
    if (key == nullptr) return STATUS_INVALID_HANDLE;
    if (dwFlags != BCRYPT_PAD_PKCS1 || pPaddingInfo == nullptr) return STATUS_NOT_SUPPORTED;
    if (pbHash == nullptr || pbSignature == nullptr) return STATUS_INVALID_PARAMETER;
    const auto* padding = static_cast<const BCRYPT_PKCS1_PADDING_INFO*>(pPaddingInfo);

    EvpPkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(LibraryContext(), key->key.get(), nullptr));
    if (!ctx || EVP_PKEY_verify_init(ctx.get()) != 1) return STATUS_NOT_SUPPORTED;
    if (EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1) return STATUS_NOT_SUPPORTED;
    EVP_MD* md = nullptr;
    // With a hash named, OpenSSL expects the signature to carry the DigestInfo for that hash.
    // Without one, the recovered bytes are compared directly with pbHash.
    if (padding->pszAlgId != nullptr) {
        const char* name = DigestName(padding->pszAlgId);
        if (name == nullptr) return STATUS_NOT_SUPPORTED;
        md = EVP_MD_fetch(LibraryContext(), name, nullptr);
        if (md == nullptr || EVP_PKEY_CTX_set_signature_md(ctx.get(), md) != 1) {
            EVP_MD_free(md);
            return STATUS_NOT_SUPPORTED;
        }
    }
    const int verified = EVP_PKEY_verify(ctx.get(), pbSignature, cbSignature, pbHash, cbHash);
    EVP_MD_free(md);
    // EVP_PKEY_verify returns 0 for a mismatch and may return a negative value for other errors,
    // so only exactly 1 counts as verified.
    return verified == 1 ? STATUS_SUCCESS : STATUS_INVALID_SIGNATURE;
}

}  // namespace Platform
