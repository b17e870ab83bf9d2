// CMS messages for decoding: type, content, certificates, signers and signature checks.
#include <openssl/cms.h>
#include <openssl/objects.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <unordered_set>

#include "Platform/Windows/Crypto/CertInternal.h"
#include "Platform/Windows/System/LastError.h"

namespace Platform {
namespace {

using namespace Crypto;

// Set when a certificate or signer index lies past the end of its list.
constexpr DWORD CRYPT_E_INVALID_INDEX = 0x80091008u;
// Set when a parameter is asked for before a final update has decoded the message.
constexpr DWORD CRYPT_E_STREAM_MSG_NOT_READY = 0x80091010u;

struct CmsDeleter {
    void operator()(CMS_ContentInfo* cms) const { CMS_ContentInfo_free(cms); }
};

// State behind one message handle. It has two phases: while cms is null, updates gather in
// pending; once a final update decodes them, cms is set and further updates are refused. Before
// decoding, type holds the type the caller expects, with 0 accepting any; afterwards it holds the
// type found in the message.
struct Message {
    std::vector<BYTE> pending;  // bytes of updates not yet final
    std::unique_ptr<CMS_ContentInfo, CmsDeleter> cms;
    DWORD type = 0;
    std::vector<std::vector<BYTE>> certificates;  // DER, in message order
};

// Addresses of the open messages, guarded by the mutex. A handle is valid exactly while its
// address is in this set.
struct LiveMessages {
    std::mutex mutex;
    std::unordered_set<const void*> live;
};

LiveMessages& Messages() {
    // Allocated once and never destroyed, so calls that run during static destruction still find
    // the set and its mutex.
    static LiveMessages* messages = new LiveMessages();
    return *messages;
}

// Turns a handle into its message. The handle is compared by address and not read, so a stale or
// made-up value ends in ERROR_INVALID_HANDLE instead of a read through a bad pointer. On null the
// last error is already set, and callers just return 0.
Message* Lookup(HCRYPTMSG handle) {
    auto& messages = Messages();
    std::lock_guard lock(messages.mutex);
    if (handle == nullptr || !messages.live.contains(handle)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    return static_cast<Message*>(handle);
}

// Maps the content type's object identifier to the Windows message type. An unlisted type gives 0,
// the same value that means "any type" when opening: a message opened with 0 still decodes and
// reports type 0, while one opened with CMSG_SIGNED is rejected.
DWORD MessageType(const ASN1_OBJECT* type) {
    switch (OBJ_obj2nid(type)) {
        case NID_pkcs7_data: return CMSG_DATA;
        case NID_pkcs7_signed: return CMSG_SIGNED;
        case NID_pkcs7_enveloped: return CMSG_ENVELOPED;
        case NID_pkcs7_signedAndEnveloped: return CMSG_SIGNED_AND_ENVELOPED;
        case NID_pkcs7_digest: return CMSG_HASHED;
        case NID_pkcs7_encrypted: return CMSG_ENCRYPTED;
        default: return 0;
    }
}

// Hands one parameter out with the Windows size protocol.
BOOL PutBytes(const void* data, std::size_t size, void* out, DWORD* outSize) {
    // A null buffer is a size query and succeeds. For 5 bytes of data, a null buffer yields size 5
    // and success; a buffer of 3 yields size 5, ERROR_MORE_DATA and failure, with nothing copied.
    // The outSize pointer must not be null, which CryptMsgGetParam checks first.
    if (out == nullptr) {
        *outSize = static_cast<DWORD>(size);
        return 1;
    }
    if (*outSize < size) {
        *outSize = static_cast<DWORD>(size);
        SetLastError(ERROR_MORE_DATA);
        return 0;
    }
    // An empty vector may hand over a null data pointer, which memcpy must not receive even for
    // zero bytes.
    if (size > 0) std::memcpy(out, data, size);
    *outSize = static_cast<DWORD>(size);
    return 1;
}

// Passing the address of the by-value parameter is fine because PutBytes copies from it before
// returning.
BOOL PutDword(DWORD value, void* out, DWORD* outSize) { return PutBytes(&value, sizeof(value), out, outSize); }

// The last argument 1 asks for the dotted number form even when OpenSSL knows a name, so SHA-256
// comes out as 2.16.840.1.101.3.4.2.1. A failed conversion gives an empty string.
std::string ObjectText(const ASN1_OBJECT* object) {
    char text[128] = {};
    const int length = OBJ_obj2txt(text, sizeof(text), object, 1);
    return length > 0 ? std::string(text) : std::string();
}

std::vector<BYTE> Content(CMS_ContentInfo* cms) {
    ASN1_OCTET_STRING** content = CMS_get0_content(cms);
    // A signed message may leave its content out (a detached signature). The result is then empty,
    // so CMSG_CONTENT_PARAM succeeds with size 0.
    if (content == nullptr || *content == nullptr) return {};
    const BYTE* data = ASN1_STRING_get0_data(*content);
    return std::vector<BYTE>(data, data + ASN1_STRING_length(*content));
}

// The signer information laid out in the caller's buffer: the structure first, then the
// bytes its blobs and texts point at.
BOOL PutSignerInfo(CMS_SignerInfo* signer, void* out, DWORD* outSize) {
    ASN1_OCTET_STRING* keyId = nullptr;
    X509_NAME* issuer = nullptr;
    ASN1_INTEGER* serial = nullptr;
    // A signer is named either by issuer and serial number or by a key identifier, and OpenSSL
    // leaves the pointers of the other form null. With a key identifier, the issuer and serial
    // blobs therefore come out with size 0. These pointers belong to the signer and must not be
    // freed.
    CMS_SignerInfo_get0_signer_id(signer, &keyId, &issuer, &serial);
    X509_ALGOR* digest = nullptr;
    X509_ALGOR* signature = nullptr;
    CMS_SignerInfo_get0_algs(signer, nullptr, nullptr, &digest, &signature);
    const ASN1_OBJECT* digestObject = nullptr;
    const ASN1_OBJECT* signatureObject = nullptr;
    if (digest != nullptr) X509_ALGOR_get0(&digestObject, nullptr, nullptr, digest);
    if (signature != nullptr) X509_ALGOR_get0(&signatureObject, nullptr, nullptr, signature);

    const std::vector<BYTE> issuerBlob = issuer != nullptr ? NameToBlob(issuer) : std::vector<BYTE>();
    const std::vector<BYTE> serialBlob = serial != nullptr ? SerialToBlob(serial) : std::vector<BYTE>();
    const std::string digestOid = digestObject != nullptr ? ObjectText(digestObject) : std::string();
    const std::string signatureOid = signatureObject != nullptr ? ObjectText(signatureObject) : std::string();
    const ASN1_OCTET_STRING* encrypted = CMS_SignerInfo_get0_signature(signer);
    const BYTE* encryptedData = encrypted != nullptr ? ASN1_STRING_get0_data(encrypted) : nullptr;
    const std::size_t encryptedSize = encrypted != nullptr ? static_cast<std::size_t>(ASN1_STRING_length(encrypted)) : 0;

    // This sum must match the place calls below byte for byte, since they do no bounds check of
    // their own. Each text counts one extra byte for its terminator: the 22 characters of
    // 2.16.840.1.101.3.4.2.1 take 23 bytes.
    const std::size_t size = sizeof(CMSG_SIGNER_INFO) + issuerBlob.size() + serialBlob.size() + digestOid.size() + 1 +
                             signatureOid.size() + 1 + encryptedSize;
    if (out == nullptr) {
        *outSize = static_cast<DWORD>(size);
        return 1;
    }
    if (*outSize < size) {
        *outSize = static_cast<DWORD>(size);
        SetLastError(ERROR_MORE_DATA);
        return 0;
    }
    auto* info = static_cast<CMSG_SIGNER_INFO*>(out);
    // Fields not filled in below, such as the algorithm parameters and attributes, stay zero.
    std::memset(info, 0, sizeof(*info));
    BYTE* cursor = static_cast<BYTE*>(out) + sizeof(CMSG_SIGNER_INFO);
    // Copies a piece to the cursor, moves the cursor past it and returns where the piece begins.
    // The pointers stored in the structure thus lead into the caller's own buffer, and a plain
    // byte copy of that buffer to another address would still point into the first one.
    auto place = [&cursor](const void* data, std::size_t length) {
        BYTE* start = cursor;
        if (length > 0) std::memcpy(cursor, data, length);
        cursor += length;
        return start;
    };
    info->dwVersion = 1;
    info->Issuer = {static_cast<DWORD>(issuerBlob.size()), place(issuerBlob.data(), issuerBlob.size())};
    info->SerialNumber = {static_cast<DWORD>(serialBlob.size()), place(serialBlob.data(), serialBlob.size())};
    info->HashAlgorithm.pszObjId = reinterpret_cast<char*>(place(digestOid.c_str(), digestOid.size() + 1));
    info->HashEncryptionAlgorithm.pszObjId = reinterpret_cast<char*>(place(signatureOid.c_str(), signatureOid.size() + 1));
    info->EncryptedHash = {static_cast<DWORD>(encryptedSize), place(encryptedData, encryptedSize)};
    *outSize = static_cast<DWORD>(size);
    return 1;
}

// Checks one signer's signature with a certificate's key: the message digest attribute against
// the content and the signature over the signed attributes, or, without signed attributes,
// the signature over the content itself.
DWORD VerifySigner(CMS_ContentInfo* cms, CMS_SignerInfo* signer, CertContextImpl* certificate) {
    X509_ALGOR* digestAlgorithm = nullptr;
    CMS_SignerInfo_get0_algs(signer, nullptr, nullptr, &digestAlgorithm, nullptr);
    const ASN1_OBJECT* digestObject = nullptr;
    if (digestAlgorithm != nullptr) X509_ALGOR_get0(&digestObject, nullptr, nullptr, digestAlgorithm);
    char digestName[80] = {};
    // The 0 asks for the name here, unlike ObjectText, because the name, for example sha256, is
    // what the fetch below looks up.
    if (digestObject == nullptr || OBJ_obj2txt(digestName, sizeof(digestName), digestObject, 0) <= 0) {
        return NTE_BAD_SIGNATURE;
    }
    EVP_MD* md = EVP_MD_fetch(LibraryContext(), digestName, nullptr);
    if (md == nullptr) return NTE_BAD_SIGNATURE;
    // Releases the fetched digest on every return below.
    struct MdFree {
        EVP_MD* md;
        ~MdFree() { EVP_MD_free(md); }
    } freeMd{md};

    ASN1_OCTET_STRING** contentPointer = CMS_get0_content(cms);
    if (contentPointer == nullptr || *contentPointer == nullptr) return CRYPT_E_MSG_ERROR;
    const BYTE* content = ASN1_STRING_get0_data(*contentPointer);
    const std::size_t contentSize = static_cast<std::size_t>(ASN1_STRING_length(*contentPointer));
    EVP_PKEY* key = X509_get0_pubkey(certificate->x509.get());
    if (key == nullptr) return NTE_BAD_SIGNATURE;

    // With signed attributes the signature covers the attributes and not the content, so two
    // checks are needed: the content's digest must equal the messageDigest attribute, and the
    // signature must fit the attributes. Dropping the first would let changed content pass.
    if (CMS_signed_get_attr_count(signer) > 0) {
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int digestSize = 0;
        if (EVP_Digest(content, contentSize, digest, &digestSize, md, nullptr) != 1) return NTE_BAD_SIGNATURE;
        // Position -3 makes OpenSSL return null unless the attribute occurs exactly once and has
        // exactly one value; a value that isn't an octet string also gives null. An ambiguous
        // digest therefore fails as CRYPT_E_HASH_VALUE.
        auto* expected = static_cast<ASN1_OCTET_STRING*>(
            CMS_signed_get0_data_by_OBJ(signer, OBJ_nid2obj(NID_pkcs9_messageDigest), -3, V_ASN1_OCTET_STRING));
        // The lengths are compared first so that memcmp reads no further than the shorter
        // attribute reaches.
        if (expected == nullptr || static_cast<unsigned>(ASN1_STRING_length(expected)) != digestSize ||
            std::memcmp(ASN1_STRING_get0_data(expected), digest, digestSize) != 0) {
            return CRYPT_E_HASH_VALUE;
        }
        // CMS_SignerInfo_verify takes its key from the certificate attached to the signer, so it
        // has to be attached first. Setting null afterwards drops the reference taken on the
        // certificate.
        CMS_SignerInfo_set1_signer_cert(signer, certificate->x509.get());
        const int verified = CMS_SignerInfo_verify(signer);
        CMS_SignerInfo_set1_signer_cert(signer, nullptr);
        return verified == 1 ? 0 : NTE_BAD_SIGNATURE;
    }

    const ASN1_OCTET_STRING* signature = CMS_SignerInfo_get0_signature(signer);
    EvpMdCtxPtr ctx(EVP_MD_CTX_new());
    if (!ctx || signature == nullptr ||
        EVP_DigestVerifyInit_ex(ctx.get(), nullptr, EVP_MD_get0_name(md), LibraryContext(), nullptr, key, nullptr) != 1) {
        return NTE_BAD_SIGNATURE;
    }
    // Hashes the content and checks the signature in one call. It returns 1 only for a match; 0
    // and negative values both count as a bad signature.
    const int verified = EVP_DigestVerify(ctx.get(), ASN1_STRING_get0_data(signature),
                                          static_cast<std::size_t>(ASN1_STRING_length(signature)), content, contentSize);
    return verified == 1 ? 0 : NTE_BAD_SIGNATURE;
}

}  // namespace

HCRYPTMSG CryptMsgOpenToDecode(DWORD /*dwMsgEncodingType*/, DWORD dwFlags, DWORD dwMsgType, ULONG_PTR hCryptProv,
                               void* pRecipientInfo, void* pStreamInfo) {
    // Flags, a provider, recipient information and streaming are refused up front instead of being
    // ignored.
    if (dwFlags != 0 || hCryptProv != 0 || pRecipientInfo != nullptr || pStreamInfo != nullptr) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return nullptr;
    }
    auto message = std::make_unique<Message>();
    message->type = dwMsgType;
    auto& messages = Messages();
    std::lock_guard lock(messages.mutex);
    // Inserting comes before release, so if the insertion throws, the unique_ptr still frees the
    // message.
    messages.live.insert(message.get());
    return message.release();
}

// Collects bytes until a final update, then decodes them together: 100 bytes followed by a final
// 50 are parsed as one 150-byte message. The final call may itself bring no bytes.
BOOL CryptMsgUpdate(HCRYPTMSG hCryptMsg, const BYTE* pbData, DWORD cbData, BOOL fFinal) {
    Message* message = Lookup(hCryptMsg);
    if (message == nullptr) return 0;
    if (message->cms) {
        SetLastError(CRYPT_E_MSG_ERROR);
        return 0;
    }
    if (cbData > 0 && pbData == nullptr) {
        SetLastError(E_INVALIDARG_ERROR);
        return 0;
    }
    if (cbData > 0) message->pending.insert(message->pending.end(), pbData, pbData + cbData);
    if (!fFinal) return 1;

    // The decoder advances the pointer it is given, so it gets a separate cursor.
    const unsigned char* cursor = message->pending.data();
    message->cms.reset(d2i_CMS_ContentInfo(nullptr, &cursor, static_cast<long>(message->pending.size())));
    // Cleared on failure too, so a later update starts from an empty buffer. The decoded structure
    // doesn't refer to these bytes.
    message->pending.clear();
    if (!message->cms) {
        SetLastError(CRYPT_E_ASN1_BADTAG);
        return 0;
    }
    const DWORD type = MessageType(CMS_get0_type(message->cms.get()));
    if (message->type != 0 && message->type != type) {
        // Dropping the decoded message keeps parameters unavailable after a type mismatch. The
        // expected type stays as it was for another attempt.
        message->cms.reset();
        SetLastError(CRYPT_E_UNEXPECTED_MSG_TYPE);
        return 0;
    }
    message->type = type;
    if (type == CMSG_SIGNED) {
        // The get1 call returns a new stack with its own references, so both the stack and its
        // certificates are released after the loop.
        STACK_OF(X509)* certificates = CMS_get1_certs(message->cms.get());
        for (int i = 0; certificates != nullptr && i < sk_X509_num(certificates); ++i) {
            unsigned char* der = nullptr;
            const int size = i2d_X509(sk_X509_value(certificates, i), &der);
            // With der null on entry, i2d_X509 allocates the buffer, which is copied here and then
            // freed. A certificate that can't be encoded is left out and so isn't counted.
            if (size > 0) message->certificates.emplace_back(der, der + size);
            OPENSSL_free(der);
        }
        sk_X509_pop_free(certificates, X509_free);
    }
    return 1;
}

// The checks narrow step by step: the type is available for any decoded message, the content for
// data and signed messages, and certificates and signers for signed ones. A new parameter has to
// go after the check that fits it.
BOOL CryptMsgGetParam(HCRYPTMSG hCryptMsg, DWORD dwParamType, DWORD dwIndex, void* pvData, DWORD* pcbData) {
    Message* message = Lookup(hCryptMsg);
    if (message == nullptr) return 0;
    if (pcbData == nullptr) {
        SetLastError(E_INVALIDARG_ERROR);
        return 0;
    }
    if (!message->cms) {
        SetLastError(CRYPT_E_STREAM_MSG_NOT_READY);
        return 0;
    }
    if (dwParamType == CMSG_TYPE_PARAM) return PutDword(message->type, pvData, pcbData);
    if (message->type != CMSG_SIGNED && message->type != CMSG_DATA) {
        SetLastError(CRYPT_E_INVALID_MSG_TYPE);
        return 0;
    }
    if (dwParamType == CMSG_CONTENT_PARAM) {
        const std::vector<BYTE> content = Content(message->cms.get());
        return PutBytes(content.data(), content.size(), pvData, pcbData);
    }
    if (message->type != CMSG_SIGNED) {
        SetLastError(CRYPT_E_INVALID_MSG_TYPE);
        return 0;
    }
    STACK_OF(CMS_SignerInfo)* signers = CMS_get0_SignerInfos(message->cms.get());
    // For a null stack OpenSSL's count would be -1, so 0 is used instead.
    const int signerCount = signers != nullptr ? sk_CMS_SignerInfo_num(signers) : 0;
    switch (dwParamType) {
        case CMSG_CERT_COUNT_PARAM:
            return PutDword(static_cast<DWORD>(message->certificates.size()), pvData, pcbData);
        case CMSG_CERT_PARAM:
            if (dwIndex >= message->certificates.size()) {
                SetLastError(CRYPT_E_INVALID_INDEX);
                return 0;
            }
            return PutBytes(message->certificates[dwIndex].data(), message->certificates[dwIndex].size(), pvData,
                            pcbData);
        case CMSG_SIGNER_COUNT_PARAM:
            return PutDword(static_cast<DWORD>(signerCount), pvData, pcbData);
        case CMSG_SIGNER_INFO_PARAM:
            if (static_cast<int>(dwIndex) >= signerCount) {
                SetLastError(CRYPT_E_INVALID_INDEX);
                return 0;
            }
            return PutSignerInfo(sk_CMS_SignerInfo_value(signers, static_cast<int>(dwIndex)), pvData, pcbData);
        default:
            SetLastError(ERROR_NOT_SUPPORTED);
            return 0;
    }
}

// Supports one operation, checking a signer's signature against a certificate context given by the
// caller. The message must already be decoded and signed.
BOOL CryptMsgControl(HCRYPTMSG hCryptMsg, DWORD /*dwFlags*/, DWORD dwCtrlType, const void* pvCtrlPara) {
    Message* message = Lookup(hCryptMsg);
    if (message == nullptr) return 0;
    if (dwCtrlType != CMSG_CTRL_VERIFY_SIGNATURE_EX) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return 0;
    }
    const auto* para = static_cast<const CMSG_CTRL_VERIFY_SIGNATURE_EX_PARA*>(pvCtrlPara);
    if (para == nullptr || para->dwSignerType != CMSG_VERIFY_SIGNER_CERT) {
        SetLastError(para == nullptr ? E_INVALIDARG_ERROR : ERROR_NOT_SUPPORTED);
        return 0;
    }
    if (!message->cms || message->type != CMSG_SIGNED) {
        SetLastError(CRYPT_E_INVALID_MSG_TYPE);
        return 0;
    }
    CertContextImpl* certificate = LookupCertContext(static_cast<PCCERT_CONTEXT>(para->pvSigner));
    // No code is set here, so the last error stays as LookupCertContext left it.
    if (certificate == nullptr) return 0;
    STACK_OF(CMS_SignerInfo)* signers = CMS_get0_SignerInfos(message->cms.get());
    if (signers == nullptr || static_cast<int>(para->dwSignerIndex) >= sk_CMS_SignerInfo_num(signers)) {
        SetLastError(CRYPT_E_INVALID_INDEX);
        return 0;
    }
    const DWORD error =
        VerifySigner(message->cms.get(), sk_CMS_SignerInfo_value(signers, static_cast<int>(para->dwSignerIndex)),
                     certificate);
    if (error != 0) {
        SetLastError(error);
        return 0;
    }
    return 1;
}

// Closing null succeeds and does nothing.
BOOL CryptMsgClose(HCRYPTMSG hCryptMsg) {
    if (hCryptMsg == nullptr) return 1;
    {
        auto& messages = Messages();
        std::lock_guard lock(messages.mutex);
        // Erasing and testing in one step under the lock lets just one of two competing closes
        // reach the delete; the other gets ERROR_INVALID_HANDLE.
        if (messages.live.erase(hCryptMsg) == 0) {
            SetLastError(ERROR_INVALID_HANDLE);
            return 0;
        }
    }
    delete static_cast<Message*>(hCryptMsg);
    return 1;
}

}  // namespace Platform
