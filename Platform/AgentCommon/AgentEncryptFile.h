#pragma once
// Encrypts a file for the server with the agent's key (AgentKey): AES-256-CBC with PKCS#7
// padding, the cipher text alone, as `openssl enc -aes-256-cbc -K <key> -iv <iv>` writes it.
#include <string>

namespace Orvena::Common {

// Writes the encrypted form of `source` to `target` (replacing it), a buffer at a time, so a
// file of any size needs little memory. False when the key setting is unusable, `source`
// cannot be read or `target` written; no partial `target` is left then. The reason is logged.
bool AgentEncryptFile(const std::string& source, const std::string& target);

}  // namespace Orvena::Common
