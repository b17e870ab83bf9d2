// The service's actions that keep its link with the server in shape: registration on request,
// the node settings re-applied, the move from a replica node to a reachable conserver node, the
// push-channel enrollment with the WebSocket channel as fallback, and the WebSocket channel kept
// open around programmed tasks.
#include <exception>
#include <memory>
#include <string>

#include <boost/algorithm/string/case_conv.hpp>
#include <boost/format.hpp>
#include <nlohmann/json.hpp>

#include "Base/Common/ActionSystem/IActionSystem.h"
#include "Base/Common/Communication/CommunicationRecords.h"
#include "Base/Common/Identification/IIdentificationSystem.h"
#include "Base/Common/LogMessage.h"
#include "Base/Common/TimePoint.h"
#include "CORE/Actions/Service/ServiceActions.h"
#include "CORE/CommunicationSystem/Client/ConserverTester.h"
#include "CORE/CommunicationSystem/Facade/CommunicationSystem.h"
#include "CORE/ModuleSystem/ModuleValidator.h"
#include "Platform/AgentCommon/BoundedJson.h"
#include "Platform/AgentCommon/CommunicationLoader.h"
#include "Platform/AgentCommon/EnrollmentManager.h"
#include "Platform/AgentCommon/JsonLimits.h"
#include "Platform/AgentCommon/LogSanitizer.h"

