// Hub messages as the notification server sends them: whatever arrives, the message processor
// must answer with a list (empty for what is no request) and never let an exception out, and
// every reply it makes must be an invocation of "SendMessageWeb" carrying one part. As the
// WebSocket client does, a message past the hub message bound is refused before it is parsed.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "CORE/CommunicationSystem/Service/WebSocket/ServerMessageProcessor.h"
#include "CORE/CommunicationSystem/Service/tests/LocalServicesTestSupport.h"
#include "Platform/AgentCommon/JsonLimits.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static Orvena::CORE::Testing::CoreObjects core;
    static Orvena::CORE::ServerMessageProcessor processor(core.actionSystem, core.moduleValidator, core.coreModule,
                                                          core.identification);
    const std::string record(reinterpret_cast<const char*>(data), size);
    try {
        Orvena::Common::CheckJsonBound(record, Orvena::Common::JsonLimits::kHubMessage);
    } catch (const std::runtime_error&) {
        return 0;
    }
    nlohmann::json message = nlohmann::json::parse(record, nullptr, false);
    if (message.is_discarded()) return 0;
    try {
        for (const auto& reply : processor.ReadMessage(message)) {
            if (reply.value("target", "") != "SendMessageWeb" || !reply["arguments"][0]["data"].is_string()) std::abort();
        }
    } catch (...) {
        std::abort();
    }
    return 0;
}
