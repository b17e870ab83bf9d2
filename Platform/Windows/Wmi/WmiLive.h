#pragma once
// This machine's facts in the terms of the WMI classes the inventory collectors read, in the
// fixture machine's JSON form (WmiProvider.h), so one evaluator answers both.
//
// Sources: the emulated Windows description (<root>/windows/system.ini: version, product type,
// language) for the operating system's version, build, caption and product type; the
// registry stand-in is read by the collectors themselves. Hardware and network facts are live:
// /proc/meminfo and /proc/swaps (virtual memory, page files), /proc/cpuinfo and sysfs (cpufreq,
// caches, power supplies), getifaddrs and /sys/class/net (adapters), /etc/resolv.conf (DNS
// servers) and /proc/net/route (gateways). What Linux does not know (serial numbers, registered
// user, DHCP leases, WINS, PnP entities, the management engine) is not delivered.
#include <string_view>

#include <nlohmann/json.hpp>

namespace Platform::Wmi {

// `className`: the class a query asks for, whose facts alone are read (all for empty text); an
// association query asks for the disks' classes.
nlohmann::json LiveMachine(std::string_view className = {});

// The disks: /sys/block's disks (in the storage facility's PhysicalDrive order) with their
// partitions from sysfs, partition GUIDs and types from libblkid where the device can be read,
// and mounted file systems (/proc/self/mountinfo, statvfs) as logical disks C:, D:, ...
// lettered in mount order; a file system on a whole disk stands as one partition at offset 0.
void LiveDisks(nlohmann::json& cimv2Classes, nlohmann::json& cimv2Associations, nlohmann::json& storageClasses);

}  // namespace Platform::Wmi
