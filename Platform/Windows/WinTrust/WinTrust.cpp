/*
 * Finds the signature embedded in a PE or ELF file and either hands out its message or judges the
 * file by it. Both public calls open the file and locate the signature first. WinVerifyTrustEx
 * then checks the file's bytes against the message through OpenSSL, which yields a VerifiedSigner,
 * and passes that to CheckSigner for the certificate chain and the usage. CryptQueryObject
 * verifies nothing: it decodes the message and returns it with a store of its certificates.
 * Nothing found by one call is reused by the other, so the file is read afresh each time.
 */
#include "Platform/Windows/WinTrust/WinTrust.h"

#include <openssl/asn1.h>
#include <openssl/cms.h>
#include <openssl/objects.h>
#include <openssl/pkcs7.h>
#include <openssl/x509v3.h>

#include <cstring>
#include <memory>
#include <vector>

#include "Platform/Windows/Crypto/OpenSslSupport.h"
#include "Platform/Windows/System/LastError.h"
#include "Platform/Windows/WinTrust/EmbeddedSignature.h"

namespace Platform {
namespace {

using namespace WinTrustDetail;
using Bytes = std::vector<std::uint8_t>;

// The content type of Authenticode's signed content (SpcIndirectDataContent).
constexpr const char* kSpcIndirectDataOid = "1.3.6.1.4.1.311.2.1.4";

// Keeps the low 16 bits and puts the Win32 facility above them: error 2 becomes 0x80070002. Zero
// stays 0, so success does not turn into a failure code.
LONG HResultFromWin32(DWORD error) {
    return error == 0 ? 0 : static_cast<LONG>((error & 0xFFFF) | 0x80070000u);
}

// These deleters let unique_ptr own OpenSSL objects, so the many early returns below need no
// cleanup of their own.
struct Pkcs7Deleter {
    void operator()(PKCS7* p) const { PKCS7_free(p); }
};
struct CmsDeleter {
    void operator()(CMS_ContentInfo* c) const { CMS_ContentInfo_free(c); }
};
struct BioDeleter {
    void operator()(BIO* b) const { BIO_free(b); }
};
struct X509SigDeleter {
    void operator()(X509_SIG* s) const { X509_SIG_free(s); }
};
// Frees the items along with the stack that holds them.
struct SequenceDeleter {
    void operator()(ASN1_SEQUENCE_ANY* s) const { sk_ASN1_TYPE_pop_free(s, ASN1_TYPE_free); }
};
struct MdDeleter {
    void operator()(EVP_MD* md) const { EVP_MD_free(md); }
};
// Drops one reference per certificate as well as the stack. It fits stacks whose references belong
// to the caller, as from CMS_get1_certs, and not the borrowed ones that TakeSigner receives as
// signers.
struct X509StackDeleter {
    void operator()(STACK_OF(X509)* s) const { sk_X509_pop_free(s, X509_free); }
};

// The signer and the certificates a verified message carries.
struct VerifiedSigner {
    // Holds its own reference, so it outlives the parsed message it came from.
    Crypto::X509Ptr signer;
    std::vector<Crypto::X509Ptr> certificates;
};

// Keeps the first signer (taking over the stack `signers`, which holds borrowed certificates)
// and a reference to each certificate the message carries.
LONG TakeSigner(STACK_OF(X509)* signers, STACK_OF(X509)* carried, VerifiedSigner& result) {
    // A null stack is how OpenSSL reports that it found no signers. Freeing null does nothing, so
    // one branch serves both the null and the empty stack.
    if (signers == nullptr || sk_X509_num(signers) < 1) {
        sk_X509_free(signers);
        return TRUST_E_BAD_DIGEST;
    }
    X509* signer = sk_X509_value(signers, 0);
    // The reference must be taken here because the certificate belongs to the message, which is
    // freed when the calling verifier returns.
    X509_up_ref(signer);
    result.signer.reset(signer);
    // Frees the stack alone; popping its certificates too would release references the message
    // still owns.
    sk_X509_free(signers);
    // A message without certificates may give a null stack, which leaves the list empty and is no
    // error.
    for (int i = 0; carried != nullptr && i < sk_X509_num(carried); ++i) {
        X509* certificate = sk_X509_value(carried, i);
        X509_up_ref(certificate);
        result.certificates.emplace_back(certificate);
    }
    return 0;
}

// The Authenticode message of a PE file: its image digest must match the one the signed
// content names, and the signature over that content must verify with the signer's
// certificate from the message.
// The image digest of a PE file, read in chunks so that a large file is never held whole.
bool DigestImage(SignedFile& file, const EmbeddedSignature& signature, const EVP_MD* md, unsigned char* digest,
                 unsigned int& digestLength) {
    Crypto::EvpMdCtxPtr context(EVP_MD_CTX_new());
    if (!context || EVP_DigestInit_ex(context.get(), md, nullptr) != 1) return false;
    // Chunks are 1 MiB, so a span of 2.5 MiB takes reads of 1, 1 and 0.5 MiB.
    Bytes chunk(1u << 20);
    // The spans must be hashed in file order, since the digest depends on the sequence of bytes
    // and not just on their set.
    for (auto [begin, end] : ImageDigestSpans(file.Size(), signature)) {
        while (begin < end) {
            const std::size_t count = static_cast<std::size_t>(std::min<std::uint64_t>(end - begin, chunk.size()));
            // A short read fails the whole digest; hashing what did arrive would give a digest of
            // other content.
            if (!file.Read(begin, chunk.data(), count) || EVP_DigestUpdate(context.get(), chunk.data(), count) != 1) {
                return false;
            }
            begin += count;
        }
    }
    return EVP_DigestFinal_ex(context.get(), digest, &digestLength) == 1;
}

// Works in two steps that both have to hold: the image must hash to the digest named in the signed
// content, and the signature must cover that content. The first alone would accept a digest
// anybody wrote, the second alone would say nothing about the file.
LONG VerifyPe(SignedFile& file, const EmbeddedSignature& signature, VerifiedSigner& result) {
    const Bytes message = file.ReadRange(signature.messageOffset, signature.messageOffset + signature.messageSize);
    // The decoder moves the pointer it is given past what it reads, so it gets a copy and not the
    // vector's own.
    const unsigned char* p = message.data();
    std::unique_ptr<PKCS7, Pkcs7Deleter> p7(d2i_PKCS7(nullptr, &p, static_cast<long>(message.size())));
    if (!p7 || !PKCS7_type_is_signed(p7.get()) || p7->d.sign->contents == nullptr) return TRUST_E_BAD_DIGEST;
    PKCS7* contents = p7->d.sign->contents;
    ASN1_OBJECT* spcOid = OBJ_txt2obj(kSpcIndirectDataOid, 1);
    const bool isSpc = contents->type != nullptr && OBJ_cmp(contents->type, spcOid) == 0;
    ASN1_OBJECT_free(spcOid);
    // OpenSSL keeps content of a type it has no structure for as a generic ASN1_TYPE, so its kind
    // must be checked before the sequence member of the union is read.
    if (!isSpc || contents->d.other == nullptr || contents->d.other->type != V_ASN1_SEQUENCE) return TRUST_E_BAD_DIGEST;
    const ASN1_STRING* sequence = contents->d.other->value.sequence;
    // For a sequence held this way the string is the full encoding, with tag and length. Both the
    // parse below and the later search for the signed bytes start from it.
    const unsigned char* der = ASN1_STRING_get0_data(sequence);
    const long derLength = ASN1_STRING_length(sequence);

    // SpcIndirectDataContent ::= SEQUENCE { data, messageDigest DigestInfo }.
    const unsigned char* q = der;
    // Decoding moves q and leaves der at the start, where the signature step needs it again.
    std::unique_ptr<ASN1_SEQUENCE_ANY, SequenceDeleter> items(d2i_ASN1_SEQUENCE_ANY(nullptr, &q, derLength));
    if (!items || sk_ASN1_TYPE_num(items.get()) != 2) return TRUST_E_BAD_DIGEST;
    // Item 0 describes the kind of file and is not examined here; item 1 is the DigestInfo with
    // the algorithm and the expected digest.
    const ASN1_TYPE* digestItem = sk_ASN1_TYPE_value(items.get(), 1);
    if (digestItem->type != V_ASN1_SEQUENCE) return TRUST_E_BAD_DIGEST;
    const unsigned char* d = ASN1_STRING_get0_data(digestItem->value.sequence);
    std::unique_ptr<X509_SIG, X509SigDeleter> digestInfo(
        d2i_X509_SIG(nullptr, &d, ASN1_STRING_length(digestItem->value.sequence)));
    if (!digestInfo) return TRUST_E_BAD_DIGEST;
    const X509_ALGOR* algorithm = nullptr;
    const ASN1_OCTET_STRING* expected = nullptr;
    X509_SIG_get0(digestInfo.get(), &algorithm, &expected);
    const ASN1_OBJECT* algorithmOid = nullptr;
    X509_ALGOR_get0(&algorithmOid, nullptr, nullptr, algorithm);
    // The message chooses the digest algorithm, which is looked up by its short name in the
    // facility's own library context. One that the context does not provide gives null and ends as
    // a bad digest.
    std::unique_ptr<EVP_MD, MdDeleter> md(
        EVP_MD_fetch(Crypto::LibraryContext(), OBJ_nid2sn(OBJ_obj2nid(algorithmOid)), nullptr));
    if (!md) return TRUST_E_BAD_DIGEST;

    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digestLength = 0;
    // The lengths are compared before the bytes, so memcmp cannot run past a shorter expected
    // digest.
    if (!DigestImage(file, signature, md.get(), digest, digestLength) || static_cast<int>(digestLength) != ASN1_STRING_length(expected) ||
        std::memcmp(digest, ASN1_STRING_get0_data(expected), digestLength) != 0) {
        return TRUST_E_BAD_DIGEST;
    }

    // The signed bytes are the content's value, without its tag and length.
    const unsigned char* value = der;
    long valueLength = 0;
    int tag = 0;
    int tagClass = 0;
    // Moves value past the header and sets valueLength: for a header of 30 82 01 00 it steps over
    // four bytes and reports 256. Bit 0x80 of the result marks a header that does not parse.
    if (ASN1_get_object(&value, &valueLength, &tag, &tagClass, derLength) & 0x80) return TRUST_E_BAD_DIGEST;
    std::unique_ptr<BIO, BioDeleter> signedBytes(BIO_new_mem_buf(value, static_cast<int>(valueLength)));
    // PKCS7_NOVERIFY leaves out the chain check and not the signature check. The chain is judged
    // later by CheckSigner against the machine's own stores.
    if (PKCS7_verify(p7.get(), nullptr, nullptr, signedBytes.get(), nullptr, PKCS7_NOVERIFY) != 1) {
        return static_cast<LONG>(NTE_BAD_SIGNATURE);
    }
    return TakeSigner(PKCS7_get0_signers(p7.get(), nullptr, 0), p7->d.sign->cert, result);
}

// The appended CMS message of an ELF file, detached over every byte before it.
LONG VerifyElf(SignedFile& file, const EmbeddedSignature& signature, VerifiedSigner& result) {
    const Bytes message = file.ReadRange(signature.messageOffset, signature.messageOffset + signature.messageSize);
    const unsigned char* p = message.data();
    // The message is parsed before the content is read, so a malformed one costs no read of the
    // file's body.
    std::unique_ptr<CMS_ContentInfo, CmsDeleter> cms(d2i_CMS_ContentInfo(nullptr, &p, static_cast<long>(message.size())));
    if (!cms) return TRUST_E_BAD_DIGEST;
    const Bytes signedBytes = file.ReadRange(0, signature.messageOffset);
    std::unique_ptr<BIO, BioDeleter> content(BIO_new_mem_buf(signedBytes.data(), static_cast<int>(signedBytes.size())));
    // CMS_BINARY keeps OpenSSL from converting line ends, which would alter the bytes of a program
    // before they are hashed. The other flag leaves the certificate chain to CheckSigner.
    if (CMS_verify(cms.get(), nullptr, nullptr, content.get(), nullptr, CMS_BINARY | CMS_NO_SIGNER_CERT_VERIFY) != 1) {
        return TRUST_E_BAD_DIGEST;
    }
    std::unique_ptr<STACK_OF(X509), X509StackDeleter> certificates(CMS_get1_certs(cms.get()));
    // The signers are known only after a successful CMS_verify, so this call cannot move above it.
    return TakeSigner(CMS_get0_signers(cms.get()), certificates.get(), result);
}

// With a null output pointer i2d_X509 allocates the buffer itself, which must go back through
// OPENSSL_free. A failed encoding comes back as an empty vector.
Bytes Encode(X509* certificate) {
    unsigned char* der = nullptr;
    const int length = i2d_X509(certificate, &der);
    if (length <= 0) return {};
    Bytes bytes(der, der + length);
    OPENSSL_free(der);
    return bytes;
}

// The signer's chain to the machine's trusted roots, at the clock's time, and its usage.
LONG CheckSigner(const VerifiedSigner& verified) {
    const Bytes leaf = Encode(verified.signer.get());
    // The certificate crosses from OpenSSL to the Windows-shaped calls as DER, the form both sides
    // read.
    PCCERT_CONTEXT context = CertCreateCertificateContext(X509_ASN_ENCODING, leaf.data(), static_cast<DWORD>(leaf.size()));
    if (context == nullptr) return TRUST_E_BAD_DIGEST;
    // The message's certificates are offered to the chain builder through a temporary store. They
    // can help to link the leaf to its issuer; being in this store does not make one a root of the
    // machine.
    HCERTSTORE carried = CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr);
    for (const auto& certificate : verified.certificates) {
        const Bytes der = Encode(certificate.get());
        CertAddEncodedCertificateToStore(carried, X509_ASN_ENCODING, der.data(), static_cast<DWORD>(der.size()),
                                         CERT_STORE_ADD_ALWAYS, nullptr);
    }
    CERT_CHAIN_PARA chainPara{};
    chainPara.cbSize = sizeof(chainPara);
    PCCERT_CHAIN_CONTEXT chain = nullptr;
    LONG result = 0;
    // The null third argument passes no time of its own, so validity is judged at the present
    // time.
    if (!CertGetCertificateChain(HCCE_LOCAL_MACHINE, context, nullptr, carried, &chainPara, 0, nullptr, &chain)) {
        result = HResultFromWin32(GetLastError());
    } else {
        CERT_CHAIN_POLICY_PARA policyPara{sizeof(CERT_CHAIN_POLICY_PARA), 0, nullptr};
        CERT_CHAIN_POLICY_STATUS status{sizeof(CERT_CHAIN_POLICY_STATUS), 0, -1, -1, nullptr};
        // Success of this call means only that the policy was evaluated. The verdict itself is in
        // status.dwError, where 0 means the chain passed.
        if (!CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_BASE, chain, &policyPara, &status)) {
            result = HResultFromWin32(GetLastError());
        } else {
            result = static_cast<LONG>(status.dwError);
        }
        CertFreeCertificateChain(chain);
    }
    // The store and the context are released ahead of the return below, so a failed chain takes
    // the same cleanup path as a good one.
    CertCloseStore(carried, 0);
    CertFreeCertificateContext(context);
    if (result != 0) return result;

