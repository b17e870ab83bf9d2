// Certificate contexts: decoding, reference counts, names, hash properties and the import of
// a certificate's public key.
#include <openssl/asn1.h>
#include <openssl/objects.h>
#include <openssl/x509.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <mutex>
#include <unordered_set>

#include "Platform/Windows/Crypto/CertInternal.h"
#include "Platform/Windows/System/Clock.h"
#include "Platform/Windows/System/LastError.h"
#include "Platform/Windows/System/WideText.h"

namespace Platform {
namespace Crypto {
namespace {

// Turns DER certificates into reference-counted CERT_CONTEXT objects, answers questions about them
// and builds a public key handle from a certificate's key info. NewCertContext copies the decoded
// parts into buffers of the context, points the public CERT_INFO at them and registers the
// context's address in a mutex-guarded set. Functions that are handed a context check it with
// LookupCertContext, which accepts only registered addresses, and Release takes the address out
// before deleting. A small DER reader and writer split encoded elements apart and rebuild a
// SubjectPublicKeyInfo for OpenSSL.
struct LiveContexts {
    std::mutex mutex;
    std::unordered_set<const CERT_CONTEXT*> live;
};

LiveContexts& Contexts() {
    static LiveContexts* contexts = new LiveContexts();
    return *contexts;
}

// One DER element: tag, and the span of its value.
bool ReadElement(const BYTE*& cursor, const BYTE* end, BYTE& tag, const BYTE*& value, std::size_t& length) {
    // Two bytes are the least a tag and a length can take. On success value points into the
    // caller's buffer, and cursor stands behind the element, ready for the next one.
    if (end - cursor < 2) return false;
    tag = *cursor++;
    std::size_t size = *cursor++;
    // With the top bit set, the low seven bits count the length octets that follow, highest first:
    // 82 01 0A gives two octets and a size of 266. A count of zero, the indefinite form that DER
    // does not allow, is refused, and so is a length too wide for size_t.
    if (size & 0x80) {
        const std::size_t octets = size & 0x7F;
        if (octets == 0 || octets > sizeof(std::size_t) || static_cast<std::size_t>(end - cursor) < octets) return false;
        size = 0;
        for (std::size_t i = 0; i < octets; ++i) size = (size << 8) | *cursor++;
    }
    if (static_cast<std::size_t>(end - cursor) < size) return false;
    value = cursor;
    length = size;
    cursor += size;
    return true;
}

// Writes the shortest DER length. Below 128 it is a single byte; otherwise the octets are gathered
// lowest first and pushed in reverse after a count byte, so 300 (0x12C) becomes 82 01 2C.
void AppendLength(std::vector<BYTE>& out, std::size_t length) {
    if (length < 0x80) {
        out.push_back(static_cast<BYTE>(length));
        return;
    }
    BYTE octets[sizeof(std::size_t)];
    int count = 0;
    while (length > 0) {
        octets[count++] = static_cast<BYTE>(length & 0xFF);
        length >>= 8;
    }
    out.push_back(static_cast<BYTE>(0x80 | count));
    while (count > 0) out.push_back(octets[--count]);
}

void AppendElement(std::vector<BYTE>& out, BYTE tag, const std::vector<BYTE>& value) {
    out.push_back(tag);
    AppendLength(out, value.size());
    out.insert(out.end(), value.begin(), value.end());
}

std::string ObjectText(const ASN1_OBJECT* object) {
    char text[128] = {};
    // The last argument asks for the dotted number instead of a name. OBJ_obj2txt returns the
    // length the full text needs even when it was cut short, so the copy is capped at the 127
    // characters that fit.
    const int length = OBJ_obj2txt(text, sizeof(text), object, 1);
    return length > 0 ? std::string(text, std::min<std::size_t>(static_cast<std::size_t>(length), sizeof(text) - 1))
                      : std::string();
}

// The parameters of an algorithm identifier as DER (empty when absent).
std::vector<BYTE> AlgorithmParameters(const X509_ALGOR* algorithm) {
    unsigned char* der = nullptr;
    const int size = i2d_X509_ALGOR(algorithm, &der);
    std::vector<BYTE> parameters;
    if (size > 0) {
        const BYTE* cursor = der;
        const BYTE* end = der + size;
        BYTE tag = 0;
        const BYTE* value = nullptr;
        std::size_t length = 0;
        if (ReadElement(cursor, end, tag, value, length)) {
            // The first read opened the outer SEQUENCE. Its bounds are kept here because the
            // second read, which steps over the OID, overwrites value and length. What is left up
            // to innerEnd is the parameters with their own header, such as 05 00 for a DER NULL.
            const BYTE* inner = value;
            const BYTE* innerEnd = value + length;
            if (ReadElement(inner, innerEnd, tag, value, length)) parameters.assign(inner, innerEnd);
        }
    }
    OPENSSL_free(der);
    return parameters;
}

// FILETIME counts 100-nanosecond ticks from 1601 and Unix time seconds from 1970, so the
// 11644473600 seconds in between are added before scaling. The start of 1970 gives
// 116444736000000000 ticks. A missing or unreadable time becomes the zero FILETIME.
FILETIME TimeToFileTime(const ASN1_TIME* time) {
    std::tm tm{};
    if (time == nullptr || ASN1_TIME_to_tm(time, &tm) != 1) return FILETIME{0, 0};
    const std::int64_t seconds = timegm(&tm);
    const std::uint64_t ticks = static_cast<std::uint64_t>(seconds + 11644473600LL) * 10000000ULL;
    return FILETIME{static_cast<DWORD>(ticks & 0xFFFFFFFFu), static_cast<DWORD>(ticks >> 32)};
}

// Takes the first entry of the given kind, since the search starts from -1. An absent entry and
// one that cannot be converted both give an empty string, which lets CertGetNameStringW try its
// next choice.
std::wstring NameEntryText(const X509_NAME* name, int nid) {
    const int index = X509_NAME_get_index_by_NID(name, nid, -1);
    if (index < 0) return {};
    const ASN1_STRING* data = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, index));
    unsigned char* utf8 = nullptr;
    const int length = ASN1_STRING_to_UTF8(&utf8, data);
    if (length < 0) return {};
    std::wstring text = FromUtf8(std::string_view(reinterpret_cast<const char*>(utf8), static_cast<std::size_t>(length)));
    OPENSSL_free(utf8);
    return text;
}

}  // namespace

