#include "Platform/AgentCommon/LogSanitizer.h"

#include <array>
#include <cctype>
#include <cstdint>

namespace Orvena::Common {
namespace {

constexpr std::array<std::string_view, 16> kSecretNames{
    "token",  "password", "passwd",        "pwd",       "secret", "sharedaccesskey", "sharedaccesssignature",
    "sig",    "apikey",   "authorization", "credential", "credentials", "key",         "privatekey",
    "pass",   "auth"};
// Words that make a key secret wherever they stand in it.
constexpr std::array<std::string_view, 10> kSecretParts{"password",      "passwd",     "passphrase", "secret",
                                                        "token",         "credential", "encryptionkey",
                                                        "privatekey",    "privkey",    "signingkey"};
// Short words that name a secret only at the end of a key, after a separator or a capital:
// "ProxyPass", "basic_auth", "SharedAccessKey"; not "bypass", "monkey" or "author".
constexpr std::array<std::string_view, 5> kSecretSuffixes{"key", "pwd", "pass", "auth", "authorization"};
// What may follow a secret's name in a key and leave it a secret: "encryptionKeyValue",
// "PassValue", "auth_value".
constexpr std::string_view kValueSuffix = "value";
// Schemes of an authorization value whose credentials follow after a blank: "Bearer x".
constexpr std::array<std::string_view, 5> kAuthSchemes{"bearer", "basic", "digest", "negotiate", "ntlm"};
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

bool IsSeparator(char c) { return c == '_' || c == '-' || c == '.'; }

bool IsKeyCharacter(char c) { return std::isalnum(static_cast<unsigned char>(c)) || IsSeparator(c); }

bool IsHex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

std::uint32_t HexValue(char c) {
    if (c >= '0' && c <= '9') return static_cast<std::uint32_t>(c - '0');
    return static_cast<std::uint32_t>(std::tolower(static_cast<unsigned char>(c)) - 'a' + 10);
}

char Lower(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }

bool EqualsLower(std::string_view text, std::string_view lower) {
    if (text.size() != lower.size()) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (Lower(text[i]) != lower[i]) return false;
    }
    return true;
}

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::size_t BackslashesFrom(std::string_view text, std::size_t at) {
    std::size_t end = at;
    while (end < text.size() && text[end] == '\\') ++end;
    return end - at;
}

std::size_t BackslashesBefore(std::string_view text, std::size_t at) {
    std::size_t count = 0;
    while (count < at && text[at - 1 - count] == '\\') ++count;
    return count;
}

// The depth of JSON-inside-a-string that a quote at `at` belongs to: 0 for a quote of the text's
// own JSON, 1 for \" (JSON carried as a string's text), 2 for \\\" (JSON text held in a string of
// that JSON). Each escaping doubles the backslashes before a quote and adds one, so the depth is
// the number of low one bits of their count: "a\\" ends on a quote of depth 0 after two.
std::size_t QuoteDepth(std::string_view text, std::size_t at) {
    std::size_t count = BackslashesBefore(text, at);
    std::size_t depth = 0;
    while ((count & 1) != 0) {
        ++depth;
        count >>= 1;
    }
    return depth;
}

// The quote that opens and closes a string at `depth`: 2^depth - 1 backslashes and the quote.
std::string QuoteOfDepth(std::size_t depth) {
    const std::size_t backslashes = depth >= 16 ? 0xFFFF : (std::size_t{1} << depth) - 1;
    return std::string(backslashes, '\\') + '"';
}

// An escape that stands for white space at some depth of JSON text: \n, \\n, \t, \r.
std::size_t EscapedSpaceLength(std::string_view text, std::size_t at) {
    const std::size_t run = BackslashesFrom(text, at);
    if (run == 0 || at + run >= text.size()) return 0;
    const char c = text[at + run];
    return c == 'n' || c == 'r' || c == 't' ? run + 1 : 0;
}

std::size_t SkipSpace(std::string_view text, std::size_t at) {
    while (at < text.size()) {
        if (IsSpace(text[at])) {
            ++at;
        } else if (const std::size_t escaped = EscapedSpaceLength(text, at)) {
            at += escaped;
        } else {
            break;
        }
    }
    return at;
}

std::size_t SkipBlanks(std::string_view text, std::size_t at) {
    while (at < text.size() && (text[at] == ' ' || text[at] == '\t')) ++at;
    return at;
}

// The length of a \uXXXX escape at `at`, with any number of backslashes before the "u" (one
// for each depth of escaping), and the character it stands for.
std::size_t UnicodeEscapeLength(std::string_view text, std::size_t at, std::uint32_t& codePoint) {
    const std::size_t run = BackslashesFrom(text, at);
    const std::size_t u = at + run;
    if (run == 0 || u + 5 > text.size() || text[u] != 'u') return 0;
    codePoint = 0;
    for (std::size_t i = u + 1; i < u + 5; ++i) {
        if (!IsHex(text[i])) return 0;
        codePoint = codePoint * 16 + HexValue(text[i]);
    }
    return run + 5;
}

// A name as it stands in the text: its end, and its characters with escapes (\u0077, %77)
// decoded when it has any.
struct Name {
    std::size_t end = 0;
    bool escaped = false;
    std::string decoded;
};

// The length of one character of a name at `at` (an escape counts as one), 0 when none starts
// there; `c` is the character, a character outside ASCII standing as a non-name byte.
std::size_t NameCharacter(std::string_view text, std::size_t at, char& c, bool& escaped) {
    if (IsKeyCharacter(text[at])) {
        c = text[at];
        return 1;
    }
    std::uint32_t codePoint = 0;
    if (const std::size_t length = UnicodeEscapeLength(text, at, codePoint)) {
        c = codePoint < 0x80 ? static_cast<char>(codePoint) : '\x01';
        escaped = true;
        return length;
    }
    if (text[at] == '%' && at + 2 < text.size() && IsHex(text[at + 1]) && IsHex(text[at + 2])) {
        c = static_cast<char>(HexValue(text[at + 1]) * 16 + HexValue(text[at + 2]));
        escaped = true;
        return 3;
    }
    return 0;
}

bool StartsName(std::string_view text, std::size_t at) {
    char c = 0;
    bool escaped = false;
    if (NameCharacter(text, at, c, escaped) == 0) return false;
    return at == 0 || !IsKeyCharacter(text[at - 1]);
}

Name ReadName(std::string_view text, std::size_t at) {
    Name name;
    std::size_t i = at;
    while (i < text.size()) {
        char c = 0;
        const bool plainSoFar = !name.escaped;
        const std::size_t length = NameCharacter(text, i, c, name.escaped);
        if (length == 0) break;
        // The decoded name is written only for a name with escapes, from its first escape on.
        if (name.escaped) {
            if (plainSoFar) name.decoded.assign(text.substr(at, i - at));
            name.decoded += c;
        }
        i += length;
    }
    name.end = i;
    return name;
}

bool NamesSecret(std::string_view key) {
    // Separators do not part words: "pass_phrase" is "passphrase", "private-key" "privatekey".
    std::string joined;
    joined.reserve(key.size());
    for (const char c : key) {
        if (!IsSeparator(c)) joined += Lower(c);
    }
    for (auto name : kSecretNames) {
        if (joined == name) return true;
    }
    for (auto part : kSecretParts) {
        if (joined.find(part) != std::string::npos) return true;
    }
    for (auto suffix : kSecretSuffixes) {
        if (key.size() <= suffix.size()) continue;
        const std::size_t at = key.size() - suffix.size();
        if (!EqualsLower(key.substr(at), suffix)) continue;
        const char before = key[at - 1];
        // "agentToken", "proxy_password", "SharedAccessKey" name secrets; "monkey" does not.
        if (std::isupper(static_cast<unsigned char>(key[at])) || IsSeparator(before)) return true;
    }
    return false;
}

// Where a string ends whose opening quote of `depth` stands just before `from`: past the first
// quote of that depth (closed), or before the first quote of a lesser depth, which ends the
// string that holds this one (not closed), or at the end of the text.
struct StringEnd {
    std::size_t end;
    bool closed;
};

StringEnd EndOfString(std::string_view text, std::size_t from, std::size_t depth) {
    for (std::size_t i = text.find('"', from); i != std::string_view::npos; i = text.find('"', i + 1)) {
        const std::size_t quoteDepth = QuoteDepth(text, i);
        if (quoteDepth == depth) return {i + 1, true};
        if (quoteDepth < depth) return {i - ((std::size_t{1} << quoteDepth) - 1), false};
    }
    return {text.size(), false};
}

// The end of an object or array of `depth` that opens at `at`: past its closing bracket, with
// brackets inside its strings passed over; where the string that holds it ends when that comes
// first.
std::size_t EndOfStructure(std::string_view text, std::size_t at, std::size_t depth) {
    std::size_t nesting = 0;
    for (std::size_t i = at; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '"') {
            const std::size_t quoteDepth = QuoteDepth(text, i);
            if (quoteDepth < depth) return i - ((std::size_t{1} << quoteDepth) - 1);
            if (quoteDepth == depth) {
                const StringEnd end = EndOfString(text, i + 1, depth);
                if (!end.closed) return end.end;
                i = end.end - 1;
            }
        } else if (c == '{' || c == '[') {
            ++nesting;
        } else if (c == '}' || c == ']') {
            if (nesting <= 1) return i + 1;
            --nesting;
        }
    }
    return text.size();
}

