#include "CORE/IdentificationSystem/HardwareHasher.h"

#include <cstdint>
#include <list>

#include "Base/Common/LogMessage.h"
#include "CORE/IdentificationSystem/HwHashCalculator.h"
#include "CORE/IdentificationSystem/SerialLoader.h"
#include "CORE/IdentificationSystem/SmBiosUuidReader.h"
#include "Platform/AgentCommon/SmBios.h"

namespace Orvena::CORE::HardwareHash {
namespace {

// Where each serial's string number stands in its structure's formatted area.
struct SerialField {
    std::uint8_t type;
    std::uint8_t offset;
};
constexpr SerialField kSystemSerial{1, 0x07};
constexpr SerialField kBaseBoardSerial{2, 0x07};
constexpr SerialField kChassisSerial{3, 0x07};
constexpr SerialField kProcessorSerial{4, 0x20};
// The processor's serial field exists from SMBIOS 2.3.
constexpr std::uint32_t kProcessorSerialVersion = 0x0203;

// The serials of every structure of the field's type, in table order, without separators.
std::string ReadSerials(const Common::SmBios& smbios, SerialField field) {
    std::list<const Common::SmBios::CStruct*> structures;
    smbios.GetStructData(field.type, structures);
    std::string serials;
    for (const Common::SmBios::CStruct* structure : structures) {
        const Common::SmBios::_HEADER* header = structure->Header();
        // A structure too short for the field has no such string; the byte there would be
        // part of its string set.
        if (field.offset >= header->length) continue;
        const std::uint8_t number = reinterpret_cast<const std::uint8_t*>(header)[field.offset];
        serials += structure->GetString(number);
    }
    return serials;
}

}  // namespace

std::string HardwareHasher::ComputeHwHash(std::shared_ptr<Common::SmBios> smbios) {
    const std::string uuid = SmBiosUuidReader(smbios).GetUuid();
    std::string processor;
    std::string chassis;
    std::string system;
    std::string baseBoard;
    if (smbios && smbios->IsValid()) {
        if (smbios->Version() >= kProcessorSerialVersion) processor = ReadSerials(*smbios, kProcessorSerial);
        chassis = ReadSerials(*smbios, kChassisSerial);
        system = ReadSerials(*smbios, kSystemSerial);
        baseBoard = ReadSerials(*smbios, kBaseBoardSerial);
    } else {
        LOG_INF("There is not BIOS information. Using alternative method");
        const std::unique_ptr<ISerialLoader> loader = CreateSerialLoader();
        processor = loader->GetProcessorSerial();
        chassis = loader->GetChassisSerial();
        system = loader->GetSystemSerial();
        baseBoard = loader->GetBaseBoardSerial();
    }
    return HwHashCalculator(chassis, system, baseBoard, processor, uuid)();
}

}  // namespace Orvena::CORE::HardwareHash
