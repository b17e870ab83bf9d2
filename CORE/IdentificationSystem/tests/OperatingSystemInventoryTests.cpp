/*
 * Checks the operating system and domain inventories against a WMI fixture and registry values. A
 * Machine holds the instances of the WMI classes, Install writes them out, and Collect runs the
 * inventory, so a test changes one property and looks at its effect. The display version comes
 * from the registry instead, which the helpers for setting and deleting values cover. The
 * operating system tests run with the time zone fixed to UTC, as install dates are read as local
 * time. Later tests cover errors, missing classes and domain membership.
 */
#include <cstdlib>
#include <ctime>
#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "CORE/IdentificationSystem/Private/FirstInventory/DomainInventory.h"
#include "CORE/IdentificationSystem/Private/FirstInventory/OperatingSystemInventory.h"
#include "CORE/IdentificationSystem/tests/CapturedLog.h"
#include "CORE/IdentificationSystem/tests/InventoryTestSupport.h"
#include "Platform/TestSupport/TestSupport.h"
#include "Platform/Windows/Registry/Registry.h"
#include "Platform/Windows/System/SystemInfo.h"
#include "Platform/Windows/Wmi/WmiProvider.h"

namespace Orvena::CORE::Testing {
namespace {

using nlohmann::json;
using Orvena::Testing::ScopedPlatformRoot;
using Orvena::Testing::WriteFile;

// The machine's Win32_OperatingSystem instance, with `changes` applied.
json OperatingSystem(const json& changes = json::object()) {
    // The two languages are coded differently: Locale is hexadecimal text, where 0c0a is Spanish
    // (Spain), and OSLanguage is a decimal number, where 1033 is English (United States). The null
    // CSDVersion must come out as an empty string.
    json os{{"BuildType", "Multiprocessor Free"},
            {"Caption", "Microsoft Windows 10 Pro"},
            {"CSDVersion", nullptr},
            {"InstallDate", {{"datetime", "20230102030405.000000+060"}}},
            {"Locale", "0c0a"},
            {"OSLanguage", {{"uint32", 1033}}},
            {"ProductType", {{"uint32", 1}}},
            {"RegisteredUser", "Ana"},
            {"SerialNumber", "00330-80000-00000-AA123"},
            {"Version", "10.0.19045"},
            {"WindowsDirectory", "C:\\Windows"},
            {"Manufacturer", "Microsoft Corporation"},
            {"Organization", "Example"}};
    // The merge works on top-level keys and replaces their values whole, so a change to a typed
    // property must repeat its type wrapper, as in {"uint32", 2}.
    os.update(changes);
    return os;
}

// By default a workstation without battery that belongs to a domain. `os` is the first member so
// that Machine{OperatingSystem(...)} can replace it alone and leave the others at their defaults.
struct Machine {
    json os = OperatingSystem();
    json batteries = json::array();
    json computer = {{"Domain", "corp.example"}, {"PartOfDomain", true}, {"PCSystemType", {{"uint16", 1}}}};
};

// Replaces the whole fixture, which lets a test install several machines in turn under one root.
void Install(const Machine& machine) {
    const json fixture{{"namespaces",
                        {{"ROOT\\CIMV2",
                          {{"classes",
                            {{"Win32_OperatingSystem", json::array({machine.os})},
                             {"Win32_Battery", machine.batteries},
                             {"Win32_ComputerSystem", json::array({machine.computer})}}}}}}}};
    WriteFile(Platform::Wmi::FixturePath(), fixture.dump());
}

// Creates the key if it is absent. A failed ASSERT leaves this helper but not the calling test,
// which goes on with a recorded failure.
void SetVersionValue(const wchar_t* name, const std::wstring& text) {
    Platform::HKEY key = nullptr;
    ASSERT_EQ(Platform::RegCreateKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion", 0,
                                        nullptr, 0, Platform::KEY_ALL_ACCESS, nullptr, &key, nullptr),
              Platform::ERROR_SUCCESS);
    // The size is in bytes and counts the terminating null: "22H2" is stored as (4 + 1) *
    // sizeof(wchar_t).
    Platform::RegSetValueExW(key, name, 0, Platform::REG_SZ, reinterpret_cast<const Platform::BYTE*>(text.c_str()),
                             static_cast<Platform::DWORD>((text.size() + 1) * sizeof(wchar_t)));
    Platform::RegCloseKey(key);
}

// Opens the key without creating it, so the key must already exist.
void DeleteVersionValue(const wchar_t* name) {
    Platform::HKEY key = nullptr;
    ASSERT_EQ(Platform::RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion", 0,
                                      Platform::KEY_ALL_ACCESS, &key),
              Platform::ERROR_SUCCESS);
    Platform::RegDeleteValueW(key, name);
    Platform::RegCloseKey(key);
}

