#pragma once
// The agent configuration: communication settings and one optional record per product module.
// The configuration manager holds it, the user-session process receives it as text, every
// module gets a copy and an action parameter can hold one.
//
// Fields the agent only carries for the server and the module libraries have neutral names
// (number1, text3, ...). Field order never changes: module libraries share these layouts.
#include <cstdint>
#include <deque>
#include <iosfwd>
#include <string>
#include <vector>

#include <boost/optional/optional.hpp>
#include <boost/property_tree/ptree_fwd.hpp>

#include "Base/Common/ActionSystem/ScheduleInfo.h"
#include "Base/Common/Configuration/SoftwareUsageInfo.h"
#include "Base/Common/UserSession/SurveyInfo.h"

namespace Orvena::Common {

// Base of the configuration records that have a property-tree form.
struct ConfigurationInfoBase {
    ConfigurationInfoBase();
    ConfigurationInfoBase(const ConfigurationInfoBase&);
    explicit virtual operator boost::property_tree::ptree() const = 0;
    virtual ~ConfigurationInfoBase();
    ConfigurationInfoBase& operator=(const ConfigurationInfoBase&);
    bool operator==(const ConfigurationInfoBase&) const;
};

// The server communication settings.
struct CommunicationsInfo : ConfigurationInfoBase {
    // The agent's local port ("port" of "communication" in the configuration file).
    std::uint16_t port = 0;
    std::uint16_t number1 = 0;
    std::int32_t number2 = 0;
    // Minutes a downloaded file is kept.
    std::int32_t downloadsMaxAge = 10080;
    // Minutes between registrations.
    std::int32_t registerPeriod = 5;
    // Minutes between configuration updates.
    std::int32_t configurationUpdatePeriod = 720;
    // The node in use; empty means the first of serverAddresses.
    std::string currentNode;
    std::string tenantAlias;
    std::string text3;
    std::string text4;
    // The communication nodes in failover order.
    std::deque<std::string> serverAddresses;
    std::string text5;
    std::int32_t number3 = 0;
    std::string text6;

    CommunicationsInfo();
    CommunicationsInfo(const CommunicationsInfo&);
    ~CommunicationsInfo() override;
    CommunicationsInfo& operator=(const CommunicationsInfo&);
    bool operator==(const CommunicationsInfo&) const;
    explicit operator boost::property_tree::ptree() const override;
};

// One server for a download.
struct CommunicationsServerInfo {
    std::string address;
    boost::optional<std::string> tenantAlias;

    CommunicationsServerInfo();
    CommunicationsServerInfo(const CommunicationsServerInfo&);
    CommunicationsServerInfo(CommunicationsServerInfo&&);
    ~CommunicationsServerInfo();
    CommunicationsServerInfo& operator=(const CommunicationsServerInfo&);
    CommunicationsServerInfo& operator=(CommunicationsServerInfo&&);
    bool operator==(const CommunicationsServerInfo&) const;
};

// Settings of product 1 (OKT).
struct OktConfigurationInfo {
    std::vector<std::string> list1;
    std::vector<std::string> list2;
    std::vector<std::string> list3;
    std::vector<std::string> list4;
    boost::optional<ScheduleInfo> schedule1;
    boost::optional<ScheduleInfo> schedule2;
    boost::optional<ScheduleInfo> schedule3;
    boost::optional<ScheduleInfo> schedule4;
    bool flag = false;

    OktConfigurationInfo();
    OktConfigurationInfo(const OktConfigurationInfo&);
    ~OktConfigurationInfo();
    OktConfigurationInfo& operator=(const OktConfigurationInfo&);
    bool operator==(const OktConfigurationInfo&) const;
};

// Settings of product 28 (OIF); it also configures product 8.
struct OifConfigurationInfo {
    boost::optional<ScheduleInfo> schedule1;
    boost::optional<ScheduleInfo> schedule2;
    bool flag = false;