    // A leaf that names its usages must name code signing (or any usage).
    X509* signer = verified.signer.get();
    // The flag tells whether the extension is there at all. Without it the leaf is not restricted
    // and passes; a leaf that names server authentication alone fails.
    if ((X509_get_extension_flags(signer) & EXFLAG_XKUSAGE) != 0 &&
        (X509_get_extended_key_usage(signer) & (XKU_CODE_SIGN | XKU_ANYEKU)) == 0) {
        return static_cast<LONG>(CERT_E_WRONG_USAGE);
    }
    return 0;
}

// The message as the CMS decoder takes it. Authenticode's PKCS #7 carries its content as a
// bare SEQUENCE, which CMS (expecting an OCTET STRING) refuses; the copy handed to the decoder
// carries the same bytes as data. Signer information and certificates are unchanged; the
// signature is checked on the original by WinVerifyTrustEx, never through this message.
Bytes MessageForDecoding(Bytes original, SignedFileKind kind) {
    // The ELF message is already CMS and goes through unchanged. Wherever the rewriting cannot be
    // done, the original bytes are returned too, and the decoder decides about them.
    if (kind != SignedFileKind::Pe) return original;
    const unsigned char* p = original.data();
    std::unique_ptr<PKCS7, Pkcs7Deleter> p7(d2i_PKCS7(nullptr, &p, static_cast<long>(original.size())));
    if (!p7 || !PKCS7_type_is_signed(p7.get()) || p7->d.sign->contents == nullptr ||
        PKCS7_type_is_data(p7->d.sign->contents)) {
        return original;
    }
    const ASN1_TYPE* other = p7->d.sign->contents->d.other;
    if (other == nullptr || other->type != V_ASN1_SEQUENCE) return original;
    // The new content takes the sequence with its tag and length, as the payload of an octet
    // string. On success PKCS7_set_content takes ownership of data and frees the old contents, so
    // other must not be used after it; on failure data is still ours to free.
    PKCS7* data = PKCS7_new();
    if (data == nullptr || PKCS7_set_type(data, NID_pkcs7_data) != 1 ||
        ASN1_OCTET_STRING_set(data->d.data, ASN1_STRING_get0_data(other->value.sequence),
                              ASN1_STRING_length(other->value.sequence)) != 1 ||
        PKCS7_set_content(p7.get(), data) != 1) {
        PKCS7_free(data);
        return original;
    }
    unsigned char* der = nullptr;
    const int length = i2d_PKCS7(p7.get(), &der);
    if (length <= 0) return original;
    Bytes rewritten(der, der + length);
    OPENSSL_free(der);
    return rewritten;
}

}  // namespace

