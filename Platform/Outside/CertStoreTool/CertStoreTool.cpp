// Keeps the certificate stores of the machine named by PLATFORM_ROOT, as an administrator does
// with the system's certificate tool: trusting a private certificate authority is adding its
// certificate to the machine's Root store.
//   certstore add <store> <file>                  every certificate of a PEM file, or one DER
//                                                 certificate, into the machine's <store>
//   certstore list <store>                        one line per certificate: SHA-1 thumbprint,
//                                                 subject, issuer (tab-separated)
//   certstore remove <store> <file|thumbprint>    takes the certificates out again
// <store> is a store name of the local machine: Root (trusted roots), CA (intermediates), My...
// Exit status: 0 done, 1 refused or failed (the reason on standard error), 2 usage.
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "Platform/Windows/Crypto/WinCrypt.h"
#include "Platform/Windows/System/LastError.h"
#include "Platform/Windows/System/WideText.h"

namespace {

using Platform::BYTE;
using Platform::DWORD;
using Certificate = std::vector<BYTE>;

// Goes to the calls that add, parse and look up a certificate, so all three read the bytes as the
// same kind of encoding.
constexpr DWORD kEncoding = Platform::X509_ASN_ENCODING | Platform::PKCS_7_ASN_ENCODING;
constexpr int kFailed = 1;
constexpr int kUsage = 2;

// Returns the exit status as well as printing, so main can end with it directly.
int Usage() {
    std::cerr << "usage: certstore add <store> <file> | list <store> | remove <store> <file|thumbprint>\n"
                 "       <store>: a store of the local machine, e.g. Root; <file>: PEM or DER certificates\n";
    return kUsage;
}

std::string Hex(DWORD value) {
    std::ostringstream text;
    text << "0x" << std::hex << value;
    return text.str();
}

// Every certificate of a PEM text, or nothing when a block is not a readable certificate.
std::optional<std::vector<Certificate>> FromPem(const std::string& bytes) {
    // The memory BIO reads straight from the string and keeps no copy, so the string must outlive
    // it.
    BIO* bio = BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size()));
    if (bio == nullptr) return std::nullopt;
    std::vector<Certificate> certificates;
    // Errors left by earlier calls would otherwise be mistaken for the reason the loop below
    // stopped.
    ERR_clear_error();
    // Each call returns the next certificate and moves on past it, skipping other text and blocks
    // of other kinds on the way.
    while (X509* x509 = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
        // With a null pointer i2d_X509 allocates the buffer itself, and the caller has to free it
        // with OPENSSL_free.
        unsigned char* der = nullptr;
        const int size = i2d_X509(x509, &der);
        if (size > 0) certificates.emplace_back(der, der + size);
        OPENSSL_free(der);
        X509_free(x509);
    }
    BIO_free(bio);
    // The reader stops at the end of the text ("no start line") or at a block it cannot read.
    const unsigned long error = ERR_peek_last_error();
    ERR_clear_error();
    // Running out of blocks is the normal end. Any other error means a damaged block, and then the
    // good certificates before it are dropped too, so a file is taken whole or not at all. A text
    // with no certificate also ends normally, which is why emptiness is tested separately.
    const bool atEnd = ERR_GET_LIB(error) == ERR_LIB_PEM && ERR_GET_REASON(error) == PEM_R_NO_START_LINE;
    if (!atEnd || certificates.empty()) return std::nullopt;
    return certificates;
}

// One DER certificate filling the whole file, or nothing.
std::optional<Certificate> FromDer(const std::string& bytes) {
    const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
    // d2i_X509 moves this pointer past what it parsed; the start is kept apart for the length
    // check below.
    const unsigned char* cursor = data;
    X509* x509 = d2i_X509(nullptr, &cursor, static_cast<long>(bytes.size()));
    ERR_clear_error();
    if (x509 == nullptr) return std::nullopt;
    // Parsing only proves that the bytes are a certificate. What is returned are the file's own
    // bytes, not a new encoding.
    X509_free(x509);
    // Refuses trailing data: an 800-byte certificate in an 802-byte file leaves the cursor two
    // bytes short of the end.
    if (cursor != data + bytes.size()) return std::nullopt;
    return Certificate(data, data + bytes.size());
}

// The certificates of a file, or nothing with the reason printed.
std::optional<std::vector<Certificate>> ReadCertificates(const std::string& file) {
    // Binary mode keeps DER bytes from being changed by line-end translation.
    std::ifstream stream(file, std::ios::binary);
    if (!stream) {
        std::cerr << "certstore: cannot read " << file << "\n";
        return std::nullopt;
    }
    const std::string bytes((std::istreambuf_iterator<char>(stream)), std::istreambuf_iterator<char>());
    // The content decides the format, not the file's extension. A text with a PEM marker that
    // fails to parse is not tried as DER; it goes on to the message below.
    if (bytes.find("-----BEGIN") != std::string::npos) {
        if (auto certificates = FromPem(bytes)) return certificates;
    } else if (auto certificate = FromDer(bytes)) {
        return std::vector<Certificate>{*certificate};
    }
    std::cerr << "certstore: " << file
              << " holds no certificate that can be read: expected PEM \"CERTIFICATE\" blocks or one DER "
                 "certificate; nothing was changed\n";
    return std::nullopt;
}

