/*
 * Makes test certificates by writing small openssl configuration files and running the openssl
 * tool on them, then shares the results between test processes. SelfSigned and Issue both end in
 * Make, which creates a key and request first and signs second, in a scratch folder per
 * certificate name. SharedMaterial wraps such work in a file lock and a marker file, so a folder
 * counts as complete only once the marker is written. StandardTlsMaterial uses it to build or
 * reuse the TLS set and hands out the paths.
 */
#include "Platform/TestSupport/TestCertificates.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <ctime>
#include <memory>
#include <stdexcept>

#include <openssl/pem.h>
#include <openssl/x509.h>

#include "Platform/TestSupport/TestSupport.h"
#include "Platform/Windows/Crypto/WinCrypt.h"

namespace Orvena::Testing {
namespace {

// Builds the extension file for the signing step. The section name "ext" must match the
// "-extensions ext" argument in Make.
std::string ExtensionsFor(const CertificateRequest& request) {
    std::string text = "[ext]\n";
    switch (request.usage) {
        case CertificateUsage::CertificateAuthority:
            text += "basicConstraints = critical, CA:TRUE\nkeyUsage = critical, keyCertSign, cRLSign, digitalSignature\n";
            break;
        case CertificateUsage::Server:
            text += "basicConstraints = CA:FALSE\nkeyUsage = critical, digitalSignature, keyEncipherment\n"
                    "extendedKeyUsage = serverAuth\n";
            break;
        case CertificateUsage::Client:
            text += "basicConstraints = CA:FALSE\nkeyUsage = critical, digitalSignature\nextendedKeyUsage = clientAuth\n";
            break;
        case CertificateUsage::CodeSigning:
            text += "basicConstraints = CA:FALSE\nkeyUsage = critical, digitalSignature\nextendedKeyUsage = codeSigning\n";
            break;
    }
    text += "subjectKeyIdentifier = hash\nauthorityKeyIdentifier = keyid\n";
    std::string names;
    for (const auto& name : request.dnsNames) names += (names.empty() ? "" : ", ") + std::string("DNS:") + name;
    for (const auto& address : request.ipAddresses) names += (names.empty() ? "" : ", ") + std::string("IP:") + address;
    if (!names.empty()) text += "subjectAltName = " + names + "\n";
    return text;
}

// The generalized-time form openssl takes for explicit validity dates.
std::string ValidityDate(std::chrono::hours offset) {
    const std::time_t when = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now() + offset);
    std::tm utc{};
    // UTC, not local time, because the text ends in Z: 3:04:05 on 2 January 2030 becomes
    // "20300102030405Z".
    gmtime_r(&when, &utc);
    char text[32];
    std::strftime(text, sizeof text, "%Y%m%d%H%M%SZ", &utc);
    return text;
}

// A CA database of its own per certificate, so that makers in parallel processes never share one.
std::string CaConfiguration(const std::filesystem::path& folder) {
    // Extensions inside the request are ignored (copy_extensions = none), so the ext section
    // decides what a certificate may do. The policy demands only a common name.
    return "[ca]\ndefault_ca = test_ca\n"
           "[test_ca]\n"
           "database = " + (folder / "index.txt").string() + "\n"
           "new_certs_dir = " + folder.string() + "\n"
           "serial = " + (folder / "serial").string() + "\n"
           "default_md = sha256\npolicy = any_policy\nunique_subject = no\ncopy_extensions = none\n"
           "[any_policy]\ncommonName = supplied\n";
}

}  // namespace

std::string RunOpenssl(const std::vector<std::string>& arguments) {
    // RunProcess scales the 120 seconds by WaitScale(), so the limit is 360 seconds at the default
    // scale of 3.
    const ProcessResult result = RunProcess("/usr/bin/openssl", arguments, {}, 120);
    if (result.exitStatus != 0) {
        std::string line = "openssl";
        for (const auto& argument : arguments) line += " " + argument;
        throw std::runtime_error(line + " failed: " + result.output);
    }
    return result.output;
}

