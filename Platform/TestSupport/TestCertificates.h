#pragma once
// Certificates and keys for tests, made with the openssl tool at test time (no key is ever
// committed). One maker serves both programs: TLS servers of the agent's and the orchestrator's
// tests now, code-signing material later.
//
// CertificateMaker makes single certificates into a folder. StandardTlsMaterial() is the set
// most TLS tests need, made once into the build tree under a file lock and reused by the other
// test processes (CTest runs each test in a process of its own) for a few hours.
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace Orvena::Testing {

// A certificate and its private key, both PEM files.
struct CertificateFiles {
    std::filesystem::path certificate;
    std::filesystem::path key;
};

enum class CertificateUsage {
    CertificateAuthority,  // a CA that may sign certificates
    Server,                // TLS server authentication
    Client,                // TLS client authentication
    CodeSigning,           // signing programs and packages
};

enum class KeyKind {
    Ec256,    // fast to make; the default
    Rsa2048,  // for peers that only speak RSA
};

struct CertificateRequest {
    std::string commonName;
    CertificateUsage usage = CertificateUsage::Server;
    // Subject alternative names: host names and IP addresses (IPv4 or IPv6 text).
    std::vector<std::string> dnsNames;
    std::vector<std::string> ipAddresses;
    // Validity relative to now; a negative end makes an expired certificate.
    std::chrono::hours validFrom{-24};
    std::chrono::hours validUntil{24 * 30};
    KeyKind key = KeyKind::Ec256;
};

class CertificateMaker {
public:
    // Files go into `folder`, which is created when missing.
    explicit CertificateMaker(std::filesystem::path folder);

    // A self-signed certificate named `name` (files <name>.pem and <name>.key). A CA when the
    // request's usage says so.
    CertificateFiles SelfSigned(const std::string& name, const CertificateRequest& request);
    // A certificate signed by `issuer`.
    CertificateFiles Issue(const std::string& name, const CertificateFiles& issuer, const CertificateRequest& request);

    const std::filesystem::path& Folder() const { return _folder; }

private:
    CertificateFiles Make(const std::string& name, const CertificateFiles* issuer, const CertificateRequest& request);

    std::filesystem::path _folder;
    int _serial = 1000;
};

// The TLS set:
//   ca          "Orvena Test CA", the CA a test trusts
//   server      issued by ca for localhost, 127.0.0.1 and ::1
//   expired     issued by ca for the same names, expired yesterday
//   wrongHost   issued by ca for "other.example" only
//   selfSigned  a self-signed server certificate for localhost, 127.0.0.1 and ::1
//   strayCa     a CA nobody trusts, and strayServer issued by it for the loopback names
struct TlsMaterial {
    CertificateFiles ca, server, expired, wrongHost, selfSigned, strayCa, strayServer;
};
const TlsMaterial& StandardTlsMaterial();

// Where material shared between test processes is kept (in the build tree).
std::filesystem::path TestMaterialFolder();

// The folder <TestMaterialFolder()>/<name>, filled by `make` when it is missing or older than a
// few hours. Parallel test processes wait on a file lock, so one of them makes the material and
// the others reuse it. Certificate sets of other tests (code signing, CMS) belong here too.
std::filesystem::path SharedMaterial(const std::string& name, const std::function<void(const std::filesystem::path&)>& make);

// The same for any folder `dir`, remade also when it was made for another `edition` (change the
// edition when `make` changes). Returns `dir`.
std::filesystem::path SharedMaterial(const std::filesystem::path& dir, const std::string& edition,
                                     const std::function<void(const std::filesystem::path&)>& make);

// Runs the openssl tool and returns what it printed; throws std::runtime_error with its output
// when it fails.
std::string RunOpenssl(const std::vector<std::string>& arguments);

// Puts the certificate of `pem` into the machine's "Root" store of the current platform root,
// which both programs trust. Throws std::runtime_error when it cannot.
void TrustInMachineRoot(const std::filesystem::path& pem);

}  // namespace Orvena::Testing