std::vector<BYTE> SerialToBlob(const ASN1_INTEGER* serial) {
    unsigned char* der = nullptr;
    const int size = i2d_ASN1_INTEGER(serial, &der);
    std::vector<BYTE> blob;
    if (size > 0) {
        const BYTE* cursor = der;
        BYTE tag = 0;
        const BYTE* value = nullptr;
        std::size_t length = 0;
        // Only the value octets are kept. Serial 128 is encoded 02 02 00 80, so the reversed blob
        // is 80 00: the zero octet that keeps the number positive stays in.
        if (ReadElement(cursor, der + size, tag, value, length)) blob.assign(value, value + length);
    }
    OPENSSL_free(der);
    std::reverse(blob.begin(), blob.end());
    return blob;
}

std::vector<BYTE> NameToBlob(const X509_NAME* name) {
    unsigned char* der = nullptr;
    const int size = i2d_X509_NAME(name, &der);
    std::vector<BYTE> blob;
    // Unlike the serial, a name keeps its outer tag and length.
    if (size > 0) blob.assign(der, der + size);
    OPENSSL_free(der);
    return blob;
}

std::int64_t ClockNowSeconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(GetClock().Now().time_since_epoch()).count();
}

CertContextImpl* NewCertContext(const BYTE* der, std::size_t size) {
    if (der == nullptr || size == 0) return nullptr;
    const unsigned char* cursor = der;
    // d2i_X509 moves the cursor past what it read, so der itself stays unchanged for the check,
    // the copy and the hashes below.
    X509Ptr x509(d2i_X509(nullptr, &cursor, static_cast<long>(size)));
    // Trailing bytes after the certificate mean the input was something else.
    if (!x509 || cursor != der + size) return nullptr;

    auto context = std::make_unique<CertContextImpl>();
    context->encoded.assign(der, der + size);
    context->serial = SerialToBlob(X509_get0_serialNumber(x509.get()));
    context->issuer = NameToBlob(X509_get_issuer_name(x509.get()));
    context->subject = NameToBlob(X509_get_subject_name(x509.get()));

    // Objects fetched here and for the key below still belong to x509, hence the copies into the
    // context's own strings and vectors.
    const X509_ALGOR* signature = X509_get0_tbs_sigalg(x509.get());
    const ASN1_OBJECT* signatureObject = nullptr;
    X509_ALGOR_get0(&signatureObject, nullptr, nullptr, signature);
    context->signatureAlgorithm = ObjectText(signatureObject);
    context->signatureParameters = AlgorithmParameters(signature);

    X509_PUBKEY* publicKey = X509_get_X509_PUBKEY(x509.get());
    ASN1_OBJECT* keyObject = nullptr;
    const unsigned char* keyBits = nullptr;
    int keyLength = 0;
    X509_ALGOR* keyAlgorithm = nullptr;
    if (X509_PUBKEY_get0_param(&keyObject, &keyBits, &keyLength, &keyAlgorithm, publicKey) != 1) return nullptr;
    context->keyAlgorithm = ObjectText(keyObject);
    context->keyParameters = AlgorithmParameters(keyAlgorithm);
    context->keyBits.assign(keyBits, keyBits + keyLength);

    unsigned int digestLength = 0;
    EVP_MD* sha1 = EVP_MD_fetch(LibraryContext(), "SHA1", nullptr);
    EVP_MD* md5 = EVP_MD_fetch(LibraryContext(), "MD5", nullptr);
    // Both digests run over the exact input bytes, so the SHA-1 is the usual certificate
    // thumbprint. If either algorithm is unavailable the whole context is refused.
    const bool hashed = sha1 != nullptr && md5 != nullptr &&
                        EVP_Digest(der, size, context->sha1.data(), &digestLength, sha1, nullptr) == 1 &&
                        EVP_Digest(der, size, context->md5.data(), &digestLength, md5, nullptr) == 1;
    EVP_MD_free(sha1);
    EVP_MD_free(md5);
    if (!hashed) return nullptr;

    // From here on info points into the buffers filled above, so they have to be complete by now
    // and must not be resized later. The context stays at one heap address until it is deleted,
    // which keeps these pointers valid.
    CERT_INFO& info = context->info;
    info.dwVersion = static_cast<DWORD>(X509_get_version(x509.get()));
    info.SerialNumber = {static_cast<DWORD>(context->serial.size()), context->serial.data()};
    info.SignatureAlgorithm.pszObjId = context->signatureAlgorithm.data();
    info.SignatureAlgorithm.Parameters = {static_cast<DWORD>(context->signatureParameters.size()),
                                          context->signatureParameters.data()};
    info.Issuer = {static_cast<DWORD>(context->issuer.size()), context->issuer.data()};
    info.NotBefore = TimeToFileTime(X509_get0_notBefore(x509.get()));
    info.NotAfter = TimeToFileTime(X509_get0_notAfter(x509.get()));
    info.Subject = {static_cast<DWORD>(context->subject.size()), context->subject.data()};
    info.SubjectPublicKeyInfo.Algorithm.pszObjId = context->keyAlgorithm.data();
    info.SubjectPublicKeyInfo.Algorithm.Parameters = {static_cast<DWORD>(context->keyParameters.size()),
                                                      context->keyParameters.data()};
    info.SubjectPublicKeyInfo.PublicKey = {static_cast<DWORD>(context->keyBits.size()), context->keyBits.data(), 0};

    context->x509 = std::move(x509);
    context->dwCertEncodingType = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;
    context->pbCertEncoded = context->encoded.data();
    context->cbCertEncoded = static_cast<DWORD>(context->encoded.size());
    context->pCertInfo = &context->info;
    context->hCertStore = nullptr;

    auto& contexts = Contexts();
    // Registration comes last, so only a complete context can be found by LookupCertContext.
    std::lock_guard lock(contexts.mutex);
    contexts.live.insert(context.get());
    return context.release();
}

