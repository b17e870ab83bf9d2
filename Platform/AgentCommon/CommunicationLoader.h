#pragma once
// The process-wide holder of the communication settings in force, and the quick test of
// whether a communication node answers as one.
#include <chrono>
#include <functional>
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

    // True when the node answers its test page ("<url>/CommunicationNodeV2/Test", with the
    // agent's version header and TLS trust) with status 200 within the time limit, under the
    // process-wide HTTP mutex: a node that is up stays current. A node that refuses, resets,
    // stays silent, fails the TLS check or answers another status is rotated away, and so is an
    // unparsable URL; a port that merely accepts connections proves nothing. `stillWanted`, when
    // given, is asked once the HTTP mutex is held: a node that is no longer wanted then (new
    // settings replaced it while the test waited) is not tested, and the answer is true, as
    // there is nothing to rotate away. A test that the agent's stop ends (its name lookup
    // included) leaves the node as it is: true, told at the debug level.
    bool ValidateEndpointTest(const std::string& url, const std::function<bool()>& stillWanted = {}) const;

    // How long the endpoint test waits for the whole answer: a node that accepts and says
    // nothing must not hold the registration cycle.
    static constexpr std::chrono::seconds kEndpointTimeout{10};
    static constexpr const char* kEndpointTestPath = "/Test";

private:
    CommunicationsInfo _currentInfo;
    mutable std::mutex _mutex;
};

}  // namespace Orvena::Common
