#pragma once
// Masks secrets in text before it reaches a log: REST bodies, connection settings, SAS tokens.
#include <cstddef>
#include <string>
#include <string_view>

namespace Orvena::Common {

class LogSanitizer {
public:
    // The text with the value of every secret-bearing name replaced by "***", read once from
    // start to end (its cost is linear in its length, whatever it holds), by one reading. A text
    // that starts as a JSON value does (an object, an array, or a string that is the whole text;
    // after a byte-order mark and blanks) is read by its structure, lexically: cut, with trailing
    // commas, bytes of no character or lone surrogates, followed by other values or text alike.
    // Each of its strings, keys included, is read with its escapes undone (\/, \n, \t, \uXXXX)
    // by the rules below, a string that is JSON itself in turn; a member named by a secret is
    // masked whole, an entry whose name member ("name", "key", "header", "setting", ...) names a
    // secret has its value members masked whatever stands between, a list whose first element
    // names a secret (["X-Api-Key","x"]) the rest, unless it is a list of names only, longer than
    // a pair (a schema's "required"); the text is written as it came, a string
    // with an escape or a mask written again from its masked characters, numbers as they came. A
    // text that breaks JSON's grammar otherwise (a quote left unescaped in a string) and any other
    // text are read by the rules as they stand, XML's entities and character references
    // ("&#x50;", "&quot;", "&lt;") and \u escapes read as the characters they stand for. A name
    // is read wherever one stands, and the value that belongs to it goes whatever its form:
    // - JSON: "name": value, where the whole value goes (a string, a number, an object or an
    //   array with all it holds); keys of any characters, compared after their escapes are
    //   decoded ("pass\u0077ord", "Admin Password"), in double or single quotes, and in JSON
    //   carried as text inside a JSON string at any depth (\"name\": as a hub message carries its
    //   task, \\\"name\\\": one level deeper);
    // - name=value and name => value (a bare value to where the next pair begins: past "&", ";",
    //   ",", blanks and their escapes unless a name and its sign, an option or a tag's end follows
    //   them, to a quote or a line end; a quoted value to its quote), also with "=" url-encoded
    //   ("token%3Dx"); "PWD=/path" at the start of a line is a working folder, no password;
    // - name: value outside JSON, a header or a settings line (to the end of the line), so
    //   "Authorization: Bearer x", "Cookie: a=b" and "pass: x" are masked (a full-width colon
    //   too); a YAML block scalar ("password: |", ">-", after a tag or an anchor, a comment after
    //   it) or a value on the lines below an empty "password:" to the end of its indented lines;
    // - a credential header (Authorization, Proxy-Authorization) to the end of its value whatever
    //   its scheme and parameters, its folded lines included (a line end, as it stands or
    //   escaped, then a blank or a tab);
    // - an authorization scheme and what follows it by one rule, wherever the scheme stands (on
    //   its own, as the value of a header or pair, after an escaped line end), in any case and
    //   after any blank (a blank, a tab, a form feed, their escapes, a no-break space, the other
    //   Unicode blanks) or in quotes: the token after Bearer,
    //   Basic, Negotiate and NTLM ("Bearer x", "Authorization: Basic x" as a whole), each
    //   parameter's value after Digest ("Authorization: Digest username="u", response="x"";
    //   "digest" before anything but parameters is a word);
    // - a .netrc's password and account words once its "machine", "login" or "default" was read
    //   ("machine h login u password x", on one line or several, bare or quoted);
    // - secrets by their shape: a PEM block whose label holds "PRIVATE KEY" (to its END line, or
    //   to the cut), a JSON web token (three base64url parts, the first starting "eyJ");
    // - a form's part named by a secret (name="password"): its value after the blank line, to
    //   its own boundary (named by the delimiter line above the part or by "boundary=") whatever
    //   other "--" lines it holds; unknown, to a "--X" line that ends the body or that headers
    //   follow; not found, to the cut;
    // - a command-line option and its value: --passphrase x, -Password x, -Password:x, and in an
    //   argument list ["app","--password","x"];
    // - XML: <password>x</password> (the content to its own end tag, nested elements of its name
    //   counted, whatever it holds: child elements, lines, CDATA, comments; cut before it, to the
    //   cut; without one, to the next end tag, a secret element that starts before it to its own
    //   end; without any further on, to the cut: the end of the JSON string that holds it, else
    //   the text's end, never a quote that no JSON string ends at), attributes
    //   (password="x"), and the value beside a secret name: <add key="DbPassword" value="x"/>,
    //   <add key=DbPassword value=x>, <input name="password" value="x">, an element's text or
    //   value child to its own end tag (<entry key="db.password">x</entry>), and so in JSON
    //   name/value objects, in either order with other members between:
    //   {"name":"DB_PASSWORD","value":"x"}, {"value":"x","type":"string","name":"password"}, a
    //   value that is an object or an array whole ({"value":{"v":"x"},"name":"password"});
    // - a URL's user information: its password (https://user:***@host), or the whole of it when
    //   it stands alone (https://***@host: a token).
    // Quoted text is read inside by the same rules as text outside it, and a line that an escaped
    // line end starts ("a\npass: x", "\r\nAuthorization: Basic x") as a line of its own. The text
    // is read after its JSON escapes, at any depth: a \uXXXX of a sign counts as the sign for
    // every rule ("\u003cpassword\u003e", "password\u003dx", "Bearer\u0009x"); what is written is
    // the text as it came, with its masks.
    // Not masked: a short option's value ("-p x"), and a secret held by a name that is no
    // secret's ("--arg x", "user: x").
    // A name is secret-bearing when, compared without regard to case, and to separators, blanks
    // and signs ("_", "-", ".", " ", ":", "$") for the first two rules:
    // - it is one of the secret names: token, password, passwd, pwd, pass, secret, auth,
    //   authorization, sig, key, apikey, accesskey, privatekey, sharedaccesskey,
    //   sharedaccesssignature, credential, credentials, jwt, bearer, cookie, cookies, sessionid,
    //   signature, otp, sshkey;
    // - it holds "password", "passwd", "passphrase", "secret", "token", "credential",
    //   "encryptionkey", "privatekey", "privkey" or "signingkey" anywhere ("AdminPassword1",
    //   "pass_phrase", "diskEncryptionKeyId", "signing-key", "db:password");
    // - it ends in "key", "pwd", "pass", "auth", "authorization", "jwt", "bearer", "cookie",
    //   "sessionid", "signature" or "otp" with a separator before it or starting with a capital
    //   ("SharedAccessKey", "proxy_pwd", "ProxyPass", "Set-Cookie", "X-Amz-Signature",
    //   "JSESSIONID"; "monkey", "bypass", "compass", "author" and "sessionIdleTimeout" are no
    //   secrets, nor is "passThrough": a word at the start of a longer name is not looked at);
    // - or it is such a name followed by "value" ("encryptionKeyValue", "pass_value").
    static std::string Sanitize(std::string_view text);