CertContextImpl* LookupCertContext(PCCERT_CONTEXT context) {
    auto& contexts = Contexts();
    std::lock_guard lock(contexts.mutex);
    // The pointer is only compared as an address, so an unknown one is refused without being read.
    // No reference is added: the result is good for as long as the caller's own reference lasts.
    if (context == nullptr || !contexts.live.contains(context)) {
        SetLastError(E_INVALIDARG_ERROR);
        return nullptr;
    }
    return static_cast<CertContextImpl*>(const_cast<CERT_CONTEXT*>(context));
}

void AddReference(CertContextImpl* context) { context->references.fetch_add(1, std::memory_order_relaxed); }

void Release(CertContextImpl* context) {
    // fetch_sub returns the count before the decrement, so 1 means this was the last reference.
    // Acquire and release order make other threads' use of the context finish before the delete.
    if (context->references.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    {
        auto& contexts = Contexts();
        std::lock_guard lock(contexts.mutex);
        // The address leaves the set before the memory is freed; the other way round, a lookup
        // could accept a deleted context. The delete runs outside the lock and may drop the last
        // hold on the context's store.
        contexts.live.erase(context);
    }
    delete context;
}

}  // namespace Crypto

using namespace Crypto;

PCCERT_CONTEXT CertCreateCertificateContext(DWORD /*dwCertEncodingType*/, const BYTE* pbCertEncoded,
                                            DWORD cbCertEncoded) {
    if (pbCertEncoded == nullptr) {
        SetLastError(E_INVALIDARG_ERROR);
        return nullptr;
    }
    CertContextImpl* context = NewCertContext(pbCertEncoded, cbCertEncoded);
    // Empty input and trailing bytes end here as well; only a null pointer is reported as an
    // invalid argument.
    if (context == nullptr) SetLastError(CRYPT_E_ASN1_BADTAG);
    return context;
}

