/*
 * Turns the disks found by a WMI query into inventory records, pulling one object at a time from
 * the enumerator and appending to the caller's list, whose earlier entries stay.
 */
#include "Platform/AgentCommon/LogicalDisks.h"

namespace Orvena::Common::Win32Functions {

void LoadLogicalDisks(const WbemEnumObject& enumerator, std::list<LogicalDiskInfo>& logicalDisks) {
    if (enumerator.Pointer() == nullptr) return;
    // The timeout is given to each fetch, not to the whole loop; the first null object ends it,
    // and records already appended are kept.
    for (auto disk = enumerator.Next(WbemServices::WMI_QUERY_TIMEOUT_MS); disk.Pointer() != nullptr;
         disk = enumerator.Next(WbemServices::WMI_QUERY_TIMEOUT_MS)) {
        LogicalDiskInfo info;
        const auto number = [&disk](const wchar_t* name) {
            const auto value = disk.Get(name);
            // An absent value becomes 0, so a FreeSpace of 0 can mean a full disk or a property
            // not delivered.
            return value ? static_cast<std::int64_t>(WbemObject::GetUInt64Property(*value)) : 0;
        };
        info.number1 = number(L"Size");
        info.number2 = number(L"FreeSpace");
        info.text1 = disk.GetString(L"DeviceID");
        info.text2 = disk.GetString(L"FileSystem");
        info.text3 = disk.GetString(L"VolumeName");
        info.text4 = disk.GetString(L"Description");
        info.text5 = disk.GetString(L"VolumeSerialNumber");
        logicalDisks.push_back(std::move(info));
    }
}

}  // namespace Orvena::Common::Win32Functions
