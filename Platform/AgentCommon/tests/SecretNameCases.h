#pragma once
// The log's secret rule as every channel's masking test sends it: task parameters, each secret
// one beside a harmless neighbour of the same form. A secret case's marker must never reach the
// log; a neighbour's marker must, readable. Values that hold JSON text reach the log as JSON on
// the local task service, as JSON inside a string in an MQTT message and as JSON inside a string
// inside a string in a hub message.
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "Platform/AgentCommon/Logger.h"

namespace Orvena::Common::Testing {

// The levels every channel's masking test runs at: the default one, and the most detailed one
// (the level scripts/run.sh runs the agent at, docs/running.md). Lines that quote a message are written at both.
inline constexpr std::int32_t kMaskingLevels[] = {Logger::kDefaultLevel, Logger::Detail};

struct SecretNameCase {
    const char* name;
    const char* value;
    // What of the value is looked for in the log: the secret, or the neighbour's readable part.
    const char* marker;
    bool secret;
    // How the name is written in the message's JSON text, when not as itself: an escape that the
    // rule must decode.
    const char* spelling = nullptr;
    // How the value is written in the message's JSON text, when not as the JSON writer writes
    // it: escapes of signs ("\u003c" for "<"), as writers that escape them for HTML do.
    const char* valueSpelling = nullptr;
};

inline constexpr SecretNameCase kSecretNameCases[] = {
    // Names.
    {"passphrase", "s3cr3t-01", "s3cr3t-01", true},
    {"pass", "s3cr3t-02", "s3cr3t-02", true},
    {"auth", "s3cr3t-03", "s3cr3t-03", true},
    {"encryptionKeyValue", "s3cr3t-04", "s3cr3t-04", true},
    {"ProxyPass", "s3cr3t-05", "s3cr3t-05", true},
    {"bypass", "plain-05", "plain-05", false},
    {"author", "plain-06", "plain-06", false},
    {"pass_phrase", "s3cr3t-07", "s3cr3t-07", true},
    {"phrase", "plain-07", "plain-07", false},
    {"privkey", "s3cr3t-08", "s3cr3t-08", true},
    {"privateKey", "s3cr3t-09", "s3cr3t-09", true},
    {"privacy", "plain-09", "plain-09", false},
    {"signingkey", "s3cr3t-10", "s3cr3t-10", true},
    {"signingAlgorithm", "plain-10", "plain-10", false},
    // A name written with an escape is compared decoded.
    {"password", "s3cr3t-11", "s3cr3t-11", true, "pass\\u0077ord"},
    {"compass", "plain-11", "plain-11", false, "com\\u0070ass"},
    // JSON text in a value: a secret name's whole value goes, whatever it holds.
    {"settings", R"({"auth":{"user":"u","value":"s3cr3t-12"}})", "s3cr3t-12", true},
    {"settingsOfAuthor", R"({"author":{"user":"u","value":"plain-12"}})", "plain-12", false},
    {"list", R"({"pass":["s3cr3t-13",1]})", "s3cr3t-13", true},
    {"listOfBypass", R"({"bypass":["plain-13",1]})", "plain-13", false},
    {"nested", R"({"passphrase":{"a":{"b":"s3cr3t-14"}}})", "s3cr3t-14", true},
    {"nestedPhrase", R"({"phrase":{"a":{"b":"plain-14"}}})", "plain-14", false},
    {"config", R"({"Password":"s3cr3t-15","user":"u"})", "s3cr3t-15", true},
    {"configOfUser", R"({"user":"plain-15"})", "plain-15", false},
    // Forms outside JSON: a header, a URL's user information, an option, a settings line.
    {"header", "Authorization: Bearer s3cr3t-16", "s3cr3t-16", true},
    {"acceptHeader", "Accept: text/plain-16", "plain-16", false},
    {"url", "https://user:s3cr3t-17@host.example/x", "s3cr3t-17", true},
    {"urlOfHost", "https://host.example:8443/plain-17", "plain-17", false},
    {"commandLine", "tool --passphrase s3cr3t-18 --verbose", "s3cr3t-18", true},
    {"commandLineOfBypass", "tool --bypass plain-18 --verbose", "--bypass plain-18", false},
    {"line", "pass: s3cr3t-19", "s3cr3t-19", true},
    {"lineOfBypass", "bypass: plain-19", "bypass: plain-19", false},
    // Keys of any characters, compared as IsSecretKey compares them.
    {"Admin Password", "s3cr3t-20", "s3cr3t-20", true},
    {"Admin Name", "plain-20", "plain-20", false},
    {"$Password", "s3cr3t-21", "s3cr3t-21", true},
    {"$Path", "plain-21", "plain-21", false},
    {"db:password", "s3cr3t-22", "s3cr3t-22", true},
    {"db:host", "plain-22", "plain-22", false},
    {"password (old)", "s3cr3t-23", "s3cr3t-23", true},
    {"name (old)", "plain-23", "plain-23", false},
    {"Password ", "s3cr3t-24", "s3cr3t-24", true},
    {"Passage ", "plain-24", "plain-24", false},
    {"api key", "s3cr3t-25", "s3cr3t-25", true},
    {"api keyboard", "plain-25", "plain-25", false},
    // Common names of secrets beside words that begin the same.
    {"jwt", "s3cr3t-26", "s3cr3t-26", true},
    {"jwtIssuer", "plain-26", "plain-26", false},
    {"bearer", "s3cr3t-27", "s3cr3t-27", true},
    {"bearerCount", "plain-27", "plain-27", false},
    {"cookie", "s3cr3t-28", "s3cr3t-28", true},
    {"cookieName", "plain-28", "plain-28", false},
    {"sessionId", "s3cr3t-29", "s3cr3t-29", true},
    {"sessionIdleTimeout", "plain-29", "plain-29", false},
    {"session id", "s3cr3t-30", "s3cr3t-30", true},
    {"session idle", "plain-30", "plain-30", false},
    {"signature", "s3cr3t-31", "s3cr3t-31", true},
    {"signatureVersion", "plain-31", "plain-31", false},
    {"otp", "s3cr3t-32", "s3cr3t-32", true},
    {"OtpLength", "plain-32", "plain-32", false},
    {"sshkey", "s3cr3t-33", "s3cr3t-33", true},
    {"sshKeyType", "plain-33", "plain-33", false},
    // Values in other forms: XML elements, attributes and key/value attribute pairs.
    {"xml", "<password>s3cr3t-34</password>", "s3cr3t-34", true},
    {"xmlOfPath", "<path>plain-34</path>", "plain-34", false},
    {"xmlWithAttribute", R"(<Password type="x">s3cr3t-35</Password>)", "s3cr3t-35", true},
    {"xmlWithAttributeOfPassage", R"(<Passage type="x">plain-35</Passage>)", "plain-35", false},
    {"xmlSetting", R"(<add key="DbPassword" value="s3cr3t-36"/>)", "s3cr3t-36", true},
    {"xmlSettingOfHost", R"(<add key="DbHost" value="plain-36"/>)", "plain-36", false},
    {"xmlInput", R"(<input name="password" value="s3cr3t-37">)", "s3cr3t-37", true},
    {"xmlInputOfUser", R"(<input name="user" value="plain-37">)", "plain-37", false},
    // Single quotes, an arrow, name/value objects, an argument list.
    {"quoted", "{'password': 's3cr3t-38'}", "s3cr3t-38", true},
    {"quotedOfUser", "{'user': 'plain-38'}", "plain-38", false},
    {"arrow", "password => s3cr3t-39", "s3cr3t-39", true},
    {"arrowOfUser", "user => plain-39", "plain-39", false},
    {"environment", R"([{"name":"DB_PASSWORD","value":"s3cr3t-40"}])", "s3cr3t-40", true},
    {"environmentOfHost", R"([{"name":"DB_HOST","value":"plain-40"}])", "plain-40", false},
    {"entry", R"({"Name":"Token","Value":"s3cr3t-41"})", "s3cr3t-41", true},
    {"entryOfHost", R"({"Name":"Host","Value":"plain-41"})", "plain-41", false},
    {"argv", R"(["app","--password","s3cr3t-42"])", "s3cr3t-42", true},
    {"argvOfVerbose", R"(["app","--verbose","plain-42"])", "plain-42", false},
    // A token as a URL's user, a signature in a query, header lines.
    {"repository", "https://s3cr3t-43@host.example/x.git", "s3cr3t-43", true},
    {"repositoryOfHost", "https://host.example/plain-43.git", "plain-43", false},
    {"presigned", "https://h.example/o?X-Amz-Signature=s3cr3t-44&X-Amz-Date=1", "s3cr3t-44", true},
    {"presignedOfDate", "https://h.example/o?X-Amz-Date=plain-44", "plain-44", false},
    {"cookieHeader", "Cookie: id=s3cr3t-45", "s3cr3t-45", true},
    {"languageHeader", "Accept-Language: plain-45", "plain-45", false},
    {"setCookieHeader", "Set-Cookie: sid=s3cr3t-46; Path=/", "s3cr3t-46", true},
    {"typeHeader", "Content-Type: plain-46", "plain-46", false},
    {"apiKeyHeader", "X-Api-Key: s3cr3t-47", "s3cr3t-47", true},
    {"apiVersionHeader", "X-Api-Version: plain-47", "plain-47", false},
    {"proxyHeader", "Proxy-Authorization: Basic s3cr3t-48", "s3cr3t-48", true},
    {"proxyConnectionHeader", "Proxy-Connection: plain-48", "plain-48", false},
    // JSON text whose key is of any characters.
    {"settingsWithSpace", R"({"Admin Password":"s3cr3t-49","n":1})", "s3cr3t-49", true},
    {"settingsWithSpaceOfName", R"({"Admin Name":"plain-49","n":1})", "plain-49", false},
    // An authorization scheme and its credentials in any text, any case, wherever it stands.
    {"sentence", "the token is Bearer s3cr3t-50 ok", "s3cr3t-50", true},
    {"sentenceOfWords", "the token is plain-50 ok", "plain-50", false},
    {"scheme", "bAsIc s3cr3t-51", "s3cr3t-51", true},
    {"schemeOfWord", "Basically plain-51", "plain-51", false},
    {"headers", R"([["Authorization","Bearer s3cr3t-52"]])", "s3cr3t-52", true},
    {"headersOfAccept", R"([["Accept","text/plain-52"]])", "plain-52", false},
    {"negotiate", "Negotiate s3cr3t-53", "s3cr3t-53", true},
    {"negotiateOfWord", "negotiated plain-53", "plain-53", false},
    {"digest", R"(Digest username="u", response="s3cr3t-54")", "s3cr3t-54", true},
    {"digestOfFile", "digest plain-54", "digest plain-54", false},
    // Lines after a line end: settings, pairs, an INI section, a request's header lines.
    {"lines", "user: u\npass: s3cr3t-55\nhost: h", "s3cr3t-55", true},
    {"linesOfHost", "user: u\nhost: plain-55", "plain-55", false},
    {"afterLine", "x\npassword=s3cr3t-56", "s3cr3t-56", true},
    {"afterLineOfPath", "x\npath=plain-56", "plain-56", false},
    {"ini", "[db]\nuser=u\npassword=s3cr3t-57\n", "s3cr3t-57", true},
    {"iniOfHost", "[db]\nuser=u\nhost=plain-57\n", "plain-57", false},
    {"httpRequest", "GET / HTTP/1.1\r\nAuthorization: Basic s3cr3t-58\r\nX: y", "s3cr3t-58", true},
    {"httpRequestOfHost", "GET / HTTP/1.1\r\nHost: plain-58\r\nX: y", "plain-58", false},
    // An XML secret's content to its end tag, and a bare word beside a secret's name.
    {"xmlLines", "<password>\n  s3cr3t-59\n</password>", "s3cr3t-59", true},
    {"xmlLinesOfPath", "<path>\n  plain-59\n</path>", "plain-59", false},
    {"xmlConfig", "<db>\n  <password>\n    s3cr3t-60\n  </password>\n</db>", "s3cr3t-60", true},
    {"xmlConfigOfHost", "<db>\n  <host>\n    plain-60\n  </host>\n</db>", "plain-60", false},
    {"xmlCdata", "<password><![CDATA[s3cr3t-61]]></password>", "s3cr3t-61", true},
    {"xmlCdataOfPath", "<path><![CDATA[plain-61]]></path>", "plain-61", false},
    {"xmlBare", "<add key=DbPassword value=s3cr3t-62>", "s3cr3t-62", true},
    {"xmlBareOfHost", "<add key=DbHost value=plain-62>", "plain-62", false},
    // A scheme and what follows it wherever the scheme stands: a digest as a header's value (in
    // any case, after a line end, as a pair's value), a tab, an escaped blank or tab and a no-break
    // space after a scheme.
    {"digestHeader", R"(Authorization: Digest username="u", realm="r", nonce="n", uri="/", response="s3cr3t-63")", "s3cr3t-63", true},
    {"digestOfRfc", "Digest Access Authentication is RFC 7616, plain-63", "plain-63", false},
    {"digestProxyHeader", R"(proxy-authorization: digest username="u", response="s3cr3t-64")", "s3cr3t-64", true},
    {"digestOfMismatch", "sha256 digest mismatch plain-64", "digest mismatch plain-64", false},
    {"digestRequest", "GET / HTTP/1.1\r\nAuthorization: Digest username=\"u\", response=\"s3cr3t-65\"\r\nX: y", "s3cr3t-65", true},
    {"digestRequestOfHost", "GET / HTTP/1.1\r\nHost: plain-65\r\nX: y", "plain-65", false},
    {"digestPair", R"(Authorization=Digest username="u",response="s3cr3t-66")", "s3cr3t-66", true},
    {"digestPairOfType", "type=Digest plain-66", "plain-66", false},
    {"bearerTab", "Bearer\ts3cr3t-67", "s3cr3t-67", true},
    {"bearerTabOfWord", "Basically\tplain-67", "plain-67", false},
    {"bearerEscapedTab", "Bearer\ts3cr3t-68", "s3cr3t-68", true, nullptr, "Bearer\\u0009s3cr3t-68"},
    {"basicEscapedBlank", "Basic s3cr3t-69", "s3cr3t-69", true, nullptr, "Basic\\u0020s3cr3t-69"},
    {"bearerNoBreak", "Bearer\xC2\xA0s3cr3t-70", "s3cr3t-70", true},
    {"bearerNoBreakOfWord", "Bearers\xC2\xA0plain-70", "plain-70", false},
    {"bearerEscapedNoBreak", "Bearer\xC2\xA0s3cr3t-71", "s3cr3t-71", true, nullptr, "Bearer\\u00a0s3cr3t-71"},
    // Signs written as JSON escapes: XML, attributes beside a value, pairs and lines.
    {"xmlEscaped", "<password>s3cr3t-72</password>", "s3cr3t-72", true, nullptr, "\\u003cpassword\\u003es3cr3t-72\\u003c/password\\u003e"},
    {"xmlEscapedOfPath", "<path>plain-72</path>", "plain-72", false, nullptr, "\\u003cpath\\u003eplain-72\\u003c/path\\u003e"},
    {"xmlSettingEscaped", R"(<add key="DbPassword" value="s3cr3t-73"/>)", "s3cr3t-73", true, nullptr,
     "\\u003cadd key=\\u0022DbPassword\\u0022 value=\\u0022s3cr3t-73\\u0022/\\u003e"},
    {"xmlSettingEscapedOfHost", R"(<add key="DbHost" value="plain-73"/>)", "plain-73", false, nullptr,
     "\\u003cadd key=\\u0022DbHost\\u0022 value=\\u0022plain-73\\u0022/\\u003e"},
    {"pairEscapedName", "password=s3cr3t-74", "s3cr3t-74", true, nullptr, "\\u0070assword=s3cr3t-74"},
    {"pairEscapedEquals", "password=s3cr3t-75", "s3cr3t-75", true, nullptr, "password\\u003ds3cr3t-75"},
    {"pairEscapedEqualsOfPath", "path=plain-75", "plain-75", false, nullptr, "path\\u003dplain-75"},
    {"lineEscapedColon", "x\npass: s3cr3t-76", "s3cr3t-76", true, nullptr, "x\\npass\\u003a s3cr3t-76"},
    {"bearerEscapedBlank", "Bearer s3cr3t-77", "s3cr3t-77", true, nullptr, "Bearer\\u0020s3cr3t-77"},
    // A secret element to its own end tag, whatever it holds.
    {"xmlChild", "<password><b>x</b>s3cr3t-78</password>", "s3cr3t-78", true},
    {"xmlChildOfPath", "<path><b>x</b>plain-78</path>", "plain-78", false},
    {"xmlChildren", "<credential><type>t</type><value>s3cr3t-79</value></credential>", "s3cr3t-79", true},
    {"xmlChildrenOfHost", "<host><type>t</type><value>plain-79</value></host>", "plain-79", false},
    {"xmlChildLines", "<apiKey><id>1</id>\n  s3cr3t-80\n</apiKey>", "s3cr3t-80", true},
    {"xmlChildLinesOfVersion", "<apiVersion><id>1</id>\n  plain-80\n</apiVersion>", "plain-80", false},
    {"xmlComment", "<password><!-- </password> -->s3cr3t-81</password>", "s3cr3t-81", true},
    {"xmlCommentOfPath", "<path><!-- c -->plain-81</path>", "plain-81", false},
    // A .netrc's password word, a YAML block scalar under a secret's key, a url-encoded "=".
    {"netrc", "machine h.example login u password s3cr3t-82", "s3cr3t-82", true},
    {"netrcOfLogin", "machine h.example login plain-82", "plain-82", false},
    {"netrcLines", "machine h.example\n  login u\n  password s3cr3t-83\n", "s3cr3t-83", true},
    {"netrcLinesOfPassage", "a passage\n  plain-83\n", "plain-83", false},
    {"yamlLiteral", "db:\n  password: |\n    s3cr3t-84\n  host: h\n", "s3cr3t-84", true},
    {"yamlLiteralOfNote", "db:\n  note: |\n    plain-84\n  host: h\n", "plain-84", false},
    {"yamlFolded", "password: >-\n  s3cr3t-85\n", "s3cr3t-85", true},
    {"yamlFoldedOfMonkey", "monkey: >-\n  plain-85\n", "plain-85", false},
    {"urlEncoded", "cb=https%3A%2F%2Fh.example%2Fx%3Ftoken%3Ds3cr3t-86%26n%3D1", "s3cr3t-86", true},
    {"urlEncodedOfPage", "cb=https%3A%2F%2Fh.example%2Fx%3Fpage%3Dplain-86", "plain-86", false},
    {"urlEncodedAccessToken", "access_token%3Ds3cr3t-87", "s3cr3t-87", true},
    {"urlEncodedOfKeyboard", "keyboard%3Dplain-87", "plain-87", false},
    {"guid", "5f0c1a52-4c1e-4b8e-9a57-1d2f0f3c6b10 plain-88", "5f0c1a52-4c1e-4b8e-9a57-1d2f0f3c6b10 plain-88", false},
    // A credential header to the end of its value, whatever its parameters hold: blanks around
    // "=", folded lines, a quoted token; a scheme alone to the end of its token after any blank.
    {"digestBlanks", R"(Authorization: Digest    username = "u" , response="s3cr3t-89")", "s3cr3t-89", true},
    {"digestBlanksOfAccept", "Accept: text/plain-89 , q = 1", "plain-89", false},
    {"digestParameterBlanks", R"(Digest username="u", realm="r", response = "s3cr3t-90")", "s3cr3t-90", true},
    {"digestParameterBlanksOfRfc", "Digest Access Authentication, plain-90", "plain-90", false},
    {"foldedHeader", "Authorization: Digest username=\"u\",\r\n response=\"s3cr3t-91\"\r\nX: y", "s3cr3t-91", true},
    {"foldedHeaderOfHost", "Host: h\r\n plain-91\r\nX: y", "plain-91", false},
    {"foldedScheme", "Authorization: Digest\r\n\tusername=\"u\", response=\"s3cr3t-92\"", "s3cr3t-92", true},
    {"foldedSchemeOfNote", "Accept: a\r\nX-Note: plain-92", "plain-92", false},
    {"bearerQuoted", "Authorization: Bearer \"s3cr3t-93\"", "s3cr3t-93", true},
    {"bearerQuotedAlone", "Bearer \"s3cr3t-94\"", "s3cr3t-94", true},
    {"bearerQuotedOfType", R"({"type":"Bearer","n":"plain-94"})", "plain-94", false},
    {"bearerFormFeed", "Bearer\fs3cr3t-95", "s3cr3t-95", true},
    {"bearerFormFeedOfWord", "Basically\fplain-95", "plain-95", false},
    {"bearerIdeographic", "Bearer\xE3\x80\x80s3cr3t-96", "s3cr3t-96", true},
    {"bearerIdeographicOfWord", "Bearers\xE3\x80\x80plain-96", "plain-96", false},
    // A bare value ends only where the next pair begins, past stop signs written as escapes.
    {"escapedAmpersand", "password=S&CR3T-97", "CR3T-97", true, nullptr, "password=S\\u0026CR3T-97"},
    {"escapedAmpersandOfPath", "path=a&plain-97", "plain-97", false, nullptr, "path=a\\u0026plain-97"},
    {"escapedComma", "password=S,CR3T-98", "CR3T-98", true, nullptr, "password=S\\u002cCR3T-98"},
    {"escapedBlank", "password=S CR3T-99", "CR3T-99", true, nullptr, "password=S\\u0020CR3T-99"},
    {"escapedBlankOfNextPair", "password=S user=plain-99", "user=plain-99", false, nullptr, "password=S\\u0020user=plain-99"},
    {"htmlAmpersand", "password=S&amp;CR3T-100&n=1", "CR3T-100", true},
    {"htmlAmpersandOfPath", "path=a&amp;plain-100", "plain-100", false},
    // YAML and .netrc neighbours.
    {"yamlComment", "password: | # db\n  s3cr3t-101\n", "s3cr3t-101", true},
    {"yamlCommentOfNote", "note: | # db\n  plain-101\n", "plain-101", false},
    {"yamlTag", "password: !!str |\n  s3cr3t-102\n", "s3cr3t-102", true},
    {"yamlAnchor", "password: &p |\n  s3cr3t-103\n", "s3cr3t-103", true},
    {"yamlNextLine", "db:\n  password:\n    s3cr3t-104\n  host: h\n", "s3cr3t-104", true},
    {"yamlNextLineOfHost", "db:\n  host:\n    plain-104\n", "plain-104", false},
    {"netrcQuoted", "machine h login u password \"s3cr3t-105\"", "s3cr3t-105", true},
    {"netrcDefault", "default password s3cr3t-106", "s3cr3t-106", true},
    {"netrcAccount", "machine h login u account s3cr3t-107", "s3cr3t-107", true},
    {"netrcOfAccount", "the account plain-107 is locked", "plain-107", false},
    // Secrets by their own shape: private keys, tokens, a secret element nested or cut.
    {"pemPrivate", "-----BEGIN PRIVATE KEY-----\nMIIEs3cr3t108\n-----END PRIVATE KEY-----\n", "s3cr3t108", true},
    {"pemPublic", "-----BEGIN PUBLIC KEY-----\nMIIBplain108\n-----END PUBLIC KEY-----\n", "plain108", false},
    {"pemRsa", "-----BEGIN RSA PRIVATE KEY-----\nMIIEs3cr3t109\n-----END RSA PRIVATE KEY-----", "s3cr3t109", true},
    {"pemCertificate", "-----BEGIN CERTIFICATE-----\nMIIDplain109\n-----END CERTIFICATE-----\n", "plain109", false},
    {"pemOpensshCut", "-----BEGIN OPENSSH PRIVATE KEY-----\nb3BlbnNzaC1rZXktdjEs3cr3t110", "s3cr3t110", true},
    {"jwtAlone", "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxIn0.s3cr3t-111", "s3cr3t-111", true},
    {"jwtOfBase64", "eyJhbGciOiJIUzI1NiJ9 plain-111", "eyJhbGciOiJIUzI1NiJ9 plain-111", false},
    {"jwtOfVersion", "version 10.2.3-plain-112", "10.2.3-plain-112", false},
    {"xmlNested", "<password><password>a</password>s3cr3t-113</password>", "s3cr3t-113", true},
    {"xmlNestedOfPath", "<path><path>a</path>plain-113</path>", "plain-113", false},
    {"xmlNestedThrough", "<password><x><password>a</password></x>s3cr3t-114</password>", "s3cr3t-114", true},
    {"xmlNestedNamespace", "<ns:token><ns:token>a</ns:token>s3cr3t-115</ns:token>", "s3cr3t-115", true},
    {"xmlCutCdata", "<password><![CDATA[s3cr3t-116", "s3cr3t-116", true},
    {"xmlCutLine", "<password>\ns3cr3t-117", "s3cr3t-117", true},
    {"xmlCutLineOfPath", "<path>\nplain-117", "plain-117", false},
    // A form's part, a full-width colon, a value before the name that says what it is.
    {"multipart", "--b\r\nContent-Disposition: form-data; name=\"password\"\r\n\r\ns3cr3t-118\r\n--b--\r\n", "s3cr3t-118", true},
    {"multipartOfUser", "--b\r\nContent-Disposition: form-data; name=\"user\"\r\n\r\nplain-118\r\n--b--\r\n", "plain-118", false},
    {"fullWidthColon", "password\xEF\xBC\x9As3cr3t-119", "s3cr3t-119", true},
    {"fullWidthColonOfUser", "user\xEF\xBC\x9Aplain-119", "plain-119", false},
    {"valueFirst", R"({"value":"s3cr3t-120","type":"string","name":"password"})", "s3cr3t-120", true},
    {"valueFirstOfUser", R"({"value":"plain-120","type":"string","name":"user"})", "plain-120", false},
    // The working folder of an environment listing, beside a connection string's password.
    {"workingFolder", "PWD=/home/plain-121", "plain-121", false},
    {"connectionString", "Server=h;Uid=u;PWD=s3cr3t-121;", "s3cr3t-121", true},
    // An element left open masks to where the text that holds it ends, never to a quote a
    // header's parameter ends at; nested elements after it keep their own end; a form's part ends
    // at its own boundary; a value that is an object goes by the name after it.
    {"elementLeftOpen", "<credential>\nAuthorization: Digest    username = \"u\" , response=\"s3cr3t-122\"", "s3cr3t-122", true},
    {"elementClosed", "<credential>x</credential>\nstatus = \"u\" , response=\"plain-122\"", "plain-122", false},
    {"nestedAfterOpen", "<credential>x<password><password>a</password>s3cr3t-123</password>", "s3cr3t-123", true},
    {"nestedAfterOpenOfPath", "<credential>x</credential><path><path>a</path>plain-123</path>", "plain-123", false},
    {"multipartDashLine", "--b\r\nContent-Disposition: form-data; name=\"password\"\r\n\r\nS\r\n--x\r\ns3cr3t-124\r\n--b--\r\n", "s3cr3t-124", true},
    {"multipartDashLineOfUser", "--b\r\nContent-Disposition: form-data; name=\"user\"\r\n\r\nu\r\n--x\r\nplain-124\r\n--b--\r\n", "plain-124", false},
    {"valueObjectFirst", R"({"value":{"v":"s3cr3t-125"},"type":"string","name":"password"})", "s3cr3t-125", true},
    {"valueObjectFirstOfUser", R"({"value":{"v":"plain-125"},"type":"string","name":"user"})", "plain-125", false},
    // Read as the sender wrote it: a digest whose quoted parameters begin with no token's
    // character, whose uri a writer escapes ("\/"); keys and tokens after an escaped line end or
    // tab; a quote inside a bare value, as it stands and escaped.
    {"digestEmptyRealm", R"(Authorization: Digest username="u", realm="", nonce="n", uri="/a/b", response="s3cr3t-126")", "s3cr3t-126", true},
    {"digestStarUri", R"(Authorization: Digest username="u", uri="*", opaque="", response="s3cr3t-127")", "s3cr3t-127", true},
    {"digestSignsFirst", R"x(Digest username="u", realm=" (r)", nonce="@n", cnonce="=c", response="s3cr3t-128")x", "s3cr3t-128", true},
    {"digestChallenge", R"(WWW-Authenticate: Digest realm="plain-128", nonce="n", qop="auth")", "plain-128", false},
    {"pemAfterCertificate", "-----BEGIN CERTIFICATE-----\nMIID\n-----END CERTIFICATE-----\n-----BEGIN PRIVATE KEY-----\nMIIEs3cr3t129\n-----END PRIVATE KEY-----\n", "s3cr3t129", true},
    {"pemEcParameters", "-----BEGIN EC PARAMETERS-----\nBggqhkjOPQMBBw==\n-----END EC PARAMETERS-----\n-----BEGIN EC PRIVATE KEY-----\nMHcs3cr3t130\n-----END EC PRIVATE KEY-----\n", "s3cr3t130", true},
    {"pemAfterTab", "key:\t-----BEGIN PRIVATE KEY-----\nMIIEs3cr3t131\n-----END PRIVATE KEY-----", "s3cr3t131", true},
    {"pemAfterCrLf", "x\r\n-----BEGIN RSA PRIVATE KEY-----\r\nMIIEs3cr3t132\r\n-----END RSA PRIVATE KEY-----", "s3cr3t132", true},
    {"jwtAfterLine", "line\neyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxIn0.s3cr3t-133", "s3cr3t-133", true},
    {"jwtAfterTab", "a\teyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxIn0.s3cr3t-134", "s3cr3t-134", true},
    {"quoteInValue", "password=S3'CR3T-135", "CR3T-135", true, nullptr, "password=S3\\u0027CR3T-135"},
    {"quoteInPlainValue", "password=S3'CR3T-136", "CR3T-136", true},
    // Pairs the structure shows.
    {"entryWithMeta", R"({"name":"password","meta":{"a":1},"value":"s3cr3t-137"})", "s3cr3t-137", true},
    {"entryWithMetaOfUser", R"({"name":"user","meta":{"a":1},"value":"plain-137"})", "plain-137", false},
    {"headerListApiKey", R"([["X-Api-Key","s3cr3t-138"]])", "s3cr3t-138", true},
    {"headerListCookie", R"([["Cookie","sid=s3cr3t-139"]])", "s3cr3t-139", true},
    {"headerListOfAccept", R"([["Accept","plain-139"]])", "plain-139", false},
    {"xmlSettingValueChild", R"(<setting name="DbPassword"><value>s3cr3t-140</value></setting>)", "s3cr3t-140", true},
    {"xmlSettingValueChildOfHost", R"(<setting name="DbHost"><value>plain-140</value></setting>)", "plain-140", false},
    {"xmlEntryKey", R"(<entry key="db.password">s3cr3t-141</entry>)", "s3cr3t-141", true},
    {"xmlEntryKeyOfHost", R"(<entry key="db.host">plain-141</entry>)", "plain-141", false},
    // Look-alikes: a working folder, an option that names a file, names that describe a secret
    // or a key of data.
    {"windowsWorkingFolder", R"(PWD=C:\Users\plain-142)", "plain-142", false},
    {"oldWorkingFolder", "OLDPWD=/home/plain-143", "plain-143", false},
    {"commandLineOfFile", "tool --password-file /etc/plain-144", "plain-144", false},
    {"max_tokens", "plain-145", "plain-145", false},
    {"sort_key", "plain-146", "plain-146", false},
    {"public_key", "plain-147", "plain-147", false},
    {"token_type", "plain-148", "plain-148", false},
};

// `text` (JSON written by a test) with each case's name and value written as their spellings.
inline std::string Spelled(std::string text) {
    const auto replace = [&text](const std::string& from, const std::string& to) {
        for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
            text.replace(at, from.size(), to);
        }
    };
    for (const auto& c : kSecretNameCases) {
        if (c.spelling != nullptr) replace(std::string("\"") + c.name + "\"", std::string("\"") + c.spelling + "\"");
        if (c.valueSpelling != nullptr) {
            replace(nlohmann::json(c.value).dump(), std::string("\"") + c.valueSpelling + "\"");
        }
    }
    return text;
}

}  // namespace Orvena::Common::Testing
