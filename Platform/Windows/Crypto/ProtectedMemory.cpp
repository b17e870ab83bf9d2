/*
 * Encrypts and decrypts caller buffers in place under a random key that exists only in this
 * process. Both public calls go through one routine that differs only in cipher direction. The key
 * is made on the first call that has bytes to process and is shared, read-only, by all later ones.
 */
#include "Platform/Windows/Crypto/ProtectedMemory.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "Platform/Windows/System/LastError.h"
#include "Platform/Windows/Crypto/OpenSslSupport.h"

namespace Platform {
namespace {

constexpr std::size_t kKeySize = 32;

// The process's memory-protection key, in a locked page of its own.
class ProcessKey {
public:
    ProcessKey() {
        const long pageSize = sysconf(_SC_PAGESIZE);
        m_size = pageSize > 0 ? static_cast<std::size_t>(pageSize) : 4096;
        void* page = mmap(nullptr, m_size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (page == MAP_FAILED) std::abort();
        m_key = static_cast<unsigned char*>(page);
        // Locking can fail under a tight RLIMIT_MEMLOCK; the key is still kept out of dumps
        // and wiped, so protection goes on rather than failing every call.
        (void)mlock(m_key, m_size);
        (void)madvise(m_key, m_size, MADV_DONTDUMP);
        // The key is drawn only after the page has been set up. A fresh anonymous page is all
        // zeros, so going on after a failure here would mean a predictable key.
        if (RAND_bytes(m_key, static_cast<int>(kKeySize)) != 1) std::abort();
    }
    ~ProcessKey() {
        // Wiping must come first: after munlock the page could be swapped out, and after munmap it
        // is no longer accessible.
        OPENSSL_cleanse(m_key, m_size);
        munlock(m_key, m_size);
        munmap(m_key, m_size);
    }
    const unsigned char* Bytes() const { return m_key; }

private:
    unsigned char* m_key = nullptr;
    std::size_t m_size = 0;
};

const ProcessKey& Key() {
    // Initialization of a function-local static is thread-safe, so concurrent first calls share
    // one key; its destructor runs at normal exit.
    static const ProcessKey key;
    return key;
}

BOOL Transform(void* data, DWORD size, DWORD flags, bool protect) {
    if (flags != CRYPTPROTECTMEMORY_SAME_PROCESS) {
        SetLastError(flags == CRYPTPROTECTMEMORY_CROSS_PROCESS || flags == CRYPTPROTECTMEMORY_SAME_LOGON
                         ? ERROR_NOT_SUPPORTED
                         : ERROR_INVALID_PARAMETER);
        return 0;
    }
    // A size of 32 passes and 20 is refused, since 20 % 16 leaves 4. A null buffer is accepted
    // only with size 0, which then succeeds without creating the key.
    if (size % CRYPTPROTECTMEMORY_BLOCK_SIZE != 0 || (size > 0 && data == nullptr)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    if (size == 0) return 1;
    // The output is exactly as long as the input, leaving no room to store an IV, so both
    // directions must use the same constant one.
    static const unsigned char zeroIv[16] = {};
    Crypto::EvpCipherCtxPtr ctx(EVP_CIPHER_CTX_new());
    EVP_CIPHER* cipher = EVP_CIPHER_fetch(Crypto::LibraryContext(), "AES-256-CBC", nullptr);
    auto* bytes = static_cast<unsigned char*>(data);
    int written = 0;
    int tail = 0;
    // The chain stops at the first failure, including a null context or cipher. Padding is off
    // because it would add a 16-byte block past the end of the caller's buffer.
    const bool ok = ctx && cipher &&
                    EVP_CipherInit_ex2(ctx.get(), cipher, Key().Bytes(), zeroIv, protect ? 1 : 0, nullptr) == 1 &&
                    EVP_CIPHER_CTX_set_padding(ctx.get(), 0) == 1 &&
                    EVP_CipherUpdate(ctx.get(), bytes, &written, bytes, static_cast<int>(size)) == 1 &&
                    EVP_CipherFinal_ex(ctx.get(), bytes + written, &tail) == 1;
    // The fetched cipher is released on success and failure alike; freeing null does nothing.
    EVP_CIPHER_free(cipher);
    if (!ok) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return 0;
    }
    return 1;
}

}  // namespace

// Calls nest: a buffer protected twice must be unprotected twice.
BOOL CryptProtectMemory(void* pDataIn, DWORD cbDataIn, DWORD dwFlags) {
    return Transform(pDataIn, cbDataIn, dwFlags, true);
}

BOOL CryptUnprotectMemory(void* pDataIn, DWORD cbDataIn, DWORD dwFlags) {
    return Transform(pDataIn, cbDataIn, dwFlags, false);
}

}  // namespace Platform
