/*
 * Runs the WMI wrappers against a machine described in JSON, which the fixture writes under a
 * fresh platform root before each test. A query goes from WbemServices to an enumerator, from
 * there to objects, and from an object to its properties, either as raw variants or converted with
 * a default. A null Pointer() marks the end of an enumeration or a query that gave nothing. The
 * last test needs no machine, as it calls the static text conversions directly.
 */
#include <gtest/gtest.h>

#include "Platform/AgentCommon/Wbem.h"
#include "Platform/TestSupport/TestSupport.h"
#include "Platform/Windows/Wmi/WmiProvider.h"

namespace Orvena::Common::Testing {
namespace {

using Orvena::Testing::ScopedPlatformRoot;
using Orvena::Testing::WriteFile;

// A property is a plain JSON value or an object that names its type, such as uint32 or datetime.
// The second adapter has no Speed and WINSPrimaryServer is null, so that both a missing and an
// empty property can be tested.
constexpr const char* kMachine = R"({"namespaces": {"ROOT\\CIMV2": {"classes": {
  "Win32_NetworkAdapter": [{"DeviceId": "1", "NetConnectionID": "Ethernet", "Speed": {"uint64": "9223372036854775807"}},
                           {"DeviceId": "2", "NetConnectionID": "Wi-Fi"}],
  "Win32_NetworkAdapterConfiguration": [{"Index": {"uint32": 1}, "IPAddress": ["10.0.0.5", "fe80::1"],
      "DhcpEnabled": true, "InterfaceIndex": 12, "DhcpLeaseObtained": {"datetime": "20230102030405.000000+060"},
      "WINSPrimaryServer": null}],
  "Win32_OperatingSystem": [{"ProductType": {"uint32": 3}, "OSLanguage": {"uint32": 1033}, "Locale": "0409"}]
}}}})";

class WbemServicesTest : public ::testing::Test {
protected:
    void SetUp() override { WriteFile(Platform::Wmi::FixturePath(), kMachine); }
    ScopedPlatformRoot root;
};

TEST_F(WbemServicesTest, AnEnumeratorYieldsEachObjectThenAnEmptyOne) {
    const WbemServices services;
    const auto adapters = services.ExecQuery(L"SELECT AdapterType,DeviceId,MacAddress,Manufacturer,PNPDeviceID,Speed  "
                                             L"FROM Win32_NetworkAdapter WHERE NetConnectionID IS NOT NULL",
                                             WbemServices::WBEM_FLAG_FORWARD_ONLY |
                                                 WbemServices::WBEM_FLAG_RETURN_IMMEDIATELY);
    ASSERT_NE(adapters.Pointer(), nullptr);
    std::vector<WbemObject> objects;
    // The loop ends at the first object with a null pointer, which is how the enumerator says that
    // it has no more.
    for (auto object = adapters.Next(WbemServices::WMI_QUERY_TIMEOUT_MS); object.Pointer() != nullptr;
         object = adapters.Next(WbemServices::WMI_QUERY_TIMEOUT_MS)) {
        objects.push_back(object);
    }
    ASSERT_EQ(objects.size(), 2u);
    EXPECT_EQ(objects[1].GetString(L"DeviceId"), "2");
    // Objects outlive their enumerator and the connection.
    EXPECT_EQ(WbemObject::GetUInt64Property(*objects[0].Get(L"Speed")), 9223372036854775807ull);
    // Speed was named in the query, but this adapter has none, so the lookup gives a null pointer
    // and must be checked before it is dereferenced.
    EXPECT_EQ(objects[1].Get(L"Speed"), nullptr);
    EXPECT_EQ(services.ExecQuery(L"SELECT * FROM Win32_Nothing", 48).Pointer(), nullptr);
    // Next is called straight on the result of a query that yields nothing; it must give an empty
    // object, so callers can chain the two calls.
    EXPECT_EQ(services.ExecQuery(L"SELECT * FROM A WHERE B < 1", 48).Next(-1).Pointer(), nullptr);
    EXPECT_EQ(WbemServices(L"ROOT\\Intel_ME").ExecQuery(L"SELECT ManageabilityMode FROM ME_System", 48).Pointer(),
              nullptr);
}

