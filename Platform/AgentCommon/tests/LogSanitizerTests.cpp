#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "Platform/AgentCommon/LogSanitizer.h"
#include "Platform/AgentCommon/StringFunctions.h"
#include "Platform/AgentCommon/tests/SecretNameCases.h"

namespace Orvena::Common {
namespace {

// A text and what the sanitizer makes of it.
struct Masked {
    const char* text;
    const char* expected;
};

// `text` with each mask that stands for a whole JSON value ("token": ***) written as a string,
// as the reader writes a message it decoded.
std::string QuotedMasks(std::string_view text) {
    std::string out;
    bool inString = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (inString && text[i] == '\\' && i + 1 < text.size()) {
            out += text.substr(i, 2);
            ++i;
            continue;
        }
        if (text[i] == '"') inString = !inString;
        if (!inString && text.substr(i, 3) == LogSanitizer::kMask) {
            const std::size_t before = text.find_last_not_of(" \t\r\n", i == 0 ? 0 : i - 1);
            const std::size_t after = text.find_first_not_of(" \t\r\n", i + 3);
            const bool opens = i > 0 && before != std::string_view::npos && std::string_view(":,[").find(text[before]) != std::string_view::npos;
            const bool closes = after == std::string_view::npos || std::string_view(",}]").find(text[after]) != std::string_view::npos;
            if (opens && closes) {
                out += "\"***\"";
                i += 2;
                continue;
            }
        }
        out += text[i];
    }
    return out;
}

// Whether two JSON values say the same, strings that hold JSON compared by what they hold.
bool SameValues(const nlohmann::ordered_json& actual, const nlohmann::ordered_json& expected) {
    if (actual.is_string() && expected.is_string()) {
        const auto& a = actual.get_ref<const std::string&>();
        const auto& e = expected.get_ref<const std::string&>();
        if (a == e) return true;
        const auto innerActual = nlohmann::ordered_json::parse(a, nullptr, false);
        const auto innerExpected = nlohmann::ordered_json::parse(QuotedMasks(e), nullptr, false);
        return !innerActual.is_discarded() && !innerExpected.is_discarded() && (innerActual.is_object() || innerActual.is_array()) &&
               SameValues(innerActual, innerExpected);
    }
    if (actual.type() != expected.type() || actual.size() != expected.size()) return false;
    if (actual.is_object()) {
        for (auto a = actual.begin(), e = expected.begin(); a != actual.end(); ++a, ++e) {
            if (a.key() != e.key() || !SameValues(*a, *e)) return false;
        }
        return true;
    }
    if (actual.is_array()) {
        for (std::size_t i = 0; i < actual.size(); ++i) {
            if (!SameValues(actual[i], expected[i])) return false;
        }
        return true;
    }
    return actual == expected;
}

// A message that is JSON whole is read decoded and written again: its masked values are compared,
// not how its writer escaped them ("\u003c" or "<", "\/" or "/", blanks between members, a
// value masked whole written as the string "***").
void ExpectMasked(std::initializer_list<Masked> cases) {
    for (const auto& c : cases) {
        const std::string actual = LogSanitizer::Sanitize(c.text);
        if (actual == c.expected) continue;
        const auto decoded = nlohmann::ordered_json::parse(actual, nullptr, false);
        const auto expected = nlohmann::ordered_json::parse(QuotedMasks(c.expected), nullptr, false);
        const bool same = !nlohmann::ordered_json::parse(c.text, nullptr, false).is_discarded() && !decoded.is_discarded() &&
                          !expected.is_discarded() && SameValues(decoded, expected);
        EXPECT_TRUE(same) << c.text << "\n    gives " << actual << "\n expected " << c.expected;
    }
}

// A text and a part of it that must not reach the log, or must reach it readable.
struct Marked {
    const char* text;
    const char* marker;
};

void ExpectHidden(std::initializer_list<Marked> cases) {
    for (const auto& c : cases) {
        const std::string masked = LogSanitizer::Sanitize(c.text);
        EXPECT_EQ(masked.find(c.marker), std::string::npos) << c.text << "\n    gives " << masked;
    }
}

void ExpectShown(std::initializer_list<Marked> cases) {
    for (const auto& c : cases) {
        const std::string masked = LogSanitizer::Sanitize(c.text);
        EXPECT_NE(masked.find(c.marker), std::string::npos) << c.text << "\n    gives " << masked;
    }
}

TEST(LogSanitizer, MasksSecretValuesInJsonAndKeyValueText) {
    ExpectMasked({
        {R"({"guid":"g-1","token":"abc"})", R"({"guid":"g-1","token":"***"})"},
        {"{\n    \"Token\": \"a\\\"b\",\n    \"n\": \"1\"\n}", "{\n    \"Token\": \"***\",\n    \"n\": \"1\"\n}"},
        {R"({"agentToken": 12345, "x": true})", R"({"agentToken": ***, "x": true})"},
        {R"({"PASSWORD":"p","proxy_password":"q","monkey":"m"})", R"({"PASSWORD":"***","proxy_password":"***","monkey":"m"})"},
        {"HostName=h.example;DeviceId=d1;SharedAccessKey=c2VjcmV0==",
         "HostName=h.example;DeviceId=d1;SharedAccessKey=***"},
        {"SharedAccessSignature sr=h%2Fdevices%2Fd1&SIG=abc%3D&se=1700000000",
         "SharedAccessSignature sr=h%2Fdevices%2Fd1&SIG=***&se=1700000000"},
        {"password='a b' next", "password='***' next"},
        {R"({"remoteMessaging":{"settings":"x","secret":"s"}})", R"({"remoteMessaging":{"settings":"x","secret":"***"}})"},
        {"no secrets here: token without value", "no secrets here: token without value"},
        {"token=", "token="},
    });
}

TEST(LogSanitizer, MasksTaskParametersAndJsonCarriedInsideAJsonString) {
    ExpectMasked({
        // Task parameters, as a task's text form and the local task service name them.
        {R"({"parameters":{"AdminPassword1":"p","ProxyPwd":"q","userpasswd":"r","keyboard":"k","ApiKey":"s"}})",
         R"({"parameters":{"AdminPassword1":"***","ProxyPwd":"***","userpasswd":"***","keyboard":"k","ApiKey":"***"}})"},
        // A hub message: the task travels as JSON text inside the "request" string.
        {R"({"arguments":[{"request":"{"parameters":{"Password":"hun\"ter2","path":"C:\\x"}}"}]})",
         R"({"arguments":[{"request":"{"parameters":{"Password":"***","path":"C:\\x"}}"}]})"},
        {R"({"request":"{"token":12345,"n":1}"})", R"({"request":"{"token":***,"n":1}"})"},
    });
    for (const char* name : {"password", "ApiToken", "client_secret", "SharedAccessKey"}) {
        EXPECT_TRUE(LogSanitizer::IsSecretKey(name)) << name;
    }
    for (const char* name : {"path", "monkey", "keyboardLayout", "RequestId"}) EXPECT_FALSE(LogSanitizer::IsSecretKey(name)) << name;
}

// The secret names' class: each word where it names a secret, and the words around it that do
// not.
TEST(LogSanitizer, SecretNamesAndTheirHarmlessNeighbours) {
    const char* secret[] = {
        "passphrase", "KeyPassphrase", "ssh_passphrase", "PASSPHRASE", "pass_phrase", "Pass-Phrase",  // anywhere
        "pass",       "Pass",          "ProxyPass",      "db_pass",    "smtp.pass", "user-pass",  // exact or a last word
        "auth",       "AUTH",          "ProxyAuth",      "basic_auth", "OAuth",                   // likewise
        "ProxyAuthorization", "proxy_authorization",
        "encryptionKeyValue", "ENCRYPTIONKEYVALUE", "encryptionkey", "diskEncryptionKeyId",  // anywhere
        "privkey", "sshPrivkey", "privateKey", "private_key", "signingkey", "signing-key", "jwtSigningKey",
        "PassValue", "auth_value", "SharedAccessKeyValue", "privateKeyValue", "PasswordValue",  // a secret's value
        "--passphrase", "-Password", "--pass",                                                 // options
    };
    for (const char* name : secret) EXPECT_TRUE(LogSanitizer::IsSecretKey(name)) << name;
    const char* harmless[] = {"bypass", "ProxyBypass", "compass", "passive", "passThrough", "PassCount", "passport",
                              "author", "authority", "AuthMode", "authType", "Value", "keyboardValue", "monkeyValue",
                              "RequestIdValue", "phrase", "privacy", "signingAlgorithm", "pass_count",
                              "--bypass", "-"};
    for (const char* name : harmless) EXPECT_FALSE(LogSanitizer::IsSecretKey(name)) << name;
    EXPECT_EQ(LogSanitizer::Sanitize(R"({"pass":"a","auth":"b","passphrase":"c","encryptionKeyValue":"d","author":"e"})"),
              R"({"pass":"***","auth":"***","passphrase":"***","encryptionKeyValue":"***","author":"e"})");
    EXPECT_EQ(LogSanitizer::Sanitize("https://host/x?user=u&pass=p&auth=t;ProxyPass=q"),
              "https://host/x?user=u&pass=***&auth=***;ProxyPass=***");
}

// Every channel's table of cases, as task parameters in JSON, in JSON carried inside a string (an
// MQTT message's raw form of a JSON text value, a hub message's task) and one level deeper (a
// hub message's task that holds JSON text in a parameter).
TEST(LogSanitizer, EveryCaseOfTheChannelsTableAtEveryDepthOfJsonInAString) {
    for (const auto& c : Testing::kSecretNameCases) {
        std::string text = Testing::Spelled(nlohmann::json{{"parameters", {{c.name, c.value}, {"path", "C:\\x"}}}}.dump());
        for (int depth = 0; depth <= 2; ++depth) {
            const std::string masked = LogSanitizer::Sanitize(text);
            EXPECT_EQ(masked.find(c.marker) == std::string::npos, c.secret) << c.name << " at depth " << depth << ": " << masked;
            EXPECT_NE(masked.find("path"), std::string::npos) << c.name << " at depth " << depth << ": " << masked;
            text = nlohmann::json{{"request", text}}.dump();
        }
    }
}

// The carriers a message comes in, each read by the one reading: as sent, after a byte-order
// mark, malformed (a trailing comma, a Latin-1 byte, a lone surrogate), serialized twice (the
// message as a JSON string's value, and as a JSON string whole) and past a MiB.
struct Carrier {
    const char* name;
    std::string (*carry)(const std::string& message);
};

constexpr std::size_t kPastAMiB = 1024 * 1024 + 1;

const Carrier kCarriers[] = {
    {"as sent", [](const std::string& m) { return m; }},
    {"after a byte-order mark", [](const std::string& m) { return "\xEF\xBB\xBF" + m; }},
    {"with a trailing comma", [](const std::string& m) { return m.substr(0, m.size() - 1) + ",}"; }},
    {"with a Latin-1 byte", [](const std::string& m) { return "{\"note\":\"caf\xE9\"," + m.substr(1); }},
    {"with a lone surrogate", [](const std::string& m) { return "{\"note\":\"\\ud800\"," + m.substr(1); }},
    {"as a string's value", [](const std::string& m) { return nlohmann::json{{"request", m}}.dump(); }},
    {"as a string whole", [](const std::string& m) { return nlohmann::json(m).dump(); }},
    {"with a byte-order mark as a string's value", [](const std::string& m) { return nlohmann::json{{"request", "\xEF\xBB\xBF" + m}}.dump(); }},
    {"past a MiB", [](const std::string& m) { return m.substr(0, m.size() - 1) + ",\"pad\":\"" + std::string(kPastAMiB, 'x') + "\"}"; }},
};

// Every case of the channels' table in every carrier: no secret shown, every look-alike
// readable (past a MiB, in the excerpt a line quotes: no secret shown); a line's excerpt of the
// message in any carrier shows no secret either.
TEST(LogSanitizer, EveryCaseOfTheChannelsTableInEveryCarrier) {
    for (const auto& c : Testing::kSecretNameCases) {
        const std::string message = Testing::Spelled(nlohmann::json{{"parameters", {{c.name, c.value}, {"path", "C:\\x"}}}}.dump());
        for (const Carrier& carrier : kCarriers) {
            const std::string text = carrier.carry(message);
            // A line quotes the excerpt of a message past a MiB: what it shows is what counts.
            const std::string masked = text.size() > kPastAMiB ? LogSanitizer::Excerpt(text) : LogSanitizer::Sanitize(text);
            if (c.secret || text.size() <= kPastAMiB) {
                EXPECT_EQ(masked.find(c.marker) == std::string::npos, c.secret) << c.name << " " << carrier.name << ": " << masked;
            }
            if (c.secret) EXPECT_EQ(LogSanitizer::Excerpt(text).find(c.marker), std::string::npos) << c.name << " " << carrier.name;
        }
    }
}

// The table's forms where a name stands: as the text of a key, and as an entry's name member
// beside its value member. A key is read as any text is, a document in it too.
TEST(LogSanitizer, EveryCaseOfTheChannelsTableInAKeyAndInAnEntrysName) {
    for (const auto& c : Testing::kSecretNameCases) {
        const std::string member = Testing::Spelled(nlohmann::json{{c.name, c.value}}.dump());
        for (const std::string& text :
             {nlohmann::json{{member, 1}, {"path", "C:\\x"}}.dump(), nlohmann::json{{"name", member}, {"value", "1"}}.dump()}) {
            const std::string masked = LogSanitizer::Sanitize(text);
            EXPECT_EQ(masked.find(c.marker) == std::string::npos, c.secret) << c.name << ": " << text << "\n    gives " << masked;
        }
    }
}

// Keys that hold a secret's form, an entry's name member that does, and XML's entities and
// character references read as the characters they stand for.
TEST(LogSanitizer, KeysNameMembersAndEntitiesAreReadDecoded) {
    ExpectHidden({
        {R"({"https://u:S1@git.example/x.git":"main"})", "S1"},
        {R"({"Authorization: Bearer S2":1})", "S2"},
        {R"({"header":"Authorization: Bearer S3","value":"1"})", "S3"},
        {R"({"setting":"Server=h;Password=S4","newValue":"x4"})", "S4"},
        {R"({"setting":"Server=h;Password=S4","newValue":"x4"})", "x4"},
        {"{\"-----BEGIN PRIVATE KEY-----\\nS5\\n-----END PRIVATE KEY-----\":\"k\"}", "S5"},
        {"&#x50;assword=S6", "S6"},
        {R"(<add key="Db&#80;assword" value="S7"/>)", "S7"},
        {R"(<a data="{&quot;password&quot;:&quot;S8&quot;}"/>)", "S8"},
        {"&lt;password&gt;S9&lt;/password&gt;", "S9"},
        {R"({"x":"&lt;password&gt;S10&lt;/password&gt;"})", "S10"},
        {"\xEF\xBB\xBF{\"p\":\"-----BEGIN PRIVATE KEY-----\\nS11\\n-----END PRIVATE KEY-----\"}", "S11"},
        {"{\"headers\":[[\"X-Api-Key\",\"S12\"],],}", "S12"},
        {R"({"h":["Set-Cookie","a=S13","b=S14"]})", "S14"},
    });
    ExpectShown({
        {R"({"https://git.example/plain-1.git":"main"})", "plain-1"},
        {R"({"header":"Accept: plain-2","value":"1"})", "plain-2"},
        {"&lt;path&gt;plain-3&lt;/path&gt;", "plain-3"},
        // A list of names that starts with a secret's is no pair: the rest stays.
        {R"({"required":["password","plain-4","email"]})", "plain-4"},
        // Numbers as they came.
        {R"({"n":123456789012345678901234567890,"e":1e2})", "123456789012345678901234567890"},
        {R"({"n":123456789012345678901234567890,"e":1e2})", "1e2"},
    });
}

TEST(LogSanitizer, ASecretNamesWholeValueGoesWhateverItsType) {
    ExpectMasked({
        {R"({"auth":{"user":"u","value":"S1"},"n":1})", R"({"auth":***,"n":1})"},
        {R"({"pass":["S2",{"a":"]"}],"n":1})", R"({"pass":***,"n":1})"},
        {R"({"passphrase":{"a":{"b":"S3"}}})", R"({"passphrase":***})"},
        {R"({"token":null,"secret":true,"pwd":-1.5e3})", R"({"token":***,"secret":***,"pwd":***})"},
        {R"({"auth": {"user":"u", "value":"S4"})", R"({"auth": ***)"},  // cut short: masked to the end
        // Inside a string, and inside a string inside a string.
        {R"({"request":"{\"auth\":{\"v\":\"S5\"},\"n\":1}"})", R"({"request":"{\"auth\":***,\"n\":1}"})"},
        {R"({"request":"{\"p\":\"{\\\"Password\\\":\\\"S6\\\",\\\"n\\\":1}\"}"})",
         R"({"request":"{\"p\":\"{\\\"Password\\\":\\\"***\\\",\\\"n\\\":1}\"}"})"},
        {R"({"request":"{\"p\":\"{\\\"pass\\\":[\\\"S7\\\"]}\"}"})", R"({"request":"{\"p\":\"{\\\"pass\\\":***}\"}"})"},
        // Keys written with escapes, at either depth.
        {R"({"pass\u0077ord":"S8","n":"1"})", R"({"pass\u0077ord":"***","n":"1"})"},
        {R"({"r":"{\"\\u0070ass\":\"S9\"}"})", R"({"r":"{\"\\u0070ass\":\"***\"}"})"},
        // A value with an escaped quote and a backslash at its end.
        {R"({"token":"a\"b\\","n":1})", R"({"token":"***","n":1})"},
    });
}

TEST(LogSanitizer, HeadersUrlsOptionsAndSettingsLines) {
    ExpectMasked({
        {"Authorization: Bearer S1\\r\\nHost: h", "Authorization: ***\\r\\nHost: h"},
        {"Proxy-Authorization: Basic S2\r\nAccept: */*", "Proxy-Authorization: ***\r\nAccept: */*"},
        {"Authorization=Bearer S3&n=1", "Authorization=***&n=1"},
        {"https://user:S4@host.example:8443/x", "https://user:***@host.example:8443/x"},
        // A user alone may be a token: it goes whole.
        {"https://user@host.example:8443/x https://host/y", "https://***@host.example:8443/x https://host/y"},
        {"https://host.example:8443/x?a=1 ssh: none", "https://host.example:8443/x?a=1 ssh: none"},
        {R"({"url":"https:\/\/u:S5@h\/x"})", R"({"url":"https:\/\/u:***@h\/x"})"},
        {"tool --passphrase S6 --verbose", "tool --passphrase *** --verbose"},
        {"tool --passphrase=S7 -Password 'S 8' --bypass x", "tool --passphrase=*** -Password '***' --bypass x"},
        {"tool --pass --verbose", "tool --pass --verbose"},
        {"pass: S9\nnext: 1", "pass: ***\nnext: 1"},
        {R"({"line":"pass: S10","n":1})", R"({"line":"pass: ***","n":1})"},
        {"bypass: 1, time 12:30, author: me", "bypass: 1, time 12:30, author: me"},
        {"pass%77ord=S11&n=1", "pass%77ord=***&n=1"},
    });
}

// Names wherever a name stands, with the value that belongs to a secret one masked whatever its
// form, and harmless names of the same shapes left alone.
TEST(LogSanitizer, NamesInEveryFormAndTheValuesThatBelongToThem) {
    ExpectMasked({
        // JSON keys of any characters, compared decoded.
        {R"x({"Admin Password":"S1","$Password":"S2","db:password":3,"password (old)":"S4","Password ":"S5","api key":"S6"})x",
         R"x({"Admin Password":"***","$Password":"***","db:password":***,"password (old)":"***","Password ":"***","api key":"***"})x"},
        {R"({"Admin Name":"a","$Path":"b","db:host":"c","api keyboard":"d"})",
         R"({"Admin Name":"a","$Path":"b","db:host":"c","api keyboard":"d"})"},
        {R"({"pass\"word":"S7","a\u0020key":"S8","n":"1"})", R"({"pass\"word":"***","a\u0020key":"***","n":"1"})"},
        {R"({"r":"{\"Admin Password\":\"S9\",\"n\":1}"})", R"({"r":"{\"Admin Password\":\"***\",\"n\":1}"})"},
        // Single quotes and arrows.
        {"{'password': 'S10', 'user': 'u'}", "{'password': '***', 'user': 'u'}"},
        {"password => S11, user => u", "password => ***, user => u"},
        {"{'token' => 'S12'}", "{'token' => '***'}"},
        // XML elements, attributes and the names beside a value.
        {"<password>S13</password><path>p</path>", "<password>***</password><path>p</path>"},
        {R"(<Password type="x">S14</Password>)", R"(<Password type="x">***</Password>)"},
        {R"(<add key="DbPassword" value="S15"/><add key="DbHost" value="h"/>)",
         R"(<add key="DbPassword" value="***"/><add key="DbHost" value="h"/>)"},
        {R"(<input name="password" value="S16"><input name="user" value="u">)",
         R"(<input name="password" value="***"><input name="user" value="u">)"},
        {R"(<x password="S17" user="u"/>)", R"(<x password="***" user="u"/>)"},
        // Name/value objects and argument lists.
        {R"([{"name":"DB_PASSWORD","value":"S18"},{"name":"DB_HOST","value":"h"}])",
         R"([{"name":"DB_PASSWORD","value":"***"},{"name":"DB_HOST","value":"h"}])"},
        {R"({"Name":"Token","Value":{"a":"S19"}})", R"({"Name":"Token","Value":***})"},
        // The value before the name that says what it is, in each of those forms.
        {R"([{"value":"S38","name":"DB_PASSWORD"},{"value":"h","name":"DB_HOST"}])",
         R"([{"value":"***","name":"DB_PASSWORD"},{"value":"h","name":"DB_HOST"}])"},
        {R"({"Value": 4711 , "Key": "ApiKey"})", R"({"Value": *** , "Key": "ApiKey"})"},
        {"{'value': 'S39', 'name': 'token'}", "{'value': '***', 'name': 'token'}"},
        {R"({"r":"{\"value\":\"S40\",\"name\":\"password\"}"})", R"({"r":"{\"value\":\"***\",\"name\":\"password\"}"})"},
        {R"(<add value="S41" key="DbPassword"/><add value="h" key="DbHost"/>)",
         R"(<add value="***" key="DbPassword"/><add value="h" key="DbHost"/>)"},
        {R"(<input value="S42" name="password"><input value="u" name="user">)",
         R"(<input value="***" name="password"><input value="u" name="user">)"},
        {"value=S43&name=password&value=v&name=user", "value=***&name=password&value=v&name=user"},
        {R"(["app","--password","S20","--verbose","v"])", R"(["app","--password","***","--verbose","v"])"},
        {R"({"args":"[\"app\",\"--token\",\"S21\"]"})", R"({"args":"[\"app\",\"--token\",\"***\"]"})"},
        // A URL's user alone, query names, header lines.
        {"git clone https://S22@host/x.git", "git clone https://***@host/x.git"},
        {"https://h/o?X-Amz-Signature=S23&X-Amz-Date=1", "https://h/o?X-Amz-Signature=***&X-Amz-Date=1"},
        {"Cookie: a=S24; b=S25\r\nSet-Cookie: sid=S26; Path=/\r\nX-Api-Key: S27\r\nAccept: */*",
         "Cookie: ***\r\nSet-Cookie: ***\r\nX-Api-Key: ***\r\nAccept: */*"},
        {"Location: http://u:S28@h/\r\nProxy-Authorization: Bearer S29", "Location: http://u:***@h/\r\nProxy-Authorization: ***"},
        {"WWW-Authenticate: Bearer S30, error=x", "WWW-Authenticate: Bearer ***, error=x"},
        // The new names beside their neighbours.
        {R"({"jwt":"S30","bearer":"S31","cookie":"S32","sessionId":"S33","session id":"S34","signature":"S35","otp":"S36","sshkey":"S37"})",
         R"({"jwt":"***","bearer":"***","cookie":"***","sessionId":"***","session id":"***","signature":"***","otp":"***","sshkey":"***"})"},
        {R"({"jwtIssuer":"a","sessionIdleTimeout":1,"signatureVersion":"b","OtpLength":6,"sshKeyType":"c"})",
         R"({"jwtIssuer":"a","sessionIdleTimeout":1,"signatureVersion":"b","OtpLength":6,"sshKeyType":"c"})"},
    });
    for (const char* name : {"jwt", "bearer", "cookie", "Set-Cookie", "sessionId", "session id", "JSESSIONID", "signature",
                             "X-Amz-Signature", "otp", "sshkey", "X-Api-Key", "accesskey"}) {
        EXPECT_TRUE(LogSanitizer::IsSecretKey(name)) << name;
    }
    for (const char* name : {"jwtIssuer", "cookieName", "sessionIdleTimeout", "signatureVersion", "OtpLength", "sshKeyType",
                             "depot", "X-Api-Version"}) {
        EXPECT_FALSE(LogSanitizer::IsSecretKey(name)) << name;
    }
}

