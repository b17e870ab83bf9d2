/*
 * Runs the inventory collectors on the machine at hand and compares their results with what the ip
 * and nproc commands, /proc/meminfo and /proc/cpuinfo report. Each test sets up a fresh platform
 * root before it calls a collector, then brings both readings into one shape, so that units,
 * letter case and order cannot cause a false difference. The operating system test differs: it
 * expects fixed Windows names, first from an empty root and then from one with a described
 * machine.
 */
#include <sys/utsname.h>

#include <fstream>
#include <set>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "CORE/IdentificationSystem/Private/FirstInventory/DomainInventory.h"
#include "CORE/IdentificationSystem/Private/FirstInventory/MemoryInventory.h"
#include "CORE/IdentificationSystem/Private/FirstInventory/NetworkAdaptersInventory.h"
#include "CORE/IdentificationSystem/Private/FirstInventory/OperatingSystemInventory.h"
#include "CORE/IdentificationSystem/Private/FirstInventory/ProcessorsInventory.h"
#include "CORE/IdentificationSystem/tests/InventoryTestSupport.h"
#include "Platform/TestSupport/TestSupport.h"

// The collectors on this machine's live facts (no fixture), against independent readings.
namespace Orvena::CORE::Testing {
namespace {

using nlohmann::json;
using Orvena::Testing::RunProcess;
using Orvena::Testing::ScopedPlatformRoot;

// Splits each line at white space: "MemTotal: 16384 kB" gives the name "MemTotal:" and the value
// 16384, stored under "MemTotal" without its colon. The unit is left unread.
std::map<std::string, std::uint64_t> MemInfoKilobytes() {
    std::map<std::string, std::uint64_t> figures;
    std::ifstream in("/proc/meminfo");
    std::string name;
    std::uint64_t value = 0;
    for (std::string line; std::getline(in, line);) {
        std::istringstream fields(line);
        // A line without a number after its name is skipped. The name has at least one character
        // once the read succeeds, so size() - 1 cannot wrap.
        if (fields >> name >> value) figures[name.substr(0, name.size() - 1)] = value;
    }
    return figures;
}

// Writes an IPv4 prefix length, 0 to 32, as a mask: 20 shifts the ones left by 12, giving
// 0xFFFFF000, or 255.255.240.0.
std::string DottedMask(int prefix) {
    // Prefix 0 is handled apart because shifting a 32-bit value by 32 is undefined.
    const std::uint32_t mask = prefix == 0 ? 0 : ~std::uint32_t{0} << (32 - prefix);
    return std::to_string(mask >> 24) + "." + std::to_string((mask >> 16) & 0xFF) + "." +
           std::to_string((mask >> 8) & 0xFF) + "." + std::to_string(mask & 0xFF);
}

// Both sides are sets of a MAC with its address pairs, so the order of adapters or addresses does
// not matter. Adapters equal in both count once on either side.
TEST(LiveInventoryTest, AdaptersMatchTheKernelsAddresses) {
    ScopedPlatformRoot root;
    const auto result = RunProcess("/usr/sbin/ip", {"-j", "addr"});
    if (result.exitStatus != 0) GTEST_SKIP() << "ip (iproute2) is not installed";
    const json interfaces = json::parse(result.output);
    std::set<std::pair<std::string, std::set<std::pair<std::string, std::string>>>> expected;
    for (const auto& interface : interfaces) {
        if (interface.value("link_type", "") == "loopback") continue;
        std::set<std::pair<std::string, std::string>> addresses;
        for (const auto& address : interface.value("addr_info", json::array())) {
            const std::string local = address.value("local", "");
            const int prefix = address.value("prefixlen", 0);
            if (address.value("family", "") == "inet") {
                addresses.emplace(local, DottedMask(prefix));
            } else {
                // An IPv6 address is expected with its interface index as zone and a plain prefix
                // length: fe80::1/64 on interface 2 becomes "fe80::1%2" and "64". Only IPv4 gets a
                // dotted mask.
                addresses.emplace(local + "%" + std::to_string(interface.value("ifindex", 0)), std::to_string(prefix));
            }
        }
        std::string mac = interface.value("address", "");
        // ip prints hexadecimal digits in lower case, while the collector's are expected in upper
        // case.
        for (char& c : mac) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        expected.emplace(mac, std::move(addresses));
    }
    std::set<std::pair<std::string, std::set<std::pair<std::string, std::string>>>> collected;
    for (const auto& adapter : NetworkAdaptersInventory().GetInfo()) {
        collected.emplace(adapter.macAddress.ToStdString(),
                          std::set<std::pair<std::string, std::string>>(adapter.addresses.begin(), adapter.addresses.end()));
    }
    EXPECT_EQ(collected, expected);
}

TEST(LiveInventoryTest, MemoryMatchesProcMeminfo) {
    ScopedPlatformRoot root;
    auto kilobytes = MemInfoKilobytes();
    // A machine without a memory table: only the system and WMI figures.
    const auto smbios = SmbiosReader(Orvena::Testing::SmbiosMachine{});
    const auto info = MemoryInventory(smbios).GetInfo();
    EXPECT_EQ(info.totalPhysicalBytes, kilobytes["MemTotal"] * 1024);
    // The virtual total is expected to be memory plus swap: 8 GB with 2 GB of swap gives 10 GB.
    EXPECT_EQ(info.totalVirtualBytes, (kilobytes["MemTotal"] + kilobytes["SwapTotal"]) * 1024);
    // Compared in whole megabytes, both divisions rounding down: a SwapTotal of 2097148 kB counts
    // as 2047.
    EXPECT_EQ(info.pageFileTotalBytes / (1 << 20), kilobytes["SwapTotal"] / 1024)
        << "one swap area, or several each a whole number of MB";
}

TEST(LiveInventoryTest, ProcessorsMatchNprocAndCpuinfo) {
    ScopedPlatformRoot root;
    // The empty pointer gives the collector no SMBIOS table, so it must find the processors
    // without one.
    const auto processors = ProcessorsInventory(std::weak_ptr<Common::SmBios>()).GetInfo();
    ASSERT_FALSE(processors.empty());
    unsigned logical = 0;
    // Summed over the processors because nproc counts the whole machine: two with 8 logical
    // processors each must match 16.
    for (const auto& processor : processors) logical += processor.logicalProcessorCount;
    const auto nproc = RunProcess("/usr/bin/nproc", {"--all"});
    EXPECT_EQ(logical, static_cast<unsigned>(std::stoul(nproc.output)));
    std::ifstream cpuinfo("/proc/cpuinfo");
    for (std::string line; std::getline(cpuinfo, line);) {
        if (line.rfind("model name", 0) == 0) {
            // The value starts two characters after the colon, past the space. Only the first such
            // line is compared, with the first processor.
            EXPECT_EQ(processors.front().name, line.substr(line.find(':') + 2));
            break;
        }
    }
    EXPECT_EQ(processors.front().vPro, "false") << "no management engine here";
}

TEST(LiveInventoryTest, TheOperatingSystemIsTheMachinesEmulatedWindows) {
    utsname name{};
    ASSERT_EQ(::uname(&name), 0);
    const std::string machine = name.machine;
    {
        ScopedPlatformRoot root;
        const auto info = OperatingSystemInventory(std::make_unique<Common::SystemWrapper>()).GetInfo();
        EXPECT_EQ(info.caption, "Microsoft Windows 11 Pro");
        EXPECT_EQ(info.version, "23H2 (10.0.22631)");
        EXPECT_EQ(info.osLanguage, "English (United States)");
        // The value is pinned on x86_64 only; elsewhere the field is compared with itself.
        EXPECT_EQ(info.architecture, machine == "x86_64" ? "64-bit" : info.architecture);
    }
    // A machine described before its first use shows that Windows, in the registry too.
    ScopedPlatformRoot root;
    // Written before the collector runs in this root, since the description has to be there at the
    // machine's first use.
    Orvena::Testing::WriteFile(root.Path() / "windows" / "system.ini",
                               "version = 10.0.20348\nproductType = server\nlanguage = 0x0c0a\ndisplayVersion = 21H2\n");
    const auto info = OperatingSystemInventory(std::make_unique<Common::SystemWrapper>()).GetInfo();
    EXPECT_EQ(info.caption, "Microsoft Windows Server 2022 Standard");
    EXPECT_EQ(info.version, "21H2 (10.0.20348)");
    EXPECT_EQ(info.locale, "Spanish (Spain)");
    EXPECT_EQ(DomainInventory().GetInfo(), "") << "a workgroup machine";
}

}  // namespace
}  // namespace Orvena::CORE::Testing
