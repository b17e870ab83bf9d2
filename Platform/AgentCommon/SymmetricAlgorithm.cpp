/*
 * Starts the wrapper with AES-256-CBC or the caller's cipher, storing only the pointer and leaving
 * the mode uninitialised.
 */
#include "Platform/AgentCommon/SymmetricAlgorithm.h"

#include <openssl/evp.h>

namespace Orvena::Common {

SymmetricAlgorithm::SymmetricAlgorithm() : SymmetricAlgorithm(EVP_aes_256_cbc()) {}

SymmetricAlgorithm::SymmetricAlgorithm(const EVP_CIPHER* cipher) : _cipher(cipher) {}

SymmetricAlgorithm& SymmetricAlgorithm::operator=(const SymmetricAlgorithm&) = default;

}  // namespace Orvena::Common
