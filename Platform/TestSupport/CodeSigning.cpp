/*
 * Makes and signs small programs for tests by running outside tools: the Python script
 * ORV_CODE_SIGNING builds PE images and signs ELF files, osslsigncode signs and checks PE files.
 * Signing and checking take their keys and certificates from the shared set, which the first such
 * call in a process may have to make. Making and signing throw when the tool fails, while the
 * check answers with a bool.
 */
#include "Platform/TestSupport/CodeSigning.h"

#include <stdexcept>

#include "Platform/TestSupport/CodeSigningCertificates.h"
#include "Platform/TestSupport/TestSupport.h"

namespace Orvena::Testing {
namespace {

void Run(const std::filesystem::path& program, const std::vector<std::string>& arguments) {
    const auto result = RunProcess(program, arguments, {}, 300);
    if (result.exitStatus != 0) {
        std::string command = program.string();
        for (const auto& argument : arguments) command += " " + argument;
        throw std::runtime_error(command + " failed: " + result.output);
    }
}

}  // namespace

void MakePe(const std::filesystem::path& out, int sectionSize, const std::string& version) {
    std::vector<std::string> arguments = {ORV_CODE_SIGNING, "pe", "--out", out.string(), "--section-size",
                                          std::to_string(sectionSize)};
    if (!version.empty()) arguments.insert(arguments.end(), {"--version", version});
    Run("/usr/bin/python3", arguments);
}

void SignPe(const std::filesystem::path& in, const std::filesystem::path& out, const std::string& certificate,
            const std::string& digest, const std::string& chain) {
    const auto& certificates = GetCodeSigningCertificates();
    // Whatever an earlier call left at the output goes first, so a file found there afterwards
    // comes from this run. The input must therefore be another path, or it would be deleted before
    // it is read.
    std::filesystem::remove(out);
    // A chain file must hold the signer's own certificate too, as thirdparty-chain.pem does,
    // because it replaces the single one; the key still comes from the certificate's name.
    const auto certs = chain.empty() ? certificates.Pem(certificate) : certificates.Directory() / chain;
    Run("/usr/bin/osslsigncode", {"sign", "-certs", certs.string(), "-key",
                                  certificates.Key(certificate).string(), "-h", digest, "-in", in.string(), "-out",
                                  out.string()});
}

void SignElf(const std::filesystem::path& in, const std::filesystem::path& out, const std::string& certificate,
             const std::string& chain) {
    const auto& certificates = GetCodeSigningCertificates();
    std::vector<std::string> arguments = {ORV_CODE_SIGNING, "sign-elf", "--in", in.string(), "--out", out.string(),
                                          "--certificate", certificates.Pem(certificate).string(), "--key",
                                          certificates.Key(certificate).string()};
    if (!chain.empty()) arguments.insert(arguments.end(), {"--chain", (certificates.Directory() / chain).string()});
    Run("/usr/bin/python3", arguments);
}

// Every nonzero exit gives false, so a missing file looks the same as a refused signature.
bool OsslsigncodeVerifies(const std::filesystem::path& file, long long unixTime) {
    const auto& certificates = GetCodeSigningCertificates();
    return RunProcess("/usr/bin/osslsigncode", {"verify", "-CAfile", certificates.Pem("root").string(), "-time",
                                                std::to_string(unixTime), "-in", file.string()},
                      {}, 300)
               .exitStatus == 0;
}

}  // namespace Orvena::Testing
