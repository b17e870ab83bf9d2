#pragma once
// Cryptographically strong random bytes.
#include <cstdint>

namespace KVCore::Security::Cryptography {

class CRandomNumberGenerator {
public:
    // Opens the platform's random generator; a failure throws CWin32Exception.
    CRandomNumberGenerator();
    ~CRandomNumberGenerator();
    CRandomNumberGenerator(const CRandomNumberGenerator&) = delete;
    CRandomNumberGenerator& operator=(const CRandomNumberGenerator&) = delete;

    // Fills the buffer. A null buffer throws CArgumentNullException ("data"); a size of 0
    // CArgumentException ("dataSize", "Cannot be empty").
    void GetBytes(std::uint8_t* data, std::uint32_t dataSize);

private:
    void* m_algorithm = nullptr;
};

}  // namespace KVCore::Security::Cryptography