// Quoted text is read inside as text outside it is: a scheme's credentials, the lines after an
// escaped line end, pairs and header lines; XML content goes to its end tag.
TEST(LogSanitizer, TextInsideAQuoteIsReadByTheSameRules) {
    ExpectMasked({
        {R"({"opts":"the token is Bearer S1 ok"})", R"({"opts":"the token is Bearer *** ok"})"},
        {R"({"header":"Bearer S2","type":"Bearer"})", R"({"header":"Bearer ***","type":"Bearer"})"},
        {R"({"headers":[["Authorization","Bearer S3"],["Accept","a b"]]})",
         R"({"headers":[["Authorization","***"],["Accept","a b"]]})"},
        {R"({"h":"Basic S4","n":"NEGOTIATE S5","d":"ntlm S6"})", R"({"h":"Basic ***","n":"NEGOTIATE ***","d":"ntlm ***"})"},
        {"Basic dXNlcjpw+YXNz== next", "Basic *** next"},
        // A digest's credentials are parameters: each value goes, its names stay.
        {R"(Digest username="u", response="S7", nc=00000001)", R"(Digest username="***", response="***", nc=***)"},
        {R"({"h":"Digest username=\"u\", response=\"S8\"","n":1})", R"({"h":"Digest username=\"***\", response=\"***\"","n":1})"},
        {"sha256 digest mismatch, Basically fine", "sha256 digest mismatch, Basically fine"},
        {R"({"opts":"user: u\npass: S9\nhost: h"})", R"({"opts":"user: u\npass: ***\nhost: h"})"},
        {R"({"opts":"x\npassword=S10","n":1})", R"({"opts":"x\npassword=***","n":1})"},
        {R"({"opts":"[db]\nuser=u\npassword=S11\nhost=h\n"})", R"({"opts":"[db]\nuser=u\npassword=***\nhost=h\n"})"},
        {R"({"opts":"GET / HTTP/1.1\r\nAuthorization: Basic S12\r\nX: y"})",
         R"({"opts":"GET / HTTP/1.1\r\nAuthorization: ***\r\nX: y"})"},
        {R"({"r":"{\"opts\":\"a\\ttoken: S13\\nb: c\"}"})", R"({"r":"{\"opts\":\"a\\ttoken: ***\\nb: c\"}"})"},
        // XML content over lines, blanks, other tags and CDATA; a tag that is never closed keeps
        // the rule of its line.
        {"<password>\n  S14\n</password><path>\n p\n</path>", "<password>***</password><path>\n p\n</path>"},
        {"<db>\n  <password>\n    S15\n  </password>\n  <host>h</host>\n</db>",
         "<db>\n  <password>***</password>\n  <host>h</host>\n</db>"},
        {"<password><![CDATA[S16</x>]]></password>", "<password>***</password>"},
        {R"({"c":"<token>\n S17\n<\/token>","n":1})", R"({"c":"<token>***<\/token>","n":1})"},
        {"expected <token> here\nnext line", "expected <token>***"},
        // A secret member's bare value that is a scheme goes with its credentials.
        {"{\"auth\":\nBearer S21 x,\"n\":1}", "{\"auth\":\n*** x,\"n\":1}"},
        // A bare word beside a secret's name, either side of it.
        {"<add key=DbPassword value=S18 /><add key=DbHost value=h />", "<add key=DbPassword value=*** /><add key=DbHost value=h />"},
        {"<add value=S19 key=DbPassword />", "<add value=*** key=DbPassword />"},
    });
}

