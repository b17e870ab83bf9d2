#pragma once
// The process-wide holder of the communication settings in force, and the quick test of
// whether a communication node can be reached at all.
#include <chrono>
#include <memory>
#include <mutex>
#include <string>

#include "Base/Common/Configuration/AgentConfigurationInfo.h"

namespace Orvena::Common {

class CommunicationLoader {
public:
    static std::shared_ptr<CommunicationLoader> GetInstance();

    void Set(const CommunicationsInfo& info);
    CommunicationsInfo GetCurrentInfo() const;

    // True when the node's host accepts a TCP connection on the node's port (the scheme's
    // default when the URL names none) within the time limit: a node that is up stays current,
    // one that is down or unparsable is rotated away.
    bool ValidateEndpointTest(const std::string& url) const;

    // How long the endpoint test waits for the connection.
    static constexpr std::chrono::seconds kEndpointTimeout{3};

private:
    CommunicationsInfo _currentInfo;
    mutable std::mutex _mutex;
};

}  // namespace Orvena::Common
