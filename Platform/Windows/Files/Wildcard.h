#pragma once
// The name matching of directory searches, with Windows' rules: '*' any run of characters,
// '?' one character, both ignoring case; the DOS rules that Windows keeps make "*.*" match
// every name, "*." the names without a dot, '?' match nothing at a dot or the end of the name
// (so "foo??.*" means "foo" and at most two more characters before the extension), and a dot
// before a wildcard also match the end of the name.
#include <string_view>

namespace Platform {

bool MatchesSearchPattern(std::wstring_view pattern, std::wstring_view name, bool caseSensitive = false);

}  // namespace Platform