// The outputs are written only once the message has decoded, so a failure leaves them untouched
// and reports through the last error. On success the caller owns the store and the message it
// asked for and must close both.
BOOL CryptQueryObject(DWORD dwObjectType, const void* pvObject, DWORD dwExpectedContentTypeFlags,
                      DWORD /*dwExpectedFormatTypeFlags*/, DWORD dwFlags, DWORD* pdwMsgAndCertEncodingType,
                      DWORD* pdwContentType, DWORD* pdwFormatType, HCERTSTORE* phCertStore, HCRYPTMSG* phMsg,
                      const void** ppvContext) {
    // The expected-content mask may carry other bits as well; it is enough that the embedded PKCS
    // #7 bit, 1 << 10, is among them.
    if (dwObjectType != CERT_QUERY_OBJECT_FILE || pvObject == nullptr || dwFlags != 0 || ppvContext != nullptr ||
        (dwExpectedContentTypeFlags & CERT_QUERY_CONTENT_FLAG_PKCS7_SIGNED_EMBED) == 0) {
        SetLastError(static_cast<DWORD>(0x80070057u));  // E_INVALIDARG
        return 0;
    }
    SignedFile file;
    if (const DWORD error = file.Open(static_cast<const wchar_t*>(pvObject)); error != 0) {
        SetLastError(static_cast<DWORD>(HResultFromWin32(error)));
        return 0;
    }
    EmbeddedSignature signature;
    if (!FindEmbeddedSignature(file, signature)) {
        SetLastError(CRYPT_E_NO_MATCH);
        return 0;
    }
    const Bytes encoded = MessageForDecoding(
        file.ReadRange(signature.messageOffset, signature.messageOffset + signature.messageSize), signature.kind);
    HCRYPTMSG message = CryptMsgOpenToDecode(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, 0, 0, 0, nullptr, nullptr);
    // The final argument marks this as the last piece, since the whole message is given at once.
    if (message == nullptr || !CryptMsgUpdate(message, encoded.data(), static_cast<DWORD>(encoded.size()), 1)) {
        // The error is saved before the message is closed, because closing may set another one.
        const DWORD error = GetLastError();
        if (message != nullptr) CryptMsgClose(message);
        SetLastError(error);
        return 0;
    }
    HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr);
    DWORD count = 0;
    DWORD countSize = sizeof(count);
    // A failure to read the count or a certificate does not fail the query; the store then holds
    // fewer certificates or none.
    if (CryptMsgGetParam(message, CMSG_CERT_COUNT_PARAM, 0, &count, &countSize)) {
        for (DWORD i = 0; i < count; ++i) {
            DWORD size = 0;
            // The first call, without a buffer, asks for the size, and the second fills a buffer
            // of that size.
            if (!CryptMsgGetParam(message, CMSG_CERT_PARAM, i, nullptr, &size)) continue;
            Bytes der(size);
            if (CryptMsgGetParam(message, CMSG_CERT_PARAM, i, der.data(), &size)) {
                CertAddEncodedCertificateToStore(store, X509_ASN_ENCODING, der.data(), size, CERT_STORE_ADD_ALWAYS,
                                                 nullptr);
            }
        }
    }
    if (pdwMsgAndCertEncodingType != nullptr) *pdwMsgAndCertEncodingType = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;
    if (pdwContentType != nullptr) *pdwContentType = CERT_QUERY_CONTENT_PKCS7_SIGNED_EMBED;
    if (pdwFormatType != nullptr) *pdwFormatType = CERT_QUERY_FORMAT_BINARY;
    // A store or message the caller did not ask for is closed here, since nobody else could
    // release it.
    if (phCertStore != nullptr) {
        *phCertStore = store;
    } else {
        CertCloseStore(store, 0);
    }
    if (phMsg != nullptr) {
        *phMsg = message;
    } else {
        CryptMsgClose(message);
    }
    return 1;
}