// A quote of some depth that starts at `at` (after its backslashes): its position, or npos.
std::size_t QuoteAt(std::string_view text, std::size_t at) {
    const std::size_t quote = at + BackslashesFrom(text, at);
    return quote < text.size() && text[quote] == '"' ? quote : std::string_view::npos;
}

// A bare value of a name=value pair, an option or a line: up to any of `stops`, a quote or an
// escaped quote or line break (the end of the JSON string that holds it).
std::size_t EndOfBareValue(std::string_view text, std::size_t from, std::string_view stops) {
    std::size_t i = from;
    while (i < text.size() && stops.find(text[i]) == std::string_view::npos && text[i] != '"') {
        if (text[i] == '\\') {
            const std::size_t after = i + BackslashesFrom(text, i);
            if (after < text.size() && (text[after] == '"' || text[after] == 'r' || text[after] == 'n')) break;
        }
        ++i;
    }
    return i;
}

// Masks a JSON value of `depth` that starts at `at`, whatever its type; where the text goes on
// after it. A string is masked to its own closing quote, whatever depth it opened with.
std::size_t MaskJsonValue(std::string_view text, std::size_t at, std::size_t depth, std::string& out) {
    if (at >= text.size()) return at;
    if (const std::size_t quote = QuoteAt(text, at); quote != std::string_view::npos) {
        const std::size_t own = QuoteDepth(text, quote);
        out.append(QuoteOfDepth(own)).append(LogSanitizer::kMask).append(QuoteOfDepth(own));
        return EndOfString(text, quote + 1, own).end;
    }
    out.append(LogSanitizer::kMask);
    if (text[at] == '{' || text[at] == '[') return EndOfStructure(text, at, depth);
    return EndOfBareValue(text, at, ",}] \t\r\n");
}