// Converts the PEM file to DER, the form the store call takes. Only the first certificate in the
// file is read.
void TrustInMachineRoot(const std::filesystem::path& pem) {
    BIO* bio = BIO_new_file(pem.c_str(), "r");
    X509* certificate = bio == nullptr ? nullptr : PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    if (certificate == nullptr) throw std::runtime_error("cannot read " + pem.string());
    // With a null pointer, i2d_X509 allocates the buffer itself; it belongs to this function until
    // OPENSSL_free below.
    unsigned char* der = nullptr;
    const int size = i2d_X509(certificate, &der);
    X509_free(certificate);
    Platform::HCERTSTORE store =
        Platform::CertOpenStore(Platform::CERT_STORE_PROV_SYSTEM_W, 0, 0, Platform::CERT_SYSTEM_STORE_LOCAL_MACHINE, L"Root");
    // The result is kept in a flag so that the store and the buffer are released before the throw.
    // Replacing an existing entry lets the same certificate be added twice.
    const bool added = store != nullptr &&
                       Platform::CertAddEncodedCertificateToStore(store, Platform::X509_ASN_ENCODING, der,
                                                                  static_cast<Platform::DWORD>(size),
                                                                  Platform::CERT_STORE_ADD_REPLACE_EXISTING, nullptr);
    if (store != nullptr) Platform::CertCloseStore(store, 0);
    OPENSSL_free(der);
    if (!added) throw std::runtime_error("cannot add " + pem.string() + " to the machine's Root store");
}

CertificateMaker::CertificateMaker(std::filesystem::path folder) : _folder(std::move(folder)) {
    std::filesystem::create_directories(_folder);
}

CertificateFiles CertificateMaker::SelfSigned(const std::string& name, const CertificateRequest& request) {
    return Make(name, nullptr, request);
}

CertificateFiles CertificateMaker::Issue(const std::string& name, const CertificateFiles& issuer,
                                         const CertificateRequest& request) {
    return Make(name, &issuer, request);
}

