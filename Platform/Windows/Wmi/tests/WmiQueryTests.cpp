/*
 * Checks ParseWql alone, without a provider or a machine. A table of SELECT texts is compared
 * field by field with the expected query, ASSOCIATORS is checked in both its forms, and a list of
 * near misses must be refused.
 */
#include <gtest/gtest.h>

#include "Platform/Windows/Wmi/WmiQuery.h"

namespace {

using Platform::Wmi::ParseWql;
using Platform::Wmi::WqlCondition;
using Platform::Wmi::WqlQuery;

// One row of the SELECT table. The defaults let a row without a condition stop after the class
// name.
struct SelectCase {
    const wchar_t* text;
    std::vector<std::wstring> properties;
    std::wstring className;
    // Empty property: no condition.
    std::wstring whereProperty = {};
    // The alternative matters as much as the value: a number in the text must arrive as
    // std::int64_t, a quoted one as std::wstring.
    std::variant<std::int64_t, std::wstring> literal = std::int64_t{0};
    // When set, the literal is not compared, since IS NOT NULL has none.
    bool isNotNull = false;
};

// Every query text the collectors send, with its blanks and line breaks.
TEST(WqlTest, TheCollectorsQueriesParse) {
    // The texts vary what a parser could trip over: double blanks, blanks after commas, line
    // breaks before FROM, = with and without blanks, lower-case keywords, and both escapes. In the
    // O'Brien row the WQL text holds \' and the parsed literal only the quote.
    const std::vector<SelectCase> cases{
        {L"SELECT BuildType,Caption,CSDVersion FROM Win32_OperatingSystem", {L"BuildType", L"Caption", L"CSDVersion"},
         L"Win32_OperatingSystem"},
        {L"SELECT * FROM Win32_Battery", {}, L"Win32_Battery"},
        {L"SELECT * FROM Win32_ComputerSystem WHERE PCSystemType = 2", {}, L"Win32_ComputerSystem", L"PCSystemType",
         std::int64_t{2}},
        {L"SELECT Domain,PartOfDomain FROM Win32_ComputerSystem", {L"Domain", L"PartOfDomain"}, L"Win32_ComputerSystem"},
        {L"SELECT AdapterType,DeviceId,MacAddress,Manufacturer,PNPDeviceID,Speed  FROM Win32_NetworkAdapter WHERE "
         L"NetConnectionID IS NOT NULL",
         {L"AdapterType", L"DeviceId", L"MacAddress", L"Manufacturer", L"PNPDeviceID", L"Speed"},
         L"Win32_NetworkAdapter", L"NetConnectionID", std::int64_t{0}, true},
        {L"SELECT DefaultIPGateway, DNSServerSearchOrder, DhcpEnabled,  IPAddress FROM "
         L"Win32_NetworkAdapterConfiguration WHERE Index=7",
         {L"DefaultIPGateway", L"DNSServerSearchOrder", L"DhcpEnabled", L"IPAddress"},
         L"Win32_NetworkAdapterConfiguration", L"Index", std::int64_t{7}},
        {L"SELECT Caption\nFROM Win32_PnPEntity WHERE DeviceID='PCI\\\\VEN_1234&DEV_5678\\\\0&1&2'", {L"Caption"},
         L"Win32_PnPEntity", L"DeviceID", std::wstring(L"PCI\\VEN_1234&DEV_5678\\0&1&2")},
        {L"SELECT Caption\nFROM Win32_PnPEntity WHERE DeviceID='O\\'Brien'", {L"Caption"}, L"Win32_PnPEntity",
         L"DeviceID", std::wstring(L"O'Brien")},
        {L"SELECT TotalVirtualMemorySize,FreeVirtualMemory\nFROM Win32_OperatingSystem",
         {L"TotalVirtualMemorySize", L"FreeVirtualMemory"}, L"Win32_OperatingSystem"},
        {L"SELECT * FROM Win32_CacheMemory WHERE Level=3", {}, L"Win32_CacheMemory", L"Level", std::int64_t{3}},
        {L"select * from win32_processor", {}, L"win32_processor"},
    };
    for (const auto& c : cases) {
        // Names the failing row in the output. Copying wchar_t to char one by one is enough
        // because the texts are ASCII.
        SCOPED_TRACE(std::string(c.text, c.text + std::wcslen(c.text)));
        const auto query = ParseWql(c.text);
        // Ends the whole test at the first text that does not parse, since the result is
        // dereferenced below; later rows are then not run.
        ASSERT_TRUE(query.has_value()) << query.error();
        EXPECT_EQ(query->kind, WqlQuery::Kind::Select);
        EXPECT_EQ(query->properties, c.properties);
        EXPECT_EQ(query->className, c.className);
        // Compares presence both ways: a missing condition and an unexpected one fail alike.
        ASSERT_EQ(query->where.has_value(), !c.whereProperty.empty());
        if (query->where) {
            EXPECT_EQ(query->where->property, c.whereProperty);
            EXPECT_EQ(query->where->kind == WqlCondition::Kind::IsNotNull, c.isNotNull);
            if (!c.isNotNull) {
                // Variant equality compares the alternative first, so the number 2 would not equal
                // the text "2".
                EXPECT_EQ(query->where->literal, c.literal);
            }
        }
    }
}

TEST(WqlTest, AssociatorsNameTheObjectAndTheClass) {
    const auto partitions = ParseWql(
        L"ASSOCIATORS OF {Win32_DiskDrive.DeviceID=\"\\\\\\\\.\\\\PHYSICALDRIVE0\"}\nWHERE ResultClass=Win32_DiskPartition");
    ASSERT_TRUE(partitions.has_value()) << partitions.error();
    EXPECT_EQ(partitions->kind, WqlQuery::Kind::Associators);
    // The path keeps its doubled backslashes, whereas the DeviceID literals in the table above
    // lose theirs. Whoever matches the path has to deal with the escapes.
    EXPECT_EQ(partitions->objectPath, L"Win32_DiskDrive.DeviceID=\"\\\\\\\\.\\\\PHYSICALDRIVE0\"");
    EXPECT_EQ(partitions->resultClass, L"Win32_DiskPartition");
    // Lower-case keywords and blanks around = are accepted here as in a SELECT.
    const auto byAssociation = ParseWql(L"associators of {A.Id=1} where AssocClass = Links");
    ASSERT_TRUE(byAssociation.has_value());
    EXPECT_EQ(byAssociation->assocClass, L"Links");
    // The class goes to one field only; the empty one shows which key was used.
    EXPECT_TRUE(byAssociation->resultClass.empty());
}

TEST(WqlTest, OtherShapesAreRefused) {
    // Each text leaves the grammar at a different point. The twenty nines fail at the 19th digit,
    // where the value would pass INT64_MAX; 2x fails because a name character follows the number;
    // 'open lacks its closing quote; {} has an empty path; Role is neither of the two keys;
    // SELECTED only begins like a keyword.
    for (const wchar_t* text :
         {L"", L"DELETE FROM Win32_Process", L"SELECT FROM Win32_Battery", L"SELECT * Win32_Battery",
          L"SELECT * FROM", L"SELECT * FROM A WHERE B > 2", L"SELECT * FROM A WHERE B = 2 AND C = 3",
          L"SELECT * FROM A WHERE B = 'open", L"SELECT * FROM A WHERE B IS NULL", L"SELECT * FROM A WHERE B = 2x",
          L"SELECT * FROM A WHERE B = 99999999999999999999", L"SELECT a,,b FROM A", L"SELECT * FROM A ORDER BY B",
          L"ASSOCIATORS OF A WHERE ResultClass=B", L"ASSOCIATORS OF {A} WHERE Role=B", L"ASSOCIATORS OF {} WHERE "
                                                                                       L"ResultClass=B",
          L"SELECTED * FROM A"}) {
        // EXPECT lets the loop go on, so one run lists all texts that were wrongly accepted.
        EXPECT_FALSE(ParseWql(text).has_value()) << std::string(text, text + std::wcslen(text));
    }
}

}  // namespace
