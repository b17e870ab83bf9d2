/*
 * Decodes a signed CMS message and returns its content once the signature of every signer has
 * verified. DecodeAndVerify feeds the message to a platform handle, collects the certificates,
 * matches each signer to one of them, verifies with the matches, and then reads the content. The
 * order matters, because the lookup searches the collected certificates and the verification takes
 * the matches by signer index. One ParameterBuffer serves all variable-size reads, so a pointer
 * into it is valid only until the next Read.
 */
#include "NativeFramework/KVCore/KVCore/Security/Cryptography/SignedCms.h"

#include <cstring>
#include <memory>

#include "NativeFramework/KVCore/KVCore/Security/Cryptography/CryptoErrors.h"
#include "NativeFramework/KVCore/KVCore/Security/Cryptography/X509Store.h"

namespace KVCore::Security::Cryptography {
namespace {

constexpr Platform::DWORD kEncoding = Platform::X509_ASN_ENCODING | Platform::PKCS_7_ASN_ENCODING;

// Closes the message on every way out.
class CryptMsgHandle {
public:
    explicit CryptMsgHandle(Platform::HCRYPTMSG handle) : m_handle(handle) {}
    ~CryptMsgHandle() {
        if (m_handle != nullptr) Platform::CryptMsgClose(m_handle);
    }
    // A copy would close the same message handle a second time.
    CryptMsgHandle(const CryptMsgHandle&) = delete;
    CryptMsgHandle& operator=(const CryptMsgHandle&) = delete;
    Platform::HCRYPTMSG Get() const { return m_handle; }

private:
    Platform::HCRYPTMSG m_handle;
};

// One growing buffer for every variable-size parameter of a message, aligned for the
// structures the platform lays out in it.
class ParameterBuffer {
public:
    ParameterBuffer() { Resize(4096); }

    // Reads a parameter; returns its size. Errors other than "more data" throw.
    std::uint32_t Read(Platform::HCRYPTMSG message, Platform::DWORD type, Platform::DWORD index) {
        // The size goes in as the capacity and comes back as the bytes written, or as the bytes
        // needed when the buffer is too small. A 5,000-byte certificate fails against the initial
        // 4,096 bytes, the buffer grows to 5,000, and the second call succeeds.
        Platform::DWORD size = m_size;
        if (Platform::CryptMsgGetParam(message, type, index, m_data.get(), &size)) return size;
        if (Platform::GetLastError() != static_cast<std::uint32_t>(Platform::ERROR_MORE_DATA)) KV_THROW_LAST_ERROR();
        Resize(size);
        if (!Platform::CryptMsgGetParam(message, type, index, m_data.get(), &size)) KV_THROW_LAST_ERROR();
        return size;
    }

