/*
 * Makes the test certificates with openssl and lets many test processes use one set. The accessor
 * asks SharedMaterial for the directory, which under a file lock either accepts what is there or
 * has MakeCertificates fill it anew. The finished set is marked by a file written last, and since
 * openssl failures throw, a half-made set never gets that mark. Adding a certificate to the
 * machine's Root store is a separate step that tests call themselves.
 */
#include "Platform/TestSupport/CodeSigningCertificates.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>

#include "Platform/TestSupport/TestSupport.h"
#include "Platform/Windows/Crypto/WinCrypt.h"

namespace Orvena::Testing {
namespace {

// Without a directory from the build, the set lies under the system's temporary directory, where
// different builds share it.
std::filesystem::path MaterialDirectory() {
#ifdef ORV_TEST_MATERIAL_DIR
    return std::filesystem::path(ORV_TEST_MATERIAL_DIR) / "code-signing";
#else
    return std::filesystem::temp_directory_path() / "orvena-test-material" / "code-signing";
#endif
}

// Order matters: an issuer's .pem and .key must exist before anything is issued from it. When the
// set changes, change the edition string in GetCodeSigningCertificates too, or a directory made
// shortly before is still taken as current.
void MakeCertificates(const std::filesystem::path& dir) {
    auto p = [&](const std::string& name) { return (dir / name).string(); };
    auto selfSigned = [&](const std::string& name, const std::string& subject) {
        RunOpenssl({"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", p(name + ".key"), "-out",
                    p(name + ".pem"), "-subj", subject, "-days", "3650"});
    };
    auto issued = [&](const std::string& name, const std::string& subject, const std::string& issuer,
                      const std::string& serial, const std::string& days) {
        RunOpenssl({"req", "-new", "-newkey", "rsa:2048", "-nodes", "-keyout", p(name + ".key"), "-out",
                    p(name + ".csr"), "-subj", subject});
        RunOpenssl({"x509", "-req", "-in", p(name + ".csr"), "-CA", p(issuer + ".pem"), "-CAkey", p(issuer + ".key"),
                    "-set_serial", serial, "-days", days, "-out", p(name + ".pem")});
    };
    selfSigned("root", "/CN=Orvena Test Root/O=Orvena");
    // Two days leave room for the reuse limit in SharedMaterial: a set accepted at nearly 6 hours
    // old still has about 42 of its 48 hours left.
    issued("signer", "/CN=Package Signer/O=Orvena", "root", "1001", "2");
    issued("second", "/CN=Second Signer/O=Orvena", "root", "1002", "365");
    selfSigned("strayroot", "/CN=Stray Root");
    // Repeats serial 1001 under another issuer, so a match on the serial alone would confuse it
    // with signer.
    issued("straysigner", "/CN=Stray Signer", "strayroot", "1001", "365");

    // Code-signing leaves for programs and files. The extensions go in through -extfile.
    WriteFile(dir / "codesigning.ext", "basicConstraints=CA:FALSE\nkeyUsage=digitalSignature\nextendedKeyUsage=codeSigning\n");
    WriteFile(dir / "serverauth.ext", "basicConstraints=CA:FALSE\nkeyUsage=digitalSignature\nextendedKeyUsage=serverAuth\n");
    WriteFile(dir / "ca.ext", "basicConstraints=critical,CA:TRUE\nkeyUsage=critical,keyCertSign,cRLSign\n");
    auto withExtensions = [&](const std::string& name, const std::string& subject, const std::string& issuer,
                              const std::string& serial, const std::string& days, const std::string& extensions) {
        RunOpenssl({"req", "-new", "-newkey", "rsa:2048", "-nodes", "-keyout", p(name + ".key"), "-out",
                    p(name + ".csr"), "-subj", subject});
        RunOpenssl({"x509", "-req", "-in", p(name + ".csr"), "-CA", p(issuer + ".pem"), "-CAkey", p(issuer + ".key"),
                    "-set_serial", serial, "-days", days, "-extfile", p(extensions), "-out", p(name + ".pem")});
    };
    withExtensions("codesigningca", "/CN=Orvena Code Signing CA/O=Orvena", "root", "2001", "365", "ca.ext");
    withExtensions("publisher", "/CN=Orvena Deployment Publisher/O=Orvena", "root", "2002", "2", "codesigning.ext");
    withExtensions("thirdparty", "/CN=Third Party Tools", "codesigningca", "2003", "365", "codesigning.ext");
    withExtensions("unlisted", "/CN=Unlisted Publisher", "root", "2004", "365", "codesigning.ext");
    // The common name differs from publisher's only in letter case, which shows whether names are
    // compared exactly.
    withExtensions("lowercase", "/CN=orvena deployment publisher", "root", "2005", "365", "codesigning.ext");
    // This one and straypublisher carry publisher's exact subject; the first differs in its key
    // usage extension, the second in its issuer, so a check of the name alone would accept both.
    withExtensions("serverauth", "/CN=Orvena Deployment Publisher/O=Orvena", "root", "2006", "365", "serverauth.ext");
    withExtensions("straypublisher", "/CN=Orvena Deployment Publisher/O=Orvena", "strayroot", "2007", "365",
                   "codesigning.ext");
    WriteFile(dir / "thirdparty-chain.pem", ReadFile(dir / "thirdparty.pem") + ReadFile(dir / "codesigningca.pem"));
    // Der() reads only files made here, so a new certificate needs its name in this list as well.
    for (const char* name : {"root", "signer", "second", "strayroot", "straysigner", "codesigningca", "publisher",
                             "thirdparty", "unlisted", "lowercase", "serverauth", "straypublisher"}) {
        RunOpenssl({"x509", "-in", p(std::string(name) + ".pem"), "-outform", "DER", "-out", p(std::string(name) + ".der")});
    }
}

}  // namespace

std::vector<std::uint8_t> CodeSigningCertificates::Der(const std::string& name) const {
    const std::string text = ReadFile(_dir / (name + ".der"));
    return {text.begin(), text.end()};
}

std::filesystem::path SharedMaterial(const std::filesystem::path& dir, const std::string& edition,
                                     const std::function<void(const std::filesystem::path&)>& make) {
    std::filesystem::create_directories(dir.parent_path());
    // The lock file stands beside the directory, not in it: remove_all below would delete it, and
    // a later process would then lock a different file.
    const std::string lockPath = dir.string() + ".lock";
    struct Lock {
        int fd;
        ~Lock() {
            if (fd >= 0) close(fd);
        }
    } lock{open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600)};
    // Waits while another process is making the files; that process's result is then usually found
    // fresh below.
    if (lock.fd < 0 || flock(lock.fd, LOCK_EX) != 0) throw std::runtime_error("cannot lock " + lockPath);
    std::error_code ec;
    const auto done = dir / "done";
    // Reuse needs the mark, the same edition and an age under six hours: a set finished at 08:00
    // is taken at 13:59 and made again at 14:00.
    const bool fresh = std::filesystem::exists(done, ec) && ReadFile(done) == edition &&
                       std::filesystem::file_time_type::clock::now() - std::filesystem::last_write_time(done, ec) <
                           std::chrono::hours(6);
    if (!fresh) {
        std::filesystem::remove_all(dir, ec);
        std::filesystem::create_directories(dir);
        make(dir);
        // Written last, so that if make throws or the process dies midway, the next caller finds
        // no mark and starts over.
        WriteFile(done, edition);
    }
    return dir;
}

