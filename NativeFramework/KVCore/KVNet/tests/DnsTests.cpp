#include <gtest/gtest.h>
#include <arpa/inet.h>

#include <cwctype>

#include "NativeFramework/KVCore/KVCore/Environment.h"
#include "NativeFramework/KVCore/KVCore/Exception.h"
#include "NativeFramework/KVCore/KVCore/String.h"
#include "NativeFramework/KVCore/KVNet/Dns.h"
#include "NativeFramework/KVCore/KVNet/Sockets/SocketException.h"
#include "Platform/TestSupport/TestSupport.h"
#include "Platform/Windows/System/PlatformRoot.h"

namespace {

using namespace KVCore;
using namespace KVNet;

template <class Exception, class Action>
Exception Catch(Action action) {
    try {
        action();
    } catch (const Exception& e) {
        return e;
    }
    throw std::runtime_error("expected exception not thrown");
}

CIPAddress Parse(const wchar_t* text) {
    CIPAddress address;
    EXPECT_TRUE(CIPAddress::TryParse(text, address)) << CString::ToMultiByte(text);
    return address;
}

std::wstring Text(const CIPAddress& address) {
    char text[64] = {};
    const auto bytes = address.GetAddressBytes();
    inet_ntop(address.GetFamily() == CIPAddress::InterNetwork ? AF_INET : AF_INET6, bytes.data(), text, sizeof(text));
    return CString::FromUtf8(text);
}

class DnsTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Names are answered from this machine's hosts file alone: no lookup leaves the test.
        Orvena::Testing::WriteFile(Platform::Root() / "etc" / "hosts",
                                   "127.0.0.1 localhost\n10.20.30.40 distribution-server.example ds\n");
    }
    Orvena::Testing::ScopedPlatformRoot m_root;
    CWsaStartupGuard m_sockets;
};

TEST(IPAddressTest, ParsingAndFamilies) {
    CIPAddress address;
    ASSERT_TRUE(CIPAddress::TryParse(L"10.0.0.1", address));
    EXPECT_EQ(address.GetFamily(), CIPAddress::InterNetwork);
    EXPECT_EQ(address.GetAddressBytes(), (std::vector<std::uint8_t>{10, 0, 0, 1}));
    ASSERT_TRUE(CIPAddress::TryParse(L"fe80::1", address));
    EXPECT_EQ(address.GetFamily(), CIPAddress::InterNetworkV6);
    for (const wchar_t* bad : {L"300.1.1.1", L"", L"host.example", L"1.2.3", L"fe80:::1", L"1.2.3.4:80:1"}) {
        EXPECT_FALSE(CIPAddress::TryParse(bad, address)) << CString::ToMultiByte(bad);
    }
    EXPECT_FALSE(CIPAddress::TryParse(nullptr, address));
    EXPECT_TRUE(Parse(L"fe80::1%4").Equals(Parse(L"fe80::1"))) << "the scope does not count";
    EXPECT_TRUE(Parse(L"[::1]:8080").Equals(Parse(L"::1")));
    EXPECT_FALSE(Parse(L"10.0.0.1").Equals(Parse(L"::ffff:10.0.0.1"))) << "families differ";
}

TEST(IPAddressTest, OrderingIsNumericWithinAFamily) {
    EXPECT_TRUE(Parse(L"10.0.0.2") < Parse(L"10.0.1.0"));
    EXPECT_FALSE(Parse(L"10.0.1.0") < Parse(L"10.0.0.2"));
    EXPECT_TRUE(Parse(L"10.0.0.2") <= Parse(L"10.0.0.2"));
    EXPECT_FALSE(Parse(L"10.0.0.2") < Parse(L"10.0.0.2"));
    EXPECT_TRUE(Parse(L"9.255.255.255") < Parse(L"10.0.0.0"));
    EXPECT_TRUE(Parse(L"255.255.255.255") < Parse(L"::"));
    EXPECT_FALSE(Parse(L"::") <= Parse(L"0.0.0.0"));
    EXPECT_TRUE(Parse(L"2001:db8::1") < Parse(L"2001:db8::1:0"));
    // A range check as the distribution-server matching does it.
    const CIPAddress first = Parse(L"192.168.1.10");
    const CIPAddress last = Parse(L"192.168.1.20");
    for (const auto& [text, inside] : std::vector<std::pair<const wchar_t*, bool>>{
             {L"192.168.1.10", true}, {L"192.168.1.15", true}, {L"192.168.1.20", true}, {L"192.168.1.21", false},
             {L"192.168.1.9", false}}) {
        const CIPAddress candidate = Parse(text);
        EXPECT_EQ(!(candidate < first) && candidate <= last, inside) << CString::ToMultiByte(text);
    }
    const CIPAddress unknown;
    Catch<CInvalidOperationException>([&] { (void)(unknown < unknown); });
    Catch<CInvalidOperationException>([&] { unknown.Equals(unknown); });
}

TEST_F(DnsTest, LocalMachineNamesAndAddresses) {
    std::wstring host = CEnvironment::GetMachineName(KVWin32::ComputerNameDnsHostname);
    for (wchar_t& c : host) c = static_cast<wchar_t>(std::iswupper(c) ? std::towlower(c) : std::towupper(c));
    EXPECT_TRUE(CDns::IsLocalMachine(host.c_str())) << "names compare ignoring case";
    EXPECT_TRUE(CDns::IsLocalMachine(CEnvironment::GetMachineName(KVWin32::ComputerNameNetBIOS).c_str()));
    EXPECT_TRUE(CDns::IsLocalMachine(L"LOCALHOST"));
    EXPECT_TRUE(CDns::IsLocalMachine(L"127.8.9.10"));
    EXPECT_TRUE(CDns::IsLocalMachine(L"::1"));
    EXPECT_FALSE(CDns::IsLocalMachine(L"distribution-server.example")) << "a name is never looked up";
    EXPECT_FALSE(CDns::IsLocalMachine(L"10.20.30.40"));
    EXPECT_FALSE(CDns::IsLocalMachine(L"192.0.2.1"));

    const CIPHostEntry self = CDns::GetHostByName(L"");
    ASSERT_FALSE(self.addresses.empty());
    EXPECT_FALSE(self.hostName.empty());
    EXPECT_TRUE(CDns::IsLocalMachine(Text(self.addresses.front()).c_str()));

    auto empty = Catch<CArgumentException>([] { CDns::IsLocalMachine(L""); });
    EXPECT_EQ(empty.GetParamName(), L"machineNameOrIPAddress");
    EXPECT_NE(empty.GetMessage().find(L"Cannot be empty"), std::wstring::npos);
    Catch<CArgumentNullException>([] { CDns::IsLocalMachine(nullptr); });
}

TEST_F(DnsTest, LookupAndResolverFailure) {
    const CIPHostEntry entry = CDns::GetHostByName(L"DS");
    ASSERT_EQ(entry.addresses.size(), 1u);
    EXPECT_TRUE(entry.addresses[0].Equals(Parse(L"10.20.30.40")));
    EXPECT_EQ(entry.hostName, L"DS");
    EXPECT_TRUE(entry.aliases.empty());
    auto failure = Catch<Sockets::CSocketException>([] { CDns::GetHostByName(L"nowhere.example"); });
    EXPECT_EQ(failure.GetCode(), 11001);
}

}  // namespace
