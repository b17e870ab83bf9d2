#include "CORE/Applications/OKTInventory/OktApplication.h"

#include "Base/Common/LogMessage.h"

namespace Orvena::CORE {

bool OktApplication::OnInit() {
    LOG_ENTER(Common::Logger::Information);
    LOG_ERR("The inventory run is not part of this build; nothing to run");
    LOG_EXIT(Common::Logger::Information);
    return false;
}

}  // namespace Orvena::CORE
