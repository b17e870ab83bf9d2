#include "CORE/Applications/Service/ServiceApplication.h"

#include "Base/Common/LogMessage.h"

namespace Orvena::CORE {

bool ServiceApplication::OnInit() {
    LOG_ENTER(Common::Logger::Information);
    LOG_ERR("The service core is not part of this build; nothing to run");
    LOG_EXIT(Common::Logger::Information);
    return false;
}

}  // namespace Orvena::CORE
