// The certificate store tool as an administrator uses it: a private CA's certificate, as PEM or
// DER, added to the machine's Root store (where the machine's TLS clients and chain checks find
// their trusted roots), listed, removed again; files that hold no certificate are refused.
#include <gtest/gtest.h>

#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "Platform/TestSupport/TestCertificates.h"
#include "Platform/TestSupport/TestSupport.h"
#include "Platform/Windows/Crypto/WinCrypt.h"

namespace Orvena::Testing {
namespace {

namespace fs = std::filesystem;

// Runs the tool as a process of its own, so the tests see just its exit status, its output and
// what it left in the store. The output has to include standard error, since the refusals checked
// below are printed there.
ProcessResult CertStore(const std::vector<std::string>& arguments) { return RunProcess(ORV_CERTSTORE_TOOL, arguments); }

// A PEM certificate file's DER bytes and SHA-1 thumbprint (lower-case hex).
struct Der {
    std::string bytes;
    std::string thumbprint;
};

// Gives an empty result when the file cannot be opened or parsed, which SetUp checks for. The
// thumbprint is computed with OpenSSL directly, so the tool's figure is compared with one it did
// not produce.
Der ReadDer(const fs::path& pem) {
    Der der;
    FILE* file = std::fopen(pem.c_str(), "r");
    if (file == nullptr) return der;
    X509* x509 = PEM_read_X509(file, nullptr, nullptr, nullptr);
    std::fclose(file);
    if (x509 == nullptr) return der;
    // Starting from null makes i2d_X509 allocate the buffer, which is released at the end.
    unsigned char* data = nullptr;
    const int size = i2d_X509(x509, &data);
    der.bytes.assign(reinterpret_cast<const char*>(data), static_cast<std::size_t>(size));
    unsigned char sha1[20];
    unsigned length = 0;
    X509_digest(x509, EVP_sha1(), sha1, &length);
    static const char digits[] = "0123456789abcdef";
    for (unsigned i = 0; i < length; ++i) {
        der.thumbprint.push_back(digits[sha1[i] >> 4]);
        der.thumbprint.push_back(digits[sha1[i] & 0xF]);
    }
    OPENSSL_free(data);
    X509_free(x509);
    return der;
}

// Whether the machine's Root store, read through the certificate stand-in, holds a certificate.
bool MachineTrusts(const Der& certificate) {
    // Opened anew on each call, so it shows what the tool's last run left behind.
    Platform::HCERTSTORE store =
        Platform::CertOpenStore(Platform::CERT_STORE_PROV_SYSTEM_W, 0, 0,
                                Platform::CERT_SYSTEM_STORE_LOCAL_MACHINE | Platform::CERT_STORE_OPEN_EXISTING_FLAG |
                                    Platform::CERT_STORE_READONLY_FLAG,
                                L"Root");
    // A store that was never created trusts nothing; the first step of the test below starts from
    // there.
    if (store == nullptr) return false;
    bool found = false;
    for (Platform::PCCERT_CONTEXT context = Platform::CertEnumCertificatesInStore(store, nullptr); context != nullptr;
         context = Platform::CertEnumCertificatesInStore(store, context)) {
        // Compares the complete encoding, not names. The loop goes on after a match because the
        // enumeration frees each context when it moves to the next.
        found = found || std::string(reinterpret_cast<const char*>(context->pbCertEncoded), context->cbCertEncoded) ==
                             certificate.bytes;
    }
    Platform::CertCloseStore(store, 0);
    return found;
}

// Makes two certificate authorities, one handed to the tool as a PEM file and one as DER, and
// keeps the bytes and thumbprint of both for comparison.
class CertStoreToolTest : public ::testing::Test {
protected:
    void SetUp() override {
        CertificateMaker maker(_files.Path());
        CertificateRequest authority;
        authority.commonName = "Orvena Private CA";
        authority.usage = CertificateUsage::CertificateAuthority;
        _pemCa = maker.SelfSigned("private-ca", authority).certificate;
        // Only the name changes in the reused request, so the second certificate is an authority
        // too.
        authority.commonName = "Orvena Second CA";
        _derCaSource = maker.SelfSigned("second-ca", authority);
        _pem = ReadDer(_pemCa);
        _der = ReadDer(_derCaSource.certificate);
        // An empty result would make the later comparisons meaningless; a fatal failure here keeps
        // the test body from running.
        ASSERT_FALSE(_pem.bytes.empty());
        ASSERT_FALSE(_der.bytes.empty());
        // The maker's file is read as PEM, so the DER file is written from the bytes decoded out
        // of it.
        _derCa = _files.Path() / "second-ca.cer";
        WriteFile(_derCa, _der.bytes);
    }

