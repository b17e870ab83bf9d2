#include "Platform/Windows/Files/Wildcard.h"

#include <string>
#include <vector>

#include "Platform/Windows/System/WideText.h"

namespace Platform {
namespace {

// The DOS wildcards a pattern turns into before matching.
constexpr wchar_t kDosStar = L'<';  // any run that does not pass the name's last dot
constexpr wchar_t kDosQm = L'>';    // one character; nothing at a dot or the end
constexpr wchar_t kDosDot = L'"';   // a dot, or nothing at the end

std::wstring Translate(std::wstring_view pattern) {
    std::wstring text(pattern);
    const bool endsStarDot = text.size() >= 2 && text.back() == L'.' && text[text.size() - 2] == L'*';
    if (!endsStarDot) {
        // Windows drops trailing dots and blanks of the name it searches for.
        while (!text.empty() && (text.back() == L'.' || text.back() == L' ')) text.pop_back();
    }
    if (text == L"*" || text == L"*.*") return L"*";
    std::wstring out;
    for (size_t i = 0; i < text.size(); ++i) {
        wchar_t c = text[i];
        if (c == L'?') {
            out += kDosQm;
        } else if (c == L'.' && i + 1 == text.size() && i >= 1 && text[i - 1] == L'*') {
            out.back() = kDosStar;  // "*." : names without a dot
        } else if (c == L'.' && i + 1 < text.size() && (text[i + 1] == L'?' || text[i + 1] == L'*')) {
            out += kDosDot;
        } else {
            out += c;
        }
    }
    return out;
}

}  // namespace

bool MatchesSearchPattern(std::wstring_view pattern, std::wstring_view name, bool caseSensitive) {
    const std::wstring expression = Translate(pattern);
    if (expression == L"*") return true;  // every listing of a whole folder
    const size_t m = expression.size();
    const size_t n = name.size();
    const size_t lastDot = name.rfind(L'.');
    // matches[i][j]: expression[i..] matches name[j..]
    std::vector<std::vector<char>> matches(m + 1, std::vector<char>(n + 1, 0));
    matches[m][n] = 1;
    for (size_t i = m; i-- > 0;) {
        const wchar_t e = expression[i];
        for (size_t j = n + 1; j-- > 0;) {
            const bool atEnd = j == n;
            bool result = false;
            switch (e) {
                case L'*':
                    result = matches[i + 1][j] || (!atEnd && matches[i][j + 1]);
                    break;
                case kDosStar:
                    result = matches[i + 1][j] || (!atEnd && j != lastDot && matches[i][j + 1]);
                    break;
                case kDosQm:
                    result = (atEnd || name[j] == L'.') ? matches[i + 1][j] : matches[i + 1][j + 1];
                    break;
                case kDosDot:
                    result = atEnd ? matches[i + 1][j] : (name[j] == L'.' && matches[i + 1][j + 1]);
                    break;
                default:
                    if (!atEnd) {
                        const bool same = caseSensitive ? e == name[j] : (e == name[j] || UpcaseChar(e) == UpcaseChar(name[j]));
                        result = same && matches[i + 1][j + 1];
                    }
                    break;
            }
            matches[i][j] = result ? 1 : 0;
        }
    }
    return matches[0][0] != 0;
}

}  // namespace Platform
