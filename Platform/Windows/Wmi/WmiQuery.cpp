/*
 * Turns WQL text into a WqlQuery by recursive descent over a single cursor. ParseWql picks the
 * shape by its first keyword and hands the same Reader on, so ParseSelect or ParseAssociators
 * continues right behind that word. The Reader's methods skip leading blanks themselves, which is
 * why the grammar code never mentions them. Both parsers end by demanding the end of the text, so
 * a query with an unknown tail is refused and not half understood.
 */
#include "Platform/Windows/Wmi/WmiQuery.h"

#include <cwctype>

#include "Platform/Windows/System/WideText.h"

namespace Platform::Wmi {
namespace {

bool IsBlank(wchar_t c) { return c == L' ' || c == L'\t' || c == L'\r' || c == L'\n'; }
bool IsNameChar(wchar_t c) { return std::iswalnum(c) || c == L'_'; }

// Keywords and the two ASSOCIATORS keys may come in any case, so the comparison used here has to
// ignore case.
bool SameWord(std::wstring_view a, std::wstring_view b) { return FileNamesEqual(a, b); }

// A cursor over the query text.
class Reader {
public:
    // Keeps only a view, so the text must outlive the reader. What the parsers return is copied
    // into strings of its own.
    explicit Reader(std::wstring_view text) : _text(text) {}