PCCERT_CONTEXT CertDuplicateCertificateContext(PCCERT_CONTEXT pCertContext) {
    if (pCertContext == nullptr) return nullptr;
    CertContextImpl* context = LookupCertContext(pCertContext);
    if (context == nullptr) return nullptr;
    // A duplicate is the same pointer with one more reference, so it needs its own
    // CertFreeCertificateContext.
    AddReference(context);
    return context;
}

BOOL CertFreeCertificateContext(PCCERT_CONTEXT pCertContext) {
    if (pCertContext == nullptr) return 1;
    CertContextImpl* context = LookupCertContext(pCertContext);
    if (context == nullptr) return 0;
    Release(context);
    return 1;
}

DWORD CertGetNameStringW(PCCERT_CONTEXT pCertContext, DWORD dwType, DWORD dwFlags, void* /*pvTypePara*/,
                         wchar_t* pszNameString, DWORD cchNameString) {
    // An unknown context leaves the text empty, and the result is then 1 for the terminator alone,
    // the same as for a name that is not there.
    CertContextImpl* context = LookupCertContext(pCertContext);
    std::wstring text;
    if (context != nullptr) {
        const X509_NAME* name = (dwFlags & CERT_NAME_ISSUER_FLAG) != 0 ? X509_get_issuer_name(context->x509.get())
                                                                       : X509_get_subject_name(context->x509.get());
        if (dwType == CERT_NAME_SIMPLE_DISPLAY_TYPE || dwType == CERT_NAME_FRIENDLY_DISPLAY_TYPE) {
            for (int nid : {NID_commonName, NID_organizationalUnitName, NID_organizationName, NID_pkcs9_emailAddress}) {
                text = NameEntryText(name, nid);
                if (!text.empty()) break;
            }
        } else if (dwType == CERT_NAME_EMAIL_TYPE) {
            text = NameEntryText(name, NID_pkcs9_emailAddress);
        }
    }
    // Lengths include the terminator. For "Test" needed is 5; a buffer of 3 receives "Te" and a
    // terminator and the function returns 3, while a null or zero-sized buffer only gets the 5
    // back.
    const DWORD needed = static_cast<DWORD>(text.size() + 1);
    if (pszNameString == nullptr || cchNameString == 0) return needed;
    const DWORD copied = std::min<DWORD>(needed - 1, cchNameString - 1);
    std::copy_n(text.data(), copied, pszNameString);
    pszNameString[copied] = L'\0';
    return copied + 1;
}

