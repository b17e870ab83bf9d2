/*
 * Defines construction, copying, destruction and comparison of the configuration records out of
 * line, each defaulted to work member by member. Copying an agent configuration therefore copies
 * the product records, lists and texts it holds, and comparing two of them descends through the
 * same members. A new field is picked up here without an edit, whereas the JSON readers and
 * writers name each field by hand.
 */
#include "Base/Common/Configuration/AgentConfigurationInfo.h"

namespace Orvena::Common {

SurveyInfo::SurveyInfo() = default;

ConfigurationInfoBase::ConfigurationInfoBase() = default;
ConfigurationInfoBase::ConfigurationInfoBase(const ConfigurationInfoBase&) = default;
ConfigurationInfoBase::~ConfigurationInfoBase() = default;
ConfigurationInfoBase& ConfigurationInfoBase::operator=(const ConfigurationInfoBase&) = default;
// The base has no data members, so two bases compare equal whatever the derived records hold.
// Compare through the derived type to compare settings.
bool ConfigurationInfoBase::operator==(const ConfigurationInfoBase&) const = default;

CommunicationsInfo::CommunicationsInfo() = default;
CommunicationsInfo::CommunicationsInfo(const CommunicationsInfo&) = default;
CommunicationsInfo::~CommunicationsInfo() = default;
CommunicationsInfo& CommunicationsInfo::operator=(const CommunicationsInfo&) = default;
// Server addresses compare in order, so the same nodes in another failover order make the records
// unequal.
bool CommunicationsInfo::operator==(const CommunicationsInfo&) const = default;

CommunicationsServerInfo::CommunicationsServerInfo() = default;
CommunicationsServerInfo::CommunicationsServerInfo(const CommunicationsServerInfo&) = default;
// The one record here with moves: a temporary gives up its texts instead of having them copied.
CommunicationsServerInfo::CommunicationsServerInfo(CommunicationsServerInfo&&) = default;
CommunicationsServerInfo::~CommunicationsServerInfo() = default;
CommunicationsServerInfo& CommunicationsServerInfo::operator=(const CommunicationsServerInfo&) = default;
CommunicationsServerInfo& CommunicationsServerInfo::operator=(CommunicationsServerInfo&&) = default;
bool CommunicationsServerInfo::operator==(const CommunicationsServerInfo&) const = default;

OktConfigurationInfo::OktConfigurationInfo() = default;
// Declaring the copy members suppresses implicit moves, so the std::move in ReadOptional still
// copies the four lists.
OktConfigurationInfo::OktConfigurationInfo(const OktConfigurationInfo&) = default;
OktConfigurationInfo::~OktConfigurationInfo() = default;
OktConfigurationInfo& OktConfigurationInfo::operator=(const OktConfigurationInfo&) = default;
bool OktConfigurationInfo::operator==(const OktConfigurationInfo&) const = default;

OifConfigurationInfo::OifConfigurationInfo() = default;
OifConfigurationInfo::OifConfigurationInfo(const OifConfigurationInfo&) = default;
OifConfigurationInfo::~OifConfigurationInfo() = default;
OifConfigurationInfo& OifConfigurationInfo::operator=(const OifConfigurationInfo&) = default;
bool OifConfigurationInfo::operator==(const OifConfigurationInfo&) const = default;

OhlkConfigurationInfo::OhlkConfigurationInfo() = default;
OhlkConfigurationInfo::OhlkConfigurationInfo(const OhlkConfigurationInfo&) = default;
OhlkConfigurationInfo::~OhlkConfigurationInfo() = default;
OhlkConfigurationInfo& OhlkConfigurationInfo::operator=(const OhlkConfigurationInfo&) = default;
bool OhlkConfigurationInfo::operator==(const OhlkConfigurationInfo&) const = default;

OejConfigurationInfo::OejConfigurationInfo() = default;
OejConfigurationInfo::OejConfigurationInfo(const OejConfigurationInfo&) = default;
OejConfigurationInfo::~OejConfigurationInfo() = default;
OejConfigurationInfo& OejConfigurationInfo::operator=(const OejConfigurationInfo&) = default;
bool OejConfigurationInfo::operator==(const OejConfigurationInfo&) const = default;

OyrConfigurationInfo::OyrConfigurationInfo() = default;
OyrConfigurationInfo::OyrConfigurationInfo(const OyrConfigurationInfo&) = default;
OyrConfigurationInfo::~OyrConfigurationInfo() = default;
OyrConfigurationInfo& OyrConfigurationInfo::operator=(const OyrConfigurationInfo&) = default;
bool OyrConfigurationInfo::operator==(const OyrConfigurationInfo&) const = default;

OtbConfigurationInfo::OtbConfigurationInfo() = default;
OtbConfigurationInfo::OtbConfigurationInfo(const OtbConfigurationInfo&) = default;
OtbConfigurationInfo::~OtbConfigurationInfo() = default;
OtbConfigurationInfo& OtbConfigurationInfo::operator=(const OtbConfigurationInfo&) = default;
bool OtbConfigurationInfo::operator==(const OtbConfigurationInfo&) const = default;

// A fresh configuration already holds an okt record, while the other product records start absent.
// Code that wants no okt record must clear it explicitly.
AgentConfigurationInfo::AgentConfigurationInfo() = default;
AgentConfigurationInfo::AgentConfigurationInfo(const AgentConfigurationInfo&) = default;
AgentConfigurationInfo::~AgentConfigurationInfo() = default;
AgentConfigurationInfo& AgentConfigurationInfo::operator=(const AgentConfigurationInfo&) = default;
// Optionals are equal when both are empty or both hold equal values, so an absent record differs
// from one full of defaults. A different profileId alone also makes two configurations unequal.
bool AgentConfigurationInfo::operator==(const AgentConfigurationInfo&) const = default;

}  // namespace Orvena::Common