// An authorization scheme and what follows it are read by one rule wherever the scheme stands:
// alone, as a header's or a pair's value, after an escaped line end; the token of Bearer, Basic,
// Negotiate and NTLM goes, and each parameter's value of a digest. Any blank separates a scheme
// from its credentials.
TEST(LogSanitizer, ASchemeAndItsCredentialsAreReadByOneRuleWhereverTheSchemeStands) {
    ExpectMasked({
        // A digest as a header's value, in any case, on its own and after an escaped line end.
        {R"(Authorization: Digest username="u", realm="r", nonce="n", uri="/", response="S1")", R"(Authorization: ***)"},
        {"Proxy-Authorization: digest username=\"u\", response=\"S2\"\r\nAccept: */*", "Proxy-Authorization: ***\r\nAccept: */*"},
        {R"({"r":"GET / HTTP/1.1\r\nAuthorization: Digest username=\"u\", response=\"S3\"\r\nX: y"})",
         R"({"r":"GET / HTTP/1.1\r\nAuthorization: ***\r\nX: y"})"},
        {R"({"r":"{\"h\":\"\\r\\nauthorization: Digest response=\\\"S4\\\"\"}"})",
         R"({"r":"{\"h\":\"\\r\\nauthorization: ***\"}"})"},
        // ... as a pair's value, bare or quoted.
        {R"(Authorization=Digest username="u",response="S5"&n=1)", R"(Authorization=***&n=1)"},
        {R"({"auth": "Digest username=\"u\", response=\"S6\"", "n": 1})", R"({"auth": "***", "n": 1})"},
        {"Authorization: Bearer S7\r\nX: y", "Authorization: ***\r\nX: y"},
        // A tab, its escapes, an escaped blank and a no-break space (as it stands and escaped)
        // between a scheme and its credentials.
        {"{\"h\":\"Bearer\\tS8\",\"b\":\"Basic\\tS9\",\"n\":\"NTLM\tS10\"}", "{\"h\":\"Bearer\\t***\",\"b\":\"Basic\\t***\",\"n\":\"NTLM\t***\"}"},
        {R"({"h":"Bearer\u0009S11","b":"Negotiate\u0020S12"})", R"({"h":"Bearer\u0009***","b":"Negotiate\u0020***"})"},
        {"Bearer\xC2\xA0S13 and {\"h\":\"Bearer\\u00a0S14\"}", "Bearer\xC2\xA0*** and {\"h\":\"Bearer\\u00a0***\"}"},
        {R"({"r":"{\"h\":\"Bearer\\tS15\"}"})", R"({"r":"{\"h\":\"Bearer\\t***\"}"})"},
        {"Authorization: Bearer\tS16\nAuthorization=Basic\\tS17&n=1", "Authorization: ***\nAuthorization=***&n=1"},
        // Words that only look like a scheme, and a scheme with nothing after it.
        {"sha256 digest mismatch; Digest Access Authentication is RFC 7616; Basically; Bearers\xC2\xA0" "x",
         "sha256 digest mismatch; Digest Access Authentication is RFC 7616; Basically; Bearers\xC2\xA0" "x"},
        {R"({"type":"Bearer\t","scheme":"Digest"})", R"({"type":"Bearer\t","scheme":"Digest"})"},
    });
}

