#include "Platform/AgentCommon/LogSanitizer.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <unordered_map>
#include <vector>


namespace Orvena::Common {
namespace {

constexpr std::array<std::string_view, 25> kSecretNames{
    "token",     "password",   "passwd",   "pwd",         "secret", "sharedaccesskey", "sharedaccesssignature",
    "sig",       "apikey",     "authorization", "credential", "credentials", "key", "privatekey",
    "pass",      "auth",       "jwt",      "bearer",      "cookie", "cookies",         "sessionid",
    "signature", "otp",        "sshkey",   "accesskey"};
// Words that make a key secret wherever they stand in it.
constexpr std::array<std::string_view, 10> kSecretParts{"password",      "passwd",     "passphrase", "secret",
                                                        "token",         "credential", "encryptionkey",
                                                        "privatekey",    "privkey",    "signingkey"};
// Short words that name a secret only at the end of a key, after a separator or a capital:
// "ProxyPass", "basic_auth", "SharedAccessKey", "Set-Cookie", "JSESSIONID"; not "bypass",
// "monkey", "author" or "depot".
constexpr std::array<std::string_view, 11> kSecretSuffixes{"key",    "pwd",    "pass",      "auth",      "authorization",
                                                           "jwt",    "bearer", "cookie",    "sessionid", "signature",
                                                           "otp"};
// What may follow a secret's name in a key and leave it a secret: "encryptionKeyValue",
// "PassValue", "auth_value".
constexpr std::string_view kValueSuffix = "value";
// Schemes of an authorization value whose credentials follow after a blank: "Bearer x".
constexpr std::array<std::string_view, 5> kAuthSchemes{"bearer", "basic", "digest", "negotiate", "ntlm"};
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
// A colon as CJK text writes it (U+FF1A): "password\xEF\xBC\x9A x" names a secret as "password: x" does.
constexpr std::uint32_t kFullWidthColon = 0xFF1A;
constexpr std::string_view kFullWidthColonBytes = "\xEF\xBC\x9A";
// Where a bare value ends: of a JSON member, of a name=value pair, of an option and of a line.
constexpr std::string_view kJsonValueStops = ",}] \t\r\n";
constexpr std::string_view kPairValueStops = "&;, \t\r\n'";
constexpr std::string_view kOptionValueStops = " \t\r\n";
constexpr std::string_view kLineValueStops = "\r\n";
// A key read in quotes may hold escaped quotes of the next depth ("pass\"word"); a few, so that
// a read from one quote never runs on past the quotes that follow it.
constexpr int kQuotesInAKey = 2;

// Classes of ASCII characters by table, as the reader asks them of every byte.
enum CharacterClass : std::uint16_t {
    kAlnum = 1,
    kSeparator = 2,  // "_", "-", "." join the words of a name
    kHexDigit = 4,
    kUpper = 8,
    kControl = 16,
    kQuoteStop = 32,  // where the reading of a quoted text stops to look: quotes, escapes, controls
};

constexpr std::array<std::uint16_t, 256> MakeClasses() {
    std::array<std::uint16_t, 256> classes{};
    for (int c = 0; c < 256; ++c) {
        std::uint16_t bits = 0;
        const bool digit = c >= '0' && c <= '9';
        const bool upper = c >= 'A' && c <= 'Z';
        const bool lower = c >= 'a' && c <= 'z';
        if (digit || upper || lower) bits |= kAlnum;
        if (c == '_' || c == '-' || c == '.') bits |= kSeparator;
        if (digit || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')) bits |= kHexDigit;
        if (upper) bits |= kUpper;
        if (c < 0x20 || c == 0x7F) bits |= kControl | kQuoteStop;
        if (c == '"' || c == '\'' || c == '\\') bits |= kQuoteStop;
        classes[static_cast<std::size_t>(c)] = bits;
    }
    return classes;
}
constexpr std::array<std::uint16_t, 256> kClasses = MakeClasses();

std::uint16_t ClassOf(char c) { return kClasses[static_cast<unsigned char>(c)]; }

bool Is(char c, std::uint16_t bits) { return (ClassOf(c) & bits) != 0; }

bool IsAlnum(char c) { return Is(c, kAlnum); }

bool IsKeyCharacter(char c) { return Is(c, kAlnum | kSeparator); }

bool IsHex(char c) { return Is(c, kHexDigit); }

bool IsUpper(char c) { return Is(c, kUpper); }

bool IsControl(char c) { return Is(c, kControl); }

std::uint32_t HexValue(char c) {
    if (c >= '0' && c <= '9') return static_cast<std::uint32_t>(c - '0');
    return static_cast<std::uint32_t>((c | 0x20) - 'a' + 10);
}

char Lower(char c) { return IsUpper(c) ? static_cast<char>(c | 0x20) : c; }

bool EqualsLower(std::string_view text, std::string_view lower) {
    if (text.size() != lower.size()) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (Lower(text[i]) != lower[i]) return false;
    }
    return true;
}

bool EndsWithLower(std::string_view text, std::string_view lower) {
    return text.size() >= lower.size() && EqualsLower(text.substr(text.size() - lower.size()), lower);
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

// The depth of JSON-inside-a-string of a quote after `count` backslashes: 0 for a quote of the
// text's own JSON, 1 for \" (JSON carried as a string's text), 2 for \\\" (JSON text held in a
// string of that JSON). Each escaping doubles the backslashes before a quote and adds one, so the
// depth is the number of low one bits of their count: "a\\" ends on a quote of depth 0 after two.
std::size_t DepthOfRun(std::size_t count) {
    std::size_t depth = 0;
    while ((count & 1) != 0) {
        ++depth;
        count >>= 1;
    }
    return depth;
}

std::size_t QuoteDepth(std::string_view text, std::size_t at) { return DepthOfRun(BackslashesBefore(text, at)); }

// The backslashes that belong to a quote of `depth`: 2^depth - 1.
std::size_t EscapesOfDepth(std::size_t depth) { return depth >= 63 ? ~std::size_t{0} : (std::size_t{1} << depth) - 1; }

std::size_t SkipBlanks(std::string_view text, std::size_t at) {
    while (at < text.size() && (text[at] == ' ' || text[at] == '\t')) ++at;
    return at;
}

// White space and its escapes at any depth (\n, \\n, \t, \r). A run of backslashes is counted
// once, whatever follows it.
std::size_t SkipSpace(std::string_view text, std::size_t at) {
    while (at < text.size()) {
        if (IsSpace(text[at])) {
            ++at;
            continue;
        }
        if (text[at] != '\\') break;
        const std::size_t after = at + BackslashesFrom(text, at);
        if (after >= text.size() || (text[after] != 'n' && text[after] != 'r' && text[after] != 't')) break;
        at = after + 1;
    }
    return at;
}

// Four hex digits at `at`: the code point they spell, or nothing.
bool HexQuad(std::string_view text, std::size_t at, std::uint32_t& codePoint) {
    if (at + 4 > text.size()) return false;
    codePoint = 0;
    for (std::size_t i = at; i < at + 4; ++i) {
        if (!IsHex(text[i])) return false;
        codePoint = codePoint * 16 + HexValue(text[i]);
    }
    return true;
}

void AppendUtf8(std::string& out, std::uint32_t codePoint) {
    if (codePoint < 0x80) {
        out += static_cast<char>(codePoint);
    } else if (codePoint < 0x800) {
        out += static_cast<char>(0xC0 | (codePoint >> 6));
        out += static_cast<char>(0x80 | (codePoint & 0x3F));
    } else if (codePoint < 0x10000) {
        out += static_cast<char>(0xE0 | (codePoint >> 12));
        out += static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (codePoint & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (codePoint >> 18));
        out += static_cast<char>(0x80 | ((codePoint >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (codePoint & 0x3F));
    }
}

// Equality of short words without a library call: keys are compared to a few dozen words each.
bool Same(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (a[i] != b[i]) return false;
    }
    return true;
}

// The letters a word of `words` starts (or ends) with, as bits: most keys are passed by one test.
template <std::size_t N>
constexpr std::uint32_t LetterMask(const std::array<std::string_view, N>& words, bool last) {
    std::uint32_t mask = 0;
    for (auto word : words) mask |= std::uint32_t{1} << ((last ? word.back() : word.front()) - 'a');
    return mask;
}
constexpr std::uint32_t kNameFirstLetters = LetterMask(kSecretNames, false);
constexpr std::uint32_t kPartFirstLetters = LetterMask(kSecretParts, false);
constexpr std::uint32_t kSuffixLastLetters = LetterMask(kSecretSuffixes, true);

bool HasLetter(std::uint32_t mask, char lower) { return lower >= 'a' && lower <= 'z' && (mask >> (lower - 'a') & 1) != 0; }

// Names that say something about a secret or a key of data, not the secret itself: a limit
// ("max_tokens"), a kind, a count, a length, a file or path that holds it ("--password-file"),
// and keys that are no credentials ("public_key", "sort_key", "primaryKey").
constexpr std::array<std::string_view, 7> kAboutASecret{"type", "count", "length", "file", "path", "format", "kind"};
constexpr std::array<std::string_view, 9> kKeysOfData{"publickey", "sortkey",    "primarykey", "foreignkey", "partitionkey",
                                                      "rowkey",    "routingkey", "cachekey",   "lookupkey"};

bool DescribesASecret(std::string_view joined) {
    if (joined.starts_with("max") && joined.size() > 3) return true;
    for (auto word : kAboutASecret) {
        if (joined.size() > word.size() && joined.ends_with(word)) return true;
    }
    for (auto word : kKeysOfData) {
        if (joined.ends_with(word)) return true;
    }
    return false;
}

bool NamesSecret(std::string_view key) {
    // Separators, blanks and signs do not part words: "pass_phrase" is "passphrase", "api key"
    // "apikey", "db:password" holds "password".
    char buffer[128];
    std::string longer;
    std::size_t length = 0;
    for (const char c : key) {
        if (!IsAlnum(c)) continue;
        if (length < sizeof(buffer)) {
            buffer[length] = Lower(c);
        } else {
            if (longer.empty()) longer.assign(buffer, length);
            longer += Lower(c);
        }
        ++length;
    }
    const std::string_view joined = longer.empty() ? std::string_view(buffer, length) : std::string_view(longer);
    if (joined.size() < 3 || DescribesASecret(joined)) return false;
    if (HasLetter(kNameFirstLetters, joined.front())) {
        for (auto name : kSecretNames) {
            if (Same(joined, name)) return true;
        }
    }
    // Each part is looked for where its first letter stands, so a long key costs one pass.
    for (std::size_t at = 0; at + 5 <= joined.size(); ++at) {
        const char first = joined[at];
        if (!HasLetter(kPartFirstLetters, first)) continue;
        for (auto part : kSecretParts) {
            if (part.front() == first && at + part.size() <= joined.size() && Same(joined.substr(at, part.size()), part)) {
                return true;
            }
        }
    }
    if (!HasLetter(kSuffixLastLetters, Lower(key.back()))) return false;
    for (auto suffix : kSecretSuffixes) {
        if (key.size() <= suffix.size()) continue;
        const std::size_t at = key.size() - suffix.size();
        if (!EqualsLower(key.substr(at), suffix)) continue;
        // "agentToken", "proxy_password", "SharedAccessKey", "api key" name secrets; "monkey"
        // does not.
        if (IsUpper(key[at]) || !IsAlnum(key[at - 1])) return true;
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
        if (quoteDepth < depth) return {i - EscapesOfDepth(quoteDepth), false};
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
            if (quoteDepth < depth) return i - EscapesOfDepth(quoteDepth);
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

// A bare value: up to any of `stops`, a quote or an escaped quote or line break (the end of the
// JSON string that holds it). A run of backslashes is passed at once.
std::size_t EndOfBareValue(std::string_view text, std::size_t from, std::string_view stops) {
    std::size_t i = from;
    while (i < text.size()) {
        const char c = text[i];
        if (c == '"' || stops.find(c) != std::string_view::npos) break;
        if (c == '\\') {
            const std::size_t after = i + BackslashesFrom(text, i);
            if (after < text.size() && (text[after] == '"' || text[after] == 'r' || text[after] == 'n')) break;
            i = after;
            continue;
        }
        ++i;
    }
    return i;
}

// A blank past ASCII at `at` as UTF-8 (a no-break space, an ideographic space, ...): its length,
// or 0.
std::size_t WideBlankAt(std::string_view text, std::size_t at) {
    const auto byte = [&](std::size_t k) { return at + k < text.size() ? static_cast<unsigned char>(text[at + k]) : 0u; };
    if (byte(0) == 0xC2 && byte(1) == 0xA0) return 2;
    if (byte(0) == 0xE1 && byte(1) == 0x9A && byte(2) == 0x80) return 3;
    if (byte(0) == 0xE2 && byte(1) == 0x80 && (byte(2) <= 0x8A || byte(2) == 0xAF) && byte(2) >= 0x80) return 3;
    if (byte(0) == 0xE2 && byte(1) == 0x81 && byte(2) == 0x9F) return 3;
    if (byte(0) == 0xE3 && byte(1) == 0x80 && byte(2) == 0x80) return 3;
    return 0;
}

// The blanks between an authorization scheme and its credentials: blanks, tabs and form feeds as
// they stand or escaped (\t, \f, at any depth; \u0009, \u000c and \u0020 are read so too), and
// the blanks past ASCII (a no-break space, an ideographic space, ...).
std::size_t SkipSchemeBlanks(std::string_view text, std::size_t at) {
    while (at < text.size()) {
        const char c = text[at];
        if (c == ' ' || c == '\t' || c == '\f' || c == '\v') {
            ++at;
        } else if (const std::size_t wide = WideBlankAt(text, at); wide > 0) {
            at += wide;
        } else if (c == '\\' && at + BackslashesFrom(text, at) < text.size() &&
                   (text[at + BackslashesFrom(text, at)] == 't' || text[at + BackslashesFrom(text, at)] == 'f')) {
            at += BackslashesFrom(text, at) + 1;
        } else {
            break;
        }
    }
    return at;
}

// An authorization scheme at `at` and the blanks after it: the scheme and where its credentials
// start.
struct SchemeAt {
    std::string_view scheme;
    std::size_t credentials;
};

std::optional<SchemeAt> AuthSchemeAt(std::string_view text, std::size_t at) {
    for (auto scheme : kAuthSchemes) {
        const std::size_t end = at + scheme.size();
        if (end < text.size() && EqualsLower(text.substr(at, scheme.size()), scheme)) {
            const std::size_t credentials = SkipSchemeBlanks(text, end);
            if (credentials > end) return SchemeAt{scheme, credentials};
        }
    }
    return std::nullopt;
}

// A slash of a URL at `at`, also as JSON writers may escape it (\/): past it, or npos.
std::size_t AfterSlash(std::string_view text, std::size_t at) {
    const std::size_t slash = at + BackslashesFrom(text, at);
    return slash < text.size() && text[slash] == '/' ? slash + 1 : std::string_view::npos;
}

// A quote as it stands in the text: a double quote with the backslashes that escape it to its
// depth, or a single quote (never escaped: its strings are not JSON).
struct Quote {
    std::size_t start;  // its first backslash, or the quote
    std::size_t at;     // the quote character
    std::size_t depth;
    char kind;
};

// A quoted text: whether it closed with a quote of its own kind and depth, whether it holds
// escapes, where its characters are and where the text goes on.
struct Quoted {
    bool closed = false;
    bool escaped = false;
    std::size_t contentStart = 0;
    std::size_t contentEnd = 0;
    std::size_t end = 0;
};

// The text as its JSON escapes spell it: every \uXXXX of a printable ASCII character, of a tab,
// line end or no-break space, after any run of backslashes (JSON carried inside strings escapes
// its own escapes), written as the character or the short escape it stands for at the same
// depth, so that "\u003cpassword\u003e", "password\u003dx" and "Bearer\u0009x" are read by the
// rules of "<password>", "password=x" and "Bearer\tx". What the log writes is still the text as
// it came: each span written in place of an escape keeps where it came from.
struct SpelledText {
    struct Span {
        std::size_t at;         // in the spelled text
        std::size_t length;
        std::size_t rawAt;      // in the text as it came
        std::size_t rawLength;
    };
    std::string text;
    std::vector<Span> spans;

    // Where the character at `at` of the spelled text came from; a character inside a span
    // written for an escape comes from the escape's start.
    std::size_t RawOf(std::size_t at) const {
        auto next = std::upper_bound(spans.begin(), spans.end(), at, [](std::size_t p, const Span& s) { return p < s.at; });
        if (next == spans.begin()) return at;
        const Span& span = *(next - 1);
        if (at < span.at + span.length) return span.rawAt;
        return span.rawAt + span.rawLength + (at - span.at - span.length);
    }
};

// Blanks past ASCII that writers put between words: an ogham space mark, the en quad to the hair
// space, the narrow no-break space, the medium mathematical space and the ideographic space.
bool IsWideBlank(std::uint32_t codePoint) {
    return codePoint == 0x1680 || (codePoint >= 0x2000 && codePoint <= 0x200A) || codePoint == 0x202F || codePoint == 0x205F ||
           codePoint == 0x3000;
}

// The backslashes that write, at the depth of `count` backslashes before a \u escape, a quote
// (quote = true) or an escape letter (\n, \r, \t) of the same depth. An odd run is the escape's
// own backslash after escaped ones; an even one is all escaped, and the \u belongs to the
// string one level in.
std::size_t EscapeRun(std::size_t count, bool quote) {
    if ((count & 1) != 0) return count;
    const std::size_t inner = EscapeRun(count / 2, quote);
    return 2 * inner + (quote ? 1 : 0);
}

// An XML or HTML character reference or entity at `at` ("&#80;", "&#x50;", "&quot;", "&lt;",
// "&amp;"): the code point it stands for and its length, or nothing.
std::optional<std::pair<std::uint32_t, std::size_t>> EntityAt(std::string_view text, std::size_t at) {
    static constexpr std::pair<std::string_view, char> kNamed[] = {
        {"&quot;", '"'}, {"&apos;", '\''}, {"&lt;", '<'}, {"&gt;", '>'}, {"&amp;", '&'}};
    if (at + 1 < text.size() && text[at + 1] == '#') {
        const bool hex = at + 2 < text.size() && (text[at + 2] == 'x' || text[at + 2] == 'X');
        std::size_t i = at + (hex ? 3 : 2);
        std::uint32_t codePoint = 0;
        const std::size_t first = i;
        // Seven digits at most: no character needs more, and the value stays small.
        while (i < text.size() && i - first < 7 && (hex ? IsHex(text[i]) : (text[i] >= '0' && text[i] <= '9'))) {
            codePoint = codePoint * (hex ? 16 : 10) + HexValue(text[i]);
            ++i;
        }
        if (i == first || i >= text.size() || text[i] != ';') return std::nullopt;
        return std::make_pair(codePoint, i + 1 - at);
    }
    for (const auto& [name, c] : kNamed) {
        if (text.substr(at, name.size()) == name) return std::make_pair(static_cast<std::uint32_t>(c), name.size());
    }
    return std::nullopt;
}

// Characters the rules read by what they are: printable ASCII but the backslash (which would
// start an escape the writer never wrote), the blanks past ASCII and the full-width colon.
bool IsReadAsItself(std::uint32_t codePoint) {
    return (codePoint >= 0x20 && codePoint < 0x7F && codePoint != '\\') || codePoint == 0xA0 || IsWideBlank(codePoint) ||
           codePoint == kFullWidthColon;
}

// The spelled text, or nothing when no escape of interest stands in `text` (the common case:
// then the text is read as it is). XML's character references and entities are spelled too, as
// the characters they stand for: "&#x50;assword=x", "<add key=\"Db&#80;assword\" .../>",
// "&lt;password&gt;x&lt;/password&gt;".
std::optional<SpelledText> Spell(std::string_view text) {
    std::optional<SpelledText> spelled;
    std::size_t copied = 0;
    std::string written;
    for (std::size_t i = text.find_first_of("\\&"); i != std::string_view::npos; i = text.find_first_of("\\&", i)) {
        std::size_t rawEnd = 0;
        written.clear();
        if (text[i] == '&') {
            const auto entity = EntityAt(text, i);
            if (!entity || !(IsReadAsItself(entity->first) || entity->first == '\n' || entity->first == '\r' || entity->first == '\t')) {
                ++i;
                continue;
            }
            AppendUtf8(written, entity->first);
            rawEnd = i + entity->second;
        } else {
            const std::size_t run = BackslashesFrom(text, i);
            const std::size_t u = i + run;
            std::uint32_t codePoint = 0;
            if (u >= text.size() || text[u] != 'u' || !HexQuad(text, u + 1, codePoint)) {
                i = u;
                continue;
            }
            if (codePoint == '"') {
                written.assign(EscapeRun(run, true), '\\') += '"';
            } else if (codePoint == '\n' || codePoint == '\r' || codePoint == '\t' || codePoint == '\f') {
                written.assign(EscapeRun(run, false), '\\') +=
                    codePoint == '\n' ? 'n' : codePoint == '\r' ? 'r' : codePoint == '\t' ? 't' : 'f';
            } else if (IsReadAsItself(codePoint)) {
                // The run's lowest set bit is the escape's own backslash at the depth it belongs
                // to; the others are backslashes of the text around it.
                written.assign(run - (run & (~run + 1)), '\\');
                AppendUtf8(written, codePoint);
            } else {
                i = u;
                continue;
            }
            rawEnd = u + 5;
        }
        if (!spelled) {
            spelled.emplace();
            spelled->text.reserve(text.size());
        }
        spelled->text.append(text.substr(copied, i - copied));
        spelled->spans.push_back({spelled->text.size(), written.size(), i, rawEnd - i});
        spelled->text += written;
        copied = rawEnd;
        i = copied;
    }
    if (spelled) spelled->text.append(text.substr(copied));
    return spelled;
}

// Reads text once from start to end, copying what it passes by spans and masking the values
// that belong to secret names. Every look ahead ends at the next quote, line or tag, or masks
// all it passed (a secret element's content up to its end tag, looked for once at most in vain);
// what is read again (the last line of a mask over lines, a mask's content from the last secret
// start tag in it) holds no start of the next such reading, so each byte is looked at a bounded
// number of times whatever the text holds.
class Reader {
public:
    // Reads `text`, or the spelled form of it, and appends `text` as it came with its masks to
    // `out`.
    Reader(std::string_view text, const SpelledText* spelled, std::string& out)
        : _text(spelled ? std::string_view(spelled->text) : text), _raw(text), _spelled(spelled), _out(out) {}

    // Whether anything was masked.
    bool Run() {
        std::size_t i = 0;
        while (i < _text.size()) {
            const char c = _text[i];
            switch (c) {
                case '\\':
                    i = AtBackslashes(i);
                    break;
                case '"':
                case '\'':
                    i = AtQuote(Quote{i, i, 0, c});
                    break;
                case ':':
                    i = AtColon(i);
                    break;
                case '<':
                    i = AtTagStart(i);
                    break;
                case '>':
                    i = AtTagEnd(i);
                    break;
                case '}':
                    // A "name" member's secret is for the "value" of its own object.
                    _valueIsSecret = false;
                    ++i;
                    break;
                default:
                    if (c == '-' && PemBeginAt(i)) {
                        i = AtPemBlock(i);
                    } else if (const std::size_t jwt = c == 'e' && StartsName(i) ? JwtEnd(i) : i; jwt > i) {
                        Mask(i, jwt);
                        i = jwt;
                    } else {
                        i = StartsName(i) ? AtName(i) : i + 1;
                    }
                    break;
            }
        }
        _out.append(_raw.substr(_copied));
        return _masked;
    }

private:
    // Masks from `at` to where the text was cut: the end of the JSON string that holds what was
    // cut, or the text's end. The string's end is the first quote of a depth no other quote
    // before it had, with what ends a JSON value after it (a member's comma and the next key, an
    // object's or array's end, the text's end); a quote that a JSON string cannot end at (text,
    // a header's parameter: username = "u" , response=...) tells that no string of its depth or
    // deeper holds the cut, and a line end as it stands (which no JSON string holds) that none
    // holds it at all. So the cut never ends inside a reading that goes on past it. Where the
    // text goes on.
    std::size_t MaskToTheCut(std::size_t at) {
        std::size_t end = _text.size();
        std::size_t deepest = std::string_view::npos;  // quotes at this depth or deeper end no string that holds the cut
        for (std::size_t i = at; i < _text.size(); ++i) {
            const char c = _text[i];
            if (c == '\n' || c == '\r') break;
            if (c != '"') continue;
            const std::size_t depth = QuoteDepth(_text, i);
            if (depth >= deepest) continue;
            if (EndsJsonValueAt(i + 1)) {
                end = std::max(at, i - EscapesOfDepth(depth));
                break;
            }
            if (depth == 0) break;
            deepest = depth;
        }
        if (end > at) Mask(at, end);
        return end;
    }

    // What may follow a JSON string's closing quote: the text's end, an object's or array's end,
    // a key's colon, or a comma and the next member or element.
    bool EndsJsonValueAt(std::size_t at) const {
        at = SkipSpace(_text, at);
        if (at >= _text.size()) return true;
        const char c = _text[at];
        if (c == '}' || c == ']' || c == ':') return true;
        if (c != ',') return false;
        at = SkipSpace(_text, at + 1);
        if (at >= _text.size()) return false;
        const char next = _text[at];
        if (next == '{' || next == '[' || next == '-' || (next >= '0' && next <= '9') || QuoteAt(at)) return true;
        for (const std::string_view literal : {std::string_view("true"), std::string_view("false"), std::string_view("null")}) {
            if (_text.substr(at, literal.size()) == literal &&
                (at + literal.size() == _text.size() || !IsKeyCharacter(_text[at + literal.size()]))) {
                return true;
            }
        }
        return false;
    }

    static constexpr std::string_view kPemBegin = "-----BEGIN ";
    static constexpr std::string_view kPemDashes = "-----";

    bool PemBeginAt(std::size_t at) const { return EqualsLower(_text.substr(at, kPemBegin.size()), "-----begin "); }

    // A PEM block at `at`: one whose label holds "PRIVATE KEY" has its body masked to its END line,
    // or to the text's end when the text was cut before it; a certificate or a public key stays.
    std::size_t AtPemBlock(std::size_t at) {
        constexpr std::size_t kLongestLabel = 64;
        const std::size_t label = at + kPemBegin.size();
        std::size_t labelEnd = label;
        // The label in any case ("-----BEGIN private key-----" as some tools write it).
        while (labelEnd < _text.size() && labelEnd - label < kLongestLabel && (IsAlnum(_text[labelEnd]) || _text[labelEnd] == ' ')) {
            ++labelEnd;
        }
        if (_text.substr(labelEnd, kPemDashes.size()) != kPemDashes) return label;
        const std::size_t body = labelEnd + kPemDashes.size();
        if (Lowered(_text.substr(label, labelEnd - label)).find("private key") == std::string::npos) return body;
        std::size_t from = body;
        if (LineEndAt(from)) from = PastLineEnd(from);
        const std::size_t endLine = PemEndFrom(from);
        if (endLine == std::string_view::npos) {
            _noPemEndFrom = std::min(_noPemEndFrom, from);
            return MaskToTheCut(from);
        }
        // The line end before the END line stays, as an escape or as it stands.
        std::size_t to = endLine;
        while (to > from && (_text[to - 1] == '\n' || _text[to - 1] == '\r')) --to;
        while (to >= from + 2 && (_text[to - 1] == 'n' || _text[to - 1] == 'r') && _text[to - 2] == '\\') {
            to -= 1 + BackslashesBefore(_text, to - 1);
        }
        if (to > from) Mask(from, std::max(to, from));
        return endLine;
    }

    // The first END line of a PEM block at or after `from`, in any case, or npos. One pass to
    // the END line it finds; one found missing is not looked for again, so a text of many blocks
    // is read once whatever the case of their lines.
    std::size_t PemEndFrom(std::size_t from) {
        if (from >= _noPemEndFrom) return std::string_view::npos;
        for (std::size_t i = _text.find(kPemDashes, from); i != std::string_view::npos; i = _text.find(kPemDashes, i + 1)) {
            if (EqualsLower(_text.substr(i + kPemDashes.size(), 3), "end")) return i;
        }
        _noPemEndFrom = from;
        return std::string_view::npos;
    }

    static bool IsBase64Url(char c) { return IsAlnum(c) || c == '-' || c == '_'; }

    // A JSON web token at `at`: three base64url parts joined by dots, the first a JSON object's
    // ("eyJ"); where it ends, or `at` when none stands there.
    std::size_t JwtEnd(std::size_t at) const {
        if (_text.substr(at, 3) != "eyJ") return at;
        std::size_t i = at;
        int dots = 0;
        std::size_t partStart = at;
        for (; i < _text.size(); ++i) {
            if (IsBase64Url(_text[i])) continue;
            if (_text[i] != '.' || i == partStart) break;
            ++dots;
            partStart = i + 1;
        }
        return dots >= 2 ? i : at;
    }

    // Writes what precedes `from` as it is, the mask in place of [from, to).
    // A mask that starts inside text already masked (read again for what its last line began)
    // extends the mask before it.
    void Mask(std::size_t from, std::size_t to) {
        const std::size_t rawFrom = RawOf(from);
        const std::size_t rawTo = RawOf(to);
        if (rawFrom < _copied) {
            _copied = std::max(_copied, rawTo);
            return;
        }
        _out.append(_raw.substr(_copied, rawFrom - _copied)).append(LogSanitizer::kMask);
        _masked = true;
        _copied = std::max(rawTo, rawFrom);
    }

    // Masks [from, to), a value that may run over lines (a string that a quote of a lesser depth
    // ends, an object cut short): its last line is read again, so that what it began past its end
    // goes by its own rule ("Authorization: Digest username="u", response="x"" after a line that
    // left a string open). Each byte is read again once at most: the next mask that starts in
    // that line ends past this one, and holds no line end before it. Where the text goes on.
    std::size_t MaskOverLines(std::size_t from, std::size_t to) {
        Mask(from, to);
        for (std::size_t i = to; i > from; --i) {
            if (_text[i - 1] == '\n' || _text[i - 1] == '\r') return i;
        }
        return to;
    }

    std::size_t RawOf(std::size_t at) const { return _spelled ? _spelled->RawOf(at) : at; }

    std::optional<Quote> QuoteAt(std::size_t at) const {
        if (at >= _text.size()) return std::nullopt;
        if (_text[at] == '\'') return Quote{at, at, 0, '\''};
        const std::size_t run = BackslashesFrom(_text, at);
        const std::size_t quote = at + run;
        if (quote >= _text.size() || _text[quote] != '"') return std::nullopt;
        const std::size_t depth = DepthOfRun(run);
        return Quote{quote - EscapesOfDepth(depth), quote, depth, '"'};
    }

    // A name character or a %XX escape at `at`.
    bool BeginsName(std::size_t at) const {
        const char c = _text[at];
        return IsKeyCharacter(c) || (c == '%' && at + 2 < _text.size() && IsHex(_text[at + 1]) && IsHex(_text[at + 2]));
    }

    bool StartsName(std::size_t at) const { return BeginsName(at) && (at == 0 || !IsKeyCharacter(_text[at - 1])); }

    // A bare name at `at`: name characters, %XX and \uXXXX escapes (any backslashes before the
    // "u"). Its end; the name, decoded, in _nameView.
    std::size_t ReadName(std::size_t at) {
        std::size_t i = at;
        while (i < _text.size() && IsKeyCharacter(_text[i])) ++i;
        if (i >= _text.size() || (_text[i] != '%' && _text[i] != '\\')) {
            _nameView = _text.substr(at, i - at);
            return i;
        }
        _name.assign(_text.substr(at, i - at));
        while (i < _text.size()) {
            const char c = _text[i];
            std::uint32_t codePoint = 0;
            if (IsKeyCharacter(c)) {
                _name += c;
                ++i;
            } else if (c == '%' && i + 2 < _text.size() && IsHex(_text[i + 1]) && IsHex(_text[i + 2])) {
                const auto decoded = static_cast<char>(HexValue(_text[i + 1]) * 16 + HexValue(_text[i + 2]));
                // An encoded "=" ends the name: "token%3Dx" is a pair; so does an encoded ":"
                // before an encoded blank: "Authorization%3A%20Bearer%20x" is a header.
                if (decoded == '=' || (decoded == ':' && _text.substr(i + 3, 3) == "%20")) break;
                _name += decoded;
                i += 3;
            } else if (c == '\\') {
                const std::size_t u = i + BackslashesFrom(_text, i);
                if (u >= _text.size() || _text[u] != 'u' || !HexQuad(_text, u + 1, codePoint)) break;
                AppendUtf8(_name, codePoint);
                i = u + 5;
            } else {
                break;
            }
        }
        _nameView = _name;
        return i;
    }

    // The text of a quote from `quote` on, up to its closing quote of the same kind and depth.
    // A double-quoted text may hold a few quotes of the next depth ("pass\"word"); it ends at any
    // other quote and at a control character.
    Quoted ReadQuoted(const Quote& quote) const {
        Quoted result;
        result.contentStart = quote.at + 1;
        int inner = 0;
        std::size_t i = quote.at + 1;
        while (i < _text.size()) {
            const char c = _text[i];
            if (!Is(c, kQuoteStop)) {
                ++i;
                continue;
            }
            if (IsControl(c)) return result;
            if (c == quote.kind) {
                if (c != '\'' && quote.depth != 0) return result;
                return {true, result.escaped, result.contentStart, i, i + 1};
            }
            if (c == '"') return result;  // a double quote in a single-quoted text
            if (c == '\'') {
                ++i;
                continue;
            }
            result.escaped = true;
            const std::size_t next = i + BackslashesFrom(_text, i);
            // No escape takes a line end or another control character into the text.
            if (next >= _text.size() || IsControl(_text[next])) return result;
            if (_text[next] == '"' && quote.kind == '"') {
                const std::size_t depth = DepthOfRun(next - i);
                if (depth == quote.depth) return {true, true, result.contentStart, next - EscapesOfDepth(depth), next + 1};
                if (depth != quote.depth + 1 || ++inner > kQuotesInAKey) return result;
            }
            i = next + 1;
        }
        return result;
    }

    // The characters of a quoted text with its escapes decoded.
    std::string_view NameOf(const Quoted& quoted) { return Decoded(quoted, _name); }

    // The same, decoded into `buffer` when it has escapes.
    std::string_view Decoded(const Quoted& quoted, std::string& buffer) const {
        const std::string_view raw = _text.substr(quoted.contentStart, quoted.contentEnd - quoted.contentStart);
        if (!quoted.escaped) return raw;
        buffer.clear();
        for (std::size_t i = 0; i < raw.size();) {
            if (raw[i] != '\\') {
                buffer += raw[i++];
                continue;
            }
            const std::size_t next = i + BackslashesFrom(raw, i);
            if (next >= raw.size()) break;
            const char escaped = raw[next];
            std::uint32_t codePoint = 0;
            if (escaped == 'u' && HexQuad(raw, next + 1, codePoint)) {
                AppendUtf8(buffer, codePoint);
                i = next + 5;
                continue;
            }
            buffer += escaped == 'n' ? '\n' : escaped == 'r' ? '\r' : escaped == 't' ? '\t' : escaped;
            i = next + 1;
        }
        return buffer;
    }

    // Masks a value of `depth` at `at`, whatever its type: a string (to its own closing quote,
    // whatever depth it opened with), an object or array with all it holds, or a bare value up
    // to `stops`; a bare value that is an authorization scheme by the scheme's rule, unless
    // `schemes` is false (a scheme's own parameters). Where the text goes on.
    // A pair's value (`pair`) runs on past its stops unless the next pair follows them.
    std::size_t MaskValue(std::size_t at, std::size_t depth, std::string_view stops, bool structures, bool schemes = true,
                          bool pair = false) {
        if (at >= _text.size()) return at;
        if (const auto quote = QuoteAt(at)) {
            if (quote->kind == '\'') {
                const auto close = _text.find('\'', quote->at + 1);
                const std::size_t end = close == std::string_view::npos ? _text.size() : close;
                return MaskOverLines(quote->at + 1, end);
            }
            const StringEnd end = EndOfString(_text, quote->at + 1, quote->depth);
            const std::size_t contentEnd = end.closed ? end.end - 1 - EscapesOfDepth(quote->depth) : end.end;
            return MaskOverLines(quote->at + 1, contentEnd);
        }
        if (structures && (_text[at] == '{' || _text[at] == '[')) {
            return MaskOverLines(at, EndOfStructure(_text, at, depth));
        }
        // A scheme's credentials go with it, not only the scheme's word ("Authorization=Bearer x",
        // "Authorization: Basic x"), and a digest's parameters each with its value
        // ("Authorization: Digest username="u", response="x"" reads as the digest alone does).
        // A value that is a private key goes by its shape's rule.
        if (PemBeginAt(at)) return AtPemBlock(at);
        std::size_t from = at;
        if (const auto scheme = schemes ? AuthSchemeAt(_text, at) : std::nullopt) {
            if (scheme->scheme != "digest" && QuotedTokenAt(scheme->credentials)) {
                const std::size_t tokenEnd = EndOfBareValue(_text, QuoteAt(scheme->credentials)->at + 1, kPairValueStops);
                Mask(at, tokenEnd);
                return tokenEnd;
            }
            if (scheme->scheme == "digest" && ParametersAt(scheme->credentials)) return AtCredentials(scheme->credentials, scheme->scheme);
            from = scheme->credentials;
        }
        std::size_t end = pair && from == at ? EndOfPairValue(from) : EndOfBareValue(_text, from, stops);
        if (schemes) return MaskBareValueAndWhatItBegan(at, from, end, stops);
        Mask(at, end);
        return end;
    }

    // A bare value [at, end) that ends at a blank may have begun what the text goes on with, as
    // when a member without a value takes the next line's first word ({"a":\npassword: x}): a
    // secret's name and its colon ("password: x", "password: |" and its lines), or a scheme whose
    // credentials follow ("x=Bearer y", "Authorization=Digest response=y"). Those go by their own
    // rule, not shown for being past the value's end. Where the text goes on.
    std::size_t MaskBareValueAndWhatItBegan(std::size_t at, std::size_t from, std::size_t end, std::string_view stops) {
        if (end > from && end < _text.size() && (_text[end] == ' ' || _text[end] == '\t' || (_text[end - 1] == ':' && LineEndAt(end)))) {
            const std::size_t nameEnd = _text[end - 1] == ':' ? end - 1 : end;
            std::size_t word = nameEnd;
            while (word > from && IsKeyCharacter(_text[word - 1])) --word;
            if (nameEnd < end && word < nameEnd && LogSanitizer::IsSecretKey(_text.substr(word, nameEnd - word))) {
                const std::size_t valueAt = SkipBlanks(_text, end);
                Mask(at, end);
                if (LineEndAt(valueAt)) return MaskBlockScalar(word, valueAt);
                if (const std::size_t lineEnd = BlockScalarAt(valueAt); lineEnd != std::string_view::npos) {
                    return MaskBlockScalar(word, lineEnd);
                }
                // The line's value: its end is a line end or a quote, never a blank, so this goes
                // no deeper.
                return MaskValue(valueAt, 0, kLineValueStops, false);
            } else if (nameEnd == end && word > from && (_text[word - 1] == '=' || _text[word - 1] == ':')) {
                if (const auto scheme = AuthSchemeAt(_text, word)) {
                    if (scheme->scheme == "digest" && ParametersAt(scheme->credentials)) {
                        Mask(at, end);
                        return AtCredentials(scheme->credentials, scheme->scheme);
                    }
                    end = EndOfBareValue(_text, scheme->credentials, stops);
                }
            }
        }
        Mask(at, end);
        return end;
    }

    std::size_t AtBackslashes(std::size_t at) {
        const std::size_t next = at + BackslashesFrom(_text, at);
        if (next >= _text.size()) return next;
        const char c = _text[next];
        if (c == '"') return AtQuote(*QuoteAt(at));
        std::uint32_t codePoint = 0;
        if (c == 'u' && HexQuad(_text, next + 1, codePoint) && StartsName(at)) return AtName(at);
        // An escaped line break or tab: its letter starts no name, but what follows it does, as it
        // would on a line of its own ("x\npassword=y", "\r\nAuthorization: Basic y").
        if (c == 'n' || c == 'r' || c == 't') {
            const std::size_t after = next + 1;
            return after < _text.size() && BeginsName(after) ? AtName(after) : after;
        }
        return next;
    }

    bool IsNameOfAValue(std::string_view name) const {
        return EqualsLower(name, "name") || EqualsLower(name, "key");
    }

    // Whether a "value" name follows at `at`, after a comma or blanks and its quote.
    bool ValueNameAt(std::size_t at) const {
        at = SkipSpace(_text, at);
        if (at < _text.size() && _text[at] == ',') at = SkipSpace(_text, at + 1);
        if (const auto quote = QuoteAt(at)) at = quote->at + 1;
        constexpr std::string_view kValue = "value";
        return at + kValue.size() <= _text.size() && EqualsLower(_text.substr(at, kValue.size()), kValue) &&
               (at + kValue.size() == _text.size() || !IsKeyCharacter(_text[at + kValue.size()]));
    }

    // A "name" or "key" that names the "value" beside it: a secret's name makes that value
    // masked, and the name itself is shown. Where the text goes on when it is one.
    // An attribute's name may be a bare word (<add key=DbPassword value=x>).
    std::optional<std::size_t> NameOfAValue(std::size_t valueAt, std::size_t depth, bool bare = false) {
        std::string_view name;
        std::size_t end = valueAt;
        if (const auto quote = QuoteAt(valueAt)) {
            const Quoted value = ReadQuoted(*quote);
            if (!value.closed) return std::nullopt;
            name = NameOf(value);
            end = value.end;
        } else {
            if (!bare) return std::nullopt;
            while (end < _text.size() && IsKeyCharacter(_text[end])) ++end;
            if (end == valueAt) return std::nullopt;
            name = _text.substr(valueAt, end - valueAt);
        }
        if (LogSanitizer::IsSecretKey(name)) {
            _valueIsSecret = true;
            _valueDepth = depth;
            // An attribute of the start tag being read (<setting name="DbPassword">,
            // <entry key="db.password">): the element's content goes too, its text or its value
            // child, to its own end tag.
            if (_openTagClose != std::string_view::npos && valueAt > _openTagStart && valueAt < _openTagClose) {
                _contentByAttribute = true;
            }
            return end;
        }
        if (ValueNameAt(end)) return end;
        return std::nullopt;
    }

    bool IsSecretValueName(std::string_view name, std::size_t depth) {
        return _valueIsSecret && _valueDepth == depth && EqualsLower(name, "value");
    }

    // Past a quoted text or a run of name characters at `at`: where it ends, or npos when
    // neither stands there or the quote does not close.
    std::size_t PastWord(std::size_t at) const {
        if (const auto quote = QuoteAt(at)) {
            const Quoted word = ReadQuoted(*quote);
            return word.closed ? word.end : std::string_view::npos;
        }
        std::size_t end = at;
        while (end < _text.size() && IsKeyCharacter(_text[end])) ++end;
        return end > at ? end : std::string_view::npos;
    }

    // The text of the word at `at` that PastWord passed, decoded.
    std::string_view WordAt(std::size_t at, std::size_t end) {
        if (const auto quote = QuoteAt(at)) return Decoded(ReadQuoted(*quote), _ahead);
        return _text.substr(at, end - at);
    }

    // A "value" given before the name that says what it is: {"value":"x","name":"password"},
    // {"value":"x","type":"string","name":"password"}, <add value="x" key="DbPassword"/>. Whether
    // the first "name" or "key" among the members or attributes after the value at `valueAt` has
    // a secret's name; when there is one, it is marked to be shown with its own value. Only
    // strings and bare words are looked past, never a structure, and what one look ahead passed
    // is not looked at again (the names it found are kept), so that each byte is looked at a
    // bounded number of times.
    bool SecretNameFollows(std::size_t valueAt) {
        if (valueAt >= _lookedAheadTo || _lookedAheadFrom > valueAt) LookAheadForNames(valueAt);
        const auto name = std::upper_bound(_namesAhead.begin(), _namesAhead.end(), valueAt,
                                           [](std::size_t at, const std::pair<std::size_t, bool>& n) { return at < n.first; });
        if (name == _namesAhead.end()) return false;
        _nameAfterValue = name->first;
        return name->second;
    }

    // The "name" and "key" members after the value at `valueAt`, as far as the members go.
    void LookAheadForNames(std::size_t valueAt) {
        _namesAhead.clear();
        _lookedAheadFrom = valueAt;
        std::size_t at = PastWord(valueAt);
        while (at != std::string_view::npos) {
            _lookedAheadTo = at;
            at = SkipSpace(_text, at);
            if (at < _text.size() && (_text[at] == ',' || _text[at] == '&' || _text[at] == ';')) at = SkipSpace(_text, at + 1);
            const std::size_t nameAt = at;
            std::size_t end = PastWord(at);
            if (end == std::string_view::npos) break;
            const bool nameOfAValue = IsNameOfAValue(WordAt(at, end));
            at = SkipSpace(_text, end);
            if (at >= _text.size() || (_text[at] != ':' && _text[at] != '=')) break;
            at = SkipSpace(_text, at + 1);
            end = PastWord(at);
            if (end == std::string_view::npos) break;
            if (nameOfAValue) {
                const auto quote = QuoteAt(nameAt);
                _namesAhead.emplace_back(quote ? quote->at : nameAt, LogSanitizer::IsSecretKey(WordAt(at, end)));
            }
            at = end;
        }
        _lookedAheadTo = std::max(_lookedAheadTo, valueAt + 1);
    }

    // A "name" or "key" at `at` (its quote, or its first character) that a value before it was
    // found to belong to: where its own value starts, npos when it is not. Its value (a name,
    // shown) is read from its start as any text is, so that a word the look ahead took for it
    // (the first word of the next line, after a member left without a value) still goes by its
    // own rule ("password=x").
    std::size_t PastNameAfterValue(std::size_t at, std::size_t valueAt) const {
        return at == _nameAfterValue ? valueAt : std::string_view::npos;
    }

    // A quoted text: a key when a separator follows it, an option when a comma and another
    // quoted text do.
    std::size_t AtQuote(const Quote& quote) {
        const Quoted key = ReadQuoted(quote);
        if (!key.closed) return quote.at + 1;
        const std::size_t after = SkipSpace(_text, key.end);
        const char next = after < _text.size() ? _text[after] : '\0';
        if (next == ':' || next == '=') {
            std::size_t valueAt = after + 1;
            if (next == '=' && valueAt < _text.size() && _text[valueAt] == '>') ++valueAt;
            valueAt = SkipSpace(_text, valueAt);
            const std::string_view name = NameOf(key);
            const bool nameOfAValue = IsNameOfAValue(name);
            const bool secret = LogSanitizer::IsSecretKey(name) || IsSecretValueName(name, quote.depth);
            if (nameOfAValue) {
                if (const auto end = PastNameAfterValue(quote.at, valueAt); end != std::string_view::npos) return end;
                if (const auto end = NameOfAValue(valueAt, quote.depth)) {
                    if (_valueIsSecret) MaskValueBefore(quote.start, quote.depth);
                    return *end;
                }
            }
            if (!secret && EqualsLower(name, "value") && valueAt < _text.size() && (_text[valueAt] == '{' || _text[valueAt] == '[')) {
                KeepStructureValue(valueAt, quote.depth);
            }
            if (!secret && !(EqualsLower(name, "value") && SecretNameFollows(valueAt))) return quote.at + 1;
            _valueIsSecret = false;
            if (next == ':') {
                if (const std::size_t lineEnd = BlockScalarAt(valueAt); lineEnd != std::string_view::npos) {
                    return MaskBlockScalar(quote.start, lineEnd);
                }
            }
            return MaskValue(valueAt, quote.depth, kJsonValueStops, true);
        }
        // An argument list: ["app","--password","x"].
        if (next == ',' && quote.kind == '"' && _text[key.contentStart] == '-' && IsOptionName(NameOf(key))) {
            const std::size_t valueAt = SkipSpace(_text, after + 1);
            const auto value = QuoteAt(valueAt);
            if (value && value->kind == '"') return MaskValue(valueAt, quote.depth, kJsonValueStops, true);
        }
        // Any other quoted text is read inside as text outside one is: "Bearer x", "a\npass: x".
        return quote.at + 1;
    }

    // A "value" whose value is an object or an array, before the members that may say whose it
    // is ({"value":{"v":"x"},"name":"password"}): what is written of it is kept in mind, to be
    // masked whole once a secret's "name" or "key" is read beside it. The latest few are kept.
    struct StructureValue {
        std::size_t at;
        std::size_t depth;
        std::size_t outAt;  // where it starts in what is written
        std::size_t end = std::string_view::npos;
    };
    static constexpr std::size_t kStructureValuesKept = 4;

    void KeepStructureValue(std::size_t at, std::size_t depth) {
        const std::size_t raw = RawOf(at);
        if (raw < _copied) return;  // within a mask already
        if (_structureValues.size() == kStructureValuesKept) _structureValues.erase(_structureValues.begin());
        _structureValues.push_back({at, depth, _out.size() + (raw - _copied)});
    }

    // A secret's "name" or "key" at `nameAt` of `depth`: a structure "value" kept before it in
    // its own object (members between) is masked whole. What was written after that value's
    // start, when a mask was written since, is masked with it: more, never less.
    void MaskValueBefore(std::size_t nameAt, std::size_t depth) {
        while (!_structureValues.empty()) {
            StructureValue& last = _structureValues.back();
            if (last.end == std::string_view::npos) last.end = EndOfStructure(_text, last.at, last.depth);
            if (last.end > nameAt) return;  // the name stands inside it
            const StructureValue value = last;
            _structureValues.pop_back();
            if (value.depth != depth || !MembersBetween(value.end, nameAt, depth)) continue;
            const std::size_t rawFrom = RawOf(value.at);
            const std::size_t rawTo = RawOf(value.end);
            if (rawFrom >= _copied) {
                Mask(value.at, value.end);
            } else {
                _out.resize(value.outAt);
                _out += LogSanitizer::kMask;
                _masked = true;
                _copied = std::max(_copied, rawTo);
            }
            return;
        }
    }

    // Whether only members of one object stand from `from` (a value's end) to `to` (a key's
    // quote): each a comma, a key, its colon and a value.
    bool MembersBetween(std::size_t from, std::size_t to, std::size_t depth) const {
        constexpr int kMembers = 16;
        std::size_t at = from;
        for (int member = 0; member < kMembers; ++member) {
            at = SkipSpace(_text, at);
            if (at >= _text.size() || _text[at] != ',') return false;
            at = SkipSpace(_text, at + 1);
            if (at == to) return true;
            std::size_t end = PastWord(at);
            if (end == std::string_view::npos) return false;
            at = SkipSpace(_text, end);
            if (at >= _text.size() || _text[at] != ':') return false;
            at = SkipSpace(_text, at + 1);
            if (at < _text.size() && (_text[at] == '{' || _text[at] == '[')) {
                end = EndOfStructure(_text, at, depth);
            } else {
                end = PastWord(at);
            }
            if (end == std::string_view::npos || end > to) return false;
            at = end;
        }
        return false;
    }

    // An option of an argument list that names a secret: one word ("--password"), not a text
    // that starts with dashes ("-----BEGIN PRIVATE KEY-----\n...").
    static bool IsOptionName(std::string_view name) {
        for (const char c : name) {
            if (IsSpace(c) || IsControl(c)) return false;
        }
        return LogSanitizer::IsSecretKey(name);
    }

    std::size_t AtName(std::size_t at) {
        const std::size_t end = ReadName(at);
        if (end == at) return at + 1;
        const bool dashed = _text[at] == '-';
        const std::size_t after = SkipBlanks(_text, end);
        const char next = after < _text.size() ? _text[after] : '\0';
        // A header url-encoded in a URL's value ("Authorization%3A%20Bearer%20x"): a secret's
        // name, its value to where the encoded text ends.
        if (next == '%' && _text.substr(after, 6).size() == 6 && Lower(_text[after + 2]) == 'a' && _text[after + 1] == '3' &&
            _text.substr(after + 3, 3) == "%20" && LogSanitizer::IsSecretKey(_nameView)) {
            std::size_t valueAt = after + 3;
            while (_text.substr(valueAt, 3) == "%20") valueAt += 3;
            std::size_t valueEnd = valueAt;
            while (valueEnd < _text.size() && std::string_view("&;\"' \t\r\n<>\\").find(_text[valueEnd]) == std::string_view::npos) ++valueEnd;
            if (valueEnd > valueAt) Mask(valueAt, valueEnd);
            return valueEnd;
        }
        // "=" url-encoded in a text that is itself a URL's value: "token%3Dx".
        const bool encodedEquals = next == '%' && after + 2 < _text.size() && _text[after + 1] == '3' && Lower(_text[after + 2]) == 'd';
        if (next == '=' || encodedEquals) {
            std::size_t valueAt = after + (encodedEquals ? 3 : 1);
            if (!encodedEquals && valueAt < _text.size() && _text[valueAt] == '>') ++valueAt;
            valueAt = SkipBlanks(_text, valueAt);
            // Attributes beside a value: <add key="DbPassword" value="x"/>.
            const bool secret = IsSecretValueName(_nameView, _valueDepth) || LogSanitizer::IsSecretKey(_nameView);
            if (IsNameOfAValue(_nameView)) {
                if (const auto valueStart = PastNameAfterValue(at, valueAt); valueStart != std::string_view::npos) {
                    // A value before it was its own; a form's part it names still has its value.
                    const std::size_t valueEnd = PastWord(valueStart);
                    if (valueEnd != std::string_view::npos && LogSanitizer::IsSecretKey(WordAt(valueStart, valueEnd))) {
                        if (const auto partEnd = MaskPartValue(valueEnd)) return *partEnd;
                    }
                    return valueStart;
                }
                if (const auto valueEnd = NameOfAValue(valueAt, _valueDepth, true)) {
                    // A form's part: name="password", its header lines, a blank line, the value.
                    if (_valueIsSecret) {
                        if (const auto partEnd = MaskPartValue(*valueEnd)) return *partEnd;
                    }
                    return *valueEnd;
                }
            }
            if (EqualsLower(_nameView, "boundary")) KeepBoundary(valueAt);
            if (!secret && !(EqualsLower(_nameView, "value") && SecretNameFollows(valueAt))) return end;
            _valueIsSecret = false;
            // The working folder of an environment listing ("PWD=/home/u") is no password; in a
            // connection string, after another pair, "PWD=" is one.
            if (EqualsLower(_nameView, "pwd") || EqualsLower(_nameView, "oldpwd")) {
                if (const std::size_t folderEnd = WorkingFolderEnd(at, valueAt); folderEnd != std::string_view::npos) return folderEnd;
            }
            if (IsCredentialHeader(_nameView) && !QuoteAt(valueAt)) return MaskHeaderValue(valueAt, true);
            return MaskValue(valueAt, 0, kPairValueStops, false, true, true);
        }
        // name: value, but not the "://" of a URL; a full-width colon as a colon.
        const bool wideColon = _text.substr(after, kFullWidthColonBytes.size()) == kFullWidthColonBytes;
        if ((next == ':' && AfterSlash(_text, after + 1) == std::string_view::npos) || wideColon) {
            if (!LogSanitizer::IsSecretKey(_nameView)) return end;
            const std::size_t valueAt = SkipSchemeBlanks(_text, after + (wideColon ? kFullWidthColonBytes.size() : 1));
            if (IsCredentialHeader(_nameView)) return MaskHeaderValue(valueAt, false);
            if (const std::size_t lineEnd = BlockScalarAt(valueAt); lineEnd != std::string_view::npos) {
                return MaskBlockScalar(at, lineEnd);
            }
            // Nothing after the colon: the value stands on the lines indented below the name.
            if (!dashed && LineEndAt(valueAt)) return MaskBlockScalar(at, valueAt);
            return MaskValue(valueAt, 0, dashed ? kOptionValueStops : kLineValueStops, false);
        }
        // An option and its value: --passphrase x.
        if (dashed && after > end && next != '-' && next != '\0' && !IsSpace(next) && LogSanitizer::IsSecretKey(_nameView)) {
            return MaskValue(after, 0, kOptionValueStops, false);
        }
        // .netrc's words, on one line or over several: "machine h login u password x", a default
        // entry, an account's password, a quoted value.
        if (after > end && next != '\0' && !IsSpace(next)) {
            const bool quoted = QuotedTokenAt(after);
            if (next != '"' && next != '\\' &&
                (EqualsLower(_nameView, "machine") || EqualsLower(_nameView, "login") || EqualsLower(_nameView, "default"))) {
                _netrc = true;
            } else if (_netrc && (EqualsLower(_nameView, "password") || EqualsLower(_nameView, "account")) &&
                       (quoted || (next != '"' && next != '\\'))) {
                return MaskValue(after, 0, kOptionValueStops, false, false);
            }
        }
        // Credentials after an authorization scheme wherever it stands, in any header or text,
        // after any blank or quote: "Bearer x", "basic\tx", "Bearer "x"",
        // "Digest username="u", response="x"".
        if (const auto scheme = SchemeOf(_nameView)) {
            const std::size_t credentials = SkipSchemeBlanks(_text, end);
            // A challenge's parameters (WWW-Authenticate: Digest realm="r") hold no credentials;
            // a token after its scheme is still masked.
            if (ChallengeBefore(at) && ParametersAt(credentials)) return end;
            if (*scheme != "digest" && QuotedTokenAt(credentials)) {
                const std::size_t token = QuoteAt(credentials)->at + 1;
                const std::size_t tokenEnd = EndOfBareValue(_text, token, kPairValueStops);
                Mask(token, tokenEnd);
                return tokenEnd;
            }
            if (credentials > end && credentials < _text.size() && !IsSpace(_text[credentials]) && _text[credentials] != '"') {
                return AtCredentials(credentials, *scheme);
            }
        }
        return end;
    }

    // Whether a scheme at `at` is a challenge's (WWW-Authenticate: Digest realm="r", nonce="n";
    // Proxy-Authenticate): a server's offer.
    bool ChallengeBefore(std::size_t at) const {
        std::size_t end = at;
        while (end > 0 && (_text[end - 1] == ' ' || _text[end - 1] == '\t' || _text[end - 1] == ':' || _text[end - 1] == '=' ||
                           _text[end - 1] == '"' || _text[end - 1] == '\\')) {
            --end;
        }
        std::size_t start = end;
        while (start > 0 && IsKeyCharacter(_text[start - 1])) --start;
        return end > start && EndsWithLower(_text.substr(start, end - start), "authenticate");
    }

    // A quote at `at` with a token's character after it: a value in quotes ("Bearer "x"",
    // password "x"), not the quote that ends the text holding the word ({"a":"Bearer ","b":1}).
    bool QuotedTokenAt(std::size_t at) const {
        if (at >= _text.size() || (_text[at] != '"' && _text[at] != '\\' && _text[at] != '\'')) return false;
        const auto quote = QuoteAt(at);
        if (!quote || quote->at + 1 >= _text.size()) return false;
        const char first = _text[quote->at + 1];
        return IsKeyCharacter(first) || first == '+' || first == '/' || static_cast<unsigned char>(first) >= 0x80;
    }

    // Authorization and Proxy-Authorization, as a header, a pair or a key.
    static bool IsCredentialHeader(std::string_view name) { return EndsWithLower(name, "authorization"); }

    // A working folder's pair ("PWD=/home/u" in an environment listing): a path for its value,
    // no other pair before it on its line, and none in its value. Where the path ends, or npos.
    std::size_t WorkingFolderEnd(std::size_t nameAt, std::size_t valueAt) const {
        // The path's slash may be escaped as JSON writers do ("PWD=\/home\/u"); a Windows path
        // starts with its drive ("PWD=C:\Users\u").
        const bool drive = valueAt + 2 < _text.size() && _text[valueAt + 1] == ':' && (_text[valueAt + 2] == '\\' || _text[valueAt + 2] == '/') &&
                           Lower(_text[valueAt]) >= 'a' && Lower(_text[valueAt]) <= 'z';
        if (valueAt >= _text.size() || (_text[valueAt] != '~' && !drive && AfterSlash(_text, valueAt) == std::string_view::npos)) {
            return std::string_view::npos;
        }
        std::size_t before = nameAt;
        while (before > 0 && (_text[before - 1] == ' ' || _text[before - 1] == '\t')) --before;
        if (before > 0 && (_text[before - 1] == ';' || _text[before - 1] == '&' || _text[before - 1] == ',')) return std::string_view::npos;
        const std::size_t valueEnd = EndOfBareValue(_text, valueAt, kOptionValueStops);
        return _text.substr(valueAt, valueEnd - valueAt).find(';') == std::string_view::npos ? valueEnd : std::string_view::npos;
    }

    // A folded line at `at`: a line end with a blank or a tab after it (as they stand or escaped):
    // where the continuation's text starts, or npos.
    std::size_t FoldAt(std::size_t at) const {
        if (!LineEndAt(at)) return std::string_view::npos;
        const std::size_t past = PastLineEnd(at);
        if (past >= _text.size()) return std::string_view::npos;
        if (_text[past] == ' ' || _text[past] == '\t') return past;
        if (_text[past] == '\\') {
            const std::size_t letter = past + BackslashesFrom(_text, past);
            if (letter < _text.size() && _text[letter] == 't') return past;
        }
        return std::string_view::npos;
    }

    // Where the value of a credential header that starts at `at` ends: at the end of its line, its
    // folded continuation lines with it, whatever its scheme and parameters hold (quotes of its
    // own, blanks around "="); at the quote that ends the string holding it; in a pair
    // ("Authorization=Bearer x&n=1") also where the next pair begins.
    std::size_t EndOfHeaderValue(std::size_t at, bool pair) const {
        // The depth of a quoted parameter's value being read, if one is (a plain number, not an
        // optional: g++ 12 at -O2 takes an optional's value here for one read uninitialised).
        constexpr std::size_t kNone = std::string_view::npos;
        std::size_t inner = kNone;
        std::size_t i = at;
        while (i < _text.size()) {
            const char c = _text[i];
            if (LineEndAt(i)) {
                const std::size_t fold = FoldAt(i);
                if (fold == std::string_view::npos) return i;
                i = fold;
                continue;
            }
            if (c == '"' || c == '\\') {
                const auto quote = QuoteAt(i);
                if (!quote) {
                    // A backslash escapes the sign after it, but no line end as it stands: a
                    // value cut after a backslash ends at its line's end, not on the next line.
                    i += BackslashesFrom(_text, i);
                    if (i < _text.size() && _text[i] != '\r' && _text[i] != '\n') ++i;
                    continue;
                }
                if (inner != kNone) {
                    if (quote->depth < inner) return quote->start;
                    if (quote->depth == inner) inner = kNone;
                } else if (OpensQuotedValue(at, *quote)) {
                    inner = quote->depth;
                } else {
                    return quote->start;
                }
                i = quote->at + 1;
                continue;
            }
            if (pair && inner == kNone && (c == '&' || c == ';') && NextPairAt(SkipBlanks(_text, i + 1))) return i;
            ++i;
        }
        // A run of backslashes at the text's end is passed with the sign it escapes, one past it.
        return std::min(i, _text.size());
    }

    // Whether a quote in a header's value opens a quoted value of its own (after "=", after a
    // word and a blank, or first) rather than ends the string that holds the header.
    bool OpensQuotedValue(std::size_t valueAt, const Quote& quote) const {
        std::size_t before = quote.start;
        while (before > valueAt && (_text[before - 1] == ' ' || _text[before - 1] == '\t')) --before;
        // After "=" a quote opens a parameter's value whatever its first character (realm="",
        // uri="*", opaque=" x"), unless what follows it is the structure around a JSON string
        // that ends there.
        if (before > valueAt && _text[before - 1] == '=') {
            const std::size_t next = SkipBlanks(_text, quote.at + 1);
            return next < _text.size() && std::string_view(",:}]").find(_text[next]) == std::string_view::npos;
        }
        if (!QuotedTokenAt(quote.start)) return false;
        if (before == valueAt) return true;
        return _text[before - 1] == ',' || before < quote.start;
    }

    std::size_t MaskHeaderValue(std::size_t at, bool pair) {
        const std::size_t end = EndOfHeaderValue(at, pair);
        if (end > at) Mask(at, end);
        return std::max(end, at);
    }

    // A name and its sign at `at` ("user=", "n: ", "x%3D"): the next pair of a list.
    bool NextPairAt(std::size_t at) const {
        std::size_t end = at;
        while (end < _text.size() && BeginsName(end) && !EncodedEqualsAt(end)) end += _text[end] == '%' ? 3 : 1;
        if (end == at) return false;
        end = SkipBlanks(_text, end);
        if (end >= _text.size()) return false;
        return _text[end] == '=' || _text[end] == ':' || EncodedEqualsAt(end);
    }

    bool EncodedEqualsAt(std::size_t at) const {
        return at + 2 < _text.size() && _text[at] == '%' && _text[at + 1] == '3' && Lower(_text[at + 2]) == 'd';
    }

    // Where a secret pair's bare value ends: it runs on past a stop sign ("&", ";", ",", a blank,
    // written as they stand or as escapes) unless the next pair, an option or a tag's end follows
    // it; a quote and a line end end it. More is masked, never less: "password=S3&CR3T" whole.
    std::size_t EndOfPairValue(std::size_t from) const {
        std::size_t i = from;
        while (i < _text.size()) {
            const char c = _text[i];
            if (c == '"' || c == '\r' || c == '\n') return i;
            // A single quote inside a word is one of its characters ("S3'CR3T", as .NET's writer
            // escapes it, "S3\u0027CR3T"); one with no word after it closes a quoted text.
            if (c == '\'' && (i + 1 >= _text.size() || !IsKeyCharacter(_text[i + 1]))) return i;
            if (c == '\\') {
                const std::size_t after = i + BackslashesFrom(_text, i);
                if (after >= _text.size()) return after;
                if (_text[after] == '"' || _text[after] == 'r' || _text[after] == 'n') return i;
                if (_text[after] == 't') {
                    const std::size_t next = SkipBlanks(_text, after + 1);
                    if (EndsPairValueAt(next)) return i;
                    i = next;
                    continue;
                }
                i = after;
                continue;
            }
            if (c == '&' || c == ';' || c == ',' || c == ' ' || c == '\t') {
                const std::size_t next = SkipBlanks(_text, i + 1);
                if (EndsPairValueAt(next)) return i;
                i = next;
                continue;
            }
            ++i;
        }
        return i;
    }

    // What ends a pair's value after a stop sign: the text's or a line's end, a quote, the next
    // pair, an option, a tag's start or end.
    bool EndsPairValueAt(std::size_t at) const {
        if (at >= _text.size() || LineEndAt(at)) return true;
        const char c = _text[at];
        if (c == '"' || c == '\'' || c == '-' || c == '<' || c == '>' || c == '/') return true;
        if (c == '\\' && QuoteAt(at)) return true;
        return NextPairAt(at);
    }

    // The value of a form's part named by a secret (Content-Disposition: form-data;
    // name="password"), after the rest of its header line, a few more header lines and the
    // blank line: masked to the line end before its own boundary, whatever lines starting "--"
    // it holds. Its boundary is the one the line before the part's headers names, or else the
    // body's Content-Type ("boundary=..."); when neither is known, a line "--X" ends it that
    // ends the body ("--X--") or that header lines follow. Without its boundary, the value goes
    // to the text's end (to the end of the JSON string that holds the part, when its line ends
    // are escapes): more is masked, never less.
    std::optional<std::size_t> MaskPartValue(std::size_t at) {
        constexpr int kHeaderLines = 4;
        if (at >= _noPartFrom && at <= _noPartTo) return std::nullopt;
        std::size_t i = LineEndFrom(at);
        _noPartFrom = at;
        _noPartTo = i;
        for (int line = 0; line <= kHeaderLines; ++line) {
            if (line > 0) i = LineEndFrom(i);
            if (i >= _text.size()) return std::nullopt;
            const std::size_t next = PastLineEnd(i);
            if (!LineEndAt(next)) {
                i = next;
                continue;
            }
            const std::size_t value = PastLineEnd(next);
            const std::string_view boundary = PartBoundary(at);
            std::size_t end = _text.size();
            // A boundary not found from some place on is not looked for again from further on.
            if (!(value >= _noDelimiterFrom && boundary == _noDelimiterBoundary)) {
                for (end = value; end < _text.size();) {
                    end = NextLineEnd(end);
                    if (end >= _text.size()) break;
                    const std::size_t following = PastLineEnd(end);
                    if (DelimiterAt(following, boundary)) break;
                    end = following;
                }
                if (end >= _text.size()) {
                    _noDelimiterFrom = value;
                    _noDelimiterBoundary = boundary;
                }
            }
            if (end >= _text.size()) {
                if (*LineEndAt(next) > 0) return std::max(MaskToTheCut(value), value);
                end = _text.size();
            }
            if (end > value) Mask(value, end);
            return std::max(end, value);
        }
        return std::nullopt;
    }

    // A part's delimiter line at `at`: "--" and `boundary` (or, unknown, any text), then "--" for
    // the body's last, blanks, and its line's end.
    bool DelimiterAt(std::size_t at, std::string_view boundary) const {
        if (_text.substr(at, 2) != "--") return false;
        std::size_t i = at + 2;
        if (!boundary.empty()) {
            if (_text.substr(i, boundary.size()) != boundary) return false;
            i += boundary.size();
            if (_text.substr(i, 2) == "--") i += 2;
            i = SkipBlanks(_text, i);
            return i >= _text.size() || LineEndAt(i) || QuoteAt(i);
        }
        const std::size_t lineEnd = EndOfBareValue(_text, i, kLineValueStops);
        std::size_t last = lineEnd;
        while (last > i && (_text[last - 1] == ' ' || _text[last - 1] == '\t')) --last;
        if (last >= i + 3 && _text.substr(last - 2, 2) == "--") return true;
        return last > i && LineEndAt(lineEnd) && HeaderLineAt(PastLineEnd(lineEnd));
    }

    // A header line at `at`: a name and a colon after it ("Content-Disposition:").
    bool HeaderLineAt(std::size_t at) const {
        std::size_t end = at;
        while (end < _text.size() && IsKeyCharacter(_text[end])) ++end;
        return end > at && end < _text.size() && _text[end] == ':';
    }

    // Whether a line starts at `at`: the text's start, or after a line end as it stands or escaped.
    bool LineStartsAt(std::size_t at) const {
        if (at == 0 || _text[at - 1] == '\n' || _text[at - 1] == '\r') return true;
        return at >= 2 && (_text[at - 1] == 'n' || _text[at - 1] == 'r') && _text[at - 2] == '\\';
    }

    // The boundary of the part whose header line holds `at`: what the delimiter line above its
    // header lines names ("--b"), or the body's "boundary=" read before; empty when unknown. The
    // lines above are looked at within a few hundred bytes only.
    std::string_view PartBoundary(std::size_t at) const {
        constexpr std::size_t kLookBack = 1024;
        constexpr int kHeaderLines = 4;
        const std::size_t floor = at > kLookBack ? at - kLookBack : 0;
        std::size_t start = at;
        while (start > floor && !LineStartsAt(start)) --start;
        for (int line = 0; line <= kHeaderLines && start > floor; ++line) {
            // Back over the line end before this line, as it stands or escaped ("\r\n").
            std::size_t end = start;
            for (int k = 0; k < 2 && end > floor; ++k) {
                if (_text[end - 1] == '\n' || _text[end - 1] == '\r') {
                    --end;
                } else if (end >= floor + 2 && (_text[end - 1] == 'n' || _text[end - 1] == 'r') && _text[end - 2] == '\\') {
                    end -= 1 + BackslashesBefore(_text, end - 1);
                }
            }
            start = end;
            while (start > floor && !LineStartsAt(start)) --start;
            if (!LineStartsAt(start)) break;
            if (_text.substr(start, 2) == "--") {
                while (end > start + 2 && (_text[end - 1] == ' ' || _text[end - 1] == '\t')) --end;
                if (end > start + 2) return _text.substr(start + 2, end - start - 2);
                break;
            }
            if (!HeaderLineAt(start)) break;
        }
        return _boundary;
    }

    // A body's "boundary=" parameter at `valueAt` (quoted or bare): kept for the parts after it.
    void KeepBoundary(std::size_t valueAt) {
        if (const auto quote = QuoteAt(valueAt)) {
            const Quoted value = ReadQuoted(*quote);
            if (value.closed && value.contentEnd > value.contentStart) {
                _boundary = _text.substr(value.contentStart, value.contentEnd - value.contentStart);
            }
            return;
        }
        const std::size_t end = EndOfBareValue(_text, valueAt, "; \t\r\n,");
        if (end > valueAt) _boundary = _text.substr(valueAt, end - valueAt);
    }

    static std::optional<std::string_view> SchemeOf(std::string_view name) {
        for (auto scheme : kAuthSchemes) {
            if (EqualsLower(name, scheme)) return scheme;
        }
        return std::nullopt;
    }

    // Whether name=value pairs start at `at` (a scheme's parameters), not a token that ends in
    // base64's "=" padding. Blanks may stand around "=" (username = "u"); after a token's padding
    // only a quoted value may follow them.
    bool ParametersAt(std::size_t at) const { return ParameterValueAt(at) != std::string_view::npos; }

    // Where the value of a scheme's parameter at `at` starts, or npos when none stands there.
    std::size_t ParameterValueAt(std::size_t at) const {
        std::size_t end = at;
        while (end < _text.size() && IsKeyCharacter(_text[end])) ++end;
        if (end == at) return std::string_view::npos;
        const std::size_t equals = SkipBlanks(_text, end);
        if (equals + 1 >= _text.size() || _text[equals] != '=') return std::string_view::npos;
        const std::size_t value = SkipBlanks(_text, equals + 1);
        if (value >= _text.size()) return std::string_view::npos;
        const char first = _text[value];
        const bool quoted = first == '\'' || ((first == '"' || first == '\\') && QuoteAt(value).has_value());
        if (quoted) return value;
        return IsKeyCharacter(first) && (value == equals + 1 || equals > end) ? value : std::string_view::npos;
    }

    // Blanks, and a folded line's end with them: where a scheme's next parameter may start.
    std::size_t SkipFoldedBlanks(std::size_t at) const {
        at = SkipBlanks(_text, at);
        if (const std::size_t fold = FoldAt(at); fold != std::string_view::npos) at = SkipSchemeBlanks(_text, fold);
        return at;
    }

    // The credentials after a scheme at `at`: a token masked whole, or parameters each with its
    // value masked (a digest's are only ever parameters: "digest mismatch" holds none).
    std::size_t AtCredentials(std::size_t at, std::string_view scheme) {
        if (!ParametersAt(at)) {
            if (scheme == "digest") return at;
            const std::size_t end = EndOfBareValue(_text, at, kPairValueStops);
            if (end > at) Mask(at, end);
            return end;
        }
        for (std::size_t valueAt = ParameterValueAt(at); valueAt != std::string_view::npos; valueAt = ParameterValueAt(at)) {
            const auto quote = QuoteAt(valueAt);
            at = MaskValue(valueAt, 0, kPairValueStops, false, false);
            if (quote) {
                // Past the value's closing quote, when it closed with one of its own (not when
                // its last line is to be read again).
                const auto close = QuoteAt(at);
                if (!close || close->kind != quote->kind || close->depth != quote->depth) return at;
                at = close->at + 1;
            }
            at = SkipBlanks(_text, at);
            if (at >= _text.size() || _text[at] != ',') return at;
            at = SkipFoldedBlanks(at + 1);
        }
        return at;
    }

    // At the ":" of a URL's "://": the user information masked, its password when it has one,
    // else whole (a token may stand as the user). Where the text goes on.
    std::size_t AtColon(std::size_t colon) {
        const std::size_t first = AfterSlash(_text, colon + 1);
        if (first == std::string_view::npos) return colon + 1;
        const std::size_t authority = AfterSlash(_text, first);
        if (authority == std::string_view::npos) return colon + 1;
        std::size_t end = authority;
        while (end < _text.size() && std::string_view("/?#\\\"' \t\r\n<>").find(_text[end]) == std::string_view::npos) ++end;
        const std::size_t at = _text.substr(authority, end - authority).rfind('@');
        if (at == std::string_view::npos || at == 0) return authority;
        const std::string_view information = _text.substr(authority, at);
        const std::size_t separator = information.find(':');
        Mask(separator == std::string_view::npos ? authority : authority + separator + 1, authority + at);
        return authority + at + 1;
    }

    // An element whose name is a secret's: its content and a "value" attribute are masked.
    std::size_t AtTagStart(std::size_t at) {
        _valueIsSecret = false;
        _contentIsSecret = false;
        std::size_t end = at + 1;
        while (end < _text.size() && (IsKeyCharacter(_text[end]) || _text[end] == ':')) ++end;
        if (end == at + 1 || !IsAlnum(_text[at + 1]) || !(Lower(_text[at + 1]) >= 'a' && Lower(_text[at + 1]) <= 'z')) return at + 1;
        // Where its start tag closes, for an attribute that names a secret inside it.
        _contentByAttribute = false;
        _openTagStart = at;
        _openTagName = _text.substr(at + 1, end - at - 1);
        _openTagClose = _text.find('>', end);
        if (const std::size_t next = _text.find('<', end); next < _openTagClose) _openTagClose = std::string_view::npos;
        if (LogSanitizer::IsSecretKey(_text.substr(at + 1, end - at - 1))) {
            _contentIsSecret = true;
            _tagName = _text.substr(at + 1, end - at - 1);
            _tagStart = at;
            _valueIsSecret = true;
            _valueDepth = 0;
        }
        return end;
    }

    std::size_t AtTagEnd(std::size_t at) {
        if (_contentByAttribute && !_contentIsSecret && at == _openTagClose && _text[at - 1] != '/') {
            // An element a secret's name or key attribute names: its content to its own end tag
            // (none further on: its content is not looked at, as an HTML input's is not).
            _contentByAttribute = false;
            _valueIsSecret = false;
            const std::size_t end = OwnEndTagOfNamed(at + 1, _openTagName);
            if (end == std::string_view::npos) return at + 1;
            if (end > at + 1) Mask(at + 1, end);
            return end;
        }
        _contentByAttribute = false;
        const bool content = _contentIsSecret && at > 0 && _text[at - 1] != '/';
        _contentIsSecret = false;
        _valueIsSecret = false;
        if (!content) return at + 1;
        // Content to its own end tag, nested elements of its name counted, whatever it holds
        // (<password><b>x</b>y</password>, lines, CDATA, comments). Cut before it (its name's end
        // tags all close elements inside it), to the cut; without one, to the next end tag;
        // without any further on, to the cut: so a value's end is never shown.
        if (!_endTags) IndexEndTags();
        if (const auto known = _endTags->endOf.find(_tagStart); known != _endTags->endOf.end()) {
            if (known->second != std::string_view::npos && known->second > at) {
                if (known->second > at + 1) Mask(at + 1, known->second);
                return known->second;
            }
            if (known->second == std::string_view::npos && OwnEndTagFrom(at + 1, _tagName) != std::string_view::npos) {
                return MaskToTheCut(at + 1);
            }
        }
        // An element the index did not take for one (its start tag within what it read as a
        // comment or CDATA) goes to the first end tag of its name; one of its name that starts
        // before that and reaches past it is read again by its own rule.
        std::size_t end = OwnEndTagFrom(at + 1, _tagName);
        if (end != std::string_view::npos) {
            if (end > at + 1) Mask(at + 1, end);
            return std::max(FirstElementReachingPast(at + 1, end), at + 1);
        }
        end = EndTagFrom(at + 1);
        if (end == std::string_view::npos) return MaskToTheCut(at + 1);
        if (end > at + 1) Mask(at + 1, end);
        // A secret element that starts within what was masked reads its content by its own rule
        // (to its own end tag, which may lie past this mask's end, or to the cut): read again
        // from the first one that reaches past it, whatever ended within the mask after it.
        return std::max(FirstElementReachingPast(at + 1, end), at + 1);
    }

    // The first start tag in [from, to) of a secret element whose content reaches past `to`:
    // closed by its own end tag after it, or never closed while end tags of its name stand
    // further on (its content then goes to the cut); `to` when none. The tags of one stretch are
    // looked for once: every stretch that ends at the same end tag lies within the first one.
    std::size_t FirstElementReachingPast(std::size_t from, std::size_t to) {
        if (to != _reachingTo || from < _reachingFrom) {
            _reachingTo = to;
            _reachingFrom = from;
            _reaching.clear();
            for (std::size_t i = _text.find('<', from); i < to; i = _text.find('<', i + 1)) {
                std::size_t end = i + 1;
                while (end < _text.size() && (IsKeyCharacter(_text[end]) || _text[end] == ':')) ++end;
                if (end == i + 1 || !(Lower(_text[i + 1]) >= 'a' && Lower(_text[i + 1]) <= 'z')) continue;
                const std::string_view name = _text.substr(i + 1, end - i - 1);
                if (!LogSanitizer::IsSecretKey(name)) continue;
                const auto known = _endTags->endOf.find(i);
                if (known == _endTags->endOf.end()) continue;
                if (known->second == std::string_view::npos ? OwnEndTagFrom(end, name) != std::string_view::npos
                                                            : known->second > to) {
                    _reaching.push_back(i);
                }
            }
        }
        const auto first = std::lower_bound(_reaching.begin(), _reaching.end(), from);
        return first == _reaching.end() ? to : *first;
    }

    // The end tags of secret elements, found in one pass over the text the first time a secret
    // element's content is read: where each name's end tags start, and the CDATA sections and
    // comments (whose text holds no tags).
    struct EndTags {
        struct OfName {
            std::vector<std::size_t> at;
            // No end tag of this name stands at or after it.
            std::size_t noneFrom = std::string_view::npos;
        };
        std::unordered_map<std::string, OfName> byName;
        std::vector<std::pair<std::size_t, std::size_t>> sections;  // start, and past its end
        // The end tag of each start tag of a secret element, nested elements of its name counted
        // (<password><password>a</password>b</password>); npos for one that is never closed.
        std::unordered_map<std::size_t, std::size_t> endOf;
        // Start tags of each name not closed yet, as the index passes them.
        std::unordered_map<std::string, std::vector<std::size_t>> open;
    };

    static std::string Lowered(std::string_view name) {
        std::string lowered(name);
        for (char& c : lowered) c = Lower(c);
        return lowered;
    }

    void IndexEndTags() {
        _endTags.emplace();
        constexpr std::string_view kCdataStart = "<![CDATA[";
        constexpr std::string_view kCdataEnd = "]]>";
        constexpr std::string_view kCommentStart = "<!--";
        constexpr std::string_view kCommentEnd = "-->";
        // A section that never closes hides nothing: what follows its start is read as tags. Its
        // close is looked for once at most in vain.
        bool cdataCloses = true;
        bool commentCloses = true;
        for (std::size_t i = _text.find('<'); i != std::string_view::npos; i = _text.find('<', i + 1)) {
            const bool cdata = _text.substr(i, kCdataStart.size()) == kCdataStart;
            const bool comment = !cdata && _text.substr(i, kCommentStart.size()) == kCommentStart;
            if ((cdata && cdataCloses) || (comment && commentCloses)) {
                const std::string_view close = cdata ? kCdataEnd : kCommentEnd;
                const std::size_t found = _text.find(close, i + (cdata ? kCdataStart : kCommentStart).size());
                if (found == std::string_view::npos) {
                    (cdata ? cdataCloses : commentCloses) = false;
                    continue;
                }
                _endTags->sections.emplace_back(i, found + close.size());
                i = found + close.size() - 1;
                continue;
            }
            const std::size_t name = AfterSlash(_text, i + 1);
            if (name == std::string_view::npos) {
                IndexStartTag(i);
                continue;
            }
            std::size_t nameEnd = name;
            while (nameEnd < _text.size() && (IsKeyCharacter(_text[nameEnd]) || _text[nameEnd] == ':')) ++nameEnd;
            const std::string_view tag = _text.substr(name, nameEnd - name);
            if (tag.empty() || !LogSanitizer::IsSecretKey(tag)) continue;
            const std::string lowered = Lowered(tag);
            _endTags->byName[lowered].at.push_back(i);
            if (auto open = _endTags->open.find(lowered); open != _endTags->open.end() && !open->second.empty()) {
                _endTags->endOf[open->second.back()] = i;
                open->second.pop_back();
            }
            i = nameEnd - 1;
        }
    }

    // A secret element's start tag at `at` (not one that closes itself, <password/>), kept to be
    // matched with its end tag. Its attributes are read up to the next "<" at most.
    void IndexStartTag(std::size_t at) {
        std::size_t nameEnd = at + 1;
        while (nameEnd < _text.size() && (IsKeyCharacter(_text[nameEnd]) || _text[nameEnd] == ':')) ++nameEnd;
        if (nameEnd == at + 1 || !(Lower(_text[at + 1]) >= 'a' && Lower(_text[at + 1]) <= 'z')) return;
        const std::string_view tag = _text.substr(at + 1, nameEnd - at - 1);
        if (!LogSanitizer::IsSecretKey(tag)) return;
        std::size_t close = nameEnd;
        while (close < _text.size() && _text[close] != '>' && _text[close] != '<') ++close;
        if (close < _text.size() && _text[close] == '>' && _text[close - 1] == '/') return;
        _endTags->endOf[at] = std::string_view::npos;
        _endTags->open[Lowered(tag)].push_back(at);
    }

    // Where the first end tag of the element `name` (compared without regard to case) starts at
    // or after `at`, outside any CDATA section or comment that opens after `at`; npos when there
    // is none. Each lookup moves past the end tags it passes, and a name found to have none is
    // not looked for again, so the cost stays linear.
    // The first end tag of `name` at or after `at` ("</setting>"), for an element that no
    // secret's name names; npos when none stands further on (looked for once in vain a name).
    std::size_t OwnEndTagOfNamed(std::size_t at, std::string_view name) {
        const std::string lowered = Lowered(name);
        if (const auto none = _noNamedEndTagFrom.find(lowered); none != _noNamedEndTagFrom.end() && at >= none->second) {
            return std::string_view::npos;
        }
        for (std::size_t i = _text.find("</", at); i != std::string_view::npos; i = _text.find("</", i + 2)) {
            const std::size_t after = i + 2 + name.size();
            if (after < _text.size() && EqualsLower(_text.substr(i + 2, name.size()), lowered) &&
                (_text[after] == '>' || IsSpace(_text[after]))) {
                return i;
            }
        }
        _noNamedEndTagFrom[lowered] = at;
        return std::string_view::npos;
    }

    std::size_t OwnEndTagFrom(std::size_t at, std::string_view name) {
        if (!_endTags) IndexEndTags();
        const auto found = _endTags->byName.find(Lowered(name));
        if (found == _endTags->byName.end()) return std::string_view::npos;
        EndTags::OfName& tags = found->second;
        if (at >= tags.noneFrom) return std::string_view::npos;
        const auto& sections = _endTags->sections;
        for (auto next = std::lower_bound(tags.at.begin(), tags.at.end(), at); next != tags.at.end();) {
            const std::size_t candidate = *next;
            auto section = std::upper_bound(sections.begin(), sections.end(), candidate,
                                            [](std::size_t p, const std::pair<std::size_t, std::size_t>& s) { return p < s.first; });
            if (section != sections.begin() && (section - 1)->first >= at && (section - 1)->second > candidate) {
                next = std::lower_bound(next, tags.at.end(), (section - 1)->second);
                continue;
            }
            return candidate;
        }
        tags.noneFrom = at;
        return std::string_view::npos;
    }

    // Where the line that holds `at` ends (a line end as it stands or escaped), or the text's end.
    // The last answer is kept: the words of one long line ask it again and again.
    std::size_t LineEndFrom(std::size_t at) {
        if (at >= _lineFrom && at <= _lineEnd) return _lineEnd;
        const std::size_t i = NextLineEnd(at);
        _lineFrom = at;
        _lineEnd = i;
        return i;
    }

    // Where the first line end at or after `at` starts (as LineEndAt reads one), or the text's
    // end. A run of backslashes is passed in one step: either its first backslash starts an
    // escaped line end or none of them does, so a long run is not read again from each of them.
    std::size_t NextLineEnd(std::size_t at) const {
        while (at < _text.size()) {
            const char c = _text[at];
            if (c == '\r' || c == '\n') return at;
            if (c != '\\') {
                ++at;
                continue;
            }
            const std::size_t letter = at + BackslashesFrom(_text, at);
            if (letter < _text.size() && (_text[letter] == 'n' || _text[letter] == 'r')) return at;
            at = letter;
        }
        return _text.size();
    }

    // A line end at `at`, as it stands or escaped at any depth: the backslashes before its
    // letter (none when it stands as it is), or nothing.
    std::optional<std::size_t> LineEndAt(std::size_t at) const {
        if (at >= _text.size()) return std::nullopt;
        if (_text[at] == '\r' || _text[at] == '\n') return 0;
        if (_text[at] != '\\') return std::nullopt;
        const std::size_t letter = at + BackslashesFrom(_text, at);
        if (letter < _text.size() && (_text[letter] == 'n' || _text[letter] == 'r')) return letter - at;
        return std::nullopt;
    }

    // Past the line end at `at`; "\r\n" is one.
    std::size_t PastLineEnd(std::size_t at) const {
        std::size_t letter = at + *LineEndAt(at);
        const bool carriageReturn = _text[letter] == 'r' || _text[letter] == '\r';
        std::size_t past = letter + 1;
        if (carriageReturn) {
            if (const auto run = LineEndAt(past)) {
                letter = past + *run;
                if (_text[letter] == 'n' || _text[letter] == '\n') past = letter + 1;
            }
        }
        return past;
    }

    // A YAML block scalar's indicator at `at` ("|", ">-", "|+2"), after a tag or an anchor
    // ("!!str |", "&p |") and with nothing but a comment after it on its line: where the line
    // ends, or npos.
    std::size_t BlockScalarAt(std::size_t at) {
        for (int k = 0; k < 2 && at < _text.size() && (_text[at] == '!' || _text[at] == '&'); ++k) {
            // A run of backslashes in one step: it ends the line from its first one or not at all.
            while (at < _text.size() && _text[at] != ' ' && _text[at] != '\t' && !LineEndAt(at)) {
                at += _text[at] == '\\' ? BackslashesFrom(_text, at) : 1;
            }
            at = SkipBlanks(_text, at);
        }
        if (at >= _text.size() || (_text[at] != '|' && _text[at] != '>')) return std::string_view::npos;
        std::size_t i = at + 1;
        for (int k = 0; k < 2 && i < _text.size() && (_text[i] == '-' || _text[i] == '+' || (_text[i] >= '1' && _text[i] <= '9')); ++k) ++i;
        const std::size_t blanks = i;
        i = SkipBlanks(_text, i);
        if (i > blanks && i < _text.size() && _text[i] == '#') i = LineEndFrom(i);
        return LineEndAt(i) ? i : std::string_view::npos;
    }

    // The blanks before a key back to the start of its line; 0 when something else stands there.
    std::size_t IndentOf(std::size_t keyAt) const {
        std::size_t start = keyAt;
        while (start > 0 && _text[start - 1] == ' ') --start;
        if (start == 0 || _text[start - 1] == '\n' || _text[start - 1] == '\r') return keyAt - start;
        if ((_text[start - 1] == 'n' || _text[start - 1] == 'r') && start >= 2 && _text[start - 2] == '\\') return keyAt - start;
        return 0;
    }

    // Where a line of a block scalar ends: at a line end, or at the quote that ends the string
    // holding the block when its lines end in escapes (a quote of a lesser depth than theirs).
    std::size_t EndOfBlockLine(std::size_t at, std::size_t lineEscapes) const {
        std::size_t closing = 0;
        for (std::size_t run = lineEscapes; run > 1; run >>= 1) ++closing;
        std::size_t i = at;
        while (i < _text.size()) {
            const char c = _text[i];
            if (c == '\r' || c == '\n' || (c == '"' && lineEscapes > 0)) return i;
            if (c != '\\') {
                ++i;
                continue;
            }
            const std::size_t run = BackslashesFrom(_text, i);
            const std::size_t next = i + run;
            if (next >= _text.size()) return next;
            if (_text[next] == 'n' || _text[next] == 'r') return i;
            if (_text[next] == '"' && lineEscapes > 0 && DepthOfRun(run) <= closing) return i;
            i = next + 1;
        }
        return i;
    }

    // The lines of a YAML block scalar under a secret's key at `keyAt` whose indicator's line
    // ends at `lineEnd`: each line more indented than the key masked, as far as the first line
    // indented less than the block's first. Where the text goes on.
    std::size_t MaskBlockScalar(std::size_t keyAt, std::size_t lineEnd) {
        const std::size_t lineEscapes = *LineEndAt(lineEnd);
        const std::size_t keyIndent = IndentOf(keyAt);
        std::size_t blockIndent = 0;
        std::size_t at = lineEnd;
        while (LineEndAt(at)) {
            const std::size_t lineStart = PastLineEnd(at);
            std::size_t content = lineStart;
            while (content < _text.size() && _text[content] == ' ') ++content;
            const std::size_t end = EndOfBlockLine(content, lineEscapes);
            if (end == content) {
                at = end;
                continue;
            }
            const std::size_t indent = content - lineStart;
            if (blockIndent == 0 ? indent <= keyIndent : indent < blockIndent) break;
            if (blockIndent == 0) blockIndent = indent;
            Mask(content, end);
            at = end;
        }
        return at;
    }

    // Where the next end tag ("</", or "<\/" as JSON writers may escape it) starts, with CDATA
    // sections passed whole; npos when there is none. Once none was found, none is looked for
    // again, so each byte is looked at a bounded number of times whatever the tags.
    std::size_t EndTagFrom(std::size_t at) {
        if (at >= _noEndTagFrom) return std::string_view::npos;
        constexpr std::string_view kCdataStart = "<![CDATA[";
        constexpr std::string_view kCdataEnd = "]]>";
        for (std::size_t i = _text.find('<', at); i != std::string_view::npos; i = _text.find('<', i + 1)) {
            if (AfterSlash(_text, i + 1) != std::string_view::npos) return i;
            if (_text.substr(i, kCdataStart.size()) == kCdataStart) {
                const std::size_t close = _text.find(kCdataEnd, i + kCdataStart.size());
                if (close == std::string_view::npos) break;
                i = close + kCdataEnd.size() - 1;
            }
        }
        _noEndTagFrom = at;
        return std::string_view::npos;
    }

    // What is read (the text as its escapes spell it), and what is written (the text as it came).
    std::string_view _text;
    std::string_view _raw;
    const SpelledText* _spelled;
    std::string& _out;
    bool _masked = false;
    // Where the writing stands in the text as it came.
    std::size_t _copied = 0;
    // The name last read, decoded when it had escapes.
    std::string _name;
    std::string_view _nameView;
    // A name read ahead of the reading, decoded when it had escapes.
    std::string _ahead;
    // Where the "name" or "key" stands that the value read last belongs to.
    std::size_t _nameAfterValue = std::string_view::npos;
    // What the last look ahead for a value's name passed, and the names it found there, each with
    // whether it is a secret's.
    std::size_t _lookedAheadFrom = 0;
    std::size_t _lookedAheadTo = 0;
    std::vector<std::pair<std::size_t, bool>> _namesAhead;
    // A "value" of this depth belongs to a secret name given beside it.
    bool _valueIsSecret = false;
    std::size_t _valueDepth = 0;
    // The start tag being read names a secret: its content is masked.
    bool _contentIsSecret = false;
    std::string_view _tagName;
    std::size_t _tagStart = 0;
    // The start tag last read: where it starts, its name, and the ">" that closes it (npos when
    // another tag starts first or none follows).
    std::size_t _openTagStart = 0;
    std::string_view _openTagName;
    std::size_t _openTagClose = std::string_view::npos;
    bool _contentByAttribute = false;
    std::unordered_map<std::string, std::size_t> _noNamedEndTagFrom;
    std::optional<EndTags> _endTags;
    std::vector<StructureValue> _structureValues;
    // The secret elements that reach past the end tag at _reachingTo, of those whose start tags
    // stand from _reachingFrom to it.
    std::size_t _reachingFrom = 0;
    std::size_t _reachingTo = std::string_view::npos;
    std::vector<std::size_t> _reaching;
    // A .netrc's "machine" or "login" was read: its "password" word is a secret's name.
    bool _netrc = false;
    // No end tag stands at or after it.
    std::size_t _noEndTagFrom = std::string_view::npos;
    // The line LineEndFrom last read: from where, and where it ends.
    std::size_t _lineFrom = std::string_view::npos;
    std::size_t _lineEnd = 0;
    // No PEM block's END line stands at or after it.
    std::size_t _noPemEndFrom = std::string_view::npos;
    // A form's part was looked for from here to this line's end and not found.
    std::size_t _noPartFrom = std::string_view::npos;
    std::size_t _noPartTo = 0;
    // The boundary of a form's parts the text named last ("boundary=..."), and one found missing
    // from some place on.
    std::string_view _boundary;
    std::string_view _noDelimiterBoundary;
    std::size_t _noDelimiterFrom = std::string_view::npos;
};

// The text with every control character written as an escape, and the Unicode line and
// paragraph separators too: nothing quoted can end a log line or start one.
std::string EscapeControls(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 16);
    static constexpr char kHex[] = "0123456789abcdef";
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        const auto byte = static_cast<unsigned char>(c);
        if (byte == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) < 0xA0 &&
            static_cast<unsigned char>(text[i + 1]) >= 0x80) {
            // C1 controls (U+0080 to U+009F): U+0085 ends a line for some readers, U+009B starts
            // a terminal's control sequence.
            const auto second = static_cast<unsigned char>(text[i + 1]);
            out += "\\u00";
            out += kHex[second >> 4];
            out += kHex[second & 0xF];
            ++i;
        } else if (byte == 0xE2 && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
                   (static_cast<unsigned char>(text[i + 2]) & 0xFE) == 0xA8) {
            out += static_cast<unsigned char>(text[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
            i += 2;
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else if (IsControl(c)) {
            out += "\\u00";
            out += kHex[byte >> 4];
            out += kHex[byte & 0xF];
        } else {
            out += c;
        }
    }
    return out;
}

// One reading of a text: a text that starts as a JSON value does (an object, an array, a string
// that is the whole text; after a byte-order mark and blanks) is read by its structure, whatever
// follows (a cut, a trailing comma, a byte of no character, a lone surrogate, another value,
// text); each of its strings and keys with its escapes undone, by the reader, and a string that
// is JSON itself in turn. Any other text is read by the reader as it stands. Appends the text
// with its masks to `out`; whether anything was masked. `nesting` is how many structures deep
// the reading may still go, across the strings that hold JSON too.
bool MaskInto(std::string_view text, std::string& out, std::size_t nesting);

// A text that is no JSON, read by the reader.
bool MaskPlain(std::string_view text, std::string& out) {
    const std::optional<SpelledText> spelled = Spell(text);
    return Reader(text, spelled ? &*spelled : nullptr, out).Run();
}

// No message is read deeper by its structure: what stands deeper is read by the reader as text.
constexpr std::size_t kNesting = 64;
constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
constexpr std::string_view kQuotedMask = "\"***\"";

bool IsJsonSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::size_t SkipJsonSpace(std::string_view text, std::size_t at) {
    while (at < text.size() && IsJsonSpace(text[at])) ++at;
    return at;
}

bool LiteralAt(std::string_view text, std::size_t at) {
    for (const std::string_view literal : {std::string_view("true"), std::string_view("false"), std::string_view("null")}) {
        if (text.substr(at, literal.size()) == literal) return true;
    }
    return false;
}

// A number or a literal, written as it came: "1e2" and integers past 64 bits are no secrets.
bool IsPlainToken(std::string_view token) {
    if (token == "true" || token == "false" || token == "null") return true;
    return std::all_of(token.begin(), token.end(), [](char c) {
        return (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E';
    });
}

// Where a JSON string whose quote stands at `at` ends: past its closing quote, or the text's end
// when it is cut; whether it holds escapes.
struct JsonString {
    std::string_view raw;  // between its quotes
    std::size_t end;
    bool closed;
    bool escaped;
};

JsonString JsonStringAt(std::string_view text, std::size_t at) {
    bool escaped = false;
    for (std::size_t i = at + 1; i < text.size(); ++i) {
        if (text[i] == '"') return {text.substr(at + 1, i - at - 1), i + 1, true, escaped};
        if (text[i] == '\\') {
            escaped = true;
            ++i;
        }
    }
    return {text.substr(at + 1), text.size(), false, escaped};
}

// Whether a JSON value starts at `at`, as a message's text would hold one: an object whose first
// member is a quoted key (or none), an array whose first element is a value, or a string that
// is all the text holds. "[db]", "[2026-01-01] x", "{'a': 1}" and "{x}" are text.
bool JsonValueStartsAt(std::string_view text, std::size_t at) {
    if (at >= text.size()) return false;
    const char c = text[at];
    const std::size_t next = SkipJsonSpace(text, at + 1);
    if (c == '{') return next >= text.size() || text[next] == '"' || text[next] == '}';
    if (c == '[') {
        if (next >= text.size()) return true;
        const char d = text[next];
        return d == '"' || d == '{' || d == '[' || d == ']' || d == '-' || (d >= '0' && d <= '9') || LiteralAt(text, next);
    }
    if (c == '"') {
        const JsonString string = JsonStringAt(text, at);
        return string.closed && SkipJsonSpace(text, string.end) == text.size();
    }
    return false;
}

// Where the JSON value at `at` ends, read by the grammar its writer follows: a cut (the text ends
// inside it) and trailing commas are no fault ({"a":1,}); npos at anything else out of place (a
// quote left unescaped inside a string, a word that is no value, a member without its colon, a
// structure deeper than `nesting`): such a text is read as text. One pass, no allocation.
std::size_t JsonValueEnd(std::string_view text, std::size_t at, std::size_t nesting) {
    enum Expect { kValue, kValueOrClose, kKeyOrClose, kColon, kCommaOrClose };
    std::array<char, kNesting> open{};
    std::size_t depth = 0;
    Expect expect = kValue;
    std::size_t i = at;
    while (true) {
        i = SkipJsonSpace(text, i);
        if (i >= text.size()) return text.size();
        const char c = text[i];
        bool valueDone = false;
        if ((c == '}' || c == ']') && (expect == kKeyOrClose || expect == kValueOrClose || expect == kCommaOrClose)) {
            if (depth == 0 || open[depth - 1] != (c == '}' ? '{' : '[')) return std::string_view::npos;
            --depth;
            ++i;
            valueDone = true;
        } else if (expect == kKeyOrClose) {
            if (c != '"') return std::string_view::npos;
            i = JsonStringAt(text, i).end;
            expect = kColon;
        } else if (expect == kColon) {
            if (c != ':') return std::string_view::npos;
            ++i;
            expect = kValue;
        } else if (expect == kCommaOrClose) {
            if (c != ',') return std::string_view::npos;
            ++i;
            expect = open[depth - 1] == '{' ? kKeyOrClose : kValueOrClose;
        } else if (c == '"') {
            i = JsonStringAt(text, i).end;
            valueDone = true;
        } else if (c == '{' || c == '[') {
            if (depth >= nesting || depth >= open.size()) return std::string_view::npos;
            open[depth++] = c;
            ++i;
            expect = c == '{' ? kKeyOrClose : kValueOrClose;
        } else {
            std::size_t end = i;
            while (end < text.size() && std::string_view(",]}:\"{[ \t\r\n").find(text[end]) == std::string_view::npos) ++end;
            if (end == i || !IsPlainToken(text.substr(i, end - i))) return std::string_view::npos;
            i = end;
            valueDone = true;
        }
        if (valueDone) {
            if (depth == 0) return i;
            expect = kCommaOrClose;
        }
    }
}

// A JSON string's characters with its escapes undone, into `buffer`: a surrogate pair as its
// character, a lone surrogate as U+FFFD; an escape cut short or unknown kept as it came.
std::string_view DecodeJsonString(std::string_view raw, std::string& buffer) {
    buffer.clear();
    for (std::size_t i = 0; i < raw.size();) {
        if (raw[i] != '\\') {
            buffer += raw[i++];
            continue;
        }
        if (i + 1 >= raw.size()) break;
        const char e = raw[i + 1];
        std::uint32_t codePoint = 0;
        if (e == 'u' && HexQuad(raw, i + 2, codePoint)) {
            i += 6;
            std::uint32_t low = 0;
            if (codePoint >= 0xD800 && codePoint <= 0xDBFF && raw.substr(i, 2) == "\\u" && HexQuad(raw, i + 2, low) && low >= 0xDC00 &&
                low <= 0xDFFF) {
                codePoint = 0x10000 + ((codePoint - 0xD800) << 10) + (low - 0xDC00);
                i += 6;
            } else if (codePoint >= 0xD800 && codePoint <= 0xDFFF) {
                codePoint = 0xFFFD;
            }
            AppendUtf8(buffer, codePoint);
            continue;
        }
        switch (e) {
            case '"': case '\\': case '/': buffer += e; break;
            case 'b': buffer += '\b'; break;
            case 'f': buffer += '\f'; break;
            case 'n': buffer += '\n'; break;
            case 'r': buffer += '\r'; break;
            case 't': buffer += '\t'; break;
            default: buffer.append(raw.substr(i, 2)); break;
        }
        i += 2;
    }
    return buffer;
}

// `text` as a JSON string's characters: quotes and backslashes escaped, and control characters
// when `controls` (a string read decoded; one that came with them as they stand keeps them).
void AppendJsonEscaped(std::string& out, std::string_view text, bool controls) {
    static constexpr char kHex[] = "0123456789abcdef";
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (!controls) {
            out += c;
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else if (byte < 0x20) {
            out += "\\u00";
            out += kHex[byte >> 4];
            out += kHex[byte & 0xF];
        } else {
            out += c;
        }
    }
}

// Member names that say which secret a structure holds ({"name":"password","value":"x"},
// {"Key":"DbPassword","Value":"x"}).
bool NamesTheEntry(std::string_view key) {
    return EqualsLower(key, "name") || EqualsLower(key, "key") || EqualsLower(key, "header") || EqualsLower(key, "field") ||
           EqualsLower(key, "variable") || EqualsLower(key, "parameter") || EqualsLower(key, "property") ||
           EqualsLower(key, "setting");
}

// Members that hold the value an entry names: "value", "Value", "defaultValue", "values".
bool HoldsTheEntrysValue(std::string_view key) {
    return EndsWithLower(key, "value") || EqualsLower(key, "values") || EqualsLower(key, "val");
}

// A word that may name a header or a setting: "X-Api-Key", "db.password", "Cookie".
bool IsName(std::string_view text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return IsKeyCharacter(c) || c == ':'; });
}

bool IsPrivateMemberOfAWebKey(std::string_view key) {
    return key == "d" || key == "p" || key == "q" || key == "dp" || key == "dq" || key == "qi" || key == "k" || key == "oth";
}

// An option of an argument list that names a secret: one word ("--password").
bool IsSecretOption(std::string_view text) {
    if (text.empty() || text.front() != '-') return false;
    for (const char c : text) {
        if (IsSpace(c) || IsControl(c)) return false;
    }
    return LogSanitizer::IsSecretKey(text);
}

// Reads a text that starts as a JSON value by its structure, once from start to end, writing it
// as it came (blanks, signs, numbers and the strings nothing masked in) with its masks. What the
// structure shows is judged when the structure ends: an entry's value by the member that names
// it, before or after it ({"value":"x","type":"string","name":"password"}), a pair's second
// element ([["X-Api-Key","x"]]), a web key's private members; what was written of the structure is
// then written again once with those values masked, so each byte is written a bounded number of
// times per structure around it.
class JsonText {
public:
    JsonText(std::string_view text, std::string& out) : _text(text), _out(out) {}

    bool Run(std::size_t at, std::size_t nesting) {
        _out.append(_text.substr(0, at));
        while (at < _text.size()) {
            at = Value(at, nesting);
            const std::size_t next = SkipJsonSpace(_text, at);
            _out.append(_text.substr(at, next - at));
            at = next;
            if (at < _text.size() && (!JsonValueStartsAt(_text, at) || JsonValueEnd(_text, at, nesting) == std::string_view::npos)) {
                _masked = MaskPlain(_text.substr(at), _out) || _masked;
                break;
            }
        }
        return _masked;
    }

private:
    // The value at `at`, written; where the text goes on.
    std::size_t Value(std::size_t at, std::size_t nesting) {
        const char c = _text[at];
        if (c == '"') return String(at, nesting).end;
        if (c == '{' || c == '[') {
            if (nesting == 0) {
                _masked = MaskPlain(_text.substr(at), _out) || _masked;
                return _text.size();
            }
            return c == '{' ? Object(at, nesting - 1) : Array(at, nesting - 1);
        }
        return Token(at);
    }

    // A number or a literal, written as it came.
    std::size_t Token(std::size_t at) {
        const std::size_t end = TokenEnd(at);
        _out.append(_text.substr(at, end - at));
        return end;
    }

    std::size_t TokenEnd(std::size_t at) const {
        while (at < _text.size() && std::string_view(",]} \t\r\n").find(_text[at]) == std::string_view::npos) ++at;
        return at;
    }

    // A string at `at`, written: as it came when it holds no escape and nothing in it is masked,
    // else its characters decoded, masked and escaped again. Its characters, decoded, in
    // _decodedView until the next string.
    JsonString String(std::size_t at, std::size_t nesting) {
        const JsonString string = JsonStringAt(_text, at);
        _out += '"';
        if (string.escaped) {
            _decodedView = DecodeJsonString(string.raw, _decoded);
            _maskedText.clear();
            _masked = MaskInto(_decodedView, _maskedText, nesting) || _masked;
            AppendJsonEscaped(_out, _maskedText, true);
        } else {
            _decodedView = string.raw;
            const std::size_t start = _out.size();
            if (MaskInto(string.raw, _out, nesting)) {
                _masked = true;
                const std::string_view written = std::string_view(_out).substr(start);
                if (written.find_first_of("\"\\") != std::string_view::npos) {
                    const std::string masked(written);
                    _out.resize(start);
                    AppendJsonEscaped(_out, masked, false);
                }
            }
        }
        if (string.closed) _out += '"';
        return string;
    }

    // Past the value at `at` without writing it: a masked value, whatever it holds.
    std::size_t SkipValue(std::size_t at) const {
        const char c = _text[at];
        if (c == '"') return JsonStringAt(_text, at).end;
        if (c != '{' && c != '[') return TokenEnd(at);
        std::size_t depth = 0;
        for (std::size_t i = at; i < _text.size(); ++i) {
            const char d = _text[i];
            if (d == '"') {
                i = JsonStringAt(_text, i).end - 1;
            } else if (d == '{' || d == '[') {
                ++depth;
            } else if ((d == '}' || d == ']') && --depth == 0) {
                return i + 1;
            }
        }
        return _text.size();
    }

    // The mask of the value at `at`: a string's in its quotes, any other's alone.
    std::string_view MaskOf(std::size_t at) const { return _text[at] == '"' ? kQuotedMask : std::string_view(LogSanitizer::kMask); }

    // Masks the value at `at` whole; where the text goes on.
    std::size_t MaskWhole(std::size_t at) {
        _out += MaskOf(at);
        _masked = true;
        return SkipValue(at);
    }

    // What was written from `from` to `to` masked, once the structure that holds it is judged.
    struct Written {
        std::size_t from;
        std::size_t to;
        bool entrysValue;  // a member that holds the value an entry names
        bool webKeyMember;  // a web key's private member
        bool nameByKey;    // a "key" member that names the entry: a secret unless a value member is beside it
        std::string_view mask;
    };

    // Writes again, from `from` on, what was written with the spans `masked` says masked.
    void MaskWritten(std::size_t from, const std::vector<Written>& spans, const std::function<bool(const Written&)>& masked) {
        std::string rewritten;
        std::size_t at = from;
        for (const Written& span : spans) {
            if (!masked(span)) continue;
            if (rewritten.empty()) rewritten.reserve(_out.size() - from);
            rewritten.append(_out, at, span.from - at);
            rewritten += span.mask;
            at = span.to;
        }
        if (at == from) return;
        rewritten.append(_out, at, std::string::npos);
        _out.resize(from);
        _out += rewritten;
        _masked = true;
    }

    std::size_t Object(std::size_t at, std::size_t nesting) {
        const std::size_t start = _out.size();
        _out += '{';
        std::size_t i = at + 1;
        bool namedSecret = false;
        bool holdsValue = false;
        bool webKey = false;
        std::vector<Written> spans;
        while (true) {
            const std::size_t next = SkipJsonSpace(_text, i);
            _out.append(_text.substr(i, next - i));
            i = next;
            if (i >= _text.size()) break;
            const char c = _text[i];
            if (c == '}') {
                _out += '}';
                ++i;
                break;
            }
            if (c == ',') {
                _out += c;
                ++i;
                continue;
            }
            // The key, read as any text is ({"Authorization: Bearer x":1}), then judged decoded.
            bool secret = false;
            bool entryName = false;
            bool holds = false;
            bool webKeyMember = false;
            {
                i = String(i, nesting).end;
                const std::string_view key = _decodedView;
                secret = LogSanitizer::IsSecretKey(key);
                entryName = NamesTheEntry(key);
                holds = HoldsTheEntrysValue(key);
                webKeyMember = IsPrivateMemberOfAWebKey(key);
                webKey = webKey || key == "kty";
                holdsValue = holdsValue || holds;
            }
            const std::size_t colon = SkipJsonSpace(_text, i);
            _out.append(_text.substr(i, colon - i));
            i = colon;
            if (i >= _text.size() || _text[i] != ':') continue;
            _out += ':';
            const std::size_t value = SkipJsonSpace(_text, i + 1);
            _out.append(_text.substr(i + 1, value - i - 1));
            i = value;
            if (i >= _text.size()) break;
            const char v = _text[i];
            if (v == ',' || v == '}' || v == ']') continue;
            // The member that names an entry ("Key": "ApiKey" beside a "Value") is a name, read
            // as text; any other member a secret's name names goes whole.
            if (secret && !(entryName && v == '"')) {
                i = MaskWhole(i);
                continue;
            }
            const std::size_t from = _out.size();
            const std::size_t valueAt = i;
            if (v == '"') {
                i = String(i, nesting).end;
                namedSecret = namedSecret || (entryName && LogSanitizer::IsSecretKey(_decodedView));
            } else {
                i = Value(i, nesting);
            }
            if (holds || webKeyMember || secret) spans.push_back({from, _out.size(), holds, webKeyMember, secret, MaskOf(valueAt)});
        }
        if (!spans.empty()) {
            MaskWritten(start, spans, [&](const Written& span) {
                return (span.entrysValue && namedSecret) || (span.webKeyMember && webKey) || (span.nameByKey && !holdsValue);
            });
        }
        return i;
    }

    std::size_t Array(std::size_t at, std::size_t nesting) {
        const std::size_t start = _out.size();
        _out += '[';
        std::size_t i = at + 1;
        std::size_t count = 0;
        bool pair = false;      // the first element names a secret: ["X-Api-Key","x"], ["Cookie","a=1","b=2"]
        bool allNames = true;   // every element is a name: a list of names, no values
        bool maskNext = false;  // after a secret's option: ["app","--password","x"]
        std::vector<Written> rest;
        while (true) {
            const std::size_t next = SkipJsonSpace(_text, i);
            _out.append(_text.substr(i, next - i));
            i = next;
            if (i >= _text.size()) break;
            const char c = _text[i];
            if (c == ']') {
                _out += ']';
                ++i;
                break;
            }
            if (c == ',') {
                _out += c;
                ++i;
                continue;
            }
            if (maskNext) {
                maskNext = false;
                ++count;
                i = MaskWhole(i);
                continue;
            }
            const std::size_t from = _out.size();
            const std::size_t valueAt = i;
            if (c == '"') {
                i = String(i, nesting).end;
                maskNext = IsSecretOption(_decodedView);
                allNames = allNames && IsName(_decodedView);
                if (count == 0) pair = IsName(_decodedView) && LogSanitizer::IsSecretKey(_decodedView);
            } else {
                i = Value(i, nesting);
                allNames = false;
            }
            if (pair && count > 0) rest.push_back(Written{from, _out.size(), false, false, false, MaskOf(valueAt)});
            ++count;
        }
        // What follows a secret's name goes, unless the list holds names only and more than a
        // pair: a schema's "required":["password","name","email"] stays readable.
        if (pair && (count == 2 || !allNames)) MaskWritten(start, rest, [](const Written&) { return true; });
        return i;
    }

    std::string_view _text;
    std::string& _out;
    bool _masked = false;
    // The last string read, decoded.
    std::string _decoded;
    std::string_view _decodedView;
    std::string _maskedText;
};

// A word no rule can find anything in: letters, digits and "_", ".", "/", "+", "-" only (no sign
// a pair, a header, a tag, a URL's user or an escape needs, no blank a scheme, an option or a PEM
// label needs), and no token's start. Most keys and values of a message are such words.
bool IsInert(std::string_view text) {
    for (const char c : text) {
        if (!IsKeyCharacter(c) && c != '/' && c != '+') return false;
    }
    return text.find("eyJ") == std::string_view::npos;
}

bool MaskInto(std::string_view text, std::string& out, std::size_t nesting) {
    if (IsInert(text)) {
        out.append(text);
        return false;
    }
    std::size_t at = text.starts_with(kByteOrderMark) ? kByteOrderMark.size() : 0;
    at = SkipJsonSpace(text, at);
    if (JsonValueStartsAt(text, at) && JsonValueEnd(text, at, nesting) != std::string_view::npos) {
        return JsonText(text, out).Run(at, nesting);
    }
    return MaskPlain(text, out);
}

}  // namespace

bool LogSanitizer::IsSecretKey(std::string_view key) {
    // An option's dashes are not part of its name.
    while (!key.empty() && key.front() == '-') key.remove_prefix(1);
    // No secret's name is shorter ("key", "pwd", "sig"): most words of a text end here.
    if (key.size() < 3) return false;
    if (NamesSecret(key)) return true;
    // A secret's name with "Value" after it names the same secret.
    if (key.size() <= kValueSuffix.size() || !EndsWithLower(key, kValueSuffix)) return false;
    std::string_view name = key.substr(0, key.size() - kValueSuffix.size());
    while (!name.empty() && !IsAlnum(name.back())) name.remove_suffix(1);
    return !name.empty() && NamesSecret(name);
}

std::string LogSanitizer::Sanitize(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    MaskInto(text, out, kNesting);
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

std::string LogSanitizer::OneLine(std::string_view text) { return EscapeControls(ValidUtf8(Sanitize(text))); }

std::string LogSanitizer::Excerpt(std::string_view text) {
    if (text.size() <= kExcerptBytes) return OneLine(text);
    // Only what is shown is read, with the context its rules need past it: a message of any size
    // costs the same. A secret value cut short still reads as a value and is masked to the cut.
    const std::string masked = Sanitize(text.substr(0, kExcerptBytes + kExcerptContextBytes));
    if (masked.size() <= kExcerptBytes && text.size() <= kExcerptBytes + kExcerptContextBytes) {
        return EscapeControls(ValidUtf8(masked));
    }
    // The cut goes back to the start of a character it would split (three bytes back at most).
    std::size_t cut = std::min(kExcerptBytes, masked.size());
    for (std::size_t back = 0; back < 3 && cut > 0 && cut < masked.size() && (static_cast<unsigned char>(masked[cut]) & 0xC0) == 0x80;
         ++back) {
        --cut;
    }
    return EscapeControls(ValidUtf8(std::string_view(masked).substr(0, cut))) + "... (" + std::to_string(text.size()) + " bytes)";
}

}  // namespace Orvena::Common
