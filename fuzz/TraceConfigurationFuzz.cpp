// The program's ".config" file, which an administrator edits: its trace sections are read, every
// source, switch and shared listener is looked at, and a source is bound from them. Reading may
// fail with the framework's exceptions, never crash.
#include <cstdint>
#include <filesystem>
#include <string>

#include "NativeFramework/KVCore/KVCore/Configuration/Configuration.h"
#include "NativeFramework/KVCore/KVCore/Diagnostics/Configuration/DiagnosticsSections.h"
#include "NativeFramework/KVCore/KVCore/Diagnostics/TraceSource.h"
#include "NativeFramework/KVCore/KVCore/Exception.h"
#include "Platform/TestSupport/TestSupport.h"
#include "Platform/Windows/System/PlatformRoot.h"

using namespace KVCore;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static Orvena::Testing::ScopedPlatformRoot root;
    static const bool configured = [] {
        Configuration::CConfigurationManager::SetExeConfigurationPath(std::wstring(L"C:\\App\\KVDeploy.exe.config"));
        return true;
    }();
    (void)configured;
    const std::filesystem::path path = Platform::MapPath(L"C:\\App\\KVDeploy.exe.config");
    std::filesystem::create_directories(path.parent_path());
    Orvena::Testing::WriteFile(path, std::string(reinterpret_cast<const char*>(data), size));
    Diagnostics::Configuration::ResetDiagnosticsSections();
    try {
        const auto& section = Diagnostics::Configuration::GetSystemDiagnosticsSection();
        for (const auto& [name, element] : section.GetSwitches().GetElements()) (void)element->GetValue();
        for (const auto& [name, element] : section.GetSharedListeners().GetElements()) {
            (void)element->GetType();
            (void)element->GetMaximumFileSize();
        }
        for (const auto& [name, element] : section.GetSources().GetElements()) {
            (void)element->GetSwitchValue();
            for (const auto& [listener, entry] : element->GetListeners().GetElements()) (void)entry->GetName();
        }
        (void)Diagnostics::Configuration::GetKVDiagnosticsSection().GetLogDirectoryExpanded();
        // A binding reads the sections as the program does; listeners are built but nothing is
        // traced, so no file is written.
        (void)Diagnostics::CTraceSourceManager::GetTraceSource(L"KVN.Deploy.Fuzz");
    } catch (const CException&) {
    }
    return 0;
}