// A JSON string is read after its escapes: \uXXXX of a sign counts as that sign for every rule,
// at any depth of JSON carried inside strings, and the log shows the text as it came.
TEST(LogSanitizer, AnEscapedSignCountsAsTheSignForEveryRule) {
    ExpectMasked({
        {R"({"x":"\u003cpassword\u003eS1\u003c/password\u003e","p":"\u003cpath\u003ep\u003c/path\u003e"})",
         R"({"x":"\u003cpassword\u003e***\u003c/password\u003e","p":"\u003cpath\u003ep\u003c/path\u003e"})"},
        {R"({"x":"\u003cadd key=\u0022DbPassword\u0022 value=\u0022S2\u0022/\u003e\u003cadd key=\u0022DbHost\u0022 value=\u0022h\u0022/\u003e"})",
         R"({"x":"\u003cadd key=\u0022DbPassword\u0022 value=\u0022***\u0022/\u003e\u003cadd key=\u0022DbHost\u0022 value=\u0022h\u0022/\u003e"})"},
        {R"({"x":"\u0070assword=S3 password\u003dS4 path\u003dp"})", R"({"x":"\u0070assword=*** password\u003d*** path\u003dp"})"},
        {R"({"x":"x\npass\u003a S5\nhost\u003a h"})", R"({"x":"x\npass\u003a ***\nhost\u003a h"})"},
        {R"({"x":"a\u000apass: S6"})", R"({"x":"a\u000apass: ***"})"},
        {R"({"x":"{\u0027token\u0027: \u0027S7\u0027}"})", R"({"x":"{\u0027token\u0027: \u0027***\u0027}"})"},
        {R"({"x":"\u0022token\u0022:\u0022S8\u0022,\u0022n\u0022:1"})", R"({"x":"\u0022token\u0022:\u0022***\u0022,\u0022n\u0022:1"})"},
        // One level deeper (a hub message's task) and two.
        {R"({"r":"{\"x\":\"\\u003cpassword\\u003eS9\\u003c/password\\u003e\"}"})",
         R"({"r":"{\"x\":\"\\u003cpassword\\u003e***\\u003c/password\\u003e\"}"})"},
        {R"({"r":"{\"x\":\"\\u003cadd key=\\u0022DbPassword\\u0022 value=\\u0022S10\\u0022/\\u003e\"}"})",
         R"({"r":"{\"x\":\"\\u003cadd key=\\u0022DbPassword\\u0022 value=\\u0022***\\u0022/\\u003e\"}"})"},
        {R"({"r":"{\"p\":\"{\\\"x\\\":\\\"\\\\u0070ass\\\\u003dS11\\\"}\"}"})",
         R"({"r":"{\"p\":\"{\\\"x\\\":\\\"\\\\u0070ass\\\\u003d***\\\"}\"}"})"},
        // Escapes of other characters are read as they stand.
        {R"({"x":"\u00e9t\u00e9 \u005cpass"})", R"({"x":"\u00e9t\u00e9 \u005cpass"})"},
    });
}

// A secret element's content goes to its own end tag whatever it holds; without one further on,
// to the next end tag, or the next tag or line.
TEST(LogSanitizer, ASecretElementIsMaskedToItsOwnEndTag) {
    ExpectMasked({
        {"<password><b>x</b>S1</password><path><b>x</b>p</path>", "<password>***</password><path><b>x</b>p</path>"},
        {"<credential><type>t</type><value>S2</value></credential><n>1</n>", "<credential>***</credential><n>1</n>"},
        {"<apiKey><id>1</id>\n  S3\n</apiKey>\n<apiVersion><id>1</id>\n  v\n</apiVersion>",
         "<apiKey>***</apiKey>\n<apiVersion><id>1</id>\n  v\n</apiVersion>"},
        {"<Password>a<!-- </x> -->S4</password>", "<Password>***</password>"},
        // An end tag of its name inside CDATA or a comment that opens within is text.
        {"<password><![CDATA[S5</password>S6]]>S7</password>n", "<password>***</password>n"},
        {"<password><!-- </password> -->S8</password>n", "<password>***</password>n"},
        {"<ns:token><a/>S9</ns:token><ns:type>t</ns:type>", "<ns:token>***</ns:token><ns:type>t</ns:type>"},
        {R"({"c":"<token><a>x<\/a>S10<\/token>","n":1})", R"({"c":"<token>***<\/token>","n":1})"},
        // No end tag of its own: the next end tag, or the next tag or line.
        {"<password>S11</x>y", "<password>***</x>y"},
        {"expected <token> here\nnext line", "expected <token>***"},
        {"<path><b>x</b>p</path>", "<path><b>x</b>p</path>"},
    });
}

// Neighbours a user meets: a .netrc's password word, a YAML block scalar under a secret's key, a
// url-encoded "=" after a secret's name.
TEST(LogSanitizer, NetrcYamlBlocksAndUrlEncodedPairs) {
    ExpectMasked({
        {"machine h.example login u password S1", "machine h.example login u password ***"},
        {"machine h.example\n  login u\n  password S2\nmachine g", "machine h.example\n  login u\n  password ***\nmachine g"},
        {R"({"netrc":"machine h\nlogin u\npassword S3\n"})", R"({"netrc":"machine h\nlogin u\npassword ***\n"})"},
        {"the password expired", "the password expired"},
        {"db:\n  password: |\n    S4\n\n    S5\n  host: h\n", "db:\n  password: |\n    ***\n\n    ***\n  host: h\n"},
        {"password: >-\n  S6\n  S7\nuser: u", "password: >-\n  ***\n  ***\nuser: u"},
        {R"({"y":"db:\n  token: |+\n    S8\n  host: h\n"})", R"({"y":"db:\n  token: |+\n    ***\n  host: h\n"})"},
        {R"({"r":"{\"y\":\"key: |\\r\\n  S9\\r\\nn: 1\"}"})", R"({"r":"{\"y\":\"key: |\\r\\n  ***\\r\\nn: 1\"}"})"},
        {R"({"y":"pass: |\n  S10"})", R"({"y":"pass: |\n  ***"})"},
        {"note: |\n  text\n", "note: |\n  text\n"},
        {"password: |\nuser: u", "password: |\nuser: u"},
        {"cb=https%3A%2F%2Fh%2Fx%3Ftoken%3DS11%26n%3D1 access_token%3DS12 page%3D2", "cb=https%3A%2F%2Fh%2Fx%3Ftoken%3D*** access_token%3D*** page%3D2"},
        {"password%3DS13", "password%3D***"},
    });
}

