#pragma once
// Path text of Windows form: backslash as the separator written, slash accepted where
// stated, drive letters, UNC paths and the long-path prefix "\\?\".
#include <string>

#include "NativeFramework/KVCore/KVCore/Exception.h"

namespace KVCore::IO {

class CPath {
public:
    // A non-empty path that does not end with a backslash gets one.
    static std::wstring AddBackslash(CTextRef path);
    // `path2` when it is rooted (a leading backslash or slash, or a colon second), else the two
    // joined by one backslash unless `path1` ends with a backslash, slash or colon. No
    // normalisation.
    static std::wstring Combine(CTextRef path1, CTextRef path2);
    // The path without its last component and the separator before it; a root stays.
    static std::wstring GetDirectoryName(CTextRef path);
    // The text after the last backslash, slash or colon.
    static std::wstring GetFileName(CTextRef path);
    // The full path (GetFullPathNameW), through the long-path form and back.
    static std::wstring GetFullPath(CTextRef path);
    // The long form of an existing path (GetLongPathNameW); a missing path throws.
    static std::wstring NormalizePath(CTextRef path);
    // The temporary folder, normalised.
    static std::wstring GetTempPathW();

    struct LongPath {
        std::wstring path;
        bool prefixed = false;
        bool unc = false;
    };
    // "\\?\" before an absolute path, "\\?\UNC\" in place of the two leading backslashes of a
    // UNC path; relative and already prefixed paths stay as they are.
    static LongPath AddLongPathPrefix(const std::wstring& path);

    struct SplitPath {
        std::wstring lastComponent;
        std::wstring leadingPart;  // keeps its final backslash
    };
    // Splits after the last backslash; without one the whole path is the component.
    static SplitPath SplitAtLastSeparator(const std::wstring& path);

    // A host name usable as the server of a UNC path: an IPv6 literal becomes its
    // ".ipv6-literal.net" form (':' to '-', '%' to 's'); other names stay.
    static std::wstring MakeUncHostName(CTextRef host);
};

}  // namespace KVCore::IO
