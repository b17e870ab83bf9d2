#include "CORE/IdentificationSystem/Token.h"

#include <boost/format.hpp>

#include "Base/Common/LogMessage.h"
#include "Platform/AgentCommon/RegistryFunctions.h"

namespace Orvena::CORE {
namespace {

const std::string kTokenKeyPath = "Software\\Orvena\\Ruraz9\\TOKEN";
// HKEY_LOCAL_MACHINE in the 32-bit view, where the GUID key lives too.
constexpr Common::HKeyMap kTokenHive = Common::HKeyMap::LocalMachine32;

}  // namespace

std::optional<std::string> Token::Get() {
    try {
        if (Common::Win32Functions::ExistsRegistry(kTokenKeyPath, kTokenHive)) {
            return Common::Win32Functions::GetStringFromRegistry(kTokenKeyPath, "", kTokenHive);
        }
        // A machine the agent has not registered yet has no key: nothing is wrong there.
        LOG_DBG(boost::format("No token stored yet: %s does not exist") % kTokenKeyPath);
    } catch (...) {
        LOG_ERR("Error Reading REGKEY");
    }
    return std::nullopt;
}

bool Token::Set(const std::string& value) {
    LOG_ENTER(Common::Logger::Debug);
    bool result = false;
    try {
        if (Common::Win32Functions::ExistsRegistry(kTokenKeyPath, kTokenHive) ||
            Common::Win32Functions::CreateRegistryKey(kTokenKeyPath, kTokenHive)) {
            // A token the registry refused must not read as stored: the agent would present
            // the old one to the server.
            result = Common::Win32Functions::SetStringToRegistry(kTokenKeyPath, value, "", kTokenHive);
            if (!result) LOG_ERR(boost::format("Error writing the default value of %s") % kTokenKeyPath);
        } else {
            LOG_ERR(boost::format("Error openning %s") % kTokenKeyPath);
        }
    } catch (...) {
        LOG_ERR("Error Saving REGKEY");
        result = false;
    }
    LOG_EXIT(Common::Logger::Debug);
    return result;
}

}  // namespace Orvena::CORE
