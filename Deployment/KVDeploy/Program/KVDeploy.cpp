// The orchestrator's console program. It runs twice for one deployment: the first run copies
// itself into a new sandbox with a ".config" naming it and waits for that copy, which does the
// work. Everything that happens becomes the process exit code.
#include <cstdio>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "Deployment/KVDeploy/DeployContext.h"
#include "Deployment/KVDeploy/DeployExeStates.h"
#include "Deployment/KVDeploy/EntryPoint.h"
#include "Deployment/KVDeploy/KVDeployConfig.h"
#include "NativeFramework/KVCore/KVCore/Configuration/Configuration.h"
#include "NativeFramework/KVCore/KVCore/Diagnostics/TraceSource.h"
#include "NativeFramework/KVCore/KVCore/Globalization/LocaleName.h"
#include "NativeFramework/KVCore/KVCore/IO/File.h"
#include "NativeFramework/KVCore/KVNet/Dns.h"
#include "NativeFramework/KVCore/KVWin32/ComInitGuard.h"
#include "NativeFramework/KVCore/KVWin32/PEModule.h"
#include "NativeFramework/KVCore/KVWin32/Win32Exception.h"
#include "Platform/Windows/Process/ExitStatus.h"
#include "Platform/Windows/Process/VersionNote.h"
#include "Platform/Windows/System/WideText.h"

ORV_VERSION_NOTE(4, 0, 12, 0);

namespace {

using KVCore::Diagnostics::TraceEventKind;
using KVCore::Diagnostics::TraceSources::Deploy;

struct DeployPaths {
    std::wstring logFilePath;
    std::wstring sandboxPath;
    std::wstring patchStorePath;
};

// The folders a ".config" beside the executable names. A file that neither declares nor holds
// the deployment paths (one with diagnostics settings only, as a staging folder may carry)
// belongs to no deployment: the run is a first run.
DeployPaths ReadDeployPaths() {
    if (!KVCore::IO::CFile::Exists(KVCore::Configuration::CConfigurationManager::GetExeConfigurationPath())) return {};
    if (!KVDeploy::CKVDeployConfig::ExeConfigurationHasDeployPaths()) return {};
    const KVDeploy::CKVDeployConfig configuration = KVDeploy::CKVDeployConfig::Load();
    return {configuration.GetLogFilePath(), configuration.GetSandboxPath(), configuration.GetPatchStorePath()};
}

// A failure before the run could start (sockets, COM, the ".config"): the program's own log and
// standard error say why, since the diagnostics settings that would carry it may be what failed.
int FailBeforeStart(const std::wstring& text) {
    try {
        std::wstring initialLog;
        KVDeploy::StartInitialTraceLog(initialLog);
        KV_TRACE(Deploy(), TraceEventKind::Error, L"KVDeploy.exe cannot start: %s", text);
        Deploy().ClearListeners();
    } catch (...) {
        // The log may be what cannot be set up; standard error still tells.
    }
    std::fprintf(stderr, "KVDeploy.exe cannot start: %s\n", KVCore::CString::ToMultiByte(text).c_str());
    return KVDeploy::kErrorGenericFailure;
}

void TraceStartBanner(const wchar_t* format, const std::wstring& executable) {
    KV_TRACE(Deploy(), TraceEventKind::Information, format, executable, KVDeploy::GetExecutableVersionText(),
             KVCore::Globalization::GetLocaleName(KVWin32::LOCALE_SYSTEM_DEFAULT),
             KVCore::Globalization::GetLocaleName(KVWin32::LOCALE_USER_DEFAULT));
}

// The operator's line says why in words; the class, source position and stack follow for
// whoever reads the log further.
void TraceDetails(const KVCore::CException& e) {
    KV_TRACE(Deploy(), TraceEventKind::Verbose, L"Failure details: %s", e.ToString());
}

std::int32_t RunProtected(int argc, wchar_t* argv[], const std::wstring& initialLogFilePath, const DeployPaths& paths) {
    try {
        KVDeploy::CDeployContext context(argc, argv);
        std::int32_t code = context.VerifyUserPrivileges();
        if (code == 0) code = context.ProcessCmdLineArguments();
        if (code != 0) {
            KVDeploy::PrintUsage();
            return code;
        }
        if (paths.sandboxPath.empty()) return KVDeploy::RunFirstRunPhase(context, initialLogFilePath);
        return KVDeploy::RunSandboxPhase(context, paths.sandboxPath, paths.logFilePath, paths.patchStorePath);
    } catch (const KVWin32::CWin32Exception& e) {
        // The exception's text leads with its code in words ("Error 32: ..."): said once.
        KV_TRACE(Deploy(), TraceEventKind::Error, L"Target machine remediation failed: %s", KVCore::GetReason(e));
        TraceDetails(e);
        return e.GetCode();
    } catch (const KVWin32::CComError& e) {
        KV_TRACE(Deploy(), TraceEventKind::Error, L"Target machine remediation failed: 0x%08x.", e.Error());
        return e.Error();
    } catch (const std::exception& e) {
        KV_TRACE(Deploy(), TraceEventKind::Error, L"Target machine remediation failed: %S", e.what());
        return KVDeploy::kErrorGenericFailure;
    } catch (const KVCore::CException& e) {
        KV_TRACE(Deploy(), TraceEventKind::Error, L"Target machine remediation failed: %s", KVCore::GetReason(e));
        TraceDetails(e);
        return KVDeploy::kErrorGenericFailure;
    }
}

}  // namespace

int wmain(int argc, wchar_t* argv[]) {
    std::optional<KVNet::CWsaStartupGuard> sockets;
    std::optional<KVWin32::CComInitGuard> com;
    DeployPaths paths;
    try {
        sockets.emplace();
        com.emplace(true);
        paths = ReadDeployPaths();
    } catch (const KVCore::CException& e) {
        return FailBeforeStart(KVCore::GetReason(e));
    }

    std::wstring initialLogFilePath = paths.logFilePath;
    KVDeploy::StartInitialTraceLog(initialLogFilePath);
    const std::wstring executable = KVWin32::CPEModule::GetModuleFileNameW();
    TraceStartBanner(L"'%s' is starting, version: %s; system locale: %s; user locale: %s.", executable);

    std::int32_t exitCode = 0;
    {
        KV_TRACE_SCOPE(Deploy());
        KV_TRACE(Deploy(), TraceEventKind::Information, L"'%s' is starting, version: %s.", executable,
                 KVDeploy::GetExecutableVersionText());
        exitCode = RunProtected(argc, argv, initialLogFilePath, paths);
    }
    com.reset();
    sockets.reset();
    return exitCode;
}

int main(int argc, char** argv) {
    std::vector<std::wstring> arguments;
    for (int i = 0; i < argc; ++i) arguments.push_back(Platform::FromUtf8(argv[i]));
    std::vector<wchar_t*> wideArgv;
    for (std::wstring& argument : arguments) wideArgv.push_back(argument.data());
    wideArgv.push_back(nullptr);
    const int exitCode = wmain(argc, wideArgv.data());
    // The full code reaches a parent that started this program through the process layer;
    // any other parent sees a status that is never 0 for a failure.
    return Platform::PrepareExit(exitCode);
}