const CodeSigningCertificates& GetCodeSigningCertificates() {
    // Initialised once per process, even with several threads calling; if making the set throws,
    // the next call tries again. The age is therefore checked only at the first successful use.
    static const CodeSigningCertificates certificates(
        SharedMaterial(MaterialDirectory(), "code-signing 2", MakeCertificates));
    return certificates;
}

std::string RunOpenssl(const std::vector<std::string>& arguments) {
    const auto result = RunProcess("/usr/bin/openssl", arguments, {}, 120);
    if (result.exitStatus != 0) {
        std::string command = "openssl";
        for (const auto& argument : arguments) command += " " + argument;
        throw std::runtime_error(command + " failed: " + result.output);
    }
    return result.output;
}

void TrustRootCertificate(const std::vector<std::uint8_t>& der) {
    Platform::HCERTSTORE store = Platform::CertOpenStore(Platform::CERT_STORE_PROV_SYSTEM_W, 0, 0,
                                                         Platform::CERT_SYSTEM_STORE_LOCAL_MACHINE, L"Root");
    if (store == nullptr) throw std::runtime_error("cannot open the machine's Root store");
    // The result is kept until the store is closed, so that a failure does not leave it open.
    // Replacing an existing entry lets a test add the same certificate twice.
    const bool added = Platform::CertAddEncodedCertificateToStore(
        store, Platform::X509_ASN_ENCODING, der.data(), static_cast<Platform::DWORD>(der.size()),
        Platform::CERT_STORE_ADD_REPLACE_EXISTING, nullptr);
    Platform::CertCloseStore(store, 0);
    if (!added) throw std::runtime_error("cannot add a certificate to the machine's Root store");
}

}  // namespace Orvena::Testing
