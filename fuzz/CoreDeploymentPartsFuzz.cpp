// The machine manifest and core deployment options parts of a package, as the package run
// reads them. Any input may be refused with the framework's exceptions; nothing else may
// escape, and nothing may crash, hang or read outside the input.
#include <cstdint>

#include "Deployment/KVDeployment/CoreDeploymentOptions.h"
#include "Deployment/KVDeployment/MachineManifest.h"
#include "NativeFramework/KVCore/KVCore/Exception.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > 1 << 20) return 0;
    const auto length = static_cast<std::uint32_t>(size);
    try {
        const auto manifest = KVDeployment::CMachineManifest::DeSerialize(data, length);
        manifest.GetAllPatchSpecifiers();
    } catch (const KVCore::CException&) {
    }
    try {
        KVDeployment::CCoreDeploymentOptions::DeSerialize(data, length);
    } catch (const KVCore::CException&) {
    }
    return 0;
}
