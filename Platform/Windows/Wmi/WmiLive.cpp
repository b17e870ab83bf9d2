/*
 * Describes the running Linux machine as the JSON form of WMI classes. LiveMachine picks the
 * groups of classes a query needs and calls one helper for each; the helpers read /proc, /sys, the
 * resolver file and the interface list, while the Windows version comes from an ini file under the
 * platform root. Sources that are missing mostly lead to empty lists, empty text or defaults, so
 * an inventory still gets an answer. Numbers with a declared WMI type are wrapped by Typed, and
 * the results are gathered under their namespaces at the end.
 */
#include "Platform/Windows/Wmi/WmiLive.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/utsname.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "Platform/Windows/System/PlatformRoot.h"
#include "Platform/Windows/System/WideText.h"

namespace Platform::Wmi {
namespace {

using json = nlohmann::json;
namespace fs = std::filesystem;

// WMI's speed of an adapter without link.
constexpr const char* kNoLinkSpeed = "9223372036854775807";

// Blank text must be caught first: with no character to keep, the arithmetic below would start
// from npos.
std::string Trim(std::string text) {
    const auto begin = text.find_first_not_of(" \t\r\n");
    if (begin == std::string::npos) return {};
    return text.substr(begin, text.find_last_not_of(" \t\r\n") - begin + 1);
}

// A file that is missing or unreadable gives an empty string, which callers take as "not known".
std::string ReadLine(const fs::path& path) {
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    return Trim(line);
}

// Wraps a value in an object whose one key names its type, so Typed("uint16", 1) is {"uint16": 1}.
json Typed(const char* type, json value) { return json{{type, std::move(value)}}; }

// "key = value" lines of the emulated Windows description; keys in lower case.
std::map<std::string, std::string> WindowsDescription() {
    std::map<std::string, std::string> settings;
    std::ifstream in(Root() / "windows" / "system.ini");
    for (std::string line; std::getline(in, line);) {
        line = Trim(line);
        const auto equals = line.find('=');
        // Section headings are skipped like comments, so keys of all sections fall into one map
        // and a repeated key keeps its last value.
        if (line.empty() || line[0] == '#' || line[0] == ';' || line[0] == '[' || equals == std::string::npos) continue;
        // The split is at the first equals sign, so a value may contain more of them: "Version =
        // 10.0.19045" is stored as version with 10.0.19045.
        std::string key = Trim(line.substr(0, equals));
        std::transform(key.begin(), key.end(), key.begin(), [](unsigned char c) { return std::tolower(c); });
        settings[key] = Trim(line.substr(equals + 1));
    }
    return settings;
}

// Base 0 reads the prefix: "0x0409" is 1033, and a leading zero means octal, so "010" is 8. The
// whole text must be used up, hence "12abc" gives the fallback, as do empty text and a number too
// large, for which stoul throws.
unsigned long Number(const std::string& text, unsigned long fallback) {
    try {
        std::size_t used = 0;
        const unsigned long value = std::stoul(text, &used, 0);
        return used == text.size() ? value : fallback;
    } catch (...) {
        return fallback;
    }
}

// Kilobyte figures of /proc/meminfo.
std::map<std::string, std::uint64_t> MemInfo() {
    std::map<std::string, std::uint64_t> figures;
    std::ifstream in("/proc/meminfo");
    std::string name;
    std::uint64_t value = 0;
    std::string unit;
    for (std::string line; std::getline(in, line);) {
        std::istringstream fields(line);
        // The name is read with its colon, which substr removes: "MemTotal: 16316412 kB" is stored
        // as MemTotal with 16316412. Lines without a number are left out.
        if (fields >> name >> value) figures[name.substr(0, name.size() - 1)] = value;
    }
    return figures;
}

json OperatingSystem() {
    const auto settings = WindowsDescription();
    const std::string version = settings.count("version") ? settings.at("version") : "10.0.22631";
    unsigned major = 10, minor = 0, build = 22631;
    // Parts that are missing keep the defaults set above, so "10.0" still gets build 22631. The
    // Version property is put together again from these three numbers and is not a copy of the
    // text.
    std::sscanf(version.c_str(), "%u.%u.%u", &major, &minor, &build);
    std::string productName = settings.count("producttype") ? settings.at("producttype") : "workstation";
    std::transform(productName.begin(), productName.end(), productName.begin(),
                   [](unsigned char c) { return std::tolower(c); });
    // A producttype that is none of the three words is read as a number, and as 1, the
    // workstation, when it is not one either.
    const unsigned productType = productName == "workstation" ? 1
                                 : productName == "domaincontroller" ? 2
                                 : productName == "server" ? 3
                                                           : static_cast<unsigned>(Number(productName, 1));
    std::string caption;
    if (productType == 1) {
        // Windows 10 and 11 share major version 10, so the build decides: 22631 is named Windows
        // 11 and 19045 Windows 10.
        caption = major == 10 ? (build >= 22000 ? "Microsoft Windows 11 Pro" : "Microsoft Windows 10 Pro")
                  : major == 6 && minor == 3 ? "Microsoft Windows 8.1 Pro"
                  : major == 6 && minor == 1 ? "Microsoft Windows 7 Professional"
                                             : "Microsoft Windows";
    } else {
        // Servers of major version 10 are told apart in the same way. The higher threshold must be
        // tested first, as build 20348 also passes the test for 17763.
        caption = major == 10 ? (build >= 20348   ? "Microsoft Windows Server 2022 Standard"
                                 : build >= 17763 ? "Microsoft Windows Server 2019 Standard"
                                                  : "Microsoft Windows Server 2016 Standard")
                  : major == 6 && minor == 3 ? "Microsoft Windows Server 2012 R2 Standard"
                                             : "Microsoft Windows Server";
    }
    const unsigned long language = Number(settings.count("language") ? settings.at("language") : "0x0409", 0x0409);
    char locale[8];
    // The mask leaves at most four hex digits, so the text and its end fit the buffer; 0x0409 is
    // written as "0409".
    std::snprintf(locale, sizeof(locale), "%04lx", language & 0xFFFF);
    const auto memory = MemInfo();
    // A figure the kernel does not list counts as 0, so a machine without swap reports its memory
    // alone.
    const auto kilobytes = [&memory](const char* name) { return memory.count(name) ? memory.at(name) : 0; };
    // Virtual memory is RAM plus swap, in kilobytes as /proc/meminfo gives them. The 64-bit sums
    // are written as decimal text inside their type wrapper, while 32-bit values stay numbers.
    json os{{"Caption", caption},
            {"Version", std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(build)},
            {"BuildNumber", std::to_string(build)},
            {"BuildType", "Multiprocessor Free"},
            {"Manufacturer", "Microsoft Corporation"},
            {"WindowsDirectory", "C:\\Windows"},
            {"ProductType", Typed("uint32", productType)},
            {"OSLanguage", Typed("uint32", language & 0xFFFF)},
            {"Locale", locale},
            {"TotalVirtualMemorySize", Typed("uint64", std::to_string(kilobytes("MemTotal") + kilobytes("SwapTotal")))},
            {"FreeVirtualMemory", Typed("uint64", std::to_string(kilobytes("MemAvailable") + kilobytes("SwapFree")))}};
    // The property is left out, not left empty, when no service pack is configured.
    if (settings.count("servicepack")) os["CSDVersion"] = settings.at("servicepack");
    return json::array({os});
}

json Batteries() {
    json batteries = json::array();
    std::error_code ec;
    // With the error code, a missing directory gives an empty range and no exception, so a machine
    // without power supplies yields an empty list.
    for (const auto& supply : fs::directory_iterator("/sys/class/power_supply", ec)) {
        // The directory lists mains adapters as well, so the type has to be checked.
        if (ReadLine(supply.path() / "type") == "Battery") {
            batteries.push_back({{"DeviceID", supply.path().filename().string()}, {"Name", ReadLine(supply.path() / "model_name")}});
        }
    }
    return batteries;
}

// A battery is what marks the machine as portable, which is why LiveMachine reads the batteries
// first.
json ComputerSystem(bool hasBattery) {
    utsname name{};
    ::uname(&name);
    return json::array({{{"Name", name.nodename},
                         {"Domain", "WORKGROUP"},
                         {"PartOfDomain", false},
                         {"PCSystemType", Typed("uint16", hasBattery ? 2 : 1)}}});
}

// /proc/cpuinfo as one map per logical processor.
std::vector<std::map<std::string, std::string>> CpuInfo() {
    // Starts with one empty map for the first processor. A blank line opens another only if the
    // current one has entries, so repeated blank lines add nothing.
    std::vector<std::map<std::string, std::string>> processors(1);
    std::ifstream in("/proc/cpuinfo");
    for (std::string line; std::getline(in, line);) {
        if (Trim(line).empty()) {
            if (!processors.back().empty()) processors.emplace_back();
            continue;
        }
        const auto colon = line.find(':');
        // Trimming removes the tabs that pad the names before the colon, so "model name" can be
        // looked up as it is written.
        if (colon != std::string::npos) processors.back()[Trim(line.substr(0, colon))] = Trim(line.substr(colon + 1));
    }
    // The blank line after the last processor leaves an empty map behind. An unreadable file ends
    // here too and gives an empty list.
    if (processors.back().empty()) processors.pop_back();
    return processors;
}

json Processors() {
    // One instance per physical package, as WMI lists sockets.
    std::map<std::string, std::map<std::string, std::string>> packages;
    // A set, because the threads of one core report the same core id: four cores with two threads
    // each leave 4 ids here and count 8 in threads.
    std::map<std::string, std::set<std::string>> cores;
    std::map<std::string, unsigned> threads;
    for (const auto& logical : CpuInfo()) {
        // Where the kernel gives no package id, all logical processors are counted into one
        // package.
        const std::string package = logical.count("physical id") ? logical.at("physical id") : "0";
        // The first logical processor seen speaks for its package in name, vendor, clock and
        // flags.
        if (!packages.count(package)) packages[package] = logical;
        // Without a core id the processor's own number stands in, so each logical processor counts
        // as a core.
        cores[package].insert(logical.count("core id") ? logical.at("core id") : logical.at("processor"));
        ++threads[package];
    }
    // Read from the first processor and used for all packages. It is in kHz, so 4500000 becomes
    // 4500 MHz below; without it the current clock serves as the maximum.
    const std::string maxKhz = ReadLine("/sys/devices/system/cpu/cpu0/cpufreq/cpuinfo_max_freq");
    json processors = json::array();
    int index = 0;
    for (const auto& [package, info] : packages) {
        const auto field = [&info](const char* name) { return info.count(name) ? info.at(name) : std::string(); };
        const unsigned currentMhz = static_cast<unsigned>(std::atof(field("cpu MHz").c_str()));
        const unsigned maxMhz = maxKhz.empty() ? currentMhz : static_cast<unsigned>(Number(maxKhz, 0) / 1000);
        // The spaces on both ends let a flag be matched as a whole word wherever it stands;
        // otherwise "lm" would also be found within "lahf_lm".
        const std::string flags = " " + field("flags") + " ";
        const auto has = [&flags](const char* flag) { return flags.find(std::string(" ") + flag + " ") != std::string::npos; };
        const unsigned coreCount = static_cast<unsigned>(cores[package].size());
        // A bit mask built from flags and counts. A processor with lm, nx and vmx, 4 cores and 8
        // threads gets 0x04 + 0x08 + 0x10 + 0x20 + 0x40 = 0x7C.
        std::uint32_t characteristics = 0;
        if (has("lm")) characteristics |= 0x04;
        if (coreCount > 1) characteristics |= 0x08;
        if (threads[package] > coreCount) characteristics |= 0x10;
        if (has("nx")) characteristics |= 0x20;
        if (has("vmx") || has("svm")) characteristics |= 0x40;
        json processor{{"DeviceID", "CPU" + std::to_string(index++)},
                       {"Name", field("model name")},
                       {"Manufacturer", field("vendor_id")},
                       {"CurrentClockSpeed", Typed("uint32", currentMhz)},
                       {"MaxClockSpeed", Typed("uint32", maxMhz)},
                       {"NumberOfCores", Typed("uint32", coreCount)},
                       {"NumberOfLogicalProcessors", Typed("uint32", threads[package])},
                       {"Characteristics", Typed("uint32", characteristics)},
                       {"CpuStatus", Typed("uint16", 1)}};
        processors.push_back(std::move(processor));
    }
    return processors;
}

// One instance per cache level of the first processor, with WMI's level numbers (3 is L1),
// its sizes added up over the data and instruction caches.
json Caches() {
    // The map adds up the caches of a level and also keeps the levels in order, so L1 is listed
    // first.
    std::map<unsigned, std::uint64_t> kilobytes;
    std::error_code ec;
    for (const auto& index : fs::directory_iterator("/sys/devices/system/cpu/cpu0/cache", ec)) {
        if (!index.path().filename().string().starts_with("index")) continue;
        // A level that cannot be read becomes 0 and is dropped by the range check below.
        const unsigned level = static_cast<unsigned>(Number(ReadLine(index.path() / "level"), 0));
        std::string size = ReadLine(index.path() / "size");
        // Takes the leading digits, so "48K" gives 48. The K needs no scaling, since the sums are
        // in kilobytes; L1 caches of 48K and 32K add up to 80.
        std::uint64_t value = Number(size.substr(0, size.find_first_not_of("0123456789")), 0);
        // Sizes in megabytes are brought to the same unit: "2M" counts as 2048.
        if (size.ends_with("M")) value *= 1024;
        if (level >= 1 && level <= 3) kilobytes[level] += value;
    }
    json caches = json::array();
    for (const auto& [level, size] : kilobytes) {
        caches.push_back({{"Level", Typed("uint16", level + 2)},
                          {"Purpose", "L" + std::to_string(level) + " Cache"},
                          {"Location", Typed("uint16", 0)},
                          {"InstalledSize", Typed("uint32", size)},
                          {"Status", "OK"}});
    }
    return caches;
}

json PageFiles() {
    json files = json::array();
    std::ifstream in("/proc/swaps");
    std::string line;
    std::getline(in, line);  // the heading
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string name, type;
        std::uint64_t sizeKb = 0, usedKb = 0;
        // Reads the first four columns; a line that does not supply them is skipped.
        if (fields >> name >> type >> sizeKb >> usedKb) {
            // WMI gives these sizes in megabytes, and the division rounds down: 2097148 KB is
            // reported as 2047.
            files.push_back({{"Name", name},
                             {"AllocatedBaseSize", Typed("uint32", sizeKb / 1024)},
                             {"CurrentUsage", Typed("uint32", usedKb / 1024)}});
        }
    }
    return files;
}

std::vector<std::string> NameServers() {
    std::vector<std::string> servers;
    std::ifstream in("/etc/resolv.conf");
    for (std::string line; std::getline(in, line);) {
        std::istringstream fields(line);
        std::string keyword, address;
        // The keyword must match exactly, which passes over comments and other settings. The order
        // of the file is kept, as it is the order in which servers are asked.
        if (fields >> keyword >> address && keyword == "nameserver") servers.push_back(address);
    }
    return servers;
}

// Default gateways (IPv4) by interface name, from the kernel's routing table.
std::map<std::string, std::vector<std::string>> Gateways() {
    std::map<std::string, std::vector<std::string>> gateways;
    std::ifstream in("/proc/net/route");
    std::string line;
    // The first line holds the column names and is dropped.
    std::getline(in, line);
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string name, destination, gateway;
        // A destination of all zeros is the default route. Default routes without a gateway, as on
        // point-to-point links, are left out.
        if (fields >> name >> destination >> gateway && destination == "00000000" && gateway != "00000000") {
            // The kernel prints the address as the 32-bit word it holds in memory, already in
            // network order, so the parsed number is stored without a byte swap. On a
            // little-endian machine "0101A8C0" becomes the bytes C0 A8 01 01.
            in_addr address{static_cast<in_addr_t>(std::stoul(gateway, nullptr, 16))};
            char text[INET_ADDRSTRLEN];
            gateways[name].push_back(::inet_ntop(AF_INET, &address, text, sizeof(text)));
        }
    }
    return gateways;
}

