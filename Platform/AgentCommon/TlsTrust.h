#pragma once
// The TLS trust of every client of the agent, in one place: the TLS library's default
// verification paths plus the certificates of the machine's "Root" store.
#include <openssl/types.h>

namespace Orvena::Common {

// Adds the trust to `context` and turns on peer verification. Returns false, with a log line,
// when the default verification paths could not be loaded; a certificate of the store that
// cannot be read is logged and skipped.
bool LoadAgentTrust(SSL_CTX* context);

// The certificates of the machine's "Root" store added to `context`'s trust; their count.
int AddMachineRootCertificates(SSL_CTX* context);

}  // namespace Orvena::Common
