/*
 * Checks the network adapter inventory against a WMI fixture holding adapters, their
 * configurations and their Plug and Play entities. The inventory first lists adapters that have a
 * connection name, then looks up the configuration by index and the caption by device id for those
 * adapters. Install joins the three classes into one fixture file, and the tests compare records,
 * query texts and logged errors. The fixture must be written before GetInfo runs.
 */
#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "CORE/IdentificationSystem/Private/FirstInventory/NetworkAdaptersInventory.h"
#include "CORE/IdentificationSystem/tests/CapturedLog.h"
#include "CORE/IdentificationSystem/tests/InventoryTestSupport.h"
#include "Platform/TestSupport/TestSupport.h"
#include "Platform/Windows/Wmi/WmiProvider.h"

namespace Orvena::CORE::Testing {
namespace {

using nlohmann::json;
using Orvena::Testing::ScopedPlatformRoot;
using Orvena::Testing::WriteFile;

// The id becomes both DeviceId and the last digit of the MAC address (1 gives ...:51), so it must
// be a single digit to keep the address well formed. An empty connection leaves NetConnectionID
// out, so the adapter fails the IS NOT NULL filter of the query.
json Adapter(int id, const std::string& pnp, const std::string& connection = "Ethernet") {
    json adapter{{"DeviceId", std::to_string(id)},
                 {"AdapterType", "Ethernet 802.3"},
                 {"MacAddress", "00:11:22:33:44:5" + std::to_string(id)},
                 {"Manufacturer", "Intel Corporation"},
                 {"PNPDeviceID", pnp},
                 {"Speed", {{"uint64", "1000000000"}}}};
    if (!connection.empty()) adapter["NetConnectionID"] = connection;
    return adapter;
}

// The index must equal the id of the adapter it belongs to, since the inventory selects it with
// WHERE Index=. Addresses and masks are parallel arrays paired by position; passing different
// lengths is how a test provokes the error path. No secondary WINS server is given, so the record
// lists just the primary one.
json Configuration(int index, json addresses, json masks) {
    return {{"Index", {{"uint32", index}}},
            {"DefaultIPGateway", json::array({"192.168.1.1"})},
            {"DNSServerSearchOrder", json::array({"192.168.1.1", "8.8.8.8"})},
            {"DhcpEnabled", true},
            {"DhcpLeaseObtained", {{"datetime", "20230102030405.000000+000"}}},
            {"DhcpLeaseExpires", {{"datetime", "20230103030405.000000+000"}}},
            {"DhcpServer", "192.168.1.1"},
            {"IPAddress", std::move(addresses)},
            {"IPSubnet", std::move(masks)},
            {"InterfaceIndex", 12},
            {"WINSEnableLMHostsLookup", true},
            {"WINSPrimaryServer", "10.0.0.9"}};
}

// Writes the whole fixture anew, so classes from an earlier call do not remain.
void Install(json adapters, json configurations, json entities) {
    WriteFile(Platform::Wmi::FixturePath(),
              json{{"namespaces",
                    {{"ROOT\\CIMV2",
                      {{"classes",
                        {{"Win32_NetworkAdapter", std::move(adapters)},
                         {"Win32_NetworkAdapterConfiguration", std::move(configurations)},
                         {"Win32_PnPEntity", std::move(entities)}}}}}}}}
                  .dump());
}

TEST(NetworkAdaptersInventoryTest, AFixtureMachineGivesTheGoldenRecordsAndSawTheExactQueries) {
    ScopedPlatformRoot root;
    json link = Adapter(1, "PCI\\VEN_1234&DEV_5678\\0&1&2");
    json unplugged = Adapter(2, "USB\\VID_0B95&PID_1790\\O'NEIL", "Ethernet 2");
    // The largest signed 64-bit value, 2^63 - 1, must come through exactly, without rounding or
    // overflow.
    unplugged["Speed"] = {{"uint64", "9223372036854775807"}};
    // The nameless adapter sits between the two others to show that it is skipped without ending
    // the scan. The configuration of adapter 2 has nothing but its index, so its address list must
    // come out empty.
    Install(json::array({link, Adapter(3, "ROOT\\NET\\0000", ""), unplugged}),
            json::array({Configuration(1, {"192.168.1.20", "fe80::1c2b:3a4d:5e6f:7081"}, {"255.255.255.0", "64"}),
                         {{"Index", {{"uint32", 2}}}}}),
            json::array({{{"DeviceID", "PCI\\VEN_1234&DEV_5678\\0&1&2"}, {"Caption", "Intel(R) Ethernet"}},
                         {{"DeviceID", "USB\\VID_0B95&PID_1790\\O'NEIL"}, {"Caption", "USB Ethernet"}}}));
    const auto adapters = NetworkAdaptersInventory().GetInfo();
    ASSERT_EQ(adapters.size(), 2u) << "an adapter without a connection name is not listed";
    // The link-local IPv6 address gains the interface index as its zone, %12, while the IPv4
    // address stays as it is. Lease times become Unix seconds: 2023-01-02 03:04:05 UTC is
    // 1672628645, and the expiry one day later is 86400 more.
    EXPECT_EQ(json(adapters[0]), json({{"dnsServers", {"192.168.1.1", "8.8.8.8"}},
                                       {"gateways", {"192.168.1.1"}},
                                       {"winsServers", {"10.0.0.9"}},
                                       {"dhcpEnabled", true},
                                       {"winsLmHostsLookup", true},
                                       {"speed", 1000000000},
                                       {"addresses", {{{"address", "192.168.1.20"}, {"subnet", "255.255.255.0"}},
                                                      {{"address", "fe80::1c2b:3a4d:5e6f:7081%12"}, {"subnet", "64"}}}},
                                       {"dhcpLeaseExpires", 1672715045},
                                       {"dhcpLeaseObtained", 1672628645},
                                       {"description", "Intel(R) Ethernet"},
                                       {"dhcpServer", "192.168.1.1"},
                                       {"macAddress", "00:11:22:33:44:51"},
                                       {"adapterType", "Ethernet 802.3"},
                                       {"manufacturer", "Intel Corporation"}}))
        << json(adapters[0]).dump(2);
    EXPECT_EQ(adapters[1].speed, 9223372036854775807);
    EXPECT_EQ(adapters[1].description, "USB Ethernet");
    EXPECT_TRUE(adapters[1].addresses.empty());
    // The double space after "DhcpServer," belongs to the expected text, as the comparison is
    // exact.
    const std::string configuration =
        "SELECT DefaultIPGateway, DNSServerSearchOrder, DhcpEnabled, DhcpLeaseExpires, DhcpLeaseObtained, DhcpServer,  "
        "IPAddress, IPSubnet, InterfaceIndex, WINSEnableLMHostsLookup, WINSPrimaryServer, WINSSecondaryServer FROM "
        "Win32_NetworkAdapterConfiguration WHERE Index=";
    // Each listed adapter causes a configuration query followed by a caption query, and the
    // nameless adapter 3 causes none. Inside the WQL string a backslash is doubled and a quote
    // gets a backslash before it, so O'NEIL is sent as O\'NEIL; the C++ literals double the
    // backslashes once more.
    EXPECT_EQ(RecordedQueries(),
              (std::vector<std::string>{
                  "SELECT AdapterType,DeviceId,MacAddress,Manufacturer,PNPDeviceID,Speed  FROM Win32_NetworkAdapter "
                  "WHERE NetConnectionID IS NOT NULL",
                  configuration + "1",
                  "SELECT Caption\nFROM Win32_PnPEntity WHERE DeviceID='PCI\\\\VEN_1234&DEV_5678\\\\0&1&2'",
                  configuration + "2",
                  "SELECT Caption\nFROM Win32_PnPEntity WHERE DeviceID='USB\\\\VID_0B95&PID_1790\\\\O\\'NEIL'"}));
}

// Adapter 2 has two addresses but one mask. The failure ends the scan there, so adapter 3 is
// missing although its data is complete, while adapter 1, finished earlier, is kept.
TEST(NetworkAdaptersInventoryTest, MoreAddressesThanMasksEndTheScanKeepingEarlierAdapters) {
    ScopedPlatformRoot root;
    Install(json::array({Adapter(1, "PCI\\A"), Adapter(2, "PCI\\B"), Adapter(3, "PCI\\C")}),
            json::array({Configuration(1, {"10.0.0.1"}, {"255.0.0.0"}),
                         Configuration(2, {"10.0.0.2", "10.0.0.3"}, {"255.0.0.0"}),
                         Configuration(3, {"10.0.0.4"}, {"255.0.0.0"})}),
            json::array());
    // Created before the scan so that it is in place when the error is logged.
    CapturedLog log;
    const auto adapters = NetworkAdaptersInventory().GetInfo();
    ASSERT_EQ(adapters.size(), 1u);
    EXPECT_EQ(adapters[0].addresses.front().first, "10.0.0.1");
    // The caller sees a shortened list and no exception; the log entry is what reveals the
    // failure.
    EXPECT_EQ(log.Count("ERR", "Error getting Network Adapters Info"), 1u);
}

// The namespace exists but holds no classes, and this must give an empty list rather than an
// exception.
TEST(NetworkAdaptersInventoryTest, WithoutTheClassNothingIsListed) {
    ScopedPlatformRoot root;
    WriteFile(Platform::Wmi::FixturePath(), R"({"namespaces": {"ROOT\\CIMV2": {"classes": {}}}})");
    EXPECT_TRUE(NetworkAdaptersInventory().GetInfo().empty());
}

}  // namespace
}  // namespace Orvena::CORE::Testing