// Counts the set bits, which equals the prefix length because a subnet mask has its ones in front:
// eight bytes of FF give 64.
int PrefixLength(const in6_addr& mask) {
    int bits = 0;
    for (unsigned char byte : mask.s6_addr) bits += __builtin_popcount(byte);
    return bits;
}

// Fills both lists in one pass, so an adapter and its configuration stand at the same position and
// carry the same interface index, as text in DeviceId and as a number in Index.
void NetworkAdapters(json& adapters, json& configurations) {
    struct Interface {
        unsigned index = 0;
        std::vector<std::string> v4, v4Masks, v6, v6Masks;
    };
    std::map<std::string, Interface> interfaces;
    ifaddrs* list = nullptr;
    // The system returns one entry per address, so an interface appears several times; the map
    // merges the entries by name.
    if (::getifaddrs(&list) == 0) {
        for (ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
            if (entry->ifa_name == nullptr || (entry->ifa_flags & IFF_LOOPBACK)) continue;
            // The record is created before the address is checked, so an interface without one is
            // still listed as an adapter.
            Interface& interface = interfaces[entry->ifa_name];
            interface.index = ::if_nametoindex(entry->ifa_name);
            if (entry->ifa_addr == nullptr) continue;
            char text[INET6_ADDRSTRLEN];
            if (entry->ifa_addr->sa_family == AF_INET) {
                const auto* address = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr);
                const auto* mask = reinterpret_cast<const sockaddr_in*>(entry->ifa_netmask);
                // inet_ntop writes into text, and push_back copies it into a string, so the buffer
                // can be used again for the mask.
                interface.v4.push_back(::inet_ntop(AF_INET, &address->sin_addr, text, sizeof(text)));
                // A missing mask is stored as empty text to keep addresses and masks at matching
                // positions.
                interface.v4Masks.push_back(mask ? ::inet_ntop(AF_INET, &mask->sin_addr, text, sizeof(text)) : "");
            } else if (entry->ifa_addr->sa_family == AF_INET6) {
                const auto* address = reinterpret_cast<const sockaddr_in6*>(entry->ifa_addr);
                const auto* mask = reinterpret_cast<const sockaddr_in6*>(entry->ifa_netmask);
                interface.v6.push_back(::inet_ntop(AF_INET6, &address->sin6_addr, text, sizeof(text)));
                // Windows writes an IPv6 subnet as its prefix length.
                interface.v6Masks.push_back(mask ? std::to_string(PrefixLength(mask->sin6_addr)) : "");
            }
        }
        ::freeifaddrs(list);
    }
    const auto servers = NameServers();
    const auto gateways = Gateways();
    for (const auto& [name, interface] : interfaces) {
        const fs::path sysfs = fs::path("/sys/class/net") / name;
        std::string mac = ReadLine(sysfs / "address");
        std::transform(mac.begin(), mac.end(), mac.begin(), [](unsigned char c) { return std::toupper(c); });
        // The kernel gives the speed in megabits per second. No link shows as an unreadable or
        // negative value, which the test for more than 0 sends to kNoLinkSpeed; 1000 is reported
        // as "1000000000".
        const long speedMbps = std::atol(ReadLine(sysfs / "speed").c_str());
        json adapter{{"DeviceId", std::to_string(interface.index)},
                     {"NetConnectionID", name},
                     {"AdapterType", "Ethernet 802.3"},
                     {"Speed", Typed("uint64", speedMbps > 0 ? std::to_string(speedMbps * 1000000ll) : kNoLinkSpeed)}};
        if (!mac.empty()) adapter["MacAddress"] = mac;
        adapters.push_back(std::move(adapter));
        json configuration{{"Index", Typed("uint32", interface.index)},
                           {"InterfaceIndex", static_cast<int>(interface.index)}};
        // IPv4 comes first and IPv6 after it, in both lists alike, so that IPSubnet[i] still
        // belongs to IPAddress[i].
        std::vector<std::string> addresses = interface.v4, masks = interface.v4Masks;
        addresses.insert(addresses.end(), interface.v6.begin(), interface.v6.end());
        masks.insert(masks.end(), interface.v6Masks.begin(), interface.v6Masks.end());
        if (!addresses.empty()) {
            configuration["IPAddress"] = addresses;
            configuration["IPSubnet"] = masks;
        }
        // The name servers are known for the whole machine, not by interface, so each interface
        // with an address reports the same list.
        if (!servers.empty() && !addresses.empty()) configuration["DNSServerSearchOrder"] = servers;
        if (const auto it = gateways.find(name); it != gateways.end()) configuration["DefaultIPGateway"] = it->second;
        configurations.push_back(std::move(configuration));
    }
}

}  // namespace

