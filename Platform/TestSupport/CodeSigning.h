#pragma once
// Signed programs for tests (Platform/Outside/CodeSigning): tiny PE files signed with
// osslsigncode, and ELF programs with an appended signature, under the shared test
// certificates (CodeSigningCertificates.h).
#include <filesystem>
#include <string>

namespace Orvena::Testing {

// A minimal PE image with one code section of `sectionSize` bytes and, when `version`
// ("A.B.C.D") is given, a version resource.
void MakePe(const std::filesystem::path& out, int sectionSize = 4096, const std::string& version = "");

// Signs a PE file with osslsigncode under the named test certificate, with the digest "sha256"
// or "sha1"; a chain file of test certificates, when named, goes into the signature instead of
// the certificate alone.
void SignPe(const std::filesystem::path& in, const std::filesystem::path& out, const std::string& certificate,
            const std::string& digest = "sha256", const std::string& chain = "");

// Appends a signature by the named test certificate to a copy of `in` (kept executable); a
// chain file of test certificates may go into the message beside it.
void SignElf(const std::filesystem::path& in, const std::filesystem::path& out, const std::string& certificate,
             const std::string& chain = "");

// Whether osslsigncode accepts the PE file's signature with the test root as the only CA, at
// `unixTime` (seconds).
bool OsslsigncodeVerifies(const std::filesystem::path& file, long long unixTime);

}  // namespace Orvena::Testing