// A 40-digit SHA-1 thumbprint as bytes, or nothing.
std::optional<std::vector<BYTE>> Thumbprint(const std::string& text) {
    // Checking every character first means the conversion below cannot meet a sign, a blank or a
    // non-digit. The lambda takes unsigned char because isxdigit is undefined for negative values.
    if (text.size() != 40 || !std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isxdigit(c); })) {
        return std::nullopt;
    }
    std::vector<BYTE> bytes;
    // Two digits make one byte, "3f" giving 0x3F, so 40 digits give the 20 bytes of a SHA-1 hash.
    for (std::size_t at = 0; at < text.size(); at += 2)
        bytes.push_back(static_cast<BYTE>(std::stoi(text.substr(at, 2), nullptr, 16)));
    return bytes;
}

// Writes the hash as lower-case hex, high half of each byte first (0x3F gives "3f"), which is a
// form Thumbprint reads back. A hash that cannot be had becomes "?", so the line is still printed.
std::string ThumbprintText(Platform::PCCERT_CONTEXT context) {
    BYTE hash[20] = {};
    DWORD size = sizeof hash;
    if (!Platform::CertGetCertificateContextProperty(context, Platform::CERT_SHA1_HASH_PROP_ID, hash, &size))
        return "?";
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (DWORD i = 0; i < size; ++i) {
        text.push_back(digits[hash[i] >> 4]);
        text.push_back(digits[hash[i] & 0xF]);
    }
    return text;
}

// The flags choose whose name is read: 0 for the subject, the issuer flag for the issuer. The
// buffer starts zeroed, so a call that writes nothing gives an empty name.
std::string Name(Platform::PCCERT_CONTEXT context, DWORD flags) {
    wchar_t name[512] = {};
    Platform::CertGetNameStringW(context, Platform::CERT_NAME_SIMPLE_DISPLAY_TYPE, flags, nullptr, name, 512);
    // Names come from the certificate: a tab or a line break in one must not break the table.
    std::string text = Platform::ToUtf8(name);
    std::replace_if(
        text.begin(), text.end(), [](char c) { return c == '\t' || c == '\n' || c == '\r'; }, ' ');
    return text;
}

// One table line without its line end. The thumbprint comes first, and Remove relies on that when
// it cuts it out for a message.
std::string Describe(Platform::PCCERT_CONTEXT context) {
    return ThumbprintText(context) + "\t" + Name(context, 0) + "\t" + Name(context, Platform::CERT_NAME_ISSUER_FLAG);
}

// Owns a store handle for one command. A failed open does not throw: callers test Handle() for
// null and then read Error(), which was saved right after the attempt. Copying is ruled out
// because two owners would close the same handle twice.
class Store {
public:
    Store(const std::string& name, DWORD flags)
        : _name(name),
          _handle(Platform::CertOpenStore(Platform::CERT_STORE_PROV_SYSTEM_W, 0, 0,
                                          Platform::CERT_SYSTEM_STORE_LOCAL_MACHINE | flags,
                                          Platform::FromUtf8(name).c_str())),
          _error(_handle == nullptr ? Platform::GetLastError() : 0) {}
    ~Store() {
        if (_handle != nullptr) Platform::CertCloseStore(_handle, 0);
    }
    Store(const Store&) = delete;
    Store& operator=(const Store&) = delete;

    Platform::HCERTSTORE Handle() const { return _handle; }
    DWORD Error() const { return _error; }
    std::string Title() const { return "LocalMachine\\" + _name; }

private:
    std::string _name;
    Platform::HCERTSTORE _handle;
    // Has to stay declared after the handle: members are initialised in declaration order, and
    // this one looks at the handle and at the last error of opening it.
    DWORD _error;
};

// Reads the whole file before it opens the store, so an unreadable file leaves the store as it
// was. The store is opened without the existing-only flag, so the first certificate can go into a
// store that does not exist yet.
int Add(const std::string& storeName, const std::string& file) {
    const auto certificates = ReadCertificates(file);
    if (!certificates) return kFailed;
    Store store(storeName, 0);
    if (store.Handle() == nullptr) {
        std::cerr << "certstore: cannot open the store " << store.Title() << " (error " << Hex(store.Error()) << ")\n";
        return kFailed;
    }
    for (const Certificate& der : *certificates) {
        Platform::PCCERT_CONTEXT added = nullptr;
        // Replacing an existing entry keeps one copy when the same certificate is added twice. The
        // call also hands back a context for the stored certificate, which is described and then
        // freed here.
        if (!Platform::CertAddEncodedCertificateToStore(store.Handle(), kEncoding, der.data(),
                                                        static_cast<DWORD>(der.size()),
                                                        Platform::CERT_STORE_ADD_REPLACE_EXISTING, &added)) {
            std::cerr << "certstore: cannot add a certificate of " << file << " to " << store.Title() << " (error "
                      << Hex(Platform::GetLastError()) << ")\n";
            return kFailed;
        }
        std::cout << "added\t" << Describe(added) << "\n";
        Platform::CertFreeCertificateContext(added);
    }
    return 0;
}