// A null issuer means self-signed. The key and certificate stay in the maker's folder; everything
// else lives in <name>.work. Reusing a name overwrites the earlier pair.
CertificateFiles CertificateMaker::Make(const std::string& name, const CertificateFiles* issuer,
                                        const CertificateRequest& request) {
    const CertificateFiles files{_folder / (name + ".pem"), _folder / (name + ".key")};
    const auto work = _folder / (name + ".work");
    // Clears what an earlier run left behind: when openssl fails, RunOpenssl throws and the
    // removal at the end is not reached.
    std::filesystem::remove_all(work);
    std::filesystem::create_directories(work);
    // "openssl ca" needs its database file to exist, even when it is empty.
    WriteFile(work / "index.txt", "");
    // Incremented before use, so a maker's first certificate gets the serial text 1001. Each maker
    // starts again from 1000, so serials differ only among certificates of the same maker.
    WriteFile(work / "serial", std::to_string(++_serial) + "\n");
    WriteFile(work / "ca.cnf", CaConfiguration(work));
    WriteFile(work / "ext.cnf", ExtensionsFor(request));

    // -nodes leaves the private key unencrypted, so neither this tool nor a server reading the key
    // needs a passphrase.
    std::vector<std::string> newKey = {"req", "-new", "-nodes", "-keyout", files.key.string(), "-out",
                                       (work / "request.csr").string(), "-subj", "/CN=" + request.commonName + "/O=Orvena"};
    if (request.key == KeyKind::Ec256) {
        newKey.insert(newKey.end(), {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1"});
    } else {
        newKey.insert(newKey.end(), {"-newkey", "rsa:2048"});
    }
    RunOpenssl(newKey);

    // Needs the request, and for a self-signed certificate also the key, from the run above.
    // -batch suppresses the confirmation questions, and -notext keeps the output file to the PEM
    // block.
    std::vector<std::string> sign = {"ca", "-batch", "-notext", "-config", (work / "ca.cnf").string(),
                                     "-in", (work / "request.csr").string(), "-out", files.certificate.string(),
                                     "-extfile", (work / "ext.cnf").string(), "-extensions", "ext",
                                     "-startdate", ValidityDate(request.validFrom), "-enddate",
                                     ValidityDate(request.validUntil)};
    if (issuer == nullptr) {
        sign.insert(sign.end(), {"-selfsign", "-keyfile", files.key.string()});
    } else {
        // Signs with the issuer's files on disk, so both must still exist when Issue is called.
        sign.insert(sign.end(), {"-cert", issuer->certificate.string(), "-keyfile", issuer->key.string()});
    }
    RunOpenssl(sign);
    std::filesystem::remove_all(work);
    return files;
}

std::filesystem::path TestMaterialFolder() {
#ifdef ORV_TEST_MATERIAL_DIR
    return ORV_TEST_MATERIAL_DIR;
#else
    return std::filesystem::temp_directory_path() / "orvena-test-material";
#endif
}

namespace {

// Only computes paths. When the folder is reused no maker runs, so these names must match the ones
// in MakeTlsMaterial, and their order must match the fields of TlsMaterial.
TlsMaterial FilesOf(const std::filesystem::path& folder) {
    auto files = [&](const std::string& name) { return CertificateFiles{folder / (name + ".pem"), folder / (name + ".key")}; };
    return {files("ca"),         files("server"),  files("expired"),    files("wronghost"),
            files("selfsigned"), files("strayca"), files("strayserver")};
}

void MakeTlsMaterial(const std::filesystem::path& folder) {
    CertificateMaker maker(folder);
    const std::vector<std::string> loopbackNames{"localhost"};
    const std::vector<std::string> loopbackAddresses{"127.0.0.1", "::1"};
    CertificateRequest caRequest;
    caRequest.commonName = "Orvena Test CA";
    caRequest.usage = CertificateUsage::CertificateAuthority;
    // 87600 hours, about ten years, against the default of 30 days for the certificates it issues.
    caRequest.validUntil = std::chrono::hours(24 * 3650);
    const auto ca = maker.SelfSigned("ca", caRequest);
    CertificateRequest server;
    server.commonName = "localhost";
    server.dnsNames = loopbackNames;
    server.ipAddresses = loopbackAddresses;
    maker.Issue("server", ca, server);
    // A copy of the good server request, so that validity is the only reason to reject it: it runs
    // from 720 hours ago to 24 hours ago.
    CertificateRequest expired = server;
    expired.validFrom = std::chrono::hours(-24 * 30);
    expired.validUntil = std::chrono::hours(-24);
    maker.Issue("expired", ca, expired);
    CertificateRequest otherHost;
    otherHost.commonName = "other.example";
    otherHost.dnsNames = {"other.example"};
    maker.Issue("wronghost", ca, otherHost);
    maker.SelfSigned("selfsigned", server);
    // Reuses the CA request with only the name changed; the key is new, so the two CAs do not
    // vouch for each other's certificates.
    caRequest.commonName = "Stray Test CA";
    const auto stray = maker.SelfSigned("strayca", caRequest);
    maker.Issue("strayserver", stray, server);
}

}  // namespace

std::filesystem::path SharedMaterial(const std::string& name, const std::function<void(const std::filesystem::path&)>& make) {
    // The edition is a constant here, so only a missing marker or its age causes a remake, not a
    // change in `make`.
    return SharedMaterial(TestMaterialFolder() / name, "done", make);
}

std::filesystem::path SharedMaterial(const std::filesystem::path& dir, const std::string& edition,
                                     const std::function<void(const std::filesystem::path&)>& make) {
    std::filesystem::create_directories(dir.parent_path());
    // The lock file sits beside the folder, not in it, because the folder is deleted and made anew
    // while the lock is held.
    const std::string lockPath = dir.string() + ".lock";
    // Closing the descriptor drops the lock, also when `make` throws.
    struct Lock {
        int fd;
        ~Lock() {
            if (fd >= 0) close(fd);
        }
    } lock{open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600)};
    if (lock.fd < 0 || flock(lock.fd, LOCK_EX) != 0) throw std::runtime_error("cannot lock " + lockPath);
    std::error_code ec;
    const auto done = dir / "done";
    // Certificates stay valid for days or more; remaking them after a few hours keeps an
    // expired one expired and every other one well inside its validity.
    const bool fresh = std::filesystem::exists(done, ec) && ReadFile(done) == edition &&
                       std::filesystem::file_time_type::clock::now() - std::filesystem::last_write_time(done, ec) <
                           std::chrono::hours(6);
    if (!fresh) {
        std::filesystem::remove_all(dir, ec);
        std::filesystem::create_directories(dir);
        make(dir);
        // Written last: if `make` throws or the process dies halfway, there is no marker and the
        // next caller starts over.
        WriteFile(done, edition);
    }
    return dir;
}

const TlsMaterial& StandardTlsMaterial() {
    // Initialized once per process, so the lock and the age check run only on the first call. If
    // that call throws, the next one tries again.
    static const TlsMaterial material = FilesOf(SharedMaterial("tls", MakeTlsMaterial));
    return material;
}

}  // namespace Orvena::Testing
