#pragma once
// What the service's link-upkeep and agent-update actions share: their action codes, the
// retry policies of the push-channel enrollment and of the self-update, and the seam through
// which the update handler reaches the update manager.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "Base/Common/Communication/ICommunicationSystem.h"

namespace Orvena::CORE::ServiceLinks {

// Action codes.
inline constexpr std::uint32_t kRegisterNow = 504;
inline constexpr std::uint32_t kCheckRoutingUrl = 519;
inline constexpr std::uint32_t kCheckConserverSite = 520;
inline constexpr std::uint32_t kCheckRemoteMessaging = 521;
inline constexpr std::uint32_t kProgrammedTaskStatus = 522;
inline constexpr std::uint32_t kCheckServiceWebClient = 523;
inline constexpr std::uint32_t kUpdateAgent = 510;
inline constexpr std::uint32_t kUpdateAgentRequested = 32030;
// Actions of the OTB module (product 30) that follow the channel choice.
inline constexpr std::int32_t kOtbProduct = 30;
inline constexpr std::uint32_t kOtbScheduleMessaging = 30061;
inline constexpr std::uint32_t kOtbClearSettings = 30062;

// Node addresses are told apart by these words (compared in lower case).
inline constexpr const char* kRepServer = "repserver";
inline constexpr const char* kConServer = "conserver";
// The product the agent enrolls as.
inline constexpr const char* kEnrollmentProduct = "OVL";

// A failed enrollment asks again 10, 20, 30 and 40 minutes later; after that only the periodic
// check (with fresh parameters) starts a new chain.
inline constexpr const char* kMessagingRetryParameter = "MESSAGING_RETRY_TIME";
inline constexpr std::int32_t kMessagingRetryStepMinutes = 10;
inline constexpr std::int32_t kMessagingRetryMaxMinutes = 40;

// A programmed task keeps the WebSocket channel open this long (100-ns ticks: 20 minutes).
inline constexpr std::int64_t kWebClientOpenTicks = 12'000'000'000;
// StopServiceWebClient's kind for the WebSocket channel.
inline constexpr int kWebSocketChannel = 1;

// The self-update's parameters, carried by every retry.
inline constexpr const char* kUpdateOzeParameter = "UPDATE_OZE_CLIENT";
inline constexpr const char* kUpdateAttemptsParameter = "UPDATE_ATTEMPTS";
// Runs below this count retry through the update service; the run that reaches it switches to
// the management server. The texts count against one less.
inline constexpr std::int32_t kUpdateAttemptLimit = 6;
inline constexpr std::int64_t kUpdateRetrySeconds = 600;
// AgentData "DATA" key of the one-shot update retry still waiting.
inline constexpr const char* kUpdateRetryKey = "AGENT_UPDATE_RETRY";

// One attempt of the self-update; the update manager is the real one.
class AgentUpdater {
public:
    virtual ~AgentUpdater() = default;
    virtual std::int32_t UpdateAgentByOZE() = 0;
    virtual std::int32_t UpdateAgentByOVL() = 0;
};

// Builds the updater of one attempt from the communication system, the profile id and the node
// URL.
using AgentUpdaterFactory = std::function<std::unique_ptr<AgentUpdater>(
    std::weak_ptr<Common::ICommunicationSystem>, std::int32_t, const std::string&)>;
// The factory of the real update manager.
AgentUpdaterFactory UpdateManagerFactory();

}  // namespace Orvena::CORE::ServiceLinks