// An authorization scheme at `at` and a blank after it: where its credentials start, or `at`.
std::size_t AfterAuthScheme(std::string_view text, std::size_t at) {
    for (auto scheme : kAuthSchemes) {
        if (at + scheme.size() < text.size() && EqualsLower(text.substr(at, scheme.size()), scheme) &&
            text[at + scheme.size()] == ' ') {
            return SkipBlanks(text, at + scheme.size());
        }
    }
    return at;
}

// Masks the value of a pair, an option or a line at `at`, quoted ('x', "x", \"x\") or bare up to
// `stops`; where the text goes on after it.
std::size_t MaskLooseValue(std::string_view text, std::size_t at, std::string_view stops, std::string& out) {
    if (at >= text.size()) return at;
    if (const std::size_t quote = QuoteAt(text, at); quote != std::string_view::npos) {
        return MaskJsonValue(text, at, 0, out);
    }
    if (text[at] == '\'') {
        const auto close = text.find('\'', at + 1);
        out.append("'").append(LogSanitizer::kMask).append("'");
        return close == std::string_view::npos ? text.size() : close + 1;
    }
    out.append(LogSanitizer::kMask);
    return EndOfBareValue(text, AfterAuthScheme(text, at), stops);
}

// A slash of a URL at `at`, also as JSON writers may escape it (\/): past it, or npos.
std::size_t AfterSlash(std::string_view text, std::size_t at) {
    const std::size_t slash = at + BackslashesFrom(text, at);
    return slash < text.size() && text[slash] == '/' ? slash + 1 : std::string_view::npos;
}

// At the ":" of a URL's "://": copies the scheme's slashes and the user information with its
// password masked; where the text goes on. npos when no "//" follows.
std::size_t MaskUserInformation(std::string_view text, std::size_t colon, std::string& out) {
    const std::size_t first = AfterSlash(text, colon + 1);
    if (first == std::string_view::npos) return first;
    const std::size_t authority = AfterSlash(text, first);
    if (authority == std::string_view::npos) return authority;
    out.append(text.substr(colon, authority - colon));
    std::size_t end = authority;
    while (end < text.size() && std::string_view("/?#\\\"' \t\r\n<>").find(text[end]) == std::string_view::npos) ++end;
    const std::size_t at = text.substr(authority, end - authority).rfind('@');
    if (at == std::string_view::npos) return authority;
    const std::string_view information = text.substr(authority, at);
    const std::size_t separator = information.find(':');
    if (separator == std::string_view::npos) return authority;
    out.append(information.substr(0, separator + 1)).append(LogSanitizer::kMask).append("@");
    return authority + at + 1;
}

}  // namespace

bool LogSanitizer::IsSecretKey(std::string_view key) {
    // An option's dashes are not part of its name.
    while (!key.empty() && key.front() == '-') key.remove_prefix(1);
    if (key.empty()) return false;
    if (NamesSecret(key)) return true;
    // A secret's name with "Value" after it names the same secret.
    if (key.size() <= kValueSuffix.size() || !EqualsLower(key.substr(key.size() - kValueSuffix.size()), kValueSuffix)) {
        return false;
    }
    std::string_view name = key.substr(0, key.size() - kValueSuffix.size());
    if (IsSeparator(name.back())) name.remove_suffix(1);
    return !name.empty() && NamesSecret(name);
}

