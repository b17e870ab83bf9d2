/*
 * Defines the identity interface's defaulted members; its protected, non-virtual destructor keeps
 * outside code from deleting an implementation through the interface.
 */
#include "Base/Common/Identification/IIdentificationSystem.h"

namespace Orvena::Common {

IIdentificationSystem::IIdentificationSystem() = default;
IIdentificationSystem::IIdentificationSystem(const IIdentificationSystem&) = default;
IIdentificationSystem& IIdentificationSystem::operator=(const IIdentificationSystem&) = default;
IIdentificationSystem::~IIdentificationSystem() = default;

}  // namespace Orvena::Common
