// The post-boot task file as the launcher reads it after a reboot. Any input may be refused
// with the framework's exceptions; nothing else may escape, and nothing may crash or hang.
#include <cstdint>

#include "Deployment/KVDeployment/PostBootActionSequence.h"
#include "NativeFramework/KVCore/KVCore/Exception.h"
#include "NativeFramework/KVCore/KVCore/IO/MemoryStream.h"
#include "NativeFramework/KVCore/KVXml/XmlReader.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > 1 << 20) return 0;
    try {
        KVCore::IO::CReadOnlyRefMemoryStream stream(data, static_cast<std::uint32_t>(size));
        KVXml::CXmlReader reader(stream);
        if (reader.MoveToContent() != KVXml::XmlNodeType_Element) return 0;
        KVDeployment::CPostBootActionSequence sequence;
        sequence.ReadXml(reader);
        for (const auto& task : sequence.GetTasks()) {
            for (const auto& parameter : task.GetParameters()) (void)parameter.second.size();
        }
    } catch (const KVCore::CException&) {
    }
    return 0;
}