// Opens read-only and only if the store exists, so listing never creates or changes one.
int List(const std::string& storeName) {
    Store store(storeName, Platform::CERT_STORE_OPEN_EXISTING_FLAG | Platform::CERT_STORE_READONLY_FLAG);
    if (store.Handle() == nullptr) {
        if (store.Error() == static_cast<DWORD>(Platform::ERROR_FILE_NOT_FOUND))
            return 0;  // a store never written is empty
        std::cerr << "certstore: cannot open the store " << store.Title() << " (error " << Hex(store.Error()) << ")\n";
        return kFailed;
    }
    // The enumeration frees the context it is given and returns the next, so the loop frees
    // nothing itself. A way out in the middle would have to free the current context.
    for (Platform::PCCERT_CONTEXT context = Platform::CertEnumCertificatesInStore(store.Handle(), nullptr);
         context != nullptr; context = Platform::CertEnumCertificatesInStore(store.Handle(), context)) {
        std::cout << Describe(context) << "\n";
    }
    return 0;
}

// Turns either kind of argument into a list of SHA-1 hashes and then handles them alike. A
// certificate that is not found or cannot be removed does not stop the others, but the exit status
// becomes 1.
int Remove(const std::string& storeName, const std::string& what) {
    std::vector<std::vector<BYTE>> hashes;
    std::error_code ignored;
    // An existing file wins, even if its name happens to be 40 hex digits. With the error code
    // overload a failed check counts as "no file" and does not throw.
    const auto thumbprint = std::filesystem::exists(what, ignored) ? std::nullopt : Thumbprint(what);
    if (thumbprint) {
        hashes.push_back(*thumbprint);
    } else {
        // Text that is neither a file nor a thumbprint also ends up here and is reported as a file
        // that cannot be read.
        const auto certificates = ReadCertificates(what);
        if (!certificates) return kFailed;
        for (const Certificate& der : *certificates) {
            Platform::PCCERT_CONTEXT context =
                Platform::CertCreateCertificateContext(kEncoding, der.data(), static_cast<DWORD>(der.size()));
            if (context == nullptr) continue;
            std::vector<BYTE> hash(20);
            DWORD size = static_cast<DWORD>(hash.size());
            if (Platform::CertGetCertificateContextProperty(context, Platform::CERT_SHA1_HASH_PROP_ID, hash.data(),
                                                            &size)) {
                hashes.push_back(hash);
            }
            Platform::CertFreeCertificateContext(context);
        }
    }
    Store store(storeName, Platform::CERT_STORE_OPEN_EXISTING_FLAG);
    // A store that does not exist is let through with a null handle, so each hash is reported
    // below as not found.
    if (store.Handle() == nullptr && store.Error() != static_cast<DWORD>(Platform::ERROR_FILE_NOT_FOUND)) {
        std::cerr << "certstore: cannot open the store " << store.Title() << " (error " << Hex(store.Error()) << ")\n";
        return kFailed;
    }
    int result = 0;
    for (auto& hash : hashes) {
        // The blob only points at the hash bytes and takes a non-const pointer, hence the loop
        // over modifiable references.
        Platform::CRYPT_HASH_BLOB blob{static_cast<DWORD>(hash.size()), hash.data()};
        Platform::PCCERT_CONTEXT found = store.Handle() == nullptr ? nullptr
                                                                   : Platform::CertFindCertificateInStore(
                                                                         store.Handle(), kEncoding, 0,
                                                                         Platform::CERT_FIND_SHA1_HASH, &blob, nullptr);
        if (found == nullptr) {
            std::cerr << "certstore: " << what << ": no such certificate in " << store.Title() << "\n";
            result = kFailed;
            continue;
        }
        // Taken before the deletion, because the context can no longer be read afterwards.
        const std::string described = Describe(found);
        // Frees the context whether it succeeds or not.
        if (!Platform::CertDeleteCertificateFromStore(found)) {
            std::cerr << "certstore: cannot remove " << described.substr(0, 40) << " from " << store.Title()
                      << " (error " << Hex(Platform::GetLastError()) << ")\n";
            result = kFailed;
            continue;
        }
        std::cout << "removed\t" << described << "\n";
    }
    return result;
}

}  // namespace

// Each command needs its exact number of arguments; everything else gets the usage text and status
// 2. Exceptions from the standard library end as a message and status 1.
int main(int argc, char** argv) {
    try {
        const std::vector<std::string> arguments(argv + 1, argv + argc);
        if (arguments.size() == 3 && arguments[0] == "add") return Add(arguments[1], arguments[2]);
        if (arguments.size() == 2 && arguments[0] == "list") return List(arguments[1]);
        if (arguments.size() == 3 && arguments[0] == "remove") return Remove(arguments[1], arguments[2]);
        return Usage();
    } catch (const std::exception& error) {
        std::cerr << "certstore: " << error.what() << "\n";
        return kFailed;
    }
}
