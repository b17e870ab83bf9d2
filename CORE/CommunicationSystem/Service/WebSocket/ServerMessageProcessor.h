#pragma once
// Turns the hub messages of the WebSocket channel into tasks and their answers into reply
// messages: an "OnMessage" invocation carries one request; a request of kind 1 is echoed, any
// other runs its task; the answer goes back Base64-encoded in parts of 15,360 characters.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/property_tree/ptree.hpp>
#include <nlohmann/json.hpp>

#include "Base/Common/Communication/ICommunicationSystem.h"
#include "CORE/CommunicationSystem/Service/WebSocket/Administration.h"

namespace Orvena::CORE {

class ServerMessageProcessor final : public Common::IO::IServerMessageProcessor {
public:
    // The length of one answer part, in Base64 characters.
    static constexpr std::size_t kPartLength = 15360;
    // An answer of more parts is not sent; the hub gets one message saying it was too long.
    static constexpr std::size_t kMostParts = 199;

    // Creates the executor; an expired identification system throws std::bad_weak_ptr.
    ServerMessageProcessor(std::weak_ptr<Common::IActionSystem> actionSystem, std::weak_ptr<IModuleValidator> moduleValidator,
                           std::weak_ptr<Common::IModule> coreModule,
                           std::weak_ptr<Common::IIdentificationSystem> identificationSystem);
    ~ServerMessageProcessor();

    boost::property_tree::ptree ProssesMessage(const boost::property_tree::ptree& task) override;
    std::vector<nlohmann::json> ReadMessage(nlohmann::json& message) override;
    std::vector<nlohmann::json> PrepareData(const nlohmann::json& answer, const Common::IO::RequestInfo& request) override;
    std::string GetActionCode(const nlohmann::json& answer) override;

private:
    // Reads and runs one task; `announce` logs the message once its task is taken.
    boost::property_tree::ptree RunTask(const boost::property_tree::ptree& task, const std::function<void()>& announce);
    // The reply messages of an answer; `ran`: the answer is that of a task that ran, whose
    // lines all show.
    std::vector<nlohmann::json> Replies(const nlohmann::json& answer, const Common::IO::RequestInfo& request, bool ran);

    std::unique_ptr<Administration> _administration;
};

}  // namespace Orvena::CORE
