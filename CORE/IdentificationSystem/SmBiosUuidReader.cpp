/*
 * Turns the UUID bytes of the first system structure into upper-case, dashed text, and answers
 * with an empty string wherever the table cannot supply them.
 */
#include "CORE/IdentificationSystem/SmBiosUuidReader.h"

#include <cstdio>
#include <list>

#include "Platform/AgentCommon/SmBios.h"

namespace Orvena::CORE {
namespace {

constexpr std::uint8_t kSystemInformation = 1;
constexpr std::size_t kUuidOffset = 0x08;
constexpr std::size_t kUuidSize = 16;

}  // namespace

SmBiosUuidReader::SmBiosUuidReader(std::shared_ptr<Common::SmBios> smbios) : _smbios(std::move(smbios)) {}

std::string SmBiosUuidReader::GetUuid() const {
    if (!_smbios) return {};
    std::list<const Common::SmBios::CStruct*> systems;
    _smbios->GetStructData(kSystemInformation, systems);
    if (systems.empty() || _smbios->Version() < _minimumVersion) return {};
    const Common::SmBios::_HEADER* header = systems.front()->Header();
    // A structure shorter than its version promises has no UUID; the bytes after its formatted
    // area are its strings.
    if (header->length < kUuidOffset + kUuidSize) return {};
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(header) + kUuidOffset;
    // Maps output position to table byte: position 0 prints byte 3, position 4 prints byte 5, and
    // from 8 on the order is unchanged.
    static constexpr std::size_t kOrder[kUuidSize] = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};
    std::string text;
    for (std::size_t i = 0; i < kUuidSize; ++i) {
        // Dashes before bytes 4, 6, 8 and 10 give the 8-4-4-4-12 grouping.
        if (i == 4 || i == 6 || i == 8 || i == 10) text += '-';
        char digits[3];
        std::snprintf(digits, sizeof digits, "%02X", bytes[kOrder[i]]);
        text += digits;
    }
    return text;
}

}  // namespace Orvena::CORE