Common::OperatingSystemInfo Collect() {
    return OperatingSystemInventory(std::make_unique<Common::SystemWrapper>()).GetInfo();
}

class OperatingSystemInventoryTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Install dates are read in the machine's time zone.
        const char* zone = std::getenv("TZ");
        // The old value is copied because a later setenv may invalidate the pointer from getenv.
        // The optional keeps an unset variable apart from an empty one, so that TearDown can
        // restore either state.
        _zone = zone != nullptr ? std::optional<std::string>(zone) : std::nullopt;
        ::setenv("TZ", "UTC", 1);
        ::tzset();
    }
    // Runs even after a failed assertion, so the UTC setting does not leak into other tests of the
    // process. The final tzset makes the C library take up the restored zone.
    void TearDown() override {
        if (_zone) {
            ::setenv("TZ", _zone->c_str(), 1);
        } else {
            ::unsetenv("TZ");
        }
        ::tzset();
    }
    ScopedPlatformRoot root;

private:
    std::optional<std::string> _zone;
};

// The architecture is that of the host, so the expected text is worked out here rather than fixed.
// Processors other than AMD64 and INTEL give "UNKNOWN".
std::string Architecture() {
    Platform::SYSTEM_INFO system{};
    Platform::GetNativeSystemInfo(&system);
    return system.wProcessorArchitecture == Platform::PROCESSOR_ARCHITECTURE_AMD64 ? "64-bit"
           : system.wProcessorArchitecture == Platform::PROCESSOR_ARCHITECTURE_INTEL ? "32-bit"
                                                                                    : "UNKNOWN";
}

TEST_F(OperatingSystemInventoryTest, AFixtureMachineGivesTheGoldenRecordAndSawTheExactQueries) {
    Install(Machine{});
    SetVersionValue(L"DisplayVersion", L"22H2");
    const json record(Collect());
    // The install date is in milliseconds. Its digits are read as local time, here UTC, and the
    // +060 suffix is not applied: 03:04:05 gives 1672628645 seconds, times 1000. The version joins
    // the registry's display version with the WMI version in brackets.
    EXPECT_EQ(record, json({{"caption", "Microsoft Windows 10 Pro"},
                            {"architecture", Architecture()},
                            {"manufacturer", "Microsoft Corporation"},
                            {"buildType", "Multiprocessor Free"},
                            {"machineType", "Workstation"},
                            {"csdVersion", ""},
                            {"version", "22H2 (10.0.19045)"},
                            {"serialNumber", "00330-80000-00000-AA123"},
                            {"registeredUser", "Ana"},
                            {"organization", "Example"},
                            {"windowsDirectory", "C:\\Windows"},
                            {"osLanguage", "English (United States)"},
                            {"locale", "Spanish (Spain)"},
                            {"platform", "Windows"},
                            {"installDate", 1672628645000}}))
        << record.dump(2);
    // The battery query finds nothing here, so the system type is asked as well.
    EXPECT_EQ(RecordedQueries(),
              (std::vector<std::string>{
                  "SELECT BuildType,Caption,CSDVersion,InstallDate,Locale,OSLanguage,ProductType,RegisteredUser,"
                  "SerialNumber,Version,WindowsDirectory,Manufacturer,Organization FROM Win32_OperatingSystem",
                  "SELECT * FROM Win32_Battery", "SELECT * FROM Win32_ComputerSystem WHERE PCSystemType = 2"}));
}

TEST_F(OperatingSystemInventoryTest, InstallDatesThatAreNotWholeTimesAreLeftOut) {
    // The first text has 13 digits instead of 14, the second a letter within the month and the
    // third letters in place of the seconds. A partly readable date must give no date at all, not
    // a truncated one.
    for (const char* text : {"2023010203040", "2023x102030405.000000+060", "202301020304ab.000000+060"}) {
        Install(Machine{OperatingSystem({{"InstallDate", {{"datetime", text}}}})});
        EXPECT_FALSE(Collect().installDate.has_value()) << text;
    }
}

