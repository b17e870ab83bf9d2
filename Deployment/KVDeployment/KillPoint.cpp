/*
 * Ends the running process with exit code 1 when the step named in the environment is reached for
 * the configured time; any other step returns at once.
 */
#include "Deployment/KVDeployment/KillPoint.h"

#include <atomic>
#include <cstdint>
#include <string>

#include "NativeFramework/KVCore/KVCore/Convert.h"
#include "NativeFramework/KVCore/KVCore/Environment.h"
#include "NativeFramework/KVCore/KVCore/Exception.h"
#include "Platform/Windows/Process/Process.h"

namespace KVDeployment {

namespace {

struct ConfiguredKillPoint {
    std::wstring step;
    std::uint32_t pass = 1;
};

ConfiguredKillPoint ReadKillPoint() {
    ConfiguredKillPoint point;
    point.step = KVCore::CEnvironment::GetEnvironmentVariableW(L"KVDEPLOY_TEST_KILL_POINT");
    // "r2-append:3" splits at the last colon into step "r2-append" and pass 3; without a colon the
    // pass stays 1.
    const std::size_t colon = point.step.rfind(L':');
    if (colon != std::wstring::npos) {
        try {
            point.pass = KVCore::CConvert::ToUInt32(point.step.substr(colon + 1));
        } catch (const KVCore::CException&) {
            point.pass = 0;  // a pass that never comes: a mistyped hook kills nothing
        }
        point.step.resize(colon);
    }
    return point;
}

}  // namespace

void KillPoint(const wchar_t* step) {
    static const ConfiguredKillPoint configured = ReadKillPoint();
    static std::atomic<std::uint32_t> passes{0};
    if (configured.step.empty() || configured.step != step) return;
    // Only passes of the configured step get here, so one counter is enough.
    if (++passes == configured.pass) Platform::TerminateProcess(Platform::GetCurrentProcess(), 1);
}

}  // namespace KVDeployment