// A credential header goes to the end of its value whatever its scheme and parameters hold:
// blanks around "=", quotes of its own, folded lines (as they stand and as a JSON string's
// escapes), as a header, a pair or a key.
TEST(LogSanitizer, ACredentialHeaderIsMaskedToTheEndOfItsValue) {
    ExpectMasked({
        {R"(Authorization: Digest    username = "u" , response="S1")", "Authorization: ***"},
        {"Authorization: Digest username=\"u\",\r\n response=\"S2\"\r\nHost: h", "Authorization: ***\r\nHost: h"},
        {"authorization: Digest\r\n\tusername=\"u\", response=\"S3\"\r\nX: y", "authorization: ***\r\nX: y"},
        {R"({"h":"Authorization: Digest username=\"u\",\r\n\tresponse=\"S4\"","n":1})", R"({"h":"Authorization: ***","n":1})"},
        {R"({"h":"Authorization: Digest username=\"u\",\r\n response=\"S5\"","n":1})", R"({"h":"Authorization: ***","n":1})"},
        {R"({"r":"{\"h\":\"Proxy-Authorization: Custom a=\\\"b\\\",\\r\\n\\tsig=\\\"S6\\\"\",\"n\":1}"})",
         R"({"r":"{\"h\":\"Proxy-Authorization: ***\",\"n\":1}"})"},
        {"Authorization: Bearer \"S7\"\r\nAuthorization: Custom k=v, sig=\"S8\"", "Authorization: ***\r\nAuthorization: ***"},
        {"authorization=Custom a b S9&n=1", "authorization=***&n=1"},
        {R"({"Authorization":"Digest username=\"u\",\r\n response=\"S10\"","n":1})", R"({"Authorization":"***","n":1})"},
        // The header's value ends where its line does, and where the string holding it ends.
        {"Authorization:\r\nHost: h", "Authorization:\r\nHost: h"},
        {R"({"h":"Authorization: Basic S11","n":"a b"})", R"({"h":"Authorization: ***","n":"a b"})"},
        // A digest's parameters on their own, blanks around "=" and a folded line.
        {R"(Digest username="u", realm="r", response = "S12")", R"(Digest username="***", realm="***", response = "***")"},
        {"Digest username=\"u\",\r\n response=\"S13\"\r\nX: y", "Digest username=\"***\",\r\n response=\"***\"\r\nX: y"},
    });
}

// A text cut inside an escape of a credential header's value (a log excerpt ends anywhere): the
// value is masked to the cut, and the reader never steps past the text's end. A backslash before
// a line end as it stands escapes nothing: the value ends with its line, the next line is read.
TEST(LogSanitizer, ACredentialHeaderCutAfterABackslashIsMaskedToTheCut) {
    ExpectMasked({
        {"Authorization: \\", "Authorization: ***"},
        {"Authorization: S1\\", "Authorization: ***"},
        {"Authorization: \\\\", "Authorization: ***"},
        {"Authorization: Digest a=\"S2\\", "Authorization: ***"},
        {"{\"h\":\"Authorization: Basic S3\\", "{\"h\":\"Authorization: ***"},
        {"Authorization=\\", "Authorization=***"},
        {"Proxy-Authorization:\\\\\\", "Proxy-Authorization:***"},
        {"Authorization: Digest a=\"x\\\r\nHost: h", "Authorization: ***\r\nHost: h"},
        {"Authorization: Digest a=\"x\\\nAuthorization: Digest username=\"u\", response=\"S4\"", "Authorization: ***\nAuthorization: ***"},
        {"Authorization: Digest a=\"x\\\n-----BEGIN PRIVATE KEY-----\nS5\n-----END PRIVATE KEY-----",
         "Authorization: ***\n-----BEGIN PRIVATE KEY-----\n***\n-----END PRIVATE KEY-----"},
    });
}

// A scheme alone masks what follows it to the end of its token, whatever blank or quote
// separates them.
TEST(LogSanitizer, ASchemeAloneMasksItsTokenAfterAnyBlankOrQuote) {
    ExpectMasked({
        {"Bearer \"S1\" ok", "Bearer \"***\" ok"},
        {"Bearer\fS2 ok", "Bearer\f*** ok"},
        {"Bearer\xE3\x80\x80S3 ok", "Bearer\xE3\x80\x80*** ok"},
        {"Basic\xE2\x80\x83S4 ok", "Basic\xE2\x80\x83*** ok"},
        {R"({"h":"Bearer \"S5\"","n":1})", R"({"h":"Bearer \"***\"","n":1})"},
        {R"({"h":"Bearer\u3000S6","b":"Bearer\fS7","c":"Bearer\u000cS8"})", R"({"h":"Bearer\u3000***","b":"Bearer\f***","c":"Bearer\u000c***"})"},
        {"Negotiate 'S9'", "Negotiate '***'"},
        // A scheme's word as a value of its own, and a word that only begins like one.
        {R"({"type":"Bearer","n":"x"})", R"({"type":"Bearer","n":"x"})"},
        {R"({"t":"Bearer ","n":"x"})", R"({"t":"Bearer ","n":"x"})"},
        {"Bearers\xE3\x80\x80x", "Bearers\xE3\x80\x80x"},
    });
}

// A secret's bare value runs on past a stop sign, written as it stands or escaped, unless the
// next pair, an option or a tag's end follows it, or its quote or line ends.
TEST(LogSanitizer, ABareValueEndsOnlyWhereTheNextPairBegins) {
    ExpectMasked({
        {R"({"t":"password=S3\u0026CR3T"})", R"({"t":"password=***"})"},
        {R"({"t":"password=S3\u002cCR3T","u":"password=S3\u0020CR3T"})", R"({"t":"password=***","u":"password=***"})"},
        {"password=S3&amp;CR3T&user=u", "password=***&user=u"},
        {"password=S3 CR3T\nuser=u", "password=***\nuser=u"},
        {"password=S3;CR3T; user=u", "password=***; user=u"},
        {"password=S3, user=u", "password=***, user=u"},
        {R"({"t":"password=S3\u0026user=u"})", R"({"t":"password=***\u0026user=u"})"},
        {"tool --passphrase=S7 -v x", "tool --passphrase=*** -v x"},
        {"<add key=DbPassword value=S8 /><x/>", "<add key=DbPassword value=*** /><x/>"},
        {"token%3DS9%26x%20page%3D2", "token%3D***"},
    });
}

// YAML keys with a comment, a tag or an anchor before their block, a value on the next indented
// line; a .netrc's quoted password, its default entry and its account.
TEST(LogSanitizer, YamlAndNetrcNeighbours) {
    ExpectMasked({
        {"password: | # db\n  S1\nuser: u", "password: | # db\n  ***\nuser: u"},
        {"password: !!str |\n  S2\nuser: u", "password: !!str |\n  ***\nuser: u"},
        {"password: &p |\n  S3\nuser: u", "password: &p |\n  ***\nuser: u"},
        {"db:\n  password:\n    S4\n  host: h", "db:\n  password:\n    ***\n  host: h"},
        {R"({"y":"db:\n  password:\n    S5\n  host: h"})", R"({"y":"db:\n  password:\n    ***\n  host: h"})"},
        {"machine h login u password \"S6\"\nmachine g", "machine h login u password \"***\"\nmachine g"},
        {"default password S7", "default password ***"},
        {"machine h login u account S8 password S9", "machine h login u account *** password ***"},
        // Neighbours.
        {"note: | # x\n  text\n", "note: | # x\n  text\n"},
        {"password:\nuser: u", "password:\nuser: u"},
        {"the account is locked", "the account is locked"},
    });
}

// Private keys and tokens are known by their shape whatever names them; a secret element goes to
// its own end tag with nested elements of its name counted, and to the cut without one.
TEST(LogSanitizer, SecretsAreKnownByTheirOwnShape) {
    ExpectMasked({
        {"-----BEGIN PRIVATE KEY-----\nMIIE\nS1\n-----END PRIVATE KEY-----\nnext", "-----BEGIN PRIVATE KEY-----\n***\n-----END PRIVATE KEY-----\nnext"},
        {"-----BEGIN RSA PRIVATE KEY-----\r\nS2\r\n-----END RSA PRIVATE KEY-----", "-----BEGIN RSA PRIVATE KEY-----\r\n***\r\n-----END RSA PRIVATE KEY-----"},
        {"-----BEGIN OPENSSH PRIVATE KEY-----\nb3Bl\nS3", "-----BEGIN OPENSSH PRIVATE KEY-----\n***"},
        {R"({"k":"-----BEGIN ENCRYPTED PRIVATE KEY-----\nS4\n-----END ENCRYPTED PRIVATE KEY-----\n","n":1})",
         R"({"k":"-----BEGIN ENCRYPTED PRIVATE KEY-----\n***\n-----END ENCRYPTED PRIVATE KEY-----\n","n":1})"},
        {R"({"k":"-----BEGIN PRIVATE KEY-----\nS5","n":1})", R"({"k":"-----BEGIN PRIVATE KEY-----\n***","n":1})"},
        {"id eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxIn0.c2ln-S6_x ok", "id *** ok"},
        {R"({"a":"eyJhbGciOiJub25lIn0.eyJzdWIiOiIxIn0."})", R"({"a":"***"})"},
        // Nested elements of its name, through another element, with a namespace.
        {"<password><password>a</password>S7</password>n", "<password>***</password>n"},
        {"<password><x><password>a</password></x>S8</password><path>p</path>", "<password>***</password><path>p</path>"},
        {"<ns:token><ns:token>a</ns:token>S9</ns:token>n", "<ns:token>***</ns:token>n"},
        {"<password/><path>p</path>", "<password/><path>p</path>"},
        // Cut before its end tag: in CDATA, after a line break, after a nested element.
        {"<password><![CDATA[S10", "<password>***"},
        {"<password>\nS11", "<password>***"},
        {"<password><password>a</password>S12", "<password>***"},
        {R"({"c":"<password>\nS13","n":1})", R"({"c":"<password>***","n":1})"},
    });
}