    OifConfigurationInfo();
    OifConfigurationInfo(const OifConfigurationInfo&);
    ~OifConfigurationInfo();
    OifConfigurationInfo& operator=(const OifConfigurationInfo&);
    bool operator==(const OifConfigurationInfo&) const;
};

// Settings of product 31 (OHLK).
struct OhlkConfigurationInfo {
    boost::optional<ScheduleInfo> schedule1;
    boost::optional<ScheduleInfo> schedule2;

    OhlkConfigurationInfo();
    OhlkConfigurationInfo(const OhlkConfigurationInfo&);
    virtual ~OhlkConfigurationInfo();
    OhlkConfigurationInfo& operator=(const OhlkConfigurationInfo&);
    bool operator==(const OhlkConfigurationInfo&) const;
};

// Settings of product 8 (OEJ).
struct OejConfigurationInfo {
    boost::optional<ScheduleInfo> schedule1;

    OejConfigurationInfo();
    OejConfigurationInfo(const OejConfigurationInfo&);
    ~OejConfigurationInfo();
    OejConfigurationInfo& operator=(const OejConfigurationInfo&);
    bool operator==(const OejConfigurationInfo&) const;
};

// Settings of product 6 (OYR).
struct OyrConfigurationInfo {
    boost::optional<ScheduleInfo> schedule1;
    boost::optional<SoftwareUsageInfo> softwareUsage;

    OyrConfigurationInfo();
    OyrConfigurationInfo(const OyrConfigurationInfo&);
    virtual ~OyrConfigurationInfo();
    OyrConfigurationInfo& operator=(const OyrConfigurationInfo&);
    bool operator==(const OyrConfigurationInfo&) const;
};

// Settings of product 30 (OTB).
struct OtbConfigurationInfo {
    bool flag = false;
    boost::optional<std::string> text1;
    boost::optional<std::int32_t> number1;
    boost::optional<std::string> text2;
    boost::optional<std::string> text3;
    boost::optional<std::int32_t> number2;

    OtbConfigurationInfo();
    OtbConfigurationInfo(const OtbConfigurationInfo&);
    ~OtbConfigurationInfo();
    OtbConfigurationInfo& operator=(const OtbConfigurationInfo&);
    bool operator==(const OtbConfigurationInfo&) const;
};

struct AgentConfigurationInfo {
    // The server profile the configuration came from.
    std::int64_t profileId = 0;
    // Which product records are present decides which module libraries count as configured.
    boost::optional<OktConfigurationInfo> okt = OktConfigurationInfo();
    boost::optional<OifConfigurationInfo> oif;
    boost::optional<OhlkConfigurationInfo> ohlk;
    boost::optional<OejConfigurationInfo> oej;
    boost::optional<OyrConfigurationInfo> oyr;
    boost::optional<OtbConfigurationInfo> otb;
    // Whether the user session shows the notification-area icon; absent means hidden.
    boost::optional<bool> showTrayIcon;
    boost::optional<SurveyInfo> survey;
    CommunicationsInfo communications;

    AgentConfigurationInfo();
    AgentConfigurationInfo(const AgentConfigurationInfo&);
    ~AgentConfigurationInfo();
    AgentConfigurationInfo& operator=(const AgentConfigurationInfo&);
    bool operator==(const AgentConfigurationInfo&) const;

    // Takes the configuration from its JSON text: every field the text names, defaults for the
    // rest, and a product record only when the text holds it. Throws std::invalid_argument
    // (and leaves this record unchanged) for text that is not such a JSON object.
    AgentConfigurationInfo& operator=(const std::string& json);
};

// The configuration's JSON text (compact). The server addresses are the array of texts at
// "communication" / "serverAddress".
std::ostream& operator<<(std::ostream& stream, const AgentConfigurationInfo& configuration);
std::string ToJsonText(const AgentConfigurationInfo& configuration);

}  // namespace Orvena::Common