std::string LogSanitizer::Sanitize(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        if (text[i] == ':') {
            if (const std::size_t next = MaskUserInformation(text, i, out); next != std::string_view::npos) {
                i = next;
                continue;
            }
        }
        if (!StartsName(text, i)) {
            out += text[i++];
            continue;
        }
        const Name name = ReadName(text, i);
        const std::string_view raw = text.substr(i, name.end - i);
        const std::string_view key = name.escaped ? std::string_view(name.decoded) : raw;
        // A JSON key: opened and closed by quotes of one depth, a colon after it.
        const std::size_t close = QuoteAt(text, name.end);
        const bool quoted = i > 0 && text[i - 1] == '"' && close != std::string_view::npos &&
                            QuoteDepth(text, i - 1) == QuoteDepth(text, close);
        if (quoted) {
            const std::size_t colon = SkipSpace(text, close + 1);
            if (colon < text.size() && text[colon] == ':' && IsSecretKey(key)) {
                const std::size_t value = SkipSpace(text, colon + 1);
                out.append(text.substr(i, value - i));
                i = MaskJsonValue(text, value, QuoteDepth(text, close), out);
                continue;
            }
            out.append(raw);
            i = name.end;
            continue;
        }
        const std::size_t after = SkipBlanks(text, name.end);
        const char next = after < text.size() ? text[after] : '\0';
        const bool option = raw.front() == '-' && after > name.end && next != '-' && next != '\0' && !IsSpace(next);
        const bool pair = next == '=';
        // name: value, but not the "://" of a URL.
        const bool line = next == ':' && AfterSlash(text, after + 1) == std::string_view::npos;
        if ((!option && !pair && !line) || !IsSecretKey(key)) {
            out.append(raw);
            i = name.end;
            continue;
        }
        const std::size_t value = option ? after : SkipBlanks(text, after + 1);
        out.append(text.substr(i, value - i));
        i = MaskLooseValue(text, value, pair ? "&;, \t\r\n'" : option ? " \t\r\n" : "\r\n", out);
    }
    return out;
}

bool LogSanitizer::IsValidUtf8(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        const auto lead = static_cast<unsigned char>(text[i]);
        if (lead < 0x80) {
            ++i;
            continue;
        }
        std::size_t length = 0;
        std::uint32_t lowest = 0;
        if ((lead & 0xE0) == 0xC0) {
            length = 2;
            lowest = 0x80;
        } else if ((lead & 0xF0) == 0xE0) {
            length = 3;
            lowest = 0x800;
        } else if ((lead & 0xF8) == 0xF0) {
            length = 4;
            lowest = 0x10000;
        } else {
            return false;
        }
        if (i + length > text.size()) return false;
        std::uint32_t codePoint = lead & (0x7F >> length);
        for (std::size_t k = 1; k < length; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xC0) != 0x80) return false;
            codePoint = (codePoint << 6) | (next & 0x3F);
        }
        // Overlong forms, surrogates and values past Unicode's last are no characters.
        if (codePoint < lowest || codePoint > 0x10FFFF || (codePoint >= 0xD800 && codePoint <= 0xDFFF)) return false;
        i += length;
    }
    return true;
}

std::string LogSanitizer::ValidUtf8(std::string_view text) {
    if (IsValidUtf8(text)) return std::string(text);
    std::string out;
    out.reserve(text.size() + 16);
    for (std::size_t i = 0; i < text.size();) {
        // The longest well-formed character at `i`, found by trying each length.
        std::size_t length = 0;
        for (std::size_t candidate = 1; candidate <= 4 && i + candidate <= text.size(); ++candidate) {
            if (IsValidUtf8(text.substr(i, candidate))) {
                length = candidate;
                break;
            }
        }
        if (length == 0) {
            out.append(kReplacement);
            ++i;
        } else {
            out.append(text.substr(i, length));
            i += length;
        }
    }
    return out;
}

std::string LogSanitizer::Excerpt(std::string_view text) {
    if (text.size() <= kExcerptBytes) return ValidUtf8(Sanitize(text));
    // Cut first: a secret value cut short still reads as a value and is masked to the end. The
    // cut goes back to the start of a character it would split (three bytes back at most).
    std::size_t cut = kExcerptBytes;
    for (std::size_t back = 0; back < 3 && cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80; ++back) {
        --cut;
    }
    return ValidUtf8(Sanitize(text.substr(0, cut))) + "... (" + std::to_string(text.size()) + " bytes)";
}

}  // namespace Orvena::Common
