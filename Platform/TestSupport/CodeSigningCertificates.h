#pragma once
// Code-signing certificates made with the openssl tool for tests of signatures and chains:
//   root         "Orvena Test Root", self-signed CA (trusted where a test adds it to the
//                machine's "Root" store)
//   signer       "Package Signer", issued by root, serial 1001, valid for 2 days
//   second       "Second Signer", issued by root, serial 1002
//   strayroot    "Stray Root", self-signed CA nobody trusts
//   straysigner  "Stray Signer", issued by strayroot, serial 1001 like signer
// and code-signing leaves (extended key usage code signing unless said otherwise):
//   codesigningca   "Orvena Code Signing CA", an intermediate CA issued by root
//   publisher       "Orvena Deployment Publisher", issued by root, valid for 2 days
//   thirdparty      "Third Party Tools", issued by codesigningca (thirdparty-chain.pem holds
//                   it and its CA)
//   unlisted        "Unlisted Publisher", issued by root
//   lowercase       "orvena deployment publisher", issued by root
//   serverauth      "Orvena Deployment Publisher", issued by root, for server authentication only
//   straypublisher  "Orvena Deployment Publisher", issued by strayroot
// Each as <name>.pem, <name>.der and its private key <name>.key.
//
// Making them takes seconds and CTest runs every test in a process of its own, so they are
// made once into the build tree under a file lock and reused by later processes for a few
// hours; the signer's two-day validity stays well ahead of the clock (a test that wants it
// expired drives the platform clock past it).
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace Orvena::Testing {

class CodeSigningCertificates {
public:
    explicit CodeSigningCertificates(std::filesystem::path dir) : _dir(std::move(dir)) {}
    const std::filesystem::path& Directory() const { return _dir; }
    std::filesystem::path Pem(const std::string& name) const { return _dir / (name + ".pem"); }
    std::filesystem::path Key(const std::string& name) const { return _dir / (name + ".key"); }
    std::vector<std::uint8_t> Der(const std::string& name) const;

private:
    std::filesystem::path _dir;
};

// The certificates, made on first use in this process (or found fresh from another).
const CodeSigningCertificates& GetCodeSigningCertificates();

// Files that take long to make and that every test process of a build shares: `make` fills
// `dir` once under a file lock, and later processes (in parallel or not) reuse what it made for
// a few hours, as long as it was made for the same `edition` (change it when `make` changes).
// Returns `dir`.
std::filesystem::path SharedMaterial(const std::filesystem::path& dir, const std::string& edition,
                                     const std::function<void(const std::filesystem::path&)>& make);

// Runs the openssl tool; a failure throws std::runtime_error with the command and its output.
std::string RunOpenssl(const std::vector<std::string>& arguments);

// Puts a certificate into the local machine's "Root" store of the current platform root.
void TrustRootCertificate(const std::vector<std::uint8_t>& der);

}  // namespace Orvena::Testing
