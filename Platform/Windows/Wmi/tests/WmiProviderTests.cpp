/*
 * Runs WQL texts through ExecQuery against a small JSON machine and checks the typed objects, the
 * error codes and the query record. The fixture class writes that machine into a platform root of
 * its own before each test, so the record read back holds just that test's queries. Answer serves
 * the queries that must succeed; refusals call ExecQuery directly. The last test starts without a
 * machine file and adds an invalid one halfway.
 */
#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "Platform/TestSupport/TestSupport.h"
#include "Platform/Windows/Wmi/WmiProvider.h"

namespace {

using namespace Platform::Wmi;
using Orvena::Testing::ScopedPlatformRoot;
using Orvena::Testing::WriteFile;

// In this raw string the doubled backslashes are JSON escapes, so the namespace is ROOT\CIMV2 with
// one. The data holds deliberate contrasts: a null property, an adapter without NetConnectionID, a
// class with an empty instance list, and one drive linked to two partitions.
constexpr const char* kMachine = R"({"namespaces": {
  "ROOT\\CIMV2": {
    "classes": {
      "Win32_OperatingSystem": [{"Caption": "Windows 11 Pro", "ProductType": {"uint32": 1},
                                 "InstallDate": {"datetime": "20230102030405.000000+060"},
                                 "TotalVirtualMemorySize": {"uint64": "33554432"}, "Organization": null}],
      "Win32_ComputerSystem": [{"Domain": "corp.example", "PartOfDomain": true, "PCSystemType": {"uint16": 2}}],
      "Win32_NetworkAdapter": [{"DeviceId": "1", "NetConnectionID": "Ethernet", "Speed": {"uint64": "9223372036854775807"}},
                               {"DeviceId": "2"}],
      "Win32_PnPEntity": [{"DeviceID": "PCI\\VEN_1234&DEV_5678\\0&1&2", "Caption": "Adapter"}],
      "Win32_DiskDrive": [{"__RELPATH": "Win32_DiskDrive.DeviceID=\"0\"", "Index": {"uint32": 0}}],
      "Win32_DiskPartition": [{"__RELPATH": "Win32_DiskPartition.DeviceID=\"P0\"", "Index": {"uint32": 0}},
                              {"__RELPATH": "Win32_DiskPartition.DeviceID=\"P1\"", "Index": {"uint32": 1}}],
      "Win32_Battery": []
    },
    "associations": [
      {"from": "Win32_DiskDrive.DeviceID=\"0\"", "to": "Win32_DiskPartition.DeviceID=\"P0\"",
       "assocClass": "Win32_DiskDriveToDiskPartition"},
      {"from": "Win32_DiskDrive.DeviceID=\"0\"", "to": "Win32_DiskPartition.DeviceID=\"P1\"",
       "assocClass": "Win32_DiskDriveToDiskPartition"}]
  },
  "ROOT\\Intel_ME": {"classes": {"ME_System": [{"ManageabilityMode": {"uint32": 2}}]}}
}})";

class WmiProviderTest : public ::testing::Test {
protected:
    // The root member is constructed before SetUp runs, so the file lands under the temporary
    // root.
    void SetUp() override { WriteFile(FixturePath(), kMachine); }
    ScopedPlatformRoot root;
};

// A refusal fails the test here, with the code in hex, and yields an empty vector. A caller that
// expects 0 objects therefore cannot pass unnoticed on an error.
std::vector<Object> Answer(std::wstring_view nameSpace, std::wstring_view query) {
    auto answer = ExecQuery(nameSpace, query);
    EXPECT_TRUE(answer.has_value()) << std::hex << (answer ? 0 : answer.error());
    return answer.value_or(std::vector<Object>{});
}

