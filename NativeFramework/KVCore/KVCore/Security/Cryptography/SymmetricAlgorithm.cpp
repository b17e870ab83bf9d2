/*
 * Encrypts and decrypts bytes in CBC mode through Windows CNG. An algorithm object hands its key
 * and IV to CreateTransform, which builds an encryptor or a decryptor; the shared base constructor
 * opens the provider, selects the mode and imports the key. Data then enters through
 * TransformBlock or TransformFinalBlock, which both go to the subclass's TransformBlockCore with a
 * flag that tells them apart. The state in Impl carries the chain from call to call, so blocks
 * must be passed in message order and a message must end with the final call.
 */
#include "NativeFramework/KVCore/KVCore/Security/Cryptography/SymmetricAlgorithm.h"

#include <cstring>

#include "NativeFramework/KVCore/KVCore/Security/Cryptography/CryptoErrors.h"
#include "NativeFramework/KVCore/KVCore/Security/Cryptography/RandomNumberGenerator.h"
#include "NativeFramework/KVCore/KVWin32/Win32Exception.h"
#include "Platform/Windows/Crypto/BCrypt.h"

namespace KVCore::Security::Cryptography {
namespace {

constexpr const wchar_t* kInvalidCount = L"Invalid count. Must be a multiple of the block size.";

}  // namespace

// Holds both CNG handles, so a constructor that throws halfway still releases what it had opened:
// m_impl is already built by then and its destructor runs. Either handle may still be null at that
// point, hence the tests.
struct CCipherTransform::Impl {
    std::vector<std::uint8_t> initialIv;
    // CNG writes the last ciphertext block back here on a successful call, which links the next
    // call to this one. initialIv stays untouched for the reset.
    std::vector<std::uint8_t> chainingIv;
    std::uint32_t blockSizeBits = 0;
    Platform::BCRYPT_ALG_HANDLE algorithm = nullptr;
    Platform::BCRYPT_KEY_HANDLE key = nullptr;

    std::uint32_t BlockBytes() const { return blockSizeBits / 8; }

