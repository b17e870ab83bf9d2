#include "CORE/Applications/User/UserApplication.h"

#include "Base/Common/LogMessage.h"

namespace Orvena::CORE {

UserApplication::UserApplication(std::string configuration) : _configuration(std::move(configuration)) {}

bool UserApplication::OnInit() {
    LOG_ENTER(Common::Logger::Information);
    LOG_ERR("The user-session core is not part of this build; nothing to run");
    LOG_EXIT(Common::Logger::Information);
    return false;
}

}  // namespace Orvena::CORE