    const std::uint8_t* Data() const { return reinterpret_cast<const std::uint8_t*>(m_data.get()); }

private:
    struct alignas(32) Chunk {
        std::uint8_t bytes[32];
    };
    void Resize(std::uint32_t size) {
        // Rounds up to whole chunks: 5,000 bytes take (5,000 + 31) / 32 = 157 chunks, or 5,024
        // bytes. The old contents are dropped, not carried over.
        m_data.reset(new Chunk[(size + sizeof(Chunk) - 1) / sizeof(Chunk)]);
        m_size = size;
    }
    std::unique_ptr<Chunk[]> m_data;
    std::uint32_t m_size = 0;
};

}  // namespace

// Reads with index 0 into a fixed 4-byte value, which suits the message type and the counts;
// variable-size parameters go through ParameterBuffer.
std::uint32_t Internal::CryptMsgGetParam(Platform::HCRYPTMSG message, Platform::DWORD parameterType) {
    Platform::DWORD value = 0;
    Platform::DWORD size = sizeof(value);
    if (!Platform::CryptMsgGetParam(message, parameterType, 0, &value, &size)) KV_THROW_LAST_ERROR();
    return value;
}

CSignedCms::~CSignedCms() = default;

CSignedCms CSignedCms::DecodeAndVerify(const std::uint8_t* encodedMessage, std::uint32_t size) {
    if (encodedMessage == nullptr) KV_THROW(CArgumentNullException, L"encodedMessage", nullptr);
    CryptMsgHandle message(Platform::CryptMsgOpenToDecode(kEncoding, 0, 0, 0, nullptr, nullptr));
    if (message.Get() == nullptr) KV_THROW_LAST_ERROR();
    // The last argument marks this as the final piece, so the whole message must be passed in one
    // call.
    if (!Platform::CryptMsgUpdate(message.Get(), encodedMessage, size, 1)) KV_THROW_LAST_ERROR();
    // The message was opened with type 0, which lets the platform take the type from the data, so
    // other kinds of message have to be turned away here.
    if (Internal::CryptMsgGetParam(message.Get(), Platform::CMSG_TYPE_PARAM) != Platform::CMSG_SIGNED) {
        KV_THROW(KVWin32::CWin32Exception, Platform::CRYPT_E_INVALID_MSG_TYPE, nullptr);
    }

    CSignedCms result;
    ParameterBuffer buffer;
    const std::uint32_t certificateCount = Internal::CryptMsgGetParam(message.Get(), Platform::CMSG_CERT_COUNT_PARAM);
    // CMS allows a message without certificates, but the signers are looked up among those it
    // carries, so there must be at least one.
    if (certificateCount == 0) KV_THROW(CInvalidOperationException, L"At least one certificate must be present");
    for (std::uint32_t i = 0; i < certificateCount; ++i) {
        const std::uint32_t length = buffer.Read(message.Get(), Platform::CMSG_CERT_PARAM, i);
        result.m_certificates.emplace_back(buffer.Data(), length);
    }

    const std::uint32_t signerCount = Internal::CryptMsgGetParam(message.Get(), Platform::CMSG_SIGNER_COUNT_PARAM);
    if (signerCount == 0) KV_THROW(CInvalidOperationException, L"At least one signer must be present");
    for (std::uint32_t i = 0; i < signerCount; ++i) {
        buffer.Read(message.Get(), Platform::CMSG_SIGNER_INFO_PARAM, i);
        // This points into the shared buffer, so the issuer and serial number are used before the
        // next Read replaces them.
        const auto* signer = reinterpret_cast<const Platform::CMSG_SIGNER_INFO*>(buffer.Data());
        const CX509StoreImpl store(result.m_certificates);
        std::vector<CX509Certificate> matches = store.FindByIssuerAndSerialNumber(signer->Issuer, signer->SerialNumber);
        if (matches.empty()) KV_THROW(CInvalidOperationException, L"The signer is not found");
        // The first match is taken. Adding one entry per signer keeps m_signers[i] in line with
        // signer index i, which the verification loop relies on.
        result.m_signers.push_back(std::move(matches.front()));
    }

    for (std::uint32_t i = 0; i < signerCount; ++i) {
        Platform::CMSG_CTRL_VERIFY_SIGNATURE_EX_PARA para{};
        para.cbSize = sizeof(para);
        para.dwSignerIndex = i;
        // Tells the platform that pvSigner is a certificate context, whose public key is used to
        // check the signature of signer i.
        para.dwSignerType = Platform::CMSG_VERIFY_SIGNER_CERT;
        para.pvSigner = const_cast<Platform::CERT_CONTEXT*>(result.m_signers[i].GetContext());
        // The first failure throws and the local result is destroyed, so the caller never receives
        // a partly verified message.
        if (!Platform::CryptMsgControl(message.Get(), 0, Platform::CMSG_CTRL_VERIFY_SIGNATURE_EX, &para)) {
            KV_THROW_LAST_ERROR();
        }
    }

    // Only now, with every signer verified, is the content taken.
    const std::uint32_t contentLength = buffer.Read(message.Get(), Platform::CMSG_CONTENT_PARAM, 0);
    // Copied because the buffer ends with this function. The length returned by Read is used, as
    // the buffer itself may be larger than the content.
    result.m_content.assign(buffer.Data(), buffer.Data() + contentLength);
    return result;
}

}  // namespace KVCore::Security::Cryptography
