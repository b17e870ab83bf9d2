#pragma once
// The machine's hardware hash, read from its SMBIOS table.
#include <memory>
#include <string>

namespace Orvena::Common {
class SmBios;
}

namespace Orvena::CORE::HardwareHash {

class HardwareHasher {
public:
    // 32 lower-case hexadecimal digits. The serials of every chassis, system, baseboard and
    // (from SMBIOS 2.3) processor structure, in table order; without a usable table the
    // fallback serial source's (empty on Windows), which gives the digest of the empty input.
    static std::string ComputeHwHash(std::shared_ptr<Common::SmBios> smbios);
};

}  // namespace Orvena::CORE::HardwareHash