    ScopedPlatformRoot _root;
    TempDir _files;
    fs::path _pemCa, _derCa;
    CertificateFiles _derCaSource;
    Der _pem, _der;
};

TEST_F(CertStoreToolTest, AddsListsAndRemovesPemAndDerCertificatesOfTheMachinesRootStore) {
    struct Step {
        std::vector<std::string> arguments;
        int exitStatus;
        std::vector<std::string> output;  // what the output holds
        // The two flags tell whether each certificate must be in the store after the step, also
        // when the step fails.
        bool pemTrusted;
        bool derTrusted;
    };
    const std::string pem = _pemCa.string(), der = _derCa.string();
    // The steps build on each other and cannot be reordered: the second removal of the PEM
    // certificate fails because the first took it out. The store is spelled "Root", "ROOT" and
    // "root" on purpose, as all three must reach the same store.
    const Step steps[] = {
        {{"list", "Root"}, 0, {}, false, false},
        {{"add", "Root", pem},
         0,
         {"added\t" + _pem.thumbprint + "\tOrvena Private CA\tOrvena Private CA"},
         true,
         false},
        // Adding it again keeps one copy.
        {{"add", "Root", pem}, 0, {"added\t" + _pem.thumbprint}, true, false},
        {{"add", "ROOT", der}, 0, {"added\t" + _der.thumbprint + "\tOrvena Second CA"}, true, true},
        {{"list", "root"},
         0,
         {_pem.thumbprint + "\tOrvena Private CA", _der.thumbprint + "\tOrvena Second CA"},
         true,
         true},
        {{"remove", "Root", pem}, 0, {"removed\t" + _pem.thumbprint}, false, true},
        {{"remove", "Root", pem}, 1, {"no such certificate in LocalMachine\\Root"}, false, true},
        {{"remove", "Root", _der.thumbprint}, 0, {"removed\t" + _der.thumbprint}, false, false},
        {{"list", "Root"}, 0, {}, false, false},
    };
    for (const Step& step : steps) {
        std::string command;
        for (const auto& argument : step.arguments) command += argument + " ";
        SCOPED_TRACE(command);
        const ProcessResult result = CertStore(step.arguments);
        EXPECT_EQ(result.exitStatus, step.exitStatus) << result.output;
        // Looks for fragments only, so a step may leave out the parts of a line it does not care
        // about.
        for (const auto& expected : step.output)
            EXPECT_NE(result.output.find(expected), std::string::npos) << result.output;
        if (step.arguments[0] == "list") {
            // One line per certificate, nothing more.
            const auto lines = static_cast<std::size_t>(std::count(result.output.begin(), result.output.end(), '\n'));
            // A list step names one fragment per certificate, so their number is also the expected
            // number of lines; an empty store prints none.
            EXPECT_EQ(lines, step.output.size()) << result.output;
        }
        EXPECT_EQ(MachineTrusts(_pem), step.pemTrusted);
        EXPECT_EQ(MachineTrusts(_der), step.derTrusted);
    }
}

TEST_F(CertStoreToolTest, RefusesAFileThatHoldsNoCertificateAndChangesNothing) {
    // Puts one certificate in first, so the loop can show both that nothing is added and that
    // nothing already there is lost.
    ASSERT_EQ(CertStore({"add", "Root", _pemCa.string()}).exitStatus, 0);
    const std::string pemText = ReadFile(_pemCa);
    const std::string begin = "-----BEGIN CERTIFICATE-----\n";
    struct Case {
        const char* name;
        std::string content;
    };
    // The first two have no PEM marker and are therefore tried as DER, like the two .cer files. Of
    // those, one leaves two bytes over after a complete certificate, and the other ends ten bytes
    // before its encoding does.
    const Case cases[] = {
        {"empty.pem", ""},
        {"text.pem", "not a certificate\n"},
        {"key-only.pem", ReadFile(_derCaSource.key)},
        {"truncated.pem", pemText.substr(0, pemText.size() / 2) + "\n-----END CERTIFICATE-----\n"},
        {"damaged.pem", begin + "bm90IGEgY2VydGlmaWNhdGU=\n-----END CERTIFICATE-----\n"},
        // A good certificate followed by a damaged one: nothing of the file is taken.
        {"good-then-damaged.pem", ReadFile(_derCaSource.certificate) + begin + "AAAA\n-----END CERTIFICATE-----\n"},
        {"trailing.cer", _der.bytes + "xx"},
        {"truncated.cer", _der.bytes.substr(0, _der.bytes.size() - 10)},
    };
    for (const Case& bad : cases) {
        SCOPED_TRACE(bad.name);
        const fs::path file = _files.Path() / bad.name;
        WriteFile(file, bad.content);
        const ProcessResult result = CertStore({"add", "Root", file.string()});
        EXPECT_EQ(result.exitStatus, 1) << result.output;
        EXPECT_NE(result.output.find(file.string() + " holds no certificate that can be read"), std::string::npos)
            << result.output;
        EXPECT_NE(result.output.find("nothing was changed"), std::string::npos) << result.output;
        // Two of the files do contain this certificate in full, so it would turn up here if the
        // tool took the good part of a bad file.
        EXPECT_FALSE(MachineTrusts(_der));
        EXPECT_TRUE(MachineTrusts(_pem));
    }
    // A file that cannot be opened has a message of its own but the same status 1 as bad content.
    const ProcessResult missing = CertStore({"add", "Root", (_files.Path() / "missing.pem").string()});
    EXPECT_EQ(missing.exitStatus, 1);
    EXPECT_NE(missing.output.find("cannot read"), std::string::npos) << missing.output;
    // A missing argument and an unknown command both get the usage status 2, not the 1 of a failed
    // command.
    EXPECT_EQ(CertStore({"add", "Root"}).exitStatus, 2);
    EXPECT_EQ(CertStore({"trust", "Root", _pemCa.string()}).exitStatus, 2);
}

}  // namespace
}  // namespace Orvena::Testing
