/*
 * Defines the default constructor, which leaves both values at 0.
 */
#include "Base/Common/ActionSystem/ScheduleInfo.h"

namespace Orvena::Common {

ScheduleInfo::ScheduleInfo() = default;

}  // namespace Orvena::Common
