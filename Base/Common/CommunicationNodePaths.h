#pragma once
// Request paths of the communication node's REST interface. Every path but the agent-version
// query goes below CommunicationNodePath; the agent-version query belongs to the update service
// and is sent unchanged under the node's base path.
#include <string>

#include "Base/Common/HttpsScheme.h"

namespace Orvena::Common {

const std::string RegisterPath = "/register";
const std::string UploadFilePath = "/uploadFilev2";
const std::string FileVersionPath = "/fileVersion";
const std::string ProcessMessagePath = "/processMessage";
const std::string CommunicationNodePath = "/CommunicationNodeV2";
const std::string AgentVersionPath = "/api/agentupdate/com.orvenasoft.ovl.agent.windows/version";

}  // namespace Orvena::Common