TEST_F(WbemServicesTest, PropertiesArriveInTheVariantsWmiFills) {
    const auto object = WbemServices().ExecQuery(L"SELECT * FROM Win32_NetworkAdapterConfiguration WHERE Index=1", 48)
                            .Next(WbemServices::WMI_QUERY_TIMEOUT_MS);
    ASSERT_NE(object.Pointer(), nullptr);
    Platform::_variant_t value;
    ASSERT_TRUE(object.Get(wxString("IPAddress"), value));
    EXPECT_EQ(value.vt, Platform::VT_ARRAY | Platform::VT_BSTR);
    EXPECT_EQ(value.parray->texts, (std::vector<std::wstring>{L"10.0.0.5", L"fe80::1"}));
    ASSERT_TRUE(object.Get(wxString("DhcpEnabled"), value));
    EXPECT_EQ(value.vt, Platform::VT_BOOL);
    EXPECT_EQ(value.boolVal, Platform::VARIANT_TRUE);
    // The same variable still held the boolean from above; a null property gives false and also
    // resets it to VT_EMPTY, so no old value stays behind.
    EXPECT_FALSE(object.Get(wxString("WINSPrimaryServer"), value));
    EXPECT_EQ(value.vt, Platform::VT_EMPTY);
    EXPECT_FALSE(object.ExistsProperty(L"WINSPrimaryServer"));
    EXPECT_EQ(object.GetInt(L"InterfaceIndex"), 12);
    EXPECT_EQ(object.GetString(L"InterfaceIndex"), "12");
    EXPECT_EQ(object.GetString(L"Missing", "none"), "none");
    // An array has no single text, so the default is returned although the property exists.
    EXPECT_EQ(object.GetString(L"IPAddress", "array"), "array");
    const auto leaseObtained = *object.Get(L"DhcpLeaseObtained");
    EXPECT_EQ(leaseObtained.vt, Platform::VT_BSTR);
    EXPECT_EQ(WbemObject::GetDateTimeProperty(leaseObtained.bstrVal).GetTicks(), 1672625045)
        << "2023-01-02 03:04:05 at UTC+01:00 is 02:04:05 UTC";

    const auto os = WbemServices().ExecQuery(L"SELECT * FROM Win32_OperatingSystem", 48).Next(-1);
    EXPECT_EQ(os.GetUint(L"ProductType"), 3u);
    // "0409" gives 409: the leading zero does not make it octal, and the default of -7 is not
    // used.
    EXPECT_EQ(os.GetInt(L"Locale", -7), 409) << "a decimal text reads as a number";
    EXPECT_EQ(os.GetUint(L"Missing", 5u), 5u);
}

TEST(WbemObjectConversionTest, MalformedTextsGiveZeroOrAnInvalidMoment) {
    // 18446744073709551616 is 2^64, one more than fits. "-1" and " 12" are texts that strtoull
    // would accept, the first by wrapping round; here both give 0.
    for (const wchar_t* text : {L"", L"-1", L"18446744073709551616", L"12a", L" 12"}) {
        EXPECT_EQ(WbemObject::GetUInt64Property(text), 0u);
    }
    EXPECT_EQ(WbemObject::GetUInt64Property(L"18446744073709551615"), 18446744073709551615ull);
    // In turn: empty, without fraction and offset, month 13, 30 February, a letter in the seconds,
    // and a character other than a sign before the offset.
    for (const wchar_t* text : {L"", L"20230102030405", L"20231302030405.000000+000", L"20230230030405.000000+000",
                                L"2023010203040x.000000+000", L"20230102030405.000000*000"}) {
        EXPECT_FALSE(WbemObject::GetDateTimeProperty(text).IsValid());
    }
    // The offset is in minutes from UTC: midnight at 60 minutes behind is 01:00 UTC, which is 3600
    // seconds after the epoch.
    EXPECT_EQ(WbemObject::GetDateTimeProperty(L"19700101000000.000000-060").GetTicks(), 3600);
}

}  // namespace
}  // namespace Orvena::Common::Testing
