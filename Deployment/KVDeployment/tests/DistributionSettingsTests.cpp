/*
 * Tests the parsers that turn XML settings into distribution servers, client bindings, credentials
 * and crypto settings. A test hands a small document and one of the parser functions to Parse,
 * which sets up a reader and returns the parsed objects. For refused documents,
 * InvalidOperationMessage runs the same path and returns the exception's text, which is compared
 * in full. The tests thereby fix which attributes are required, how empty values count, and the
 * exact wording of the errors.
 */
#include "Deployment/KVDeployment/DistributionSettings.h"

#include <gtest/gtest.h>

#include "Deployment/KVDeployment/tests/OptionsTestSupport.h"

namespace KVDeployment {
namespace {

using Testing::DocumentReader;
using Testing::MessageOf;
using Testing::Narrow;

// Takes the parser as a value, so one helper serves parsers with different result types.
// Exceptions pass through to the caller.
template <class Parser>
auto Parse(Parser parser, const std::string& document) {
    // The reader lives until the parser has returned; the result is returned by value, so it can
    // outlast the reader.
    DocumentReader reader(document);
    return parser(*reader);
}

// Narrows the message so that it can be compared with plain string literals. The parsed result is
// dropped, as the exception is what counts here.
std::string InvalidOperationMessage(auto parser, const std::string& document) {
    return Narrow(MessageOf<KVCore::CInvalidOperationException>([&] { Parse(parser, document); }));
}

// Server names are compared with case, so 'east' and 'East' are two servers. An element with
// another name is passed over even if it carries a serverName.
TEST(DistributionServersTest, FirstServerOfANameIsKept) {
    const auto servers = Parse(ParseDistributionServers,
                               "<distributionServers>"
                               "<distroServer serverName='east' uri='http://east.example/files/'/>"
                               "<skip serverName='x'/>"
                               "<distroServer serverName='east' uri='http://other.example/'/>"
                               "<distroServer serverName='East' uri='file://share/patches'/>"
                               "</distributionServers>");
    // Of the four child elements, skip is ignored and the second 'east' is dropped, which leaves
    // 2.
    ASSERT_EQ(servers.size(), 2u);
    EXPECT_EQ(servers.at(L"east").GetUri(), L"http://east.example/files/");
    EXPECT_EQ(servers.at(L"east").GetServerName(), L"east");
    EXPECT_TRUE(servers.contains(L"East"));
    // An element without servers is valid and gives an empty result, not an error.
    EXPECT_TRUE(Parse(ParseDistributionServers, "<distributionServers/>").empty());
}

// The message shows both values whichever is missing. An absent uri and an empty one give the same
// text, so empty counts as missing.
TEST(DistributionServersTest, MissingAttributesAreNamedWithTheirValues) {
    const std::pair<const char*, const char*> cases[] = {
        {"<distroServer uri='http://a/'/>", "Missing required distribution server attribute: serverName: '', uri: 'http://a/'"},
        {"<distroServer serverName='a'/>", "Missing required distribution server attribute: serverName: 'a', uri: ''"},
        {"<distroServer serverName='a' uri=''/>", "Missing required distribution server attribute: serverName: 'a', uri: ''"},
    };
    for (const auto& [server, message] : cases) {
        EXPECT_EQ(InvalidOperationMessage(ParseDistributionServers,
                                          std::string("<distributionServers>") + server + "</distributionServers>"),
                  message);
    }
}

// The two ends of a range need not belong to the same address family: the first binding begins
// with an IPv4 address and ends with an IPv6 one.
TEST(DistributionClientBindingsTest, BindingsParseEachEndOnItsOwn) {
    const auto bindings = Parse(ParseDistributionClientBindings,
                                "<distributionClientBindings>"
                                "<distroClientBinding primaryDistroServerName='east' backupDistroServerName='west' "
                                "ipAddressRangeBegin='10.0.0.1' ipAddressRangeEnd='fe80::1'/>"
                                "<distroClientBinding primaryDistroServerName='west' "
                                "ipAddressRangeBegin='::1' ipAddressRangeEnd='::ffff'/>"
                                "</distributionClientBindings>");
    ASSERT_EQ(bindings.size(), 2u);
    EXPECT_EQ(bindings[0].GetPrimaryDistributionServerName(), L"east");
    EXPECT_EQ(bindings[0].GetBackupDistributionServerName(), L"west");
    EXPECT_EQ(bindings[0].GetRangeBegin().GetFamily(), KVNet::CIPAddress::InterNetwork);
    // The bytes are in network order, with the leftmost part of the address first.
    EXPECT_EQ(bindings[0].GetRangeBegin().GetAddressBytes(), (std::vector<std::uint8_t>{10, 0, 0, 1}));
    EXPECT_EQ(bindings[0].GetRangeEnd().GetFamily(), KVNet::CIPAddress::InterNetworkV6);
    // The backup server is optional; without it the binding has an empty name and is still
    // accepted.
    EXPECT_EQ(bindings[1].GetBackupDistributionServerName(), L"");
    // In '::ffff' the last 16 bits are set, so the final byte is 0xff.
    EXPECT_EQ(bindings[1].GetRangeEnd().GetAddressBytes().back(), 0xff);
}

TEST(DistributionClientBindingsTest, RefusedBindings) {
    // The first two cases lack a required attribute, and the message lists the four values with
    // the absent ones empty. The last two have what is required but hold text that is no address:
    // a host name, and 256, which is beyond the 255 that a part of an IPv4 address can hold. Those
    // messages name the end of the range at fault.
    const std::pair<const char*, const char*> cases[] = {
        {"backupDistroServerName='b' ipAddressRangeBegin='10.0.0.1' ipAddressRangeEnd='10.0.0.9'",
         "Missing distribution client binding attribute: primaryDistroServerName '', backupDistroServerName 'b', "
         "ipAddressRangeBegin '10.0.0.1', ipAddressRangeEnd '10.0.0.9'"},
        {"primaryDistroServerName='p' ipAddressRangeEnd='10.0.0.9'",
         "Missing distribution client binding attribute: primaryDistroServerName 'p', backupDistroServerName '', "
         "ipAddressRangeBegin '', ipAddressRangeEnd '10.0.0.9'"},
        {"primaryDistroServerName='p' ipAddressRangeBegin='server.example' ipAddressRangeEnd='10.0.0.9'",
         "Bad distribution client binding ip address range begin 'server.example'"},
        {"primaryDistroServerName='p' ipAddressRangeBegin='10.0.0.1' ipAddressRangeEnd='10.0.0.256'",
         "Bad distribution client binding ip address range end '10.0.0.256'"},
    };
    for (const auto& [attributes, message] : cases) {
        EXPECT_EQ(InvalidOperationMessage(ParseDistributionClientBindings,
                                          std::string("<distributionClientBindings><distroClientBinding ") + attributes +
                                              "/></distributionClientBindings>"),
                  message);
    }
}

// Base64 of "key", "user", "uiv", "pass", "piv".
constexpr const char* kKey = "a2V5";
constexpr const char* kUser = "dXNlcg==";
constexpr const char* kUserIv = "dWl2";
constexpr const char* kPassword = "cGFzcw==";
constexpr const char* kPasswordIv = "cGl2";

// Builds a credential element from the five attributes, without the one named by leaveOut; a name
// that matches none leaves the element complete. To give an attribute another value, a test leaves
// it out and passes its own text as extra, since XML forbids the same attribute twice in one
// element.
std::string Credential(const std::string& leaveOut, const std::string& extra = "") {
    const std::pair<const char*, const char*> attributes[] = {{"encryptedKey", kKey},
                                                              {"encryptedUserName", kUser},
                                                              {"userNameIV", kUserIv},
                                                              {"encryptedPassword", kPassword},
                                                              {"passwordIV", kPasswordIv}};
    std::string element = "<credential " + extra;
    for (const auto& [name, value] : attributes) {
        if (name != leaveOut) element += std::string(" ") + name + "='" + value + "'";
    }
    return element + "/>";
}

TEST(CredentialsTest, CredentialsAreDecodedInDocumentOrder) {
    // The first credential carries an id and the second does not, which tells them apart and shows
    // that the id may be absent.
    const auto credentials =
        Parse(ParseCredentials, "<credentials>" + Credential("", "id='one'") + Credential("") + "</credentials>");
    ASSERT_EQ(credentials.size(), 2u);
    // Turns the decoded bytes back into text, so they can be compared with the words that were
    // encoded.
    auto text = [](const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); };
    EXPECT_EQ(text(credentials[0].GetEncryptedKey()), "key");
    EXPECT_EQ(text(credentials[0].GetEncryptedUserName()), "user");
    EXPECT_EQ(text(credentials[0].GetUserNameIV()), "uiv");
    EXPECT_EQ(text(credentials[0].GetEncryptedPassword()), "pass");
    EXPECT_EQ(text(credentials[0].GetPasswordIV()), "piv");
    EXPECT_EQ(credentials[0].GetId(), L"one");
    // A missing id reads as an empty string.
    EXPECT_EQ(credentials[1].GetId(), L"");
}

// The message has five quoted places in a fixed order, and just the place of the missing attribute
// is filled. Leaving out userNameIV, for example, fills the third and keeps the other four empty.
// No attribute value appears in it.
TEST(CredentialsTest, EachMissingAttributeHasItsPlace) {
    const std::pair<const char*, const char*> cases[] = {
        {"encryptedKey", "Missing required credential attribute: 'encrytedKey' '' '' '' ''"},
        {"encryptedUserName", "Missing required credential attribute: '' 'encryptedUserName' '' '' ''"},
        {"userNameIV", "Missing required credential attribute: '' '' 'userNameIV' '' ''"},
        {"encryptedPassword", "Missing required credential attribute: '' '' '' 'encryptedPassword' ''"},
        {"passwordIV", "Missing required credential attribute: '' '' '' '' 'passwordIV'"},
    };
    for (const auto& [leaveOut, message] : cases) {
        // The other four attributes are present and valid here, so the one left out is the sole
        // reason for the refusal.
        EXPECT_EQ(InvalidOperationMessage(ParseCredentials, "<credentials>" + Credential(leaveOut) + "</credentials>"),
                  message);
    }
    // Present but empty counts as missing.
    EXPECT_EQ(InvalidOperationMessage(ParseCredentials,
                                      "<credentials>" + Credential("passwordIV", "passwordIV=''") + "</credentials>"),
              "Missing required credential attribute: '' '' '' '' 'passwordIV'");
}

TEST(CredentialsTest, BadBase64NeverShowsTheSecret) {
    // Has to be set up before the parse, so that what is traced during the failure is captured
    // too.
    Testing::DeployTraceCapture trace;
    // The exclamation marks lie outside the Base64 alphabet, which makes the decoding fail.
    const std::string secret = "c2VjcmV0!!";
    try {
        Parse(ParseCredentials,
              "<credentials>" + Credential("encryptedPassword", "encryptedPassword='" + secret + "'") + "</credentials>");
        // Reached only if the parser accepts the value; without it the test would pass although
        // nothing was thrown.
        FAIL() << "bad Base64 accepted";
    } catch (const KVCore::CException& e) {
        // Searches for the part ahead of the exclamation marks, so a message that shows just the
        // valid beginning of the value is found as well. ToString is used to cover the exception's
        // whole text and not its message alone.
        EXPECT_EQ(Narrow(e.ToString()).find("c2VjcmV0"), std::string::npos);
    }
    // The same search runs over the captured trace lines, as the value could also leak through the
    // trace.
    for (const auto& line : trace.Lines()) EXPECT_EQ(Narrow(line).find("c2VjcmV0"), std::string::npos);
}

TEST(CryptoSettingsTest, AllAttributesGiveTheSettings) {
    // The two numbers are given as decimal text and come back as unsigned integers, and 'true'
    // becomes the flag.
    const auto settings = Parse(ParseCryptoSettings,
                                "<cryptoSetting keyContainerName='kv' provider='Microsoft Software Key Storage Provider' "
                                "providerType='24' encryptionAlgorithm='26128' machineKeyset='true'/>");
    EXPECT_EQ(settings.GetKeyContainerName(), L"kv");
    EXPECT_EQ(settings.GetProvider(), L"Microsoft Software Key Storage Provider");
    EXPECT_EQ(settings.GetProviderType(), 24u);
    EXPECT_EQ(settings.GetEncryptionAlgorithm(), 26128u);
    EXPECT_TRUE(settings.GetMachineKeySet());
}

// The attributes are checked in a fixed order and the first one missing is named. The second case
// lacks both provider and machineKeyset, yet the error names provider.
TEST(CryptoSettingsTest, FirstMissingAttributeIsNamed) {
    const std::pair<const char*, const char*> cases[] = {
        {"provider='p' providerType='1' encryptionAlgorithm='2' machineKeyset='0'", "keyContainerName"},
        {"keyContainerName='k' providerType='1' encryptionAlgorithm='2'", "provider"},
        {"keyContainerName='k' provider='' providerType='1' encryptionAlgorithm='2' machineKeyset='0'", "provider"},
        {"keyContainerName='k' provider='p' encryptionAlgorithm='2' machineKeyset='0'", "providerType"},
        {"keyContainerName='k' provider='p' providerType='1' encryptionAlgorithm='4294967295' machineKeyset='0'",
         "encryptionAlgorithm"},
        {"keyContainerName='k' provider='p' providerType='1' encryptionAlgorithm='2'", "machineKeyset"},
    };
    for (const auto& [attributes, missing] : cases) {
        EXPECT_EQ(InvalidOperationMessage(ParseCryptoSettings, std::string("<cryptoSetting ") + attributes + "/>"),
                  std::string("Missing required crypt setting attribute attribute: '") + missing + "':");
    }
}

// The constructor checks the names itself, so settings built without the parser keep the same
// rule. Each call leaves one name empty and the other filled, so the reported parameter can only
// be the empty one.
TEST(CryptoSettingsTest, ConstructorRefusesEmptyNames) {
    const auto container = Testing::Caught<KVCore::CArgumentException>([] { CCryptoSettings(L"", L"p", 1, 2, false); });
    ASSERT_TRUE(container);
    EXPECT_EQ(container->GetParamName(), L"keyContainerName");
    const auto provider = Testing::Caught<KVCore::CArgumentException>([] { CCryptoSettings(L"k", L"", 1, 2, false); });
    ASSERT_TRUE(provider);
    EXPECT_EQ(provider->GetParamName(), L"provider");
}

}  // namespace
}  // namespace KVDeployment