    // Whether a key (a JSON key, a task parameter's name, an option without its dashes) names a
    // secret, as Sanitize decides it. Every channel that logs task parameters masks by this one
    // rule.
    static bool IsSecretKey(std::string_view key);

    // Outside text as the log quotes it: sanitized, valid UTF-8, on one line (control characters,
    // C1 ones (U+0080 to U+009F) included, and the Unicode line separators written as escapes:
    // \n, \r, \t, \u00XX, \u2028) and, when longer than kExcerptBytes, cut at the last
    // character that ends within them, with its full length noted, so a huge message never floods
    // the log and nothing it holds can end the agent's line or start one that looks like the
    // agent's. Only the first kExcerptBytes + kExcerptContextBytes of the text are read: a line
    // costs the same whatever the size of the message it quotes.
    static std::string Excerpt(std::string_view text);

    // Text as the log quotes it whole: sanitized, valid UTF-8, on one line, as Excerpt without
    // the cut. For text of the agent's own making that carries outside values.
    static std::string OneLine(std::string_view text);

    // The text with every byte that is not part of a well-formed UTF-8 character replaced by
    // U+FFFD: what the log writes of any line.
    static std::string ValidUtf8(std::string_view text);
    static bool IsValidUtf8(std::string_view text);

    static constexpr const char* kMask = "***";
    static constexpr std::size_t kExcerptBytes = 300;
    // What an excerpt reads past what it shows, so that what its rules need there is read: a
    // name after its value, an entry's name member after its value member, a PEM block's END
    // line. A value whose name stands further on is shown as any value is.
    static constexpr std::size_t kExcerptContextBytes = 2048;
};

}  // namespace Orvena::Common
