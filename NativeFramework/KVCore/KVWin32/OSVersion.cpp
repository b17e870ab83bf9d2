/*
 * Copies the machine's version settings into the object once, so later changes to them do not show
 * in it.
 */
#include "NativeFramework/KVCore/KVWin32/OSVersion.h"

#include "NativeFramework/KVCore/KVWin32/SystemSettings.h"
#include "NativeFramework/KVCore/KVWin32/Win32Exception.h"

namespace KVWin32 {

COSVersion::COSVersion() {
    const std::optional<SystemSettings> settings = ReadSystemSettings();
    // Keep this directly after the read: a call in between could replace the last error that is
    // thrown.
    if (!settings) KV_THROW_LAST_ERROR();
    m_language = settings->language;
    m_majorVersion = settings->majorVersion;
    m_minorVersion = settings->minorVersion;
    m_buildNumber = settings->buildNumber;
    m_platformId = settings->platformId;
    m_servicePack = settings->servicePack;
    m_servicePackMajor = settings->servicePackMajor;
    m_servicePackMinor = settings->servicePackMinor;
    m_suiteMask = settings->suiteMask;
    m_productType = settings->productType;
}

}  // namespace KVWin32