// A form's part named by a secret, a full-width colon, a value whose name stands after it with
// other members between.
TEST(LogSanitizer, PartsColonsAndNamesAfterTheirValue) {
    ExpectMasked({
        {"--b\r\nContent-Disposition: form-data; name=\"password\"\r\n\r\nS1\r\n--b\r\nContent-Disposition: form-data; name=\"user\"\r\n\r\nu\r\n--b--",
         "--b\r\nContent-Disposition: form-data; name=\"password\"\r\n\r\n***\r\n--b\r\nContent-Disposition: form-data; name=\"user\"\r\n\r\nu\r\n--b--"},
        {"Content-Disposition: form-data; name=\"token\"\r\nContent-Type: text/plain\r\n\r\nS2\r\nS3\r\n--b--",
         "Content-Disposition: form-data; name=\"token\"\r\nContent-Type: text/plain\r\n\r\n***\r\n--b--"},
        {"password\xEF\xBC\x9AS4\nuser\xEF\xBC\x9Au", "password\xEF\xBC\x9A***\nuser\xEF\xBC\x9Au"},
        {R"({"t":"password\uff1aS5"})", R"({"t":"password\uff1a***"})"},
        {R"({"value":"S6","type":"string","name":"password"})", R"({"value":"***","type":"string","name":"password"})"},
        {R"({"value":"v","type":"string","name":"user"},{"value":"S7","a":1,"b":"c","key":"ApiKey"})",
         R"({"value":"v","type":"string","name":"user"},{"value":"***","a":1,"b":"c","key":"ApiKey"})"},
        {"value=a&name=user&value=S8&x=1&name=password", "value=a&name=user&value=***&x=1&name=password"},
    });
}

// An element left open masks to where the text that holds it ends: the end of the JSON string
// it stands in, or the text's end; a quote that no JSON string ends at (a header parameter's)
// never ends it, so a secret begun inside the mask is never shown past it.
TEST(LogSanitizer, AnElementLeftOpenMasksToWhereItsTextEnds) {
    ExpectMasked({
        {"<credential>\nAuthorization: Digest    username = \"u\" , response=\"S1\"", "<credential>***"},
        {"<credential> Authorization: Digest username = \"u\" , response=\"S2\"", "<credential>***"},
        {"-----BEGIN PRIVATE KEY-----\nMIIE \"a\" , b=\"S3\"", "-----BEGIN PRIVATE KEY-----\n***"},
        {R"({"c":"<credential>\nAuthorization: Digest u = \"u\" , response=\"S4\"","n":"plain"})",
         R"({"c":"<credential>***","n":"plain"})"},
        {R"({"m":"{\"c\":\"<password>x\",\"n\":1}","k":"plain"})", R"({"m":"{\"c\":\"<password>***\",\"n\":1}","k":"plain"})"},
        {R"(["<token>x", 1, true])", R"(["<token>***", 1, true])"},
    });
}

// Secret elements that start within the stretch masked for an element without an end tag of its
// own keep their own ends, nested ones of their name counted, whatever ended before.
TEST(LogSanitizer, NestedElementsAfterOneLeftOpenKeepTheirOwnEnds) {
    ExpectMasked({
        {"<credential>x\n<password><password>a</password>S1</password>n", "<credential>***</password>n"},
        {"<credential>x<token><x><token>a</token></x>S2</token><path>p</path>", "<credential>***</token><path>p</path>"},
        {"<credential>x<ns:key><ns:key>a</ns:key>S3</ns:key>n", "<credential>***</ns:key>n"},
        {"<credential>x</credential><path><path>a</path>p</path>", "<credential>***</credential><path><path>a</path>p</path>"},
        // Its start tag within what reads as a comment: to its name's first end tag, and the
        // element that reaches past that to its own.
        {"<!--<token>a-->\n<token><x><token>b</token></x>S4</token>n", "<!--<token>***</token>n"},
    });
}

// A form's part ends at its own boundary: the one the delimiter line before it names, or the
// body's Content-Type; unknown, a "--X" line that ends the body or that headers follow.
TEST(LogSanitizer, AFormPartsValueEndsOnlyAtItsOwnBoundary) {
    ExpectMasked({
        {"--b\r\nContent-Disposition: form-data; name=\"password\"\r\n\r\nS1\r\n--x\r\nS2\r\n--b\r\nContent-Disposition: form-data; "
         "name=\"n\"\r\n\r\nplain\r\n--b--",
         "--b\r\nContent-Disposition: form-data; name=\"password\"\r\n\r\n***\r\n--b\r\nContent-Disposition: form-data; "
         "name=\"n\"\r\n\r\nplain\r\n--b--"},
        {"Content-Type: multipart/form-data; boundary=\"XyZ\"\r\n\r\n--XyZ\r\nContent-Type: text/plain\r\nContent-Disposition: "
         "form-data; name=\"password\"\r\n\r\nS3\r\n--x\r\nA: b\r\n--XyZ--\r\nafter",
         "Content-Type: multipart/form-data; boundary=\"XyZ\"\r\n\r\n--XyZ\r\nContent-Type: text/plain\r\nContent-Disposition: "
         "form-data; name=\"password\"\r\n\r\n***\r\n--XyZ--\r\nafter"},
        {"Content-Disposition: form-data; name=\"password\"\r\n\r\nS4\r\n-- comment\r\nS5\r\n--b\r\nContent-Disposition: "
         "form-data; name=\"n\"\r\n\r\nplain\r\n--b--",
         "Content-Disposition: form-data; name=\"password\"\r\n\r\n***\r\n--b\r\nContent-Disposition: form-data; "
         "name=\"n\"\r\n\r\nplain\r\n--b--"},
        // Without its boundary: to the end of the JSON string that holds it.
        {R"({"b":"--b\r\nContent-Disposition: form-data; name=\"password\"\r\n\r\nS6\r\n--bb\r\nS7","n":"plain"})",
         R"({"b":"--b\r\nContent-Disposition: form-data; name=\"password\"\r\n\r\n***","n":"plain"})"},
    });
}

// A "value" that is an object or an array is masked whole when the name after it in its own
// object is a secret's; another object's name, or a harmless one, leaves it.
TEST(LogSanitizer, AStructureValueGoesByTheNameAfterIt) {
    ExpectMasked({
        {R"({"value":{"v":"S1"},"name":"password"})", R"({"value":***,"name":"password"})"},
        {R"({"value":["S2"],"type":{"a":1},"key":"ApiKey"},"n":1)", R"({"value":***,"type":{"a":1},"key":"ApiKey"},"n":1)"},
        {R"({"value":{"token":"S3","v":"S4"},"name":"password"})", R"({"value":***,"name":"password"})"},
        {R"({"value":{"value":{"v":"S5"},"name":"user"},"name":"password"})", R"({"value":***,"name":"password"})"},
        {R"({"m":"{\"value\":{\"v\":\"S6\"},\"name\":\"password\"}"})", R"({"m":"{\"value\":***,\"name\":\"password\"}"})"},
        {R"({"value":{"v":"p"},"name":"user"})", R"({"value":{"v":"p"},"name":"user"})"},
        {R"([{"value":{"v":"p"}},{"name":"password"}])", R"([{"value":{"v":"p"}},{"name":"password"}])"},
    });
}

// A "name" or "key" left without a value takes the next line's first word for it when a value
// before it looks for its name; that word still goes by its own rule.
TEST(LogSanitizer, AWordTakenForANamesValueStillGoesByItsOwnRule) {
    ExpectMasked({
        {"{\"value\":\"u\",\"key\":\npassword=S1&n=1", "{\"value\":\"***\",\"key\":\npassword=***&n=1"},
        {"{\"value\":\"u\",\"name\":\nBearer S2", "{\"value\":\"***\",\"name\":\nBearer ***"},
        {"{\"value\":\"u\",\"key\":\nuser=p", "{\"value\":\"u\",\"key\":\nuser=p"},
    });
}

// "PWD" names the working folder in an environment listing, a password in a connection string.
TEST(LogSanitizer, AWorkingFolderIsNoPassword) {
    ExpectMasked({
        {"PWD=/home/u", "PWD=/home/u"},
        {"HOME=/home/u\nPWD=/home/u/src\nexport PWD=~/x", "HOME=/home/u\nPWD=/home/u/src\nexport PWD=~/x"},
        {R"({"env":"PWD=/home/u","e":"PWD=\/home\/u"})", R"({"env":"PWD=/home/u","e":"PWD=\/home\/u"})"},
        {"Server=h;Uid=u;PWD=S1;", "Server=h;Uid=u;PWD=***;"},
        {"Server=h; PWD=/S2", "Server=h; PWD=***"},
        {"PWD=/S3;Server=h", "PWD=***;Server=h"},
        {"PWD=S4", "PWD=***"},
    });
}