    ~Impl() {
        // The key must go before the provider it was imported into.
        if (key != nullptr) Platform::BCryptDestroyKey(key);
        if (algorithm != nullptr) Platform::BCryptCloseAlgorithmProvider(algorithm, 0);
    }
};

CCipherTransform::CCipherTransform(const wchar_t* algorithm, std::span<const std::uint8_t> key,
                                   std::span<const std::uint8_t> iv, std::uint32_t blockSizeBits)
    : m_impl(std::make_unique<Impl>()) {
    m_impl->initialIv.assign(iv.begin(), iv.end());
    m_impl->chainingIv = m_impl->initialIv;
    m_impl->blockSizeBits = blockSizeBits;

    Platform::NTSTATUS status = Platform::BCryptOpenAlgorithmProvider(&m_impl->algorithm, algorithm, nullptr, 0);
    if (!Platform::BCRYPT_SUCCESS(status)) KV_THROW_STATUS(status);
    // CNG takes the property as raw bytes, so the length counts the terminator and is in bytes,
    // not characters. The mode is set before the import because a key takes over the provider's
    // settings when it is created.
    const std::wstring mode = Platform::BCRYPT_CHAIN_MODE_CBC;
    status = Platform::BCryptSetProperty(m_impl->algorithm, Platform::BCRYPT_CHAINING_MODE,
                                         reinterpret_cast<const Platform::BYTE*>(mode.c_str()),
                                         static_cast<Platform::ULONG>((mode.size() + 1) * sizeof(wchar_t)), 0);
    if (!Platform::BCRYPT_SUCCESS(status)) KV_THROW_STATUS(status);

    // The blob is a header followed directly by the raw key. For a 32-byte key the header takes 12
    // bytes, its length field says 32, and the blob is 44 bytes long.
    SecureByteVector blob(sizeof(Platform::BCRYPT_KEY_DATA_BLOB_HEADER) + key.size());
    const Platform::BCRYPT_KEY_DATA_BLOB_HEADER header{Platform::BCRYPT_KEY_DATA_BLOB_MAGIC,
                                                       Platform::BCRYPT_KEY_DATA_BLOB_VERSION1,
                                                       static_cast<Platform::ULONG>(key.size())};
    std::memcpy(blob.data(), &header, sizeof(header));
    // An empty span may have a null data pointer, which memcpy must not be given even for zero
    // bytes.
    if (!key.empty()) std::memcpy(blob.data() + sizeof(header), key.data(), key.size());
    status = Platform::BCryptImportKey(m_impl->algorithm, nullptr, Platform::BCRYPT_KEY_DATA_BLOB, &m_impl->key, nullptr,
                                       0, blob.data(), static_cast<Platform::ULONG>(blob.size()), 0);
    // Wiped before the status is looked at, so this copy of the key is cleared whether the import
    // succeeded or failed.
    SecureZero(blob.data(), blob.size());
    if (!Platform::BCRYPT_SUCCESS(status)) KV_THROW_STATUS(status);
}

CCipherTransform::~CCipherTransform() = default;

// In bytes, unlike CSymmetricAlgorithm::GetBlockSize, which answers in bits: 16 against 128 for
// AES.
std::uint32_t CCipherTransform::GetBlockSize() { return m_impl->BlockBytes(); }

std::vector<std::uint8_t> CCipherTransform::TransformBlock(const std::uint8_t* input, std::uint32_t count) {
    return TransformBlockCore(*m_impl, input, count, false);
}

std::vector<std::uint8_t> CCipherTransform::TransformFinalBlock(const std::uint8_t* input, std::uint32_t count) {
    return TransformBlockCore(*m_impl, input, count, true);
}

// Buffers nothing: a non-final call must bring whole blocks and gets as many bytes back, while a
// final call may bring a partial block or no bytes and has them padded to a block boundary. The
// input pointer must be non-null even when the count is zero.
std::vector<std::uint8_t> CEncryptor::TransformBlockCore(Impl& impl, const std::uint8_t* input, std::uint32_t count,
                                                         bool final) {
    if (input == nullptr) KV_THROW(CArgumentNullException, L"inputBuffer", nullptr);
    const std::uint32_t block = impl.BlockBytes();
    if (!final && (count == 0 || count % block != 0)) KV_THROW(CArgumentException, L"inputBufferSize", kInvalidCount);

    // Rounds up to whole blocks. With 16-byte blocks a final 20 bytes gives (20 + 15) / 16 * 16 =
    // 32, and a final 32 bytes gives 32 plus the block added below, 48. A final call without input
    // gives 0 + 16, a block of padding alone.
    std::uint32_t outputSize = (count + block - 1) / block * block;
    if (final && count % block == 0) outputSize += block;  // the whole padding block
    std::vector<std::uint8_t> output(outputSize, 0);
    Platform::ULONG written = 0;
    const Platform::NTSTATUS status = Platform::BCryptEncrypt(
        impl.key, input, count, nullptr, impl.chainingIv.data(), static_cast<Platform::ULONG>(impl.chainingIv.size()),
        output.data(), outputSize, &written, final ? Platform::BCRYPT_BLOCK_PADDING : 0);
    if (!Platform::BCRYPT_SUCCESS(status)) KV_THROW_STATUS(status);
    output.resize(written);
    // Without this the next message would chain onto the end of this one, and a new decryptor with
    // the same IV would get its first block wrong.
    if (final) impl.chainingIv = impl.initialIv;
    return output;
}

// Works one block behind its input, because a non-final call cannot tell whether its last block is
// the padded end of the message. With 16-byte blocks, a first call with 48 bytes returns 32 and
// holds 16; a second with 16 returns the held block and holds the new one; a final call with zero
// bytes decrypts the held block and strips its padding.
std::vector<std::uint8_t> CDecryptor::TransformBlockCore(Impl& impl, const std::uint8_t* input, std::uint32_t count,
                                                         bool final) {
    if (input == nullptr) KV_THROW(CArgumentNullException, L"inputBuffer", nullptr);
    const std::uint32_t block = impl.BlockBytes();
    // Uses one buffer for input and output, then cuts it to the length CNG reports, which is
    // shorter once padding is removed. Each use moves chainingIv forward, so blocks must pass
    // through here in the order they arrived.
    auto decrypt = [&impl](std::vector<std::uint8_t>& buffer, bool padding) {
        Platform::ULONG written = 0;
        const Platform::NTSTATUS status = Platform::BCryptDecrypt(
            impl.key, buffer.data(), static_cast<Platform::ULONG>(buffer.size()), nullptr, impl.chainingIv.data(),
            static_cast<Platform::ULONG>(impl.chainingIv.size()), buffer.data(),
            static_cast<Platform::ULONG>(buffer.size()), &written, padding ? Platform::BCRYPT_BLOCK_PADDING : 0);
        if (!Platform::BCRYPT_SUCCESS(status)) KV_THROW_STATUS(status);
        buffer.resize(written);
    };

    if (!final) {
        if (count == 0 || count % block != 0) KV_THROW(CArgumentException, L"inputBufferSize", kInvalidCount);
        if (m_heldBlock.empty()) {
            m_heldBlock.assign(input + count - block, input + count);
            // A single first block is only held, so an empty result here does not mean the end of
            // the data.
            if (count == block) return {};
            std::vector<std::uint8_t> buffer(input, input + count - block);
            decrypt(buffer, false);
            return buffer;
        }
        // The held block precedes the new input in the chain, so it goes first. The output is as
        // long as the input: one block joins at the front and one is kept back at the end.
        std::vector<std::uint8_t> buffer(m_heldBlock);
        buffer.insert(buffer.end(), input, input + count - block);
        std::vector<std::uint8_t> nextHeld(input + count - block, input + count);
        decrypt(buffer, false);
        // Replaced only after decrypt has returned, so a throw there leaves the earlier block
        // held.
        m_heldBlock = std::move(nextHeld);
        return buffer;
    }

    // A count of zero passes, since the held block alone may be all that is left of the message.
    if (count % block != 0) KV_THROW(CArgumentException, L"inputBufferSize", kInvalidCount);
    std::vector<std::uint8_t> buffer(m_heldBlock);
    buffer.insert(buffer.end(), input, input + count);
    // A rejected padding leaves the held block held: the caller discards the transform.
    decrypt(buffer, true);
    // Held block and chain are reset together; a leftover of either would corrupt the start of the
    // next message.
    m_heldBlock.clear();
    impl.chainingIv = impl.initialIv;
    return buffer;
}

// --- Algorithms ---

CSymmetricAlgorithm::CSymmetricAlgorithm(std::int32_t blockSizeBits, std::int32_t keySizeBits)
    : m_blockSize(blockSizeBits), m_keySize(keySizeBits) {}

CSymmetricAlgorithm::~CSymmetricAlgorithm() = default;

// Stores through the virtual SetIV, so a generated IV passes the same length check as a supplied
// one: 128 / 8 = 16 bytes for AES, 64 / 8 = 8 for DES.
void CSymmetricAlgorithm::GenerateIV() {
    std::vector<std::uint8_t> iv(static_cast<std::size_t>(m_blockSize / 8));
    CRandomNumberGenerator().GetBytes(iv.data(), static_cast<std::uint32_t>(iv.size()));
    SetIV(iv);
}

// The length follows the current key size, which SetKey changes. A new CAes generates 32 bytes,
// but once a 16-byte key has been set m_keySize is 128 and the next generated key has 16.
void CSymmetricAlgorithm::GenerateKey() {
    SecureByteVector key(static_cast<std::size_t>(m_keySize / 8));
    CRandomNumberGenerator().GetBytes(key.data(), static_cast<std::uint32_t>(key.size()));
    SetKey(key);
}

// A missing IV or key is generated and stays in this object, so an encryptor and a decryptor made
// from it in turn share the same pair.
std::unique_ptr<ICryptoTransform> CSymmetricAlgorithm::CreateDecryptor() {
    const std::vector<std::uint8_t> iv = GetIV();
    const SecureByteVector& key = GetKey();
    return CreateDecryptor(key, iv);
}

std::unique_ptr<ICryptoTransform> CSymmetricAlgorithm::CreateEncryptor() {
    const std::vector<std::uint8_t> iv = GetIV();
    const SecureByteVector& key = GetKey();
    return CreateEncryptor(key, iv);
}

// An empty vector marks an IV that was not set. SetIV refuses an empty one, so the marker cannot
// be stored by a caller.
const std::vector<std::uint8_t>& CSymmetricAlgorithm::GetIV() {
    if (m_iv.empty()) GenerateIV();
    return m_iv;
}

void CSymmetricAlgorithm::SetIV(std::span<const std::uint8_t> iv) {
    if (iv.empty()) KV_THROW(CArgumentException, L"iv", nullptr);
    if (iv.size() != static_cast<std::size_t>(m_blockSize / 8)) KV_THROW(CArgumentException, L"iv", nullptr);
    m_iv.assign(iv.begin(), iv.end());
}

const SecureByteVector& CSymmetricAlgorithm::GetKey() {
    if (m_key.empty()) GenerateKey();
    return m_key;
}

void CSymmetricAlgorithm::SetKey(std::span<const std::uint8_t> key) {
    if (key.empty()) KV_THROW(CArgumentException, L"key", nullptr);
    m_key.assign(key.begin(), key.end());
    m_keySize = static_cast<std::int32_t>(key.size() * 8);
}

std::int32_t CSymmetricAlgorithm::GetKeySize() { return m_keySize; }
std::int32_t CSymmetricAlgorithm::GetBlockSize() { return m_blockSize; }
std::int32_t CSymmetricAlgorithm::GetMode() { return 1; }

CAes::CAes() : CSymmetricAlgorithm(128, 256) {}

// Checks before the base stores anything, so a rejected key leaves the previous key and key size
// in force.
void CAes::SetKey(std::span<const std::uint8_t> key) {
    if (key.empty()) KV_THROW(CArgumentException, L"key", nullptr);
    if (key.size() != 16 && key.size() != 24 && key.size() != 32) {
        KV_THROW(CArgumentException, L"key", L"Invalid key size");
    }
    CSymmetricAlgorithm::SetKey(key);
}

// Static, so it reads no stored key or IV, and the length rules of SetKey and SetIV do not run
// here.
std::unique_ptr<ICryptoTransform> CAes::CreateTransform(std::span<const std::uint8_t> key,
                                                        std::span<const std::uint8_t> iv, std::uint32_t blockSizeBits,
                                                        bool encrypt) {
    if (encrypt) return std::make_unique<CEncryptor>(Platform::BCRYPT_AES_ALGORITHM, key, iv, blockSizeBits);
    return std::make_unique<CDecryptor>(Platform::BCRYPT_AES_ALGORITHM, key, iv, blockSizeBits);
}

std::unique_ptr<ICryptoTransform> CAes::CreateDecryptor(std::span<const std::uint8_t> key,
                                                        std::span<const std::uint8_t> iv) {
    return CreateTransform(key, iv, static_cast<std::uint32_t>(m_blockSize), false);
}

std::unique_ptr<ICryptoTransform> CAes::CreateEncryptor(std::span<const std::uint8_t> key,
                                                        std::span<const std::uint8_t> iv) {
    return CreateTransform(key, iv, static_cast<std::uint32_t>(m_blockSize), true);
}

CDes::CDes() : CSymmetricAlgorithm(64, 64) {}

// The key size starts at 64 and only a key of that size reaches the base, which writes 64 again,
// so it stays fixed: 8 bytes pass, as 8 * 8 = 64, and 16 do not.
void CDes::SetKey(std::span<const std::uint8_t> key) {
    if (key.empty()) KV_THROW(CArgumentException, L"key", nullptr);
    if (static_cast<std::int32_t>(key.size() * 8) != m_keySize) KV_THROW(CArgumentException, L"key", L"Invalid key size");
    CSymmetricAlgorithm::SetKey(key);
}

std::unique_ptr<ICryptoTransform> CDes::CreateTransform(std::span<const std::uint8_t> key,
                                                        std::span<const std::uint8_t> iv, std::uint32_t blockSizeBits,
                                                        bool encrypt) {
    if (encrypt) return std::make_unique<CEncryptor>(Platform::BCRYPT_DES_ALGORITHM, key, iv, blockSizeBits);
    return std::make_unique<CDecryptor>(Platform::BCRYPT_DES_ALGORITHM, key, iv, blockSizeBits);
}

std::unique_ptr<ICryptoTransform> CDes::CreateDecryptor(std::span<const std::uint8_t> key,
                                                        std::span<const std::uint8_t> iv) {
    return CreateTransform(key, iv, static_cast<std::uint32_t>(m_blockSize), false);
}

std::unique_ptr<ICryptoTransform> CDes::CreateEncryptor(std::span<const std::uint8_t> key,
                                                        std::span<const std::uint8_t> iv) {
    return CreateTransform(key, iv, static_cast<std::uint32_t>(m_blockSize), true);
}

}  // namespace KVCore::Security::Cryptography