TEST_F(WmiProviderTest, ValuesArriveTypedAsWmiGivesThem) {
    // The namespace is in lower case although the fixture writes ROOT\CIMV2.
    const auto objects = Answer(L"root\\cimv2", L"SELECT * FROM Win32_OperatingSystem");
    // Must stop the test on failure, because objects[0] is read next.
    ASSERT_EQ(objects.size(), 1u);
    const Object& os = objects[0];
    EXPECT_EQ(os.Find(L"caption")->type, CimType::String);
    EXPECT_EQ(std::get<std::wstring>(os.Find(L"Caption")->data), L"Windows 11 Pro");
    EXPECT_EQ(os.Find(L"ProductType")->type, CimType::UInt32);
    // Integers up to 32 bits share the int64 alternative, and only `type` tells them apart.
    // std::get throws if the provider picked another alternative.
    EXPECT_EQ(std::get<std::int64_t>(os.Find(L"ProductType")->data), 1);
    EXPECT_EQ(os.Find(L"InstallDate")->type, CimType::DateTime);
    EXPECT_EQ(std::get<std::wstring>(os.Find(L"InstallDate")->data), L"20230102030405.000000+060");
    EXPECT_EQ(os.Find(L"TotalVirtualMemorySize")->type, CimType::UInt64);
    EXPECT_EQ(std::get<std::wstring>(os.Find(L"TotalVirtualMemorySize")->data), L"33554432");
    EXPECT_EQ(os.Find(L"Organization"), nullptr) << "a property without value is not delivered";
    // The fixture instance has no __CLASS; the provider adds it.
    EXPECT_EQ(std::get<std::wstring>(os.Find(L"__CLASS")->data), L"Win32_OperatingSystem");
}

TEST_F(WmiProviderTest, SelectListsAndConditionsNarrowTheAnswer) {
    const auto domain = Answer(L"ROOT\\CIMV2", L"SELECT Domain,PartOfDomain FROM Win32_ComputerSystem");
    ASSERT_EQ(domain.size(), 1u);
    EXPECT_TRUE(std::get<bool>(domain[0].Find(L"PartOfDomain")->data));
    // The instance has this property, but the SELECT list leaves it out.
    EXPECT_EQ(domain[0].Find(L"PCSystemType"), nullptr);
    EXPECT_EQ(Answer(L"ROOT\\CIMV2", L"SELECT * FROM Win32_ComputerSystem WHERE PCSystemType = 2").size(), 1u);
    // A condition that matches nothing is a successful, empty answer, not an error.
    EXPECT_EQ(Answer(L"ROOT\\CIMV2", L"SELECT * FROM Win32_ComputerSystem WHERE PCSystemType = 3").size(), 0u);
    // NetConnectionID is tested though it is not selected, so the condition has to see the full
    // instance. Adapter 2 lacks it and drops out. Selected names the instance does not have, such
    // as MacAddress, are no error.
    const auto adapters = Answer(L"ROOT\\CIMV2",
                              L"SELECT AdapterType,DeviceId,MacAddress,Manufacturer,PNPDeviceID,Speed  FROM "
                              L"Win32_NetworkAdapter WHERE NetConnectionID IS NOT NULL");
    ASSERT_EQ(adapters.size(), 1u);
    EXPECT_EQ(std::get<std::wstring>(adapters[0].Find(L"Speed")->data), L"9223372036854775807");
    // Two layers of escapes: four backslashes in the source are two in the WQL text and one after
    // parsing. That equals the fixture's id, PCI\VEN_1234&DEV_5678\0&1&2.
    EXPECT_EQ(Answer(L"ROOT\\CIMV2",
                  L"SELECT Caption\nFROM Win32_PnPEntity WHERE DeviceID='PCI\\\\VEN_1234&DEV_5678\\\\0&1&2'")
                  .size(),
              1u);
    // The class exists with no instances, so the answer is empty; an unknown class gives
    // WBEM_E_INVALID_CLASS instead.
    EXPECT_EQ(Answer(L"ROOT\\CIMV2", L"SELECT * FROM Win32_Battery").size(), 0u);
    EXPECT_EQ(Answer(L"ROOT\\Intel_ME", L"SELECT ManageabilityMode FROM ME_System").size(), 1u);
}