// Words and values that only look like secrets stay readable.
TEST(LogSanitizer, LookAlikesStayReadable) {
    const char* texts[] = {
        "sha256 digest mismatch",
        "Digest Access Authentication is RFC 7616",
        "Basically fine",
        "5f0c1a52-4c1e-4b8e-9a57-1d2f0f3c6b10",
        "a passage, the keyboard, a monkey",
        R"({"passage":"p","keyboard":"k","monkey":"m","digest":"sha256:ab"})",
        R"({"x":"\u003cpath\u003ep\u003c/path\u003e"})",
        "version 10.2.3.4 of eyJhbGciOiJIUzI1NiJ9 and aGVsbG8gd29ybGQ=",
        "-----BEGIN PUBLIC KEY-----\nMIIB\n-----END PUBLIC KEY-----\n-----BEGIN CERTIFICATE-----\nMIID\n-----END CERTIFICATE-----",
        "PWD=/home/u",
    };
    for (const char* text : texts) ExpectMasked({{text, text}});
}

// Whatever surrounds a secret, backslash runs of any length before or inside it do not hide it,
// and text that is only backslashes or separators comes back as it went in.
TEST(LogSanitizer, LongRunsOfBackslashesAndSeparatorsKeepTheRule) {
    const std::string run(64 * 1024, '\\');
    EXPECT_EQ(LogSanitizer::Sanitize(run), run);
    EXPECT_EQ(LogSanitizer::Sanitize(run + R"("token":"S1")"), run + R"("token":"***")");
    EXPECT_EQ(LogSanitizer::Sanitize(R"({"token":")" + run + R"("})"), R"({"token":"***"})");
    EXPECT_EQ(LogSanitizer::Sanitize("pass=" + run + "x&n=1"), "pass=***&n=1");
    for (const std::string& separators : {std::string(64 * 1024, ':'), std::string(64 * 1024, '='), std::string(64 * 1024, '-'),
                                         std::string(64 * 1024, '"'), std::string(64 * 1024, '\'')}) {
        EXPECT_EQ(LogSanitizer::Sanitize(separators), separators);
    }
    const std::string longKey = "\"" + std::string(64 * 1024, 'a') + "password\":\"S2\"";
    EXPECT_EQ(LogSanitizer::Sanitize(longKey).find("S2"), std::string::npos);
}

// What the log quotes of outside text holds no control character: a sender cannot end the
// agent's line and start one of its own.
TEST(LogSanitizer, AnExcerptEscapesControlCharacters) {
    EXPECT_EQ(LogSanitizer::Excerpt("a\nb\rc\td\x01\x1f\x7f" "e"), "a\\nb\\rc\\td\\u0001\\u001f\\u007fe");
    EXPECT_EQ(LogSanitizer::Excerpt("a\xC2\x85" "b\xE2\x80\xA8" "c\xE2\x80\xA9"), "a\\u0085b\\u2028c\\u2029");
    // C1 controls: a terminal reads U+009B as the start of a control sequence.
    EXPECT_EQ(LogSanitizer::Excerpt("a\xC2\x80" "b\xC2\x9B" "2J\xC2\x9F" "c\xC2\xA0" "d"), "a\\u0080b\\u009b2J\\u009fc\xC2\xA0" "d");
    EXPECT_EQ(LogSanitizer::OneLine("x\xC2\x9B" "y"), "x\\u009by");
    const std::string forged = "{\"k\n2026-01-01 00:00:00.000 ERR  [main] forged\":1}";
    EXPECT_EQ(LogSanitizer::Excerpt(forged).find('\n'), std::string::npos);
    EXPECT_EQ(LogSanitizer::Excerpt(std::string(LogSanitizer::kExcerptBytes + 10, '\n')).find('\n'), std::string::npos);
}

TEST(LogSanitizer, AnExcerptIsCutWithItsLengthAndStillMasked) {
    const std::string small = R"({"password":"p"})";
    EXPECT_EQ(LogSanitizer::Excerpt(small), R"({"password":"***"})");
    const std::string big = std::string(LogSanitizer::kExcerptBytes - 16, ' ') + R"({"password":"hunter2-and-more"})" +
                            std::string(20 * 1024 * 1024, 'x');
    const std::string excerpt = LogSanitizer::Excerpt(big);
    EXPECT_LT(excerpt.size(), LogSanitizer::kExcerptBytes + 40);
    EXPECT_EQ(excerpt.find("hunter"), std::string::npos) << "a value cut short is masked to the end";
    EXPECT_NE(excerpt.find("... (" + std::to_string(big.size()) + " bytes)"), std::string::npos) << excerpt;
}

// A cut through a character goes back to its start; bytes of no character are replaced, so what
// the log quotes is always UTF-8.
TEST(LogSanitizer, AnExcerptIsValidUtf8) {
    const std::string accent = "\xC3\xA9";  // two bytes
    const std::string cutThrough = std::string(LogSanitizer::kExcerptBytes - 1, 'a') + accent + std::string(100, 'b');
    const std::string excerpt = LogSanitizer::Excerpt(cutThrough);
    EXPECT_TRUE(LogSanitizer::IsValidUtf8(excerpt)) << excerpt;
    EXPECT_EQ(excerpt.rfind(std::string(LogSanitizer::kExcerptBytes - 1, 'a') + "... (", 0), 0u) << excerpt;
    const std::string fourBytes = std::string(LogSanitizer::kExcerptBytes - 2, 'a') + "\xF0\x9F\x98\x80" + "b";
    EXPECT_EQ(LogSanitizer::Excerpt(fourBytes).rfind(std::string(LogSanitizer::kExcerptBytes - 2, 'a') + "... (", 0), 0u);
    const std::string replacement = "\xEF\xBF\xBD";
    std::string fiveReplacements;
    for (int i = 0; i < 5; ++i) fiveReplacements += replacement;
    // A stray byte, a lead byte without its follower, a surrogate's three bytes, an overlong "/".
    EXPECT_EQ(LogSanitizer::Excerpt("a\xFF" + accent + "\xC3(\xED\xA0\x80\xC0\xAF"),
              "a" + replacement + accent + replacement + "(" + fiveReplacements);
    EXPECT_TRUE(LogSanitizer::IsValidUtf8(accent + "\xF0\x9F\x98\x80"));
    EXPECT_FALSE(LogSanitizer::IsValidUtf8("\xC3"));
}

// 16 MiB of the shapes that cost a reader the most, each repeated over a MiB on lines of its own,
// are read in one pass (a reader that goes back over a shape's MiB does not end within the
// suite's time), and a secret after them is still masked. The shapes that mask to the text's
// cut come last.
// `text` with `piece` repeated after it for `bytes`, then a line of its own to end the run.
void AppendRun(std::string& text, std::string_view piece, std::size_t bytes) {
    const std::size_t end = text.size() + bytes;
    while (text.size() < end) text += piece;
    text += "\n.\n";
}

// A secret pair after the long text is still masked, and the masks never grow it much: what the
// ctest time limit leaves for a reader that reads each byte a bounded number of times.
void ExpectTheSecretAfterItMasked(std::string text) {
    text += "\npassword=s3cr3t-after";
    const std::string masked = LogSanitizer::Sanitize(text);
    EXPECT_EQ(masked.find("s3cr3t-after"), std::string::npos);
    EXPECT_LE(masked.size(), text.size() * 3);
}

TEST(LogSanitizer, SixteenMiBOfTheCostliestShapesAreReadInOnePass) {
    const char* shapes[] = {
        "\\",
        "\"a\":",
        "<password><b>x</b>S</password>",
        "\\u003cpassword\\u003eS\\u003c/password\\u003e",
        "Authorization: Digest username=\"u\", response=\"r\"\r\n",
        "Authorization: Digest a = \"b\",\r\n ",
        "Authorization=x&",
        "Bearer\\u3000",
        "password=a&amp;",
        "password=a ",
        "password: | # ",
        "name=\"password\" ",
        "{\"value\":1,",
        "\"value\":\"x\",\"a\":\"b\",",
        "{\"value\":{\"value\":[",
        "{\"value\":{\"a\":\"b\"},\"x\":1,\"name\":\"password\"},",
        "--b\r\nContent-Disposition: form-data; name=\"password\"\r\n\r\nx\r\n--c\r\n",
        "{\"c\":\"<credential>\\\"u\\\" , r=\",\"n\":1}",
        "PWD=/",
        "eyJa.eyJb",
        "-----BEGIN PRIVATE KEY-----\"",
        "<password><password>",
    };
    constexpr std::size_t kMiB = 1024 * 1024;
    std::string text;
    text.reserve(16 * kMiB + 1024);
    // Every shape gets its share of the 16 MiB, the last ones as much as the first.
    const std::size_t share = 16 * kMiB / std::size(shapes);
    for (const char* shape : shapes) AppendRun(text, shape, share);
    ExpectTheSecretAfterItMasked(std::move(text));
}

// Names that make the reader look ahead for a line end (a form's part after name="password" or
// after a secret named by key="...", a YAML tag before a block scalar) followed by long runs of
// backslashes: each run is passed in one step, not read again from each of its backslashes, so
// a few MiB of them take no longer than any other text of that length.
TEST(LogSanitizer, RunsOfBackslashesAfterALookAheadAreReadInOnePass) {
    const char* const prefixes[] = {
        "<add key=\"DbPassword\" value=\"S\"/>",
        "name=\"password\"",
        "Content-Disposition: form-data; name=\"password\"\r\n\r\n",
        "password: !",
        "password: &",
        "{\"note\":\"Authorization: ",
    };
    const char* const pieces[] = {"\\", "\\\\\\\\x ", "\\\\\\\\\"key\\\\\\\\\":"};
    constexpr std::size_t kRun = 512 * 1024;
    std::string text;
    for (const char* prefix : prefixes) {
        for (const char* piece : pieces) {
            text += prefix;
            AppendRun(text, piece, kRun);
        }
    }
    ExpectTheSecretAfterItMasked(std::move(text));
}

