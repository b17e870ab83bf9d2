/*
 * Fills one inventory record section by section and hands the caller a copy of it. The SMBIOS
 * reader is consulted first, because its state decides which collectors supply memory, set-up and
 * processors. Network adapters, disks, host name, operating system and domain are then gathered
 * whatever became of the reader. The calls run one after another on the calling thread, and each
 * writes its own part of the shared record.
 */
#include "CORE/IdentificationSystem/Private/FirstInventoryHarvester.h"

#include <iterator>

#include "Base/Common/LogMessage.h"
#include "CORE/IdentificationSystem/Private/FirstInventory/DisksInventory.h"
#include "CORE/IdentificationSystem/Private/FirstInventory/DomainInventory.h"
#include "CORE/IdentificationSystem/Private/FirstInventory/MemoryInventory.h"
#include "CORE/IdentificationSystem/Private/FirstInventory/NetworkAdaptersInventory.h"
#include "CORE/IdentificationSystem/Private/FirstInventory/OperatingSystemInventory.h"
#include "CORE/IdentificationSystem/Private/FirstInventory/ProcessorsInventory.h"
#include "CORE/IdentificationSystem/Private/FirstInventory/SetupInventory.h"
#include "Platform/AgentCommon/HostInfoProvider.h"
#include "Platform/AgentCommon/SmBios.h"
#include "Platform/AgentCommon/SystemWrapper.h"
#include "Platform/AgentCommon/TextConversions.h"

namespace Orvena::CORE {
namespace {

// Replaces whatever the target held, so a repeated harvest does not append to the earlier list.
// Going through iterators lets source and target be different container types, and the elements
// are moved because the source is a temporary about to be dropped.
template <typename Target, typename Source>
void MoveInto(Target& target, Source&& source) {
    target.assign(std::make_move_iterator(source.begin()), std::make_move_iterator(source.end()));
}

}  // namespace

FirstInventoryHarvester::FirstInventoryHarvester(std::weak_ptr<Common::SmBios> smbios, std::int64_t profileId)
    : _smbios(std::move(smbios)), _profileId(profileId) {}

Common::FirstInventoryInfo FirstInventoryHarvester::GetFirstInventory() {
    LOG_ENTER(Common::Logger::Detail);
    // The locked pointer keeps the table alive until the chosen branch is done, while the
    // collectors still receive the weak reference.
    if (const auto smbios = _smbios.lock()) {
        if (smbios->IsValid()) {
            _inventory.memory = MemoryInventory(_smbios).GetInfo();
            _inventory.setup = SetupInventory(_smbios).GetInfo();
            MoveInto(_inventory.processors, ProcessorsInventory(_smbios).GetInfo());
        } else {
            LOG_INF("There is not BIOS information. Using alternative method");
            _inventory.memory = AlternativeMemoryInventory(Common::CreateCommandLineWrapper()).GetInfo();
            _inventory.setup = AlternativeSetupInventory(Common::CreateCommandLineWrapper()).GetInfo();
            MoveInto(_inventory.processors,
                     AlternativeProcessorsInventory(Common::CreateCommandLineWrapper()).GetInfo());
        }
    }
    MoveInto(_inventory.networkAdapters, NetworkAdaptersInventory().GetInfo());
    MoveInto(_inventory.physicalDisks, DisksInventory(Common::CreateCommandLineWrapper()).GetInfo());
    _inventory.hostName = Common::HostInfoProvider::GetHostName();
    _inventory.operatingSystem =
        OperatingSystemInventory(std::make_unique<Common::SystemWrapper>()).GetInfo();
    // Reads the field filled just above, so the operating system must be collected first.
    _inventory.machineType = _inventory.operatingSystem.machineType.utf8_string();
    _inventory.domain = DomainInventory().GetInfo();
    _inventory.agentVersion = Common::GetAgentVersion();
    _inventory.profileId = _profileId;
    LOG_EXIT(Common::Logger::Detail);
    return _inventory;
}

}  // namespace Orvena::CORE