TEST_F(WmiProviderTest, AssociatorsFollowTheAssociations) {
    const auto partitions =
        Answer(L"ROOT\\CIMV2", L"ASSOCIATORS OF {Win32_DiskDrive.DeviceID=\"0\"}\nWHERE ResultClass=Win32_DiskPartition");
    ASSERT_EQ(partitions.size(), 2u);
    // P1 comes second in both the instance list and the association list, so its Index of 1 is
    // expected at position 1.
    EXPECT_EQ(std::get<std::int64_t>(partitions[1].Find(L"Index")->data), 1);
    // Starts from the partition, the "to" end, so associations must be followed backwards too. The
    // path also carries a \\HOST\root\cimv2: prefix that the fixture's __RELPATH does not have.
    // Only one association touches P0, hence one object.
    EXPECT_EQ(Answer(L"ROOT\\CIMV2", L"ASSOCIATORS OF {\\\\HOST\\root\\cimv2:Win32_DiskPartition.DeviceID=\"P0\"} "
                                  L"WHERE AssocClass=Win32_DiskDriveToDiskPartition")
                  .size(),
              1u);
    // A result class that the fixture does not know narrows the answer to nothing and is not
    // refused.
    EXPECT_EQ(Answer(L"ROOT\\CIMV2", L"ASSOCIATORS OF {Win32_DiskDrive.DeviceID=\"0\"} WHERE ResultClass=Win32_LogicalDisk")
                  .size(),
              0u);
}

TEST_F(WmiProviderTest, RefusalsCarryWmiCodesAndEveryQueryIsRecorded) {
    EXPECT_EQ(ExecQuery(L"ROOT\\CIMV2", L"SELECT * FROM Win32_Nothing").error(), WBEM_E_INVALID_CLASS);
    EXPECT_EQ(ExecQuery(L"ROOT\\Nowhere", L"SELECT * FROM Win32_Battery").error(), WBEM_E_INVALID_NAMESPACE);
    // The parser accepts only = and IS NOT NULL, so this fails before the class A is looked up.
    EXPECT_EQ(ExecQuery(L"ROOT\\CIMV2", L"SELECT * FROM A WHERE B > 1").error(), WBEM_E_INVALID_QUERY);
    // Called for its record: the line break in the text must not split the JSON line that holds
    // it.
    Answer(L"ROOT\\CIMV2", L"SELECT TotalVirtualMemorySize,FreeVirtualMemory\nFROM Win32_OperatingSystem");
    std::ifstream in(QueryRecordPath());
    std::vector<std::string> queries;
    for (std::string line; std::getline(in, line);) queries.push_back(nlohmann::json::parse(line).at("query"));
    // The three refused queries are recorded as well, in the order they were sent.
    EXPECT_EQ(queries, (std::vector<std::string>{"SELECT * FROM Win32_Nothing", "SELECT * FROM Win32_Battery",
                                                 "SELECT * FROM A WHERE B > 1",
                                                 "SELECT TotalVirtualMemorySize,FreeVirtualMemory\nFROM "
                                                 "Win32_OperatingSystem"}));
}

// Uses TEST and its own root, so kMachine is not written and the first queries meet no fixture.
TEST(WmiProviderWithoutFixtureTest, AMachineWithoutFixtureAnswersFromItsLiveFacts) {
    ScopedPlatformRoot root;
    const auto os = ExecQuery(L"ROOT\\CIMV2", L"SELECT Caption,Version FROM Win32_OperatingSystem");
    ASSERT_TRUE(os.has_value());
    ASSERT_EQ(os->size(), 1u);
    EXPECT_EQ(std::get<std::wstring>((*os)[0].Find(L"Version")->data), L"10.0.22631");
    EXPECT_EQ(ExecQuery(L"ROOT\\Intel_ME", L"SELECT ManageabilityMode FROM ME_System").error(), WBEM_E_INVALID_NAMESPACE);
    EXPECT_FALSE(std::filesystem::exists(QueryRecordPath())) << "only a fixture machine records queries";
    // The file appears after queries have already been answered, so the provider must notice it on
    // the next call. "float" is not one of the type names a fixture may use.
    WriteFile(FixturePath(), R"({"namespaces": {"ROOT\\CIMV2": {"classes": {"A": [{"X": {"float": 1}}]}}}})");
    EXPECT_EQ(ExecQuery(L"ROOT\\CIMV2", L"SELECT * FROM A").error(), WBEM_E_FAILED)
        << "a value of a type WMI does not deliver makes the fixture invalid";
}

}  // namespace
