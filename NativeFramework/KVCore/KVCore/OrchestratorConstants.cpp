/*
 * Defines the process-wide constants and builds the default user-agent text. DefaultUserAgent
 * holds a pointer to MakeDefaultUserAgent, and its first read runs that function, which asks the
 * platform for the module, version, architecture and locales. Later reads return the same string.
 */
#include "NativeFramework/KVCore/KVCore/OrchestratorConstants.h"

#include "NativeFramework/KVCore/KVCore/Environment.h"
#include "NativeFramework/KVCore/KVCore/Globalization/LocaleName.h"
#include "NativeFramework/KVCore/KVCore/IO/Path.h"
#include "NativeFramework/KVCore/KVCore/String.h"
#include "NativeFramework/KVCore/KVWin32/Nls.h"
#include "NativeFramework/KVCore/KVWin32/OSVersion.h"
#include "NativeFramework/KVCore/KVWin32/PEModule.h"

namespace KVCore {

const wchar_t kOnlineStatusRetryJobNameFormat[] = L"LaunchKVDeployForOnlineStatusRetry (%s)";

const wchar_t* const OnlineStatusRetryJobNames[1] = {kOnlineStatusRetryJobNameFormat};

const std::vector<std::uint8_t> Utf8ByteOrderMark = {0xEF, 0xBB, 0xBF};

// Start-up stores just the two functions, so no platform call runs during static initialisation.
// The destroyer's delete matches the new in MakeDefaultUserAgent.
CLazyT<std::wstring> DefaultUserAgent(&httpDownload::MakeDefaultUserAgent, [](std::wstring* text) { delete text; });

}  // namespace KVCore

namespace httpDownload {
namespace {

// An architecture not listed still gives a word, so the field is never empty.
const wchar_t* ArchitectureName(KVWin32::WORD architecture) {
    switch (architecture) {
        case KVWin32::PROCESSOR_ARCHITECTURE_INTEL: return L"x86";
        case KVWin32::PROCESSOR_ARCHITECTURE_IA64: return L"IA64";
        case KVWin32::PROCESSOR_ARCHITECTURE_AMD64: return L"x64";
        case KVWin32::PROCESSOR_ARCHITECTURE_ARM64: return L"arm64";
        default: return L"Unknown";
    }
}

}  // namespace

// "C:\a\tool.v2.exe" gives "tool.v2"; a name without a dot is kept whole, and ".exe" gives an
// empty name.
std::wstring UserAgentProductName(const std::wstring& executablePath) {
    std::wstring name = KVCore::IO::CPath::GetFileName(executablePath);
    const std::size_t dot = name.rfind(L'.');
    if (dot != std::wstring::npos) name.resize(dot);
    return name;
}

std::wstring* MakeDefaultUserAgent() {
    // A null module stands for the executable of the running process.
    const std::wstring name = UserAgentProductName(KVWin32::CPEModule::GetModuleFileNameW(nullptr));
    KVCore::CVersion version;
    std::wstring text = KVWin32::CPEModule().GetVersion(version)
                            ? KVCore::CString::Format(L"%s/%s", name, version.ToString())
                            : name;
    const KVWin32::COSVersion os;
    // Without a version resource, a program named tool on a workstation could give "tool (W;
    // 10.0.19045; x64; " followed by the two locale names.
    text += KVCore::CString::Format(
        L" (%c; %lu.%lu.%lu; %s; %s; %s", os.GetProductType() == KVWin32::VER_NT_WORKSTATION ? L'W' : L'S',
        os.GetMajorVersion(), os.GetMinorVersion(), os.GetBuildNumber(),
        ArchitectureName(KVCore::CEnvironment::GetProcessorArchitecture()),
        KVCore::Globalization::GetLocaleName(KVWin32::GetThreadLocale()),
        KVCore::Globalization::GetLocaleName(KVWin32::LOCALE_SYSTEM_DEFAULT));
    text += L")";
    return new std::wstring(std::move(text));
}

}  // namespace httpDownload
