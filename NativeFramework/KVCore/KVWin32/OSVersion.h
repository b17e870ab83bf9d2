#pragma once
// A snapshot of the Windows version the machine reports, taken at construction. Callers branch
// on the Windows numbers (6.1 and later, workstation or server), so the values are those of the
// emulated Windows in the machine's settings (SystemSettings.h), by default a current
// workstation.
#include <string>

#include "NativeFramework/KVCore/KVWin32/WinTypes.h"

namespace KVWin32 {

class COSVersion {
public:
    // Throws CWin32Exception with the last error when the version cannot be read.
    COSVersion();

    DWORD GetMajorVersion() const { return m_majorVersion; }
    DWORD GetMinorVersion() const { return m_minorVersion; }
    DWORD GetBuildNumber() const { return m_buildNumber; }
    DWORD GetPlatformId() const { return m_platformId; }
    const std::wstring& GetServicePack() const { return m_servicePack; }
    WORD GetServicePackMajor() const { return m_servicePackMajor; }
    WORD GetServicePackMinor() const { return m_servicePackMinor; }
    WORD GetSuiteMask() const { return m_suiteMask; }
    std::uint8_t GetProductType() const { return m_productType; }
    LANGID GetSystemDefaultLanguage() const { return m_language; }

private:
    LANGID m_language = 0;
    DWORD m_majorVersion = 0;
    DWORD m_minorVersion = 0;
    DWORD m_buildNumber = 0;
    DWORD m_platformId = 0;
    std::wstring m_servicePack;
    WORD m_servicePackMajor = 0;
    WORD m_servicePackMinor = 0;
    WORD m_suiteMask = 0;
    std::uint8_t m_productType = 0;
};

}  // namespace KVWin32
