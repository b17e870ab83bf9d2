// The non-core deployment options part of a package, as the package run reads it. Any input
// may be refused with the framework's exceptions; nothing else may escape, and nothing may
// crash, hang or read outside the input.
#include <cstdint>

#include "Deployment/KVDeployment/NonCoreDeploymentOptions.h"
#include "NativeFramework/KVCore/KVCore/Exception.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > 1 << 20) return 0;
    try {
        const auto options = KVDeployment::CNonCoreDeploymentOptions::DeSerialize(data, static_cast<std::uint32_t>(size));
        if (options.IsPostDeploymentVorlentaRequested()) {
            const auto& timeouts = options.GetPostDeploymentVorlentaParams().GetTimeouts();
            if (!timeouts.IsForceRebootOnDateTimeSpecified()) timeouts.GetForceRebootAfterTimeSpan();
        }
        if (options.IsRemoteDialogInfoSpecified()) options.GetRemoteDialogTitleText();
    } catch (const KVCore::CException&) {
    }
    return 0;
}
