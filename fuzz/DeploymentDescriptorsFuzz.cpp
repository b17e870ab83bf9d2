// The package descriptors ("externalIdentifiers.xml", "patchSpecifiers.xml") and the signer
// list, as a package run reads them. Any input may be refused with the framework's exceptions;
// nothing else may escape, and nothing may crash, hang or read outside the input.
#include <cstdint>
#include <vector>

#include "Deployment/KVDeploy/PackageAcceptance.h"
#include "Deployment/KVDeploy/PackageDescriptors.h"
#include "NativeFramework/KVCore/KVCore/Exception.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > 1 << 20) return 0;
    const std::vector<std::uint8_t> bytes(data, data + size);
    try {
        KVDeploy::DeserializeExternalIdentifiers(bytes);
    } catch (const KVCore::CException&) {
    }
    try {
        KVDeploy::DeserializePatchSpecifiers(bytes);
    } catch (const KVCore::CException&) {
    }
    try {
        KVDeploy::ReadAuthorizedSigners(bytes);
    } catch (const KVCore::CException&) {
    }
    return 0;
}