// The arguments are checked in order, so an unknown action is reported even when the data is
// unusable too. Integrity comes before the chain: an altered file gives its digest or signature
// error whoever signed it.
LONG WinVerifyTrustEx(HWND /*hwnd*/, const GUID* pgActionID, WINTRUST_DATA* pWinTrustData) {
    if (pgActionID == nullptr || !(*pgActionID == WINTRUST_ACTION_GENERIC_VERIFY_V2)) return TRUST_E_PROVIDER_UNKNOWN;
    if (pWinTrustData == nullptr || pWinTrustData->dwUnionChoice != WTD_CHOICE_FILE || pWinTrustData->pFile == nullptr ||
        pWinTrustData->pFile->pcwszFilePath == nullptr) {
        return TRUST_E_SUBJECT_FORM_UNKNOWN;
    }
    // Answered before the file is opened, so closing works after the file is gone. The checks
    // above still apply, so a close call has to name a file as well.
    if (pWinTrustData->dwStateAction == WTD_STATEACTION_CLOSE) return 0;

    SignedFile file;
    if (const DWORD error = file.Open(pWinTrustData->pFile->pcwszFilePath); error != 0) return HResultFromWin32(error);
    EmbeddedSignature signature;
    if (!FindEmbeddedSignature(file, signature)) return TRUST_E_NOSIGNATURE;
    VerifiedSigner verified;
    const LONG result = signature.kind == SignedFileKind::Pe ? VerifyPe(file, signature, verified)
                                                             : VerifyElf(file, signature, verified);
    if (result != 0) return result;
    return CheckSigner(verified);
}

}  // namespace Platform