json LiveMachine(std::string_view className) {
    // Only the facts the asked class needs are read: a first inventory asks some thirty queries.
    const auto wanted = [className](std::initializer_list<std::string_view> classes) {
        // An empty class name asks for the whole machine.
        if (className.empty()) return true;
        for (const auto name : classes) {
            if (FileNamesEqual(name, className)) return true;
        }
        return false;
    };
    json classes = json::object();
    if (wanted({"Win32_OperatingSystem"})) classes["Win32_OperatingSystem"] = OperatingSystem();
    // Both classes hang on the battery list, so asking for either one reads it once and fills in
    // both.
    if (wanted({"Win32_ComputerSystem", "Win32_Battery"})) {
        const json batteries = Batteries();
        classes["Win32_ComputerSystem"] = ComputerSystem(!batteries.empty());
        classes["Win32_Battery"] = batteries;
    }
    if (wanted({"Win32_Processor"})) classes["Win32_Processor"] = Processors();
    if (wanted({"Win32_CacheMemory"})) classes["Win32_CacheMemory"] = Caches();
    if (wanted({"Win32_PageFileUsage"})) classes["Win32_PageFileUsage"] = PageFiles();
    // The two network classes come from the same pass over the interfaces and are therefore
    // delivered together.
    if (wanted({"Win32_NetworkAdapter", "Win32_NetworkAdapterConfiguration"})) {
        json adapters = json::array();
        json configurations = json::array();
        NetworkAdapters(adapters, configurations);
        classes["Win32_NetworkAdapter"] = adapters;
        classes["Win32_NetworkAdapterConfiguration"] = configurations;
    }
    // Given as an empty list, so a query for it finds the class with no instances.
    if (wanted({"Win32_PnPEntity"})) classes["Win32_PnPEntity"] = json::array();
    // Both stay empty unless a disk class is asked for, and are still part of the result, so its
    // shape does not depend on the question.
    json associations = json::array();
    json storage = json::object();
    // The disk classes spread over two namespaces and the associations between them, so one call
    // gathers them all whichever was asked for.
    if (wanted({"Win32_DiskDrive", "Win32_DiskPartition", "Win32_LogicalDisk", "MSFT_PhysicalDisk", "MSFT_Partition",
                "MSFT_Volume"})) {
        LiveDisks(classes, associations, storage);
    }
    return {{"namespaces",
             {{"ROOT\\CIMV2", {{"classes", classes}, {"associations", associations}}},
              {"ROOT\\Microsoft\\Windows\\Storage", {{"classes", storage}}},
              // No volume of this machine is encrypted by the system.
              {"Root\\CIMv2\\Security\\MicrosoftVolumeEncryption",
               {{"classes", {{"Win32_EncryptableVolume", json::array()}}}}}}}};
}

}  // namespace Platform::Wmi
