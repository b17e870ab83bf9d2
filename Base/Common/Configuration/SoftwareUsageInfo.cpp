/*
 * Gives the software-usage records memberwise copying and comparison, so a copied setting owns its
 * own list of software.
 */
#include "Base/Common/Configuration/SoftwareUsageInfo.h"

namespace Orvena::Common {

SoftwareIdentificationInfo::SoftwareIdentificationInfo() = default;
SoftwareIdentificationInfo::SoftwareIdentificationInfo(const SoftwareIdentificationInfo&) = default;
SoftwareIdentificationInfo::~SoftwareIdentificationInfo() = default;
SoftwareIdentificationInfo& SoftwareIdentificationInfo::operator=(const SoftwareIdentificationInfo&) = default;
bool SoftwareIdentificationInfo::operator==(const SoftwareIdentificationInfo&) const = default;

// Starts from the header's initializers: days 0 to 6 and an interval of 1440.
SoftwareUsageInfo::SoftwareUsageInfo() = default;
SoftwareUsageInfo::SoftwareUsageInfo(const SoftwareUsageInfo&) = default;
SoftwareUsageInfo::~SoftwareUsageInfo() = default;
SoftwareUsageInfo& SoftwareUsageInfo::operator=(const SoftwareUsageInfo&) = default;
// Lists compare in order: the same days arranged differently are unequal.
bool SoftwareUsageInfo::operator==(const SoftwareUsageInfo&) const = default;

}  // namespace Orvena::Common
