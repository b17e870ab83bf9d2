#include "Base/Common/LogMessage.h"

#include <vector>

namespace Orvena::Common {
namespace {

bool IsIdentifierChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// Length of the operator symbol that follows "operator" at `pos` (including the "()" of the
// call operator), so that its brackets are not taken for nesting.
size_t OperatorSymbolLength(std::string_view text, size_t pos) {
    size_t i = pos;
    while (i < text.size() && text[i] == ' ') ++i;
    if (text.compare(i, 2, "()") == 0) return i + 2 - pos;
    if (text.compare(i, 2, "[]") == 0) return i + 2 - pos;
    while (i < text.size() && text[i] != '(') ++i;
    return i - pos;
}

// Splits `text` at "::" outside brackets; operator symbols are kept whole.
std::vector<std::string_view> SplitScopes(std::string_view text) {
    std::vector<std::string_view> parts;
    int depth = 0;
    size_t start = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text.compare(i, 8, "operator") == 0 && (i == 0 || !IsIdentifierChar(text[i - 1])) &&
            (i + 8 >= text.size() || !IsIdentifierChar(text[i + 8]))) {
            i += 8 + OperatorSymbolLength(text, i + 8) - 1;
            continue;
        }
        char c = text[i];
        if (c == '(' || c == '<' || c == '[' || c == '{') {
            ++depth;
        } else if (c == ')' || c == '>' || c == ']' || c == '}') {
            --depth;
        } else if (depth == 0 && c == ':' && i + 1 < text.size() && text[i + 1] == ':') {
            parts.push_back(text.substr(start, i - start));
            start = i + 2;
            ++i;
        }
    }
    parts.push_back(text.substr(start));
    return parts;
}

// A scope element without its parameter list and what follows it ("F(int) const" gives "F").
std::string_view WithoutParameters(std::string_view part) {
    int depth = 0;
    for (size_t i = 0; i < part.size(); ++i) {
        if (part.compare(i, 8, "operator") == 0 && (i == 0 || !IsIdentifierChar(part[i - 1])) &&
            (i + 8 >= part.size() || !IsIdentifierChar(part[i + 8]))) {
            i += 8 + OperatorSymbolLength(part, i + 8) - 1;
            continue;
        }
        char c = part[i];
        if (c == '<' || c == '[' || c == '{') ++depth;
        if (c == '>' || c == ']' || c == '}') --depth;
        if (c == '(' && depth == 0) return part.substr(0, i);
    }
    return part;
}

}  // namespace

std::string QualifiedFunctionName(std::string_view pretty) {
    // Template arguments of the signature come as " [with T = ...]" at the end.
    if (auto with = pretty.rfind(" [with "); with != std::string_view::npos) pretty = pretty.substr(0, with);

    // The return type ends at the last blank outside brackets before the first parameter list.
    int depth = 0;
    size_t nameStart = 0;
    for (size_t i = 0; i < pretty.size(); ++i) {
        if (pretty.compare(i, 8, "operator") == 0 && (i == 0 || !IsIdentifierChar(pretty[i - 1])) &&
            (i + 8 >= pretty.size() || !IsIdentifierChar(pretty[i + 8]))) {
            i += 8 + OperatorSymbolLength(pretty, i + 8) - 1;
            continue;
        }
        char c = pretty[i];
        if (c == '(' && depth == 0) break;
        if (c == '(' || c == '<' || c == '[' || c == '{') ++depth;
        if (c == ')' || c == '>' || c == ']' || c == '}') --depth;
        if (c == ' ' && depth == 0) nameStart = i + 1;
    }
    pretty = pretty.substr(nameStart);

    std::string name;
    bool lastIsLambda = false;
    for (std::string_view part : SplitScopes(pretty)) {
        lastIsLambda = part.rfind("<lambda", 0) == 0;
        if (!name.empty()) name += "::";
        name += lastIsLambda ? part : WithoutParameters(part);
    }
    if (lastIsLambda) name += "::operator ()";
    return name;
}

}  // namespace Orvena::Common