TEST(LogSanitizer, LeavesLargeTextWithoutSecretsAlone) {
    const std::string body(8 * 1024 * 1024, 'a');
    EXPECT_EQ(LogSanitizer::Sanitize(body), body);
}

TEST(StringFunctions, TrimAndDates) {
    EXPECT_EQ(trim(" \t a b \r\n"), "a b");
    EXPECT_EQ(trim(" \t "), "");
    const auto point = StringToTimePoint("12 Feb 2025 16:29:51 GMT", "%d %b %Y %H:%M:%S");
    EXPECT_EQ(std::chrono::duration_cast<std::chrono::seconds>(point.time_since_epoch()).count(), 1739377791);
    EXPECT_THROW(StringToTimePoint("", "%d %b %Y %H:%M:%S"), std::invalid_argument);
    EXPECT_THROW(StringToTimePoint("12 Foo 2025 16:29:51", "%d %b %Y %H:%M:%S"), std::invalid_argument);
}


// A message is read as its sender wrote it: a JSON message's strings with every escape undone,
// so no escape (\/, \n, \r\n, \t, \u0027) hides a secret from a rule written for the plain form;
// a text that cannot be decoded (cut) is read as it stands.
TEST(LogSanitizer, AMessageIsReadDecodedBeforeItIsMasked) {
    ExpectHidden({
        // A digest whose uri a writer escaped ("\/"), as the MQTT line re-serializes a task.
        {R"({"h":"Authorization: Digest username=\"u\", realm=\"r\", uri=\"\/a\/b\", response=\"S1\""})", "S1"},
        {R"({"h":"Digest username=\"u\", uri=\"\/a\", response=\"S2\""})", "S2"},
        // Private keys and tokens after an escaped line end or tab.
        {R"({"c":"-----BEGIN CERTIFICATE-----\nMIID\n-----END CERTIFICATE-----\n-----BEGIN PRIVATE KEY-----\nS3\n-----END PRIVATE KEY-----"})", "S3"},
        {R"({"c":"x\r\n-----BEGIN RSA PRIVATE KEY-----\r\nS4\r\n-----END RSA PRIVATE KEY-----"})", "S4"},
        {R"({"c":"key:\t-----BEGIN PRIVATE KEY-----\nS5\n-----END PRIVATE KEY-----"})", "S5"},
        {R"({"k":"-----BEGIN EC PARAMETERS-----\nBggqhkjOPQMBBw==\n-----END EC PARAMETERS-----\n-----BEGIN EC PRIVATE KEY-----\nS6\n-----END EC PRIVATE KEY-----\n"})", "S6"},
        {R"({"m":"line\neyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxIn0.S7"})", "S7"},
        {R"({"m":"a\teyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxIn0.S8"})", "S8"},
        // A quote inside a bare value, as it stands or as .NET's writer escapes it.
        {R"({"t":"password=S9\u0027CR3T9"})", "CR3T9"},
        {"password=S10'CR3T10", "CR3T10"},
        {"<a v=\"password=S11&#39;CR3T11\"/>", "CR3T11"},
        {"cb=x%3Fpassword%3DS12%26n%3D1", "S12"},
        // JSON in a JSON string, its escapes undone at each depth.
        {R"({"r":"{\"c\":\"-----BEGIN PRIVATE KEY-----\\nS13\\n-----END PRIVATE KEY-----\"}"})", "S13"},
    });
    ExpectShown({
        {R"({"url":"https:\/\/h.example\/plain-1"})", "https://h.example/plain-1"},
        {R"({"c":"-----BEGIN CERTIFICATE-----\nplain2\n-----END CERTIFICATE-----"})", "plain2"},
        {"'password=S' plain-3", "plain-3"},
    });
}

// A Digest header's parameters are read each to its own closing quote whatever its value begins
// with, so an empty realm or a "*" uri never ends the mask before the response.
TEST(LogSanitizer, ADigestsQuotedParametersEndAtTheirOwnQuote) {
    ExpectHidden({
        {R"(Authorization: Digest username="u", realm="", nonce="n", response="S1")", "S1"},
        {R"(Authorization: Digest username="u", opaque="", response="S2")", "S2"},
        {R"(Authorization: Digest username="u", uri="*", response="S3")", "S3"},
        {R"(Authorization: Digest username="u", realm=" r", response="S4")", "S4"},
        {R"x(Authorization: Digest username="u", realm="(r)", response="S5")x", "S5"},
        {R"(Authorization: Digest username="u", realm="@r", response="S6")", "S6"},
        {R"(Authorization: Digest username="u", realm="=r", response="S7")", "S7"},
        {R"(Digest username="u", realm="", response="S8")", "S8"},
        {R"(Digest username="u", uri="*", response="S9")", "S9"},
        {R"({"h":"Authorization: Digest username=\"u\", realm=\"\", response=\"S10\""})", "S10"},
        // Cut, so read as it stands: the escaped form.
        {R"x({"h":"Authorization: Digest username=\"u\", realm=\"\", uri=\"\/\", response=\"S11\"", "n": )x", "S11"},
        {R"x({"h":"Authorization: Digest username=\"u\", realm=\"(r)\", response=\"S12\"", "n": )x", "S12"},
    });
}

// Pairs the structure shows: an entry's value beside the member that names it, whatever stands
// between; a list whose first element names a secret; an element named by its attribute.
TEST(LogSanitizer, PairsAreJudgedByTheirStructure) {
    ExpectHidden({
        {R"({"name":"password","meta":{"a":1},"value":"S1"})", "S1"},
        {R"({"Key":"ApiKey","meta":[1,{"b":2}],"Value":"S2"})", "S2"},
        {R"([["X-Api-Key","S3"]])", "S3"},
        {R"([["Cookie","sid=S4"],["Accept","a"]])", "S4"},
        {R"({"headers":[["Proxy-Authorization","S5"]]})", "S5"},
        {R"(<setting name="DbPassword"><value>S6</value></setting>)", "S6"},
        {R"(<setting name="DbPassword" serializeAs="String">
  <value>S7</value>
</setting>)", "S7"},
        {R"(<entry key="db.password">S8</entry>)", "S8"},
        {R"(<add key="DbPassword" value="S9"/>)", "S9"},
        {R"({"x":"<entry key=\"db.password\">S10</entry>"})", "S10"},
    });
    ExpectShown({
        {R"({"name":"user","meta":{"a":1},"value":"plain-1"})", "plain-1"},
        {R"([["Accept","plain-2"]])", "plain-2"},
        {R"(<setting name="DbHost"><value>plain-3</value></setting>)", "plain-3"},
        {R"(<entry key="db.host">plain-4</entry>)", "plain-4"},
        {R"(<input name="password" value="x"><p>plain-5</p>)", "plain-5"},
        {R"({"Key":"ApiKey","Value":"S"})", "ApiKey"},
    });
}

// A private key whose label is written in lower case; a JSON web key's private members; a
// credential header url-encoded.
TEST(LogSanitizer, KeysInLessCommonForms) {
    ExpectHidden({
        {"-----BEGIN private key-----\nS1\n-----END private key-----", "S1"},
        {R"({"c":"-----BEGIN rsa private key-----\nS2\n-----END rsa private key-----"})", "S2"},
        {R"({"keys":[{"kty":"RSA","n":"pub","e":"AQAB","d":"S3","p":"S4","q":"S5","dp":"S6","dq":"S7","qi":"S8"}]})", "S3"},
        {R"({"kty":"oct","k":"S9"})", "S9"},
        // A credential header url-encoded in a URL's value.
        {"https://h.example/cb?h=Authorization%3A%20Bearer%20S10&n=1", "S10"},
        {"X-Api-Key%3A%20S11", "S11"},
    });
    ExpectShown({
        {R"({"keys":[{"kty":"RSA","n":"plain-1","e":"AQAB"}]})", "plain-1"},
        {R"({"d":"plain-2"})", "plain-2"},
        {"-----BEGIN public key-----\nplain-3\n-----END public key-----", "plain-3"},
        {"https://h.example/cb?h=Accept%3A%20plain-4&n=1", "plain-4"},
        {"h=Authorization%3A%20Bearer%20S&n=plain-5", "n=plain-5"},
    });
}

// Words that only look like a secret's name or form stay readable.
TEST(LogSanitizer, LookAlikesOfSecretsStayReadable) {
    ExpectShown({
        {R"(WWW-Authenticate: Digest realm="plain-1", nonce="n", qop="auth")", "plain-1"},
        {R"(WWW-Authenticate: Bearer realm="plain-2")", "plain-2"},
        {R"(PWD=C:\Users\plain-3)", "plain-3"},
        {"OLDPWD=/home/plain-4", "plain-4"},
        {"tool --password-file /etc/plain-5", "plain-5"},
        {R"({"max_tokens":4096,"n":"plain-6"})", "4096"},
        {R"({"sort_key":"plain-7"})", "plain-7"},
        {R"({"public_key":"plain-8"})", "plain-8"},
        {R"({"token_type":"plain-9"})", "plain-9"},
    });
}

}  // namespace
}  // namespace Orvena::Common
