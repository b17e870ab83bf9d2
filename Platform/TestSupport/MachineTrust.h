#pragma once
// Trust given to a test machine: a CA placed in its "Root" store, which the agent's TLS
// clients take in with the TLS library's default trust.
#include <filesystem>

namespace Orvena::Testing {

// Adds the PEM certificate to the local machine's "Root" store of the current platform root;
// a failing step fails the calling test.
void TrustInMachineRoot(const std::filesystem::path& pem);

}  // namespace Orvena::Testing
