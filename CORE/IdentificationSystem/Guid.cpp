#include "CORE/IdentificationSystem/Guid.h"

#include <boost/format.hpp>

#include "Base/Common/LogMessage.h"
#include "Platform/AgentCommon/WxRegKey.h"
#include "Platform/AgentCommon/WxTextConversions.h"

namespace Orvena::CORE {
namespace {

const std::string kGuidKeyPath = "Software\\Orvena\\Ruraz9\\GUID";

Common::wxRegKey OpenGuidKey() {
    // The 32-bit view: the key sits where the agent's 32-bit installer left it
    // (Software\WOW6432Node on a 64-bit machine).
    return Common::wxRegKey(Common::wxRegKey::HKLM, Common::WxStringFromStdString(kGuidKeyPath),
                            Common::wxRegKey::WOW64ViewMode_32);
}

}  // namespace

std::optional<std::string> Guid::Get() {
    try {
        Common::wxRegKey key = OpenGuidKey();
        // A machine the agent has not registered yet has no key: nothing is wrong there.
        if (!key.Exists()) {
            LOG_DBG(boost::format("No GUID stored yet: %s does not exist") % kGuidKeyPath);
            return std::nullopt;
        }
        if (key.Open(Common::wxRegKey::Read)) {
            const wxString value = key.QueryDefaultValue();
            key.Close();
            // In the form the node gave and the store kept: the agent presents one form across
            // restarts, and whoever compares it as text (a local caller's bearer, the node) sees
            // what the node handed out.
            return Common::ToUtf8(value);
        }
        LOG_ERR(boost::format("Error openning %s") % kGuidKeyPath);
    } catch (...) {
        LOG_ERR("Error Reading REGKEY");
    }
    return std::nullopt;
}

bool Guid::Set(const std::string& value) {
    LOG_ENTER(Common::Logger::Debug);
    bool result = false;
    try {
        Common::wxRegKey key = OpenGuidKey();
        if (key.Create(true) && key.Open(Common::wxRegKey::Write)) {
            // A key that opens but refuses the value must not read as a stored GUID: the
            // caller would believe the server's GUID kept.
            result = key.SetValue(wxString(), Common::WxStringFromStdString(value));
            if (!result) {
                LOG_ERR(boost::format("Error writing the default value of %s: registry error %d") % kGuidKeyPath %
                        key.GetLastError());
            }
            key.Close();
        } else {
            LOG_ERR(boost::format("Error openning %s") % kGuidKeyPath);
        }
    } catch (...) {
        LOG_ERR("Error Saving REGKEY");
        result = false;
    }
    LOG_EXIT(Common::Logger::Debug);
    return result;
}

}  // namespace Orvena::CORE
