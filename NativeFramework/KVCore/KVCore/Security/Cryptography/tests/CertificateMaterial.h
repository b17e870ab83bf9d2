#pragma once
// The shared test certificates (Platform/TestSupport/CodeSigningCertificates.h: root, signer,
// second, strayRoot, straySigner) and CMS messages over `content`, signed with them in the
// ways the tests need, made with the openssl tool.
//
// CTest runs every test in a process of its own, so the files are made once into
// KVCORE_TEST_MATERIAL_DIR (in the build tree) under a file lock and reused by later
// processes for a few hours.
#include <algorithm>
#include <cctype>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "NativeFramework/KVCore/KVCore/Security/Cryptography/tests/CryptoTestSupport.h"
#include "Platform/TestSupport/CodeSigningCertificates.h"

namespace CryptoTesting {

struct CertificateMaterial {
    std::filesystem::path dir;
    std::vector<std::uint8_t> content;
    std::vector<std::uint8_t> rootDer, signerDer, secondDer, strayRootDer, straySignerDer;
    std::string signerKeyPem;
    std::string signerThumbprintHex;  // upper-case hex of the SHA-1 fingerprint, from openssl
    std::vector<std::uint8_t> signedMessage, twoSigners, noAttributes, noCertificates, wrongCertificates,
        enveloped, noSigners, tampered;
    std::vector<std::uint8_t> sessionKey, sessionKeyEncrypted;  // RSA PKCS #1 v1.5 to signer's key
    std::vector<std::uint8_t> contentSignatureSha256;            // over content, by signer's key
};

inline std::filesystem::path MaterialDirectory() {
#ifdef KVCORE_TEST_MATERIAL_DIR
    return KVCORE_TEST_MATERIAL_DIR;
#else
    return std::filesystem::temp_directory_path() / "kvcore-test-material";
#endif
}

// Makes every file of the material in `dir`.
inline void MakeMaterialFiles(const std::filesystem::path& dir) {
    auto p = [&](const std::string& name) { return (dir / name).string(); };
    // The certificates themselves are the shared test certificates; the messages below are
    // made over them here.
    const auto& certificates = Orvena::Testing::GetCodeSigningCertificates();
    for (const char* name : {"root", "signer", "second", "strayroot", "straysigner"}) {
        for (const char* extension : {".pem", ".der", ".key"}) {
            std::filesystem::copy_file(certificates.Directory() / (std::string(name) + extension),
                                       p(std::string(name) + extension),
                                       std::filesystem::copy_options::overwrite_existing);
        }
    }
    Openssl({"x509", "-in", p("signer.pem"), "-noout", "-fingerprint", "-sha1", "-out", p("signer.sha1")});

    const std::string text = "Orvena package signature manifest: part digests follow. 0123456789";
    Orvena::Testing::WriteFile(p("content.bin"), text);
    auto sign = [&](const std::string& out, std::vector<std::string> extra) {
        std::vector<std::string> args = {"cms", "-sign", "-binary", "-nodetach", "-in", p("content.bin"),
                                         "-outform", "DER", "-out", p(out)};
        args.insert(args.end(), extra.begin(), extra.end());
        Openssl(args);
    };
    sign("signed.p7", {"-signer", p("signer.pem"), "-inkey", p("signer.key")});
    sign("two.p7", {"-signer", p("signer.pem"), "-inkey", p("signer.key"), "-signer", p("second.pem"), "-inkey",
                    p("second.key")});
    sign("noattr.p7", {"-signer", p("signer.pem"), "-inkey", p("signer.key"), "-noattr"});
    sign("nocerts.p7", {"-signer", p("signer.pem"), "-inkey", p("signer.key"), "-nocerts"});
    sign("wrongcerts.p7",
         {"-signer", p("signer.pem"), "-inkey", p("signer.key"), "-nocerts", "-certfile", p("straysigner.pem")});
    Openssl({"cms", "-encrypt", "-binary", "-in", p("content.bin"), "-outform", "DER", "-out", p("enveloped.p7"),
             p("signer.pem")});
    Openssl({"crl2pkcs7", "-nocrl", "-certfile", p("signer.pem"), "-outform", "DER", "-out", p("nosigners.p7")});
    WriteBytes(p("session.key"), Pattern(32, 99));
    Openssl({"pkeyutl", "-encrypt", "-certin", "-inkey", p("signer.pem"), "-in", p("session.key"), "-out",
             p("session.enc"), "-pkeyopt", "rsa_padding_mode:pkcs1"});
    Openssl({"dgst", "-sha256", "-sign", p("signer.key"), "-out", p("content.sig"), p("content.bin")});
}

inline const CertificateMaterial& Material() {
    static std::unique_ptr<CertificateMaterial> material;
    if (material) return *material;
    auto m = std::make_unique<CertificateMaterial>();
    m->dir = MaterialDirectory();
    Orvena::Testing::SharedMaterial(m->dir, "cms 1", MakeMaterialFiles);
    auto p = [&](const std::string& name) { return (m->dir / name).string(); };
    m->rootDer = ReadBytes(p("root.der"));
    m->signerDer = ReadBytes(p("signer.der"));
    m->secondDer = ReadBytes(p("second.der"));
    m->strayRootDer = ReadBytes(p("strayroot.der"));
    m->straySignerDer = ReadBytes(p("straysigner.der"));
    m->signerKeyPem = Orvena::Testing::ReadFile(p("signer.key"));
    const std::string fingerprint = Orvena::Testing::ReadFile(p("signer.sha1"));
    for (char c : fingerprint.substr(fingerprint.find('=') + 1)) {
        if (std::isxdigit(static_cast<unsigned char>(c))) m->signerThumbprintHex.push_back(static_cast<char>(std::toupper(c)));
    }
    m->content = ReadBytes(p("content.bin"));
    m->signedMessage = ReadBytes(p("signed.p7"));
    m->twoSigners = ReadBytes(p("two.p7"));
    m->noAttributes = ReadBytes(p("noattr.p7"));
    m->noCertificates = ReadBytes(p("nocerts.p7"));
    m->wrongCertificates = ReadBytes(p("wrongcerts.p7"));
    m->enveloped = ReadBytes(p("enveloped.p7"));
    m->noSigners = ReadBytes(p("nosigners.p7"));
    m->sessionKey = ReadBytes(p("session.key"));
    m->sessionKeyEncrypted = ReadBytes(p("session.enc"));
    m->contentSignatureSha256 = ReadBytes(p("content.sig"));

    m->tampered = m->signedMessage;
    auto at = std::search(m->tampered.begin(), m->tampered.end(), m->content.begin(), m->content.end());
    if (at == m->tampered.end()) throw std::runtime_error("content not found in the signed message");
    *(at + 10) ^= 0x20;

    material = std::move(m);
    return *material;
}

}  // namespace CryptoTesting
