// SMBIOS tables as the firmware (or a machine's kernel) hands them over: the reader walks the
// structures and their strings, and every structure and string it hands out must lie inside the
// table. Both constructors get the bytes: the firmware-table layout, and a bare structure table.
#include <cstdint>
#include <cstdlib>
#include <list>
#include <sstream>
#include <vector>

#include "Platform/AgentCommon/SmBios.h"

namespace {

void Walk(const Orvena::Common::SmBios& smbios) {
    const auto& table = smbios.Table();
    for (unsigned type = 0; type < 256; ++type) {
        std::list<const Orvena::Common::SmBios::CStruct*> structures;
        smbios.GetStructData(static_cast<std::uint8_t>(type), structures);
        for (const auto* structure : structures) {
            const auto* header = reinterpret_cast<const std::uint8_t*>(structure->Header());
            if (header < table.data() || header + structure->Header()->length > table.data() + table.size()) {
                std::abort();
            }
            for (unsigned number = 0; number < 8; ++number) (void)structure->GetString(number);
        }
    }
    std::ostringstream text;
    text << smbios;
    (void)Orvena::Common::SmBios(smbios).IsValid();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::vector<std::uint8_t> bytes(data, data + size);
    Walk(Orvena::Common::SmBios(bytes));
    if (size >= 2) Walk(Orvena::Common::SmBios(data[0], data[1], std::vector<std::uint8_t>(data + 2, data + size)));
    return 0;
}