namespace Orvena::CORE {

using namespace ServiceLinks;

namespace {

// The node in use: the current one, else the first of the list.
std::string NodeAddress(const Common::CommunicationsInfo& settings) {
    // With neither a current node nor a list the result is an empty string; front() is reached
    // only when the list has an entry.
    if (!settings.currentNode.empty() || settings.serverAddresses.empty()) return settings.currentNode;
    return settings.serverAddresses.front();
}

// Only the address is lowered, so the word must be given in lower case or it never matches. It may
// stand anywhere in the address, path included, not just in the host name.
bool Names(const std::string& url, const char* word) {
    return boost::algorithm::to_lower_copy(url).find(word) != std::string::npos;
}

}  // namespace

void ServiceActions::RegisterLinkActions() {
    Register(kUpdateAgent, &ServiceActions::OnUpdateAgent);
    // The installer notification runs the same handler under a code of its own. Retries are
    // scheduled under kUpdateAgent, and that is the one code IsWaitingUpdateRetry accepts, so keep
    // the two apart.
    Register(kUpdateAgentRequested, &ServiceActions::OnUpdateAgent);
    Register(kRegisterNow, &ServiceActions::OnRegisterNow);
    Register(kCheckRoutingUrl, &ServiceActions::OnCheckRoutingUrl);
    Register(kCheckRemoteMessaging, &ServiceActions::CheckRemoteMessagingSite);
    Register(kCheckConserverSite, &ServiceActions::OnCheckConserverSite);
    Register(kProgrammedTaskStatus, &ServiceActions::OnProgrammedTaskStatus);
    Register(kCheckServiceWebClient, &ServiceActions::OnCheckServiceWebClient);
}

Common::ActionResponse ServiceActions::OnRegisterNow(Common::ActionParameters&) {
    LOG_DBG("About to execute OnDemand Register");
    if (_communicationSystem) _communicationSystem->RegisterAgent();
    return Common::ActionResponse();
}

Common::ActionResponse ServiceActions::OnCheckRoutingUrl(Common::ActionParameters&) {
    // Hands the loader's current settings to the communication system again, with no check for
    // whether they have changed.
    if (_communicationSystem) _communicationSystem->Set(Common::CommunicationLoader::GetInstance()->GetCurrentInfo());
    return Common::ActionResponse();
}

// Moves the agent only when the node in use is a replica and the list has at least two entries.
// The first conserver in list order that passes the test wins: with a replica, a dead conserver
// and a live conserver in the list, the second is logged and the third becomes the current node.
Common::ActionResponse ServiceActions::OnCheckConserverSite(Common::ActionParameters&) {
    Common::CommunicationsInfo settings = Common::CommunicationLoader::GetInstance()->GetCurrentInfo();
    const std::string address = NodeAddress(settings);
    if (Names(address, kRepServer) && settings.serverAddresses.size() >= 2) {
        const auto nodes = settings.serverAddresses;
        for (const std::string& node : nodes) {
            if (!Names(node, kConServer)) continue;
            if (ConserverTester().Test(node)) {
                // Only the current node changes. The list goes to Set whole, so the replica stays
                // known as a node.
                settings.currentNode = node;
                LOG_INF(boost::format("Reconfiguring communication node to conserver: %1%") % node);
                if (_communicationSystem) _communicationSystem->Set(settings);
                return Common::ActionResponse();
            }
            LOG_DBG(boost::format("site is not alive: %1%") % node);
        }
        // No conserver answered: Set is not called, so the agent stays on its replica until this
        // action runs again.
        return Common::ActionResponse();
    }
    LOG_INF(boost::format(" the site is a conserver or there are not more nodes in the list: %1%") % address);
    return Common::ActionResponse();
}

// Starts the WebSocket channel before the messaging clients are disconnected, so the old channel
// is not dropped before the start of the new one has been asked for.
void ServiceActions::FallBackToWebSocket() {
    if (!_communicationSystem) return;
    _communicationSystem->StartWebSocket(GetIdentificationSystem());
    _communicationSystem->DisconnectMessagingClients();
}

// Queues an action of the OTB module without waiting for it. When the product is not configured it
// only logs the caller's warning; that is no error to CheckRemoteMessagingSite and causes no
// retry.
void ServiceActions::RunOtbAction(std::uint32_t actionCode, const std::string& warning) {
    if (!_moduleValidator || !_moduleValidator->IsConfigured(kOtbProduct)) {
        LOG_WRN(warning);
        return;
    }
    const std::shared_ptr<Common::IModule> module(_moduleValidator->GetValidModule(kOtbProduct));
    const Common::ModuleAction action = module->GetAction(actionCode, Common::ActionParameters());
    // Building a shared_ptr from an expired weak_ptr throws std::bad_weak_ptr. All callers here
    // sit inside the try block of CheckRemoteMessagingSite, where it ends in the WebSocket
    // fallback and a retry.
    std::shared_ptr<Common::IActionSystem>(GetActionSystem())->RunActionAsync(action);
}

// Asks the node which push channel to use and sets up that one, or falls back to WebSocket.
// Outcomes that may pass with time set the retry flag and reach the scheduling at the end; settled
// ones, such as a conserver node or messaging not configured, leave it false.
Common::ActionResponse ServiceActions::CheckRemoteMessagingSite(Common::ActionParameters& parameters) {
    // A second call returns at once instead of waiting, and schedules nothing. The lock is held to
    // the end of the method, so the client changes and the retry belong to one run at a time.
    std::unique_lock checking(_remoteMessagingMutex, std::try_to_lock);
    if (!checking.owns_lock()) {
        LOG_INF("CheckRemoteMessagingSite in progress");
        return Common::ActionResponse();
    }
    static const std::string kScheduleMessagingWarning = "OTB module is not valid. Unable to schedule ogx messaging";
    bool retry = false;
    try {
        LOG_INF("About to try get endpoint information");
        const std::string url =
            boost::algorithm::to_lower_copy(NodeAddress(Common::CommunicationLoader::GetInstance()->GetCurrentInfo()));
        // Returns from inside the try block, so a conserver node never starts the retry chain. The
        // address is already in lower case here, which the search relies on.
        if (url.find(kConServer) != std::string::npos) {
            LOG_WRN("[WEBSOCKET] Enrollment API not available on conserver, falling back to WebSocket");
            FallBackToWebSocket();
            LOG_INF("About to schedule ogx messaging configuration");
            RunOtbAction(kOtbScheduleMessaging, kScheduleMessagingWarning);
            return Common::ActionResponse();
        }
        const auto identification = GetIdentificationSystem().lock();
        // Caught below like a failed request, so a missing identification system also leads to the
        // WebSocket channel and a later retry.
        if (!identification) throw std::runtime_error("the identification system has gone");
        const auto answer = Common::EnrollmentManager::Enroll(url, identification->GetGuid(), kEnrollmentProduct);
        if (!answer) {
            LOG_WRN("An error occurred while checking the API. The WebSocket client will be started");
            FallBackToWebSocket();
            retry = true;
        } else {
            LOG_INF(boost::format("Response from node: %1%%2%: %3%") % url %
                    Common::EnrollmentManager::kEnrollmentPath % answer->status);
            // A 200 with an empty body does not count as an answer; it goes on to the
            // not-configured check and, failing that, to a retry.
            if (answer->status == 200 && !answer->body.empty()) {
                const Common::RemoteMessagingInfo information = Common::RemoteMessagingInfo::Deserialize(
                    Common::ParseBoundedJson(answer->body, Common::JsonLimits::kEnrollmentAnswer));
                // Kind 0 passes its settings on as they came, while kind 1 carries a second JSON
                // document inside the settings text, parsed under its own limit. Either kind with
                // empty settings ends in the last branch as an invalid type.
                if (information.kind == 0 && !information.settings.empty()) {
                    LOG_INF("AZURE IOT Information found");
                    LOG_DBG(boost::format("AZURE IOT Information: %1%") %
                            Common::LogSanitizer::Excerpt(information.ConvertToJson().dump()));
                    if (_communicationSystem) {
                        // The new client is set up first, then the other push client is stopped
                        // and the WebSocket channel last. If the setup throws, neither stop is
                        // reached and the catch block falls back to WebSocket.
                        _communicationSystem->CreateAzureIotClient(information.settings);
                        _communicationSystem->StopMqttClient();
                        LOG_INF("About to stop webclient service");
                        _communicationSystem->StopServiceWebClient(kWebSocketChannel);
                    }
                } else if (information.kind == 1 && !information.settings.empty()) {
                    const MqttConnectionInfo connection = MqttConnectionInfo::Deserialize(
                        Common::ParseBoundedJson(information.settings, Common::JsonLimits::kMessagingSettings));
                    LOG_INF("Mqtt Information found");
                    LOG_DBG(boost::format("Mqtt Information: %1%") %
                            Common::LogSanitizer::Excerpt(connection.ConvertToJson().dump()));
                    if (_communicationSystem) {
                        _communicationSystem->MqttManager(connection);
                        _communicationSystem->StopAzureIotClient();
                        LOG_INF("About to stop webclient service");
                        _communicationSystem->StopServiceWebClient(kWebSocketChannel);
                    }
                } else {
                    // The body may carry a key of a channel this agent did not recognise.
                    LOG_WRN(boost::format("Invalid type from RemoteMessaging: %1%") %
                            Common::LogSanitizer::Excerpt(answer->body));
                    // An unrecognised kind falls back but does not set the retry flag, and the OTB
                    // scheduling below still runs for it.
                    FallBackToWebSocket();
                }
                LOG_INF("About to schedule ogx messaging configuration");
                RunOtbAction(kOtbScheduleMessaging, kScheduleMessagingWarning);
            } else if (Common::EnrollmentManager::CheckIfMessagingIsNotConfigured(*answer)) {
                LOG_INF("[WEBSOCKET] Messaging not configured on server, starting WebSocket client");
                // The server has said that there is no messaging, so this is a settled state: the
                // OTB settings are cleared and no retry is set.
                FallBackToWebSocket();
                RunOtbAction(kOtbClearSettings, "OTB module is not valid. Unable to clear OGX settings");
            } else {
                if (answer->body.empty()) LOG_WRN("The body is empty..");
                // Unlike the other failures this one does not call FallBackToWebSocket, so
                // messaging clients that are connected stay so. The WebSocket start after the try
                // block is the only one on this path.
                retry = true;
            }
        }
    } catch (const std::exception& error) {
        // A parser's message quotes what it last read of the body.
        LOG_WRN(boost::format("An error occurred while checking the API. The WebSocket client will be started. Error: %1%") %
                Common::LogSanitizer::Excerpt(error.what()));
        FallBackToWebSocket();
        retry = true;
    }
    if (!retry) return Common::ActionResponse();

    LOG_INF("About to start websocket remote administration due to error on messaging configuration");
    if (_communicationSystem) _communicationSystem->StartWebSocket(GetIdentificationSystem());
    // The wait grows by one step with each failure, because the last wait travels in the
    // parameters: the first failure waits one step, the second two, the third three. It must be
    // stored before the one-shot run is scheduled with these parameters.
    const std::int32_t minutes =
        (parameters.Exist(kMessagingRetryParameter) ? parameters.GetValue<std::int32_t>(kMessagingRetryParameter) : 0) +
        kMessagingRetryStepMinutes;
    parameters.SetValue(kMessagingRetryParameter, minutes);
    // A wait equal to the maximum is still scheduled. Above it the chain ends here, and only
    // another run of this action tries again.
    if (minutes <= kMessagingRetryMaxMinutes) {
        LOG_INF(boost::format("About to retry messaging configuration in %1% minutes") % minutes);
        // Minutes become seconds, 15 giving 900; the cast comes first so that the product is
        // worked out in 64 bits.
        RunOneShotAction(kCheckRemoteMessaging, static_cast<std::int64_t>(minutes) * 60, &parameters);
    } else {
        LOG_WRN("It is not possible to get information about remoteMessaging, the next try will be scheduled");
    }
    return Common::ActionResponse();
}

Common::ActionResponse ServiceActions::OnProgrammedTaskStatus(Common::ActionParameters& parameters) {
    SendStatusForProgrammedTask(parameters, Common::TaskResponseInfo::InProgress, nullptr);
    // Each task status moves the deadline on from the present moment. It is stored before the
    // channel is started, so that a check running at the same time does not close the channel by
    // an old deadline. The sum is in raw clock ticks, so kWebClientOpenTicks must be in the unit
    // of Common::Now().
    _webClientDeadline.store(Common::Now().time_since_epoch().count() + kWebClientOpenTicks);
    if (_communicationSystem) _communicationSystem->StartWebSocket(GetIdentificationSystem());
    return Common::ActionResponse();
}

Common::ActionResponse ServiceActions::OnCheckServiceWebClient(Common::ActionParameters&) {
    // The WebSocket channel is closed only while a messaging client is connected; otherwise it may
    // be the only link and stays open past its deadline. At the exact deadline it already counts
    // as expired.
    if (_communicationSystem && _communicationSystem->IsMessagingConnected() &&
        Common::Now().time_since_epoch().count() >= _webClientDeadline.load()) {
        _communicationSystem->StopServiceWebClient(kWebSocketChannel);
    }
    return Common::ActionResponse();
}

}  // namespace Orvena::CORE
