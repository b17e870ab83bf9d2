#pragma once
// The shares of a machine.
#include <string>
#include <vector>

#include "Platform/Windows/System/WinTypes.h"

namespace NetworkUtils {

struct ShareInfo {
    std::wstring name;
    std::wstring path;
    std::wstring remark;
};

class CShares {
public:
    // Every share of `server` (empty: this machine) at information level 2 or 502. A failure
    // of the enumeration throws KVWin32::CWin32Exception with its status.
    static std::vector<ShareInfo> EnumerateShares(const std::wstring& server, Platform::DWORD level = 2);
};

}  // namespace NetworkUtils
