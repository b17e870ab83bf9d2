#pragma once
// The TLS trust of every client of the agent, in one place: the TLS library's default
// verification paths plus the certificates of the machine's "Root" store.
#include <openssl/types.h>

namespace Orvena::Common {

// Gives `context` the trust and turns on peer verification. Returns false, with the TLS
// library's error left queued, when the default verification paths could not be loaded; a
// certificate of the store that cannot be read is logged and skipped.
//
// Every context shares one certificate store, read again only when its sources change (the
// default bundle file or the machine's Root store): parsing the bundle's few hundred
// certificates for every connection cost more than the connection did. Certificates must not
// be added to the shared store through `context`; a client with trust of its own gives its
// context a store of its own.
bool LoadAgentTrust(SSL_CTX* context);

}  // namespace Orvena::Common