TEST_F(OperatingSystemInventoryTest, TheDeviceTypeComesFromTheBatteryThenTheProductType) {
    struct Case {
        bool battery;
        int systemType;
        int productType;
        const char* deviceType;
    };
    // A battery decides for "Laptop" even when the product type is 3, and so does system type 2
    // without a battery. Otherwise the product type counts: 1 is a workstation, 2 and 3 are
    // servers. The last case shows that system type 3 does not make a laptop.
    for (const Case& c : {Case{true, 1, 3, "Laptop"}, Case{false, 2, 3, "Laptop"}, Case{false, 1, 1, "Workstation"},
                          Case{false, 1, 2, "Server"}, Case{false, 3, 3, "Server"}}) {
        Machine machine{OperatingSystem({{"ProductType", {{"uint32", c.productType}}}})};
        if (c.battery) machine.batteries.push_back({{"Name", "Battery"}});
        machine.computer["PCSystemType"] = {{"uint16", c.systemType}};
        Install(machine);
        EXPECT_EQ(Collect().machineType, c.deviceType) << c.battery << " " << c.systemType << " " << c.productType;
    }
}

TEST_F(OperatingSystemInventoryTest, TheDisplayVersionFallsBackToTheReleaseIdOnlyWhenAbsent) {
    Install(Machine{});
    // A fresh machine has a display version, as a current installation does; older ones lack it.
    DeleteVersionValue(L"DisplayVersion");
    SetVersionValue(L"ProductName", L"Windows 10 Pro");
    {
        // The missing value is reported at debug level, so the capture has to be opened at that
        // level to see it.
        CapturedLog log(Common::Logger::Debug);
        EXPECT_EQ(Collect().version, "10.0.19045");
        EXPECT_EQ(log.Count("DBG", "Not found key"), 1u);
    }
    // With the display version still absent, the release id takes its place in front of the
    // bracketed version.
    SetVersionValue(L"ReleaseId", L"2009");
    EXPECT_EQ(Collect().version, "2009 (10.0.19045)");
    SetVersionValue(L"DisplayVersion", L"");
    EXPECT_EQ(Collect().version, "10.0.19045") << "an empty display version stops the fall-back";
}

TEST_F(OperatingSystemInventoryTest, AProviderErrorKeepsTheFieldsRead) {
    // An OSLanguage that is no number makes the conversion throw after the texts were read.
    Install(Machine{OperatingSystem({{"OSLanguage", "English"}})});
    CapturedLog log;
    const auto info = Collect();
    EXPECT_EQ(info.serialNumber, "00330-80000-00000-AA123");
    EXPECT_EQ(info.caption, "Microsoft Windows 10 Pro");
    // Stays at its default because the conversion failed; the error is logged and does not reach
    // the caller.
    EXPECT_EQ(info.osLanguage, "");
    EXPECT_EQ(log.Count("ERR", "Error in Getting Operating system Info"), 1u);
}

TEST_F(OperatingSystemInventoryTest, WithoutTheClassTheRecordStaysEmpty) {
    WriteFile(Platform::Wmi::FixturePath(), R"({"namespaces": {"ROOT\\CIMV2": {"classes": {}}}})");
    const json record(Collect());
    // The platform is blank as well, where the golden record has "Windows".
    EXPECT_EQ(record.at("platform"), "");
    EXPECT_EQ(record.at("caption"), "");
    // A missing system wrapper is refused by the constructor, before anything is read.
    EXPECT_THROW(OperatingSystemInventory(nullptr), std::logic_error);
}

TEST(DomainInventoryTest, ADomainMemberReportsItsDomainAndAWorkgroupNothing) {
    ScopedPlatformRoot root;
    Install(Machine{});
    EXPECT_EQ(DomainInventory().GetInfo(), "corp.example");
    Machine workgroup;
    workgroup.computer = {{"Domain", "WORKGROUP"}, {"PartOfDomain", false}};
    Install(workgroup);
    // Opened at information level because a workgroup is reported as information, not as an error.
    // It stays open for the last check too.
    CapturedLog log(Common::Logger::Information);
    EXPECT_EQ(DomainInventory().GetInfo(), "");
    EXPECT_EQ(log.Count("INF", "This pc does not have an associated domain"), 1u);
    // With no namespace at all the result is the same empty string as for a workgroup, so the log
    // entry is what tells the two situations apart.
    WriteFile(Platform::Wmi::FixturePath(), R"({"namespaces": {}})");
    EXPECT_EQ(DomainInventory().GetInfo(), "");
    EXPECT_EQ(log.Count("ERR", "Unable to load wmi data for domain info"), 1u);
}

}  // namespace
}  // namespace Orvena::CORE::Testing
