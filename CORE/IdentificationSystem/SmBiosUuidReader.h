#pragma once
// The system UUID of the SMBIOS table as text.
#include <cstdint>
#include <memory>
#include <string>

namespace Orvena::Common {
class SmBios;
}

namespace Orvena::CORE {

class SmBiosUuidReader {
public:
    explicit SmBiosUuidReader(std::shared_ptr<Common::SmBios> smbios);

    // "33221100-5544-7766-8899-AABBCCDDEEFF" for the table bytes 00 11 .. FF: the first three
    // fields byte-swapped, as firmware stores them little-endian. Empty when the table has no
    // system structure, predates SMBIOS 2.1 or its system structure is too short for a UUID.
    std::string GetUuid() const;

private:
    std::shared_ptr<Common::SmBios> _smbios;
    // The first SMBIOS version whose system structure carries the UUID.
    std::uint32_t _minimumVersion = 0x0201;
};

}  // namespace Orvena::CORE