    void SkipBlanks() {
        while (_at < _text.size() && IsBlank(_text[_at])) ++_at;
    }
    bool AtEnd() {
        SkipBlanks();
        return _at == _text.size();
    }
    // A keyword must stand alone: not followed by a name character.
    bool Keyword(std::wstring_view word) {
        SkipBlanks();
        // _at never passes the end, so the subtraction cannot wrap. On a mismatch only blanks have
        // been consumed, which lets a caller try another keyword at the same place.
        if (_text.size() - _at < word.size() || !SameWord(_text.substr(_at, word.size()), word)) return false;
        // Without this test "SELECTED * FROM A" would pass as SELECT followed by a property "ED".
        if (_at + word.size() < _text.size() && IsNameChar(_text[_at + word.size()])) return false;
        _at += word.size();
        return true;
    }
    bool Symbol(wchar_t symbol) {
        SkipBlanks();
        if (_at < _text.size() && _text[_at] == symbol) {
            ++_at;
            return true;
        }
        return false;
    }
    // Returns an empty string when no name character follows; callers treat that as a missing
    // name. Keywords are not reserved here.
    std::wstring Name() {
        SkipBlanks();
        const std::size_t start = _at;
        while (_at < _text.size() && IsNameChar(_text[_at])) ++_at;
        return std::wstring(_text.substr(start, _at - start));
    }
    // Reads a quoted text or a whole number. Nothing means malformed, and the caller then gives up
    // the whole query, so the cursor's place no longer matters.
    std::optional<std::variant<std::int64_t, std::wstring>> Literal() {
        SkipBlanks();
        if (_at < _text.size() && (_text[_at] == L'\'' || _text[_at] == L'"')) {
            const wchar_t quote = _text[_at++];
            std::wstring value;
            while (_at < _text.size() && _text[_at] != quote) {
                // A backslash takes the next character as it is (\\ and \' in the collectors' ids).
                if (_text[_at] == L'\\') {
                    // A backslash as the last character has nothing to take, so the text counts as
                    // unterminated.
                    if (++_at == _text.size()) return std::nullopt;
                }
                value += _text[_at++];
            }
            if (_at == _text.size()) return std::nullopt;
            ++_at;
            return value;
        }
        const std::size_t start = _at;
        if (_at < _text.size() && _text[_at] == L'-') ++_at;
        std::int64_t value = 0;
        bool digits = false;
        while (_at < _text.size() && std::iswdigit(_text[_at])) {
            const int digit = _text[_at++] - L'0';
            // Tests before multiplying, so the signed value cannot overflow. With
            // 922337203685477580 read so far, a 7 gives INT64_MAX and passes, while an 8 lowers
            // the limit to 922337203685477579 and is refused.
            if (value > (INT64_MAX - digit) / 10) return std::nullopt;
            value = value * 10 + digit;
            digits = true;
        }
        // Refuses a lone "-" and a number running into a name, such as 2x.
        if (!digits || (_at < _text.size() && IsNameChar(_text[_at]))) {
            _at = start;
            return std::nullopt;
        }
        return _text[start] == L'-' ? -value : value;
    }
    // The object path between braces: up to the last closing brace before the next WHERE.
    std::optional<std::wstring> Braced() {
        SkipBlanks();
        if (_at == _text.size() || _text[_at] != L'{') return std::nullopt;
        // Searches from the end of the whole text, so a closing brace inside the path does not cut
        // it short. In "associators of {A.Id=1} where ..." the braces are at 15 and 22, which
        // gives the 6 characters "A.Id=1" and leaves the cursor at 23.
        const std::size_t close = _text.rfind(L'}');
        if (close == std::wstring_view::npos || close <= _at) return std::nullopt;
        std::wstring path(_text.substr(_at + 1, close - _at - 1));
        _at = close + 1;
        return path;
    }

private:
    std::wstring_view _text;
    std::size_t _at = 0;
};

std::expected<WqlQuery, std::string> ParseSelect(Reader& reader) {
    WqlQuery query;
    if (!reader.Symbol(L'*')) {
        do {
            // "SELECT FROM Win32_Battery" takes FROM as a property here and then fails on the
            // missing FROM. In "a,,b" the second name is empty and is refused.
            std::wstring property = reader.Name();
            if (property.empty()) return std::unexpected("a property name is missing in the SELECT list");
            query.properties.push_back(std::move(property));
        } while (reader.Symbol(L','));
    }
    if (!reader.Keyword(L"FROM")) return std::unexpected("FROM is missing");
    query.className = reader.Name();
    if (query.className.empty()) return std::unexpected("the class is missing");
    // Without a condition `where` stays unset, which tells "no WHERE" from a default WqlCondition.
    if (reader.AtEnd()) return query;
    if (!reader.Keyword(L"WHERE")) return std::unexpected("only WHERE may follow the class");
    WqlCondition condition;
    condition.property = reader.Name();
    if (condition.property.empty()) return std::unexpected("the WHERE property is missing");
    if (reader.Keyword(L"IS")) {
        // NOT is consumed before NULL is tried; IS NULL fails at the first of the two.
        if (!reader.Keyword(L"NOT") || !reader.Keyword(L"NULL")) return std::unexpected("only IS NOT NULL is understood");
        condition.kind = WqlCondition::Kind::IsNotNull;
    } else {
        if (!reader.Symbol(L'=')) return std::unexpected("only = and IS NOT NULL are understood");
        auto literal = reader.Literal();
        if (!literal) return std::unexpected("the WHERE literal is malformed");
        condition.literal = std::move(*literal);
    }
    // Catches a second condition such as "AND C = 3".
    if (!reader.AtEnd()) return std::unexpected("text after the WHERE condition");
    query.where = std::move(condition);
    return query;
}

std::expected<WqlQuery, std::string> ParseAssociators(Reader& reader) {
    WqlQuery query;
    query.kind = WqlQuery::Kind::Associators;
    if (!reader.Keyword(L"OF")) return std::unexpected("OF is missing");
    auto path = reader.Braced();
    if (!path || path->empty()) return std::unexpected("the object path is missing");
    // The path is kept as written: unlike a quoted literal, its backslash escapes are not undone.
    query.objectPath = std::move(*path);
    if (!reader.Keyword(L"WHERE")) return std::unexpected("WHERE is missing");
    const std::wstring key = reader.Name();
    // One flag decides which field receives the class; the other stays empty, and that is how a
    // reader of the query tells the two forms apart.
    const bool result = SameWord(key, L"ResultClass");
    if (!result && !SameWord(key, L"AssocClass")) return std::unexpected("only ResultClass and AssocClass are understood");
    if (!reader.Symbol(L'=')) return std::unexpected("= is missing");
    std::wstring className = reader.Name();
    if (className.empty()) return std::unexpected("the class is missing");
    (result ? query.resultClass : query.assocClass) = std::move(className);
    if (!reader.AtEnd()) return std::unexpected("text after the condition");
    return query;
}

}  // namespace

std::expected<WqlQuery, std::string> ParseWql(std::wstring_view text) {
    Reader reader(text);
    if (reader.Keyword(L"SELECT")) return ParseSelect(reader);
    if (reader.Keyword(L"ASSOCIATORS")) return ParseAssociators(reader);
    return std::unexpected("only SELECT and ASSOCIATORS OF are understood");
}

}  // namespace Platform::Wmi