BOOL CertGetCertificateContextProperty(PCCERT_CONTEXT pCertContext, DWORD dwPropId, void* pvData, DWORD* pcbData) {
    CertContextImpl* context = LookupCertContext(pCertContext);
    if (context == nullptr) return 0;
    if (pcbData == nullptr) {
        SetLastError(E_INVALIDARG_ERROR);
        return 0;
    }
    const BYTE* value = nullptr;
    DWORD size = 0;
    if (dwPropId == CERT_SHA1_HASH_PROP_ID) {
        value = context->sha1.data();
        size = static_cast<DWORD>(context->sha1.size());
    } else if (dwPropId == CERT_MD5_HASH_PROP_ID) {
        value = context->md5.data();
        size = static_cast<DWORD>(context->md5.size());
    } else {
        SetLastError(CRYPT_E_NOT_FOUND);
        return 0;
    }
    // With no buffer the call is a size query and succeeds. With one too small it fails, but
    // pcbData still carries the size needed, 20 for SHA-1 and 16 for MD5.
    if (pvData == nullptr) {
        *pcbData = size;
        return 1;
    }
    if (*pcbData < size) {
        *pcbData = size;
        SetLastError(ERROR_MORE_DATA);
        return 0;
    }
    std::memcpy(pvData, value, size);
    *pcbData = size;
    return 1;
}

BOOL CryptImportPublicKeyInfoEx2(DWORD /*dwCertEncodingType*/, const CERT_PUBLIC_KEY_INFO* pInfo, DWORD /*dwFlags*/,
                                 void* /*pvAuxInfo*/, BCRYPT_KEY_HANDLE* phKey) {
    if (pInfo == nullptr || phKey == nullptr || pInfo->Algorithm.pszObjId == nullptr ||
        (pInfo->PublicKey.cbData > 0 && pInfo->PublicKey.pbData == nullptr)) {
        SetLastError(E_INVALIDARG_ERROR);
        return 0;
    }
    *phKey = nullptr;
    // Rebuild the DER SubjectPublicKeyInfo: SEQUENCE { SEQUENCE { OID, parameters }, BIT STRING }.
    ASN1_OBJECT* object = OBJ_txt2obj(pInfo->Algorithm.pszObjId, 1);
    if (object == nullptr) {
        SetLastError(CRYPT_E_ASN1_BADTAG);
        return 0;
    }
    unsigned char* oidDer = nullptr;
    const int oidSize = i2d_ASN1_OBJECT(object, &oidDer);
    ASN1_OBJECT_free(object);
    if (oidSize <= 0) {
        SetLastError(CRYPT_E_ASN1_BADTAG);
        return 0;
    }
    // i2d_ASN1_OBJECT writes the OID with its tag and length, so the bytes go straight into the
    // algorithm body. The parameters follow as given because they are expected as complete DER,
    // the form AlgorithmParameters produces.
    std::vector<BYTE> algorithm(oidDer, oidDer + oidSize);
    OPENSSL_free(oidDer);
    const CRYPT_OBJID_BLOB& parameters = pInfo->Algorithm.Parameters;
    if (parameters.cbData > 0 && parameters.pbData != nullptr) {
        algorithm.insert(algorithm.end(), parameters.pbData, parameters.pbData + parameters.cbData);
    }
    std::vector<BYTE> bits;
    // A BIT STRING value starts with a byte saying how many bits at its end are unused; for whole
    // octets it is 0.
    bits.push_back(static_cast<BYTE>(pInfo->PublicKey.cUnusedBits));
    bits.insert(bits.end(), pInfo->PublicKey.pbData, pInfo->PublicKey.pbData + pInfo->PublicKey.cbData);
    std::vector<BYTE> body;
    AppendElement(body, 0x30, algorithm);
    AppendElement(body, 0x03, bits);
    std::vector<BYTE> spki;
    AppendElement(spki, 0x30, body);

    const unsigned char* cursor = spki.data();
    EvpPkeyPtr key(d2i_PUBKEY_ex(nullptr, &cursor, static_cast<long>(spki.size()), LibraryContext(), nullptr));
    // Decoding the rebuilt bytes is what checks the caller's key data. Keys other than RSA may
    // decode, but are turned away with the same error.
    if (!key || !EVP_PKEY_is_a(key.get(), "RSA")) {
        SetLastError(CRYPT_E_ASN1_BADTAG);
        return 0;
    }
    *phKey = MakePublicKeyHandle(std::move(key));
    return 1;
}

}  // namespace Platform
