#pragma once
// The logical disks a WMI query returned, as inventory records.
#include <list>

#include "Base/Common/Inventory/InventoryRecords.h"
#include "Platform/AgentCommon/Wbem.h"

namespace Orvena::Common::Win32Functions {

// Appends one record per Win32_LogicalDisk object of `enumerator` (none for a null one):
// number1 Size, number2 FreeSpace (bytes, 0 when not delivered), text1 DeviceID (C:), text2
// FileSystem, text3 VolumeName, text4 Description, text5 VolumeSerialNumber.
void LoadLogicalDisks(const WbemEnumObject& enumerator, std::list<LogicalDiskInfo>& logicalDisks);

}  // namespace Orvena::Common::Win32Functions
