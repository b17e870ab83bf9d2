#pragma once
// What the registration writes back into the agent's identity. The identification system
// implements it beside Common::IIdentificationSystem; module libraries never see it.
#include <chrono>
#include <string>

namespace Orvena::CORE {

class IIdentificationUpdates {
public:
    virtual bool UpdateToken(const std::string& token) = 0;
    virtual bool UpdateGuid(const std::string& guid) = 0;
    virtual void SetRegisterStatus(bool status) = 0;
    virtual void SetLastRegisterTime(std::chrono::system_clock::time_point time) = 0;

protected:
    ~IIdentificationUpdates() = default;
};

}  // namespace Orvena::CORE
