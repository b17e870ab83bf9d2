// Text forms of the configuration records: the JSON text of the agent configuration (kept in the
// database, sent to the user-session process) and the property tree of the communication
// settings.
#include <limits>
#include <sstream>
#include <stdexcept>
#include <type_traits>

#include <boost/property_tree/ptree.hpp>
#include <nlohmann/json.hpp>

#include "Base/Common/Configuration/AgentConfigurationInfo.h"
#include "Platform/AgentCommon/BoundedJson.h"
#include "Platform/AgentCommon/JsonLimits.h"

namespace Orvena::Common {

namespace {

using Json = nlohmann::json;

// The message names only the nearest key, not the path to it: a bad "value1" inside okt's
// "schedule2" is reported just as "value1".
[[noreturn]] void Refuse(const std::string& key, const std::string& why) {
    throw std::invalid_argument("Invalid agent configuration: \"" + key + "\" " + why);
}

// Null means the key is missing. A key whose value is JSON null still gives a valid pointer, and
// ReadOptional relies on that difference. The pointer refers into the object and lasts only as
// long as the object does.
const Json* Find(const Json& object, const char* key) {
    const auto found = object.find(key);
    return found == object.end() ? nullptr : &*found;
}

// Integers are range-checked: a configuration from the server never wraps into another value.
template <typename T>
void Read(const Json& object, const char* key, T& target) {
    const Json* value = Find(object, key);
    // A missing key leaves the target as it was, which is how defaults survive. An explicit null
    // goes on to the type checks and is refused, because a plain field has no absent state.
    if (value == nullptr) return;
    // bool has to be tested before the integer branch, since std::is_integral_v also holds for
    // bool. No conversion takes place: 1 is refused for a bool and "5" for a number.
    if constexpr (std::is_same_v<T, bool>) {
        if (!value->is_boolean()) Refuse(key, "is not a boolean");
        target = value->get<bool>();
    } else if constexpr (std::is_same_v<T, std::string>) {
        if (!value->is_string()) Refuse(key, "is not a text");
        target = value->get<std::string>();
    } else {
        static_assert(std::is_integral_v<T>);
        // nlohmann's is_number_integer is true for unsigned values too, so the unsigned test comes
        // first. In the other order a value above the int64 maximum would be converted to a signed
        // number before its range check.
        if (value->is_number_unsigned()) {
            const auto number = value->get<std::uint64_t>();
            // For the 16-bit port the limit is 65535, so 65535 is stored and 70000 is refused
            // instead of wrapping to 4464.
            if (number > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) Refuse(key, "is out of range");
            target = static_cast<T>(number);
        } else if (value->is_number_integer()) {
            const auto number = value->get<std::int64_t>();
            // The lower bound refuses -1 for an unsigned target, whose minimum is 0. The upper
            // bound is compared unsigned, and number > 0 must guard that cast: -5 would otherwise
            // become a huge value and be refused even for a signed field.
            if (number < static_cast<std::int64_t>(std::numeric_limits<T>::min()) ||
                (number > 0 && static_cast<std::uint64_t>(number) > static_cast<std::uint64_t>(std::numeric_limits<T>::max()))) {
                Refuse(key, "is out of range");
            }
            target = static_cast<T>(number);
        } else {
            // Numbers held as floating point end here too, so 5.0 is refused although it is whole.
            Refuse(key, "is not an integer");
        }
    }
}

template <typename Container>
void ReadTexts(const Json& object, const char* key, Container& target) {
    const Json* value = Find(object, key);
    if (value == nullptr) return;
    if (!value->is_array()) Refuse(key, "is not a list");
    // Filling a local list first means a refused entry leaves the target untouched, and a list in
    // the text replaces the old one instead of adding to it. An empty array therefore clears the
    // target. The order of entries is kept, which the failover order of the server addresses
    // depends on.
    Container texts;
    for (const Json& item : *value) {
        if (!item.is_string()) Refuse(key, "holds an entry that is not a text");
        texts.push_back(item.get<std::string>());
    }
    target = std::move(texts);
}

// Find reports every key as missing on a value that is not an object. Without this check a number
// or an array in a record's place would pass as a record full of defaults. The same reference
// comes back so that callers can use it directly.
const Json& Object(const Json& value, const char* key) {
    if (!value.is_object()) Refuse(key, "is not an object");
    return value;
}

// An optional member: a missing key keeps the default, null makes it absent.
template <typename T, typename Reader>
void ReadOptional(const Json& object, const char* key, boost::optional<T>& target, Reader reader) {
    const Json* value = Find(object, key);
    if (value == nullptr) return;
    if (value->is_null()) {
        target = boost::none;
        return;
    }
    // The reader starts from a default record, not from what the target holds, so {} gives a
    // present record with default fields. The target is assigned only after the reader has
    // returned, so a refusal never leaves it half filled.
    T record{};
    reader(*value, record);
    target = std::move(record);
}

template <typename T>
void ReadOptionalValue(const Json& object, const char* key, boost::optional<T>& target) {
    ReadOptional(object, key, target, [key](const Json& value, T& record) {
        // Read looks its value up by key, so the bare value is wrapped in an object with that
        // single member. This reuses the type and range checks and keeps the real key in error
        // messages.
        const Json wrapper{{key, value}};
        Read(wrapper, key, record);
    });
}

template <typename T, typename Writer>
Json WriteOptional(const boost::optional<T>& value, Writer writer) {
    // Absence is written as an explicit null instead of leaving the key out. okt needs this: it is
    // present by default, so a missing key would bring the record back on reading, while null
    // makes ReadOptional clear it.
    return value ? writer(*value) : Json(nullptr);
}

template <typename T>
Json WriteOptionalValue(const boost::optional<T>& value) {
    // Both branches must have the type Json for the conditional to compile, hence the explicit
    // conversion of the value.
    return value ? Json(*value) : Json(nullptr);
}

// The four okt schedules and those of the other products share this reader, so a wrong type is
// reported as "schedule" without saying which one.
void ReadSchedule(const Json& value, ScheduleInfo& schedule) {
    const Json& object = Object(value, "schedule");
    Read(object, "value1", schedule.value1);
    Read(object, "value2", schedule.value2);
}

Json WriteSchedule(const ScheduleInfo& schedule) { return Json{{"value1", schedule.value1}, {"value2", schedule.value2}}; }

// The pairs carry pointers because an initializer_list holds copies of its elements; through the
// pointers the results reach the caller's record.
void ReadSchedules(const Json& object, std::initializer_list<std::pair<const char*, boost::optional<ScheduleInfo>*>> schedules) {
    for (const auto& [key, target] : schedules) ReadOptional(object, key, *target, ReadSchedule);
}

void ReadSoftwareUsage(const Json& value, SoftwareUsageInfo& usage) {
    const Json& object = Object(value, "softwareUsage");
    if (const Json* days = Find(object, "days")) {
        if (!days->is_array()) Refuse("days", "is not a list");
        std::vector<std::uint8_t> read;
        for (const Json& day : *days) {
            std::uint8_t number = 0;
            // Wrapping each entry lets Read apply the range of std::uint8_t: 255 is accepted,
            // while 256 and -1 are refused. Storing the number directly would let 256 become 0.
            Read(Json{{"days", day}}, "days", number);
            read.push_back(number);
        }
        usage.days = std::move(read);
    }
    Read(object, "flag1", usage.flag1);
    Read(object, "flag2", usage.flag2);
    Read(object, "value1", usage.value1);
    Read(object, "flag3", usage.flag3);
    ReadOptionalValue(object, "interval", usage.interval);
    // A missing key keeps the default list, while a present one, even empty, replaces it as a
    // whole. Each entry must be an object, but a text missing from an entry keeps its default.
    if (const Json* software = Find(object, "software")) {
        if (!software->is_array()) Refuse("software", "is not a list");
        std::vector<SoftwareIdentificationInfo> read;
        for (const Json& item : *software) {
            const Json& entry = Object(item, "software");
            SoftwareIdentificationInfo identification;
            Read(entry, "text1", identification.text1);
            Read(entry, "text2", identification.text2);
            Read(entry, "text3", identification.text3);
            read.push_back(identification);
        }
        usage.software = std::move(read);
    }
}

Json WriteSoftwareUsage(const SoftwareUsageInfo& usage) {
    // Starting from an explicit array matters when there is no software: a default Json would be
    // written as null, which ReadSoftwareUsage refuses as not being a list.
    Json software = Json::array();
    for (const auto& item : usage.software) {
        software.push_back(Json{{"text1", item.text1}, {"text2", item.text2}, {"text3", item.text3}});
    }
    return Json{{"days", usage.days},
                {"flag1", usage.flag1},
                {"flag2", usage.flag2},
                {"value1", usage.value1},
                {"flag3", usage.flag3},
                {"interval", WriteOptionalValue(usage.interval)},
                {"software", software}};
}

// Keys that no reader asks for are ignored. A key renamed here but not in WriteOkt, or the
// reverse, would thus lose the field on a round trip without any error.
void ReadOkt(const Json& value, OktConfigurationInfo& okt) {
    const Json& object = Object(value, "okt");
    ReadTexts(object, "list1", okt.list1);
    ReadTexts(object, "list2", okt.list2);
    ReadTexts(object, "list3", okt.list3);
    ReadTexts(object, "list4", okt.list4);
    ReadSchedules(object, {{"schedule1", &okt.schedule1},
                           {"schedule2", &okt.schedule2},
                           {"schedule3", &okt.schedule3},
                           {"schedule4", &okt.schedule4}});
    Read(object, "flag", okt.flag);
}

Json WriteOkt(const OktConfigurationInfo& okt) {
    return Json{{"list1", okt.list1},
                {"list2", okt.list2},
                {"list3", okt.list3},
                {"list4", okt.list4},
                {"schedule1", WriteOptional(okt.schedule1, WriteSchedule)},
                {"schedule2", WriteOptional(okt.schedule2, WriteSchedule)},
                {"schedule3", WriteOptional(okt.schedule3, WriteSchedule)},
                {"schedule4", WriteOptional(okt.schedule4, WriteSchedule)},
                {"flag", okt.flag}};
}

void ReadOif(const Json& value, OifConfigurationInfo& oif) {
    const Json& object = Object(value, "oif");
    ReadSchedules(object, {{"schedule1", &oif.schedule1}, {"schedule2", &oif.schedule2}});
    Read(object, "flag", oif.flag);
}

Json WriteOif(const OifConfigurationInfo& oif) {
    return Json{{"schedule1", WriteOptional(oif.schedule1, WriteSchedule)},
                {"schedule2", WriteOptional(oif.schedule2, WriteSchedule)},
                {"flag", oif.flag}};
}

void ReadOhlk(const Json& value, OhlkConfigurationInfo& ohlk) {
    // The key passed here serves only the error message; the caller has already looked the record
    // up.
    const Json& object = Object(value, "ohlk");
    ReadSchedules(object, {{"schedule1", &ohlk.schedule1}, {"schedule2", &ohlk.schedule2}});
}

Json WriteOhlk(const OhlkConfigurationInfo& ohlk) {
    return Json{{"schedule1", WriteOptional(ohlk.schedule1, WriteSchedule)},
                {"schedule2", WriteOptional(ohlk.schedule2, WriteSchedule)}};
}

void ReadOej(const Json& value, OejConfigurationInfo& oej) {
    ReadSchedules(Object(value, "oej"), {{"schedule1", &oej.schedule1}});
}

Json WriteOej(const OejConfigurationInfo& oej) { return Json{{"schedule1", WriteOptional(oej.schedule1, WriteSchedule)}}; }

void ReadOyr(const Json& value, OyrConfigurationInfo& oyr) {
    const Json& object = Object(value, "oyr");
    ReadSchedules(object, {{"schedule1", &oyr.schedule1}});
    // Optionals nest here: oyr can be present with its softwareUsage null, and ReadOptional
    // settles each level on its own.
    ReadOptional(object, "softwareUsage", oyr.softwareUsage, ReadSoftwareUsage);
}

Json WriteOyr(const OyrConfigurationInfo& oyr) {
    return Json{{"schedule1", WriteOptional(oyr.schedule1, WriteSchedule)},
                {"softwareUsage", WriteOptional(oyr.softwareUsage, WriteSoftwareUsage)}};
}

void ReadOtb(const Json& value, OtbConfigurationInfo& otb) {
    const Json& object = Object(value, "otb");
    // flag is a plain field, so null is refused for it, while null makes any of the optional
    // fields below absent.
    Read(object, "flag", otb.flag);
    ReadOptionalValue(object, "text1", otb.text1);
    ReadOptionalValue(object, "number1", otb.number1);
    ReadOptionalValue(object, "text2", otb.text2);
    ReadOptionalValue(object, "text3", otb.text3);
    ReadOptionalValue(object, "number2", otb.number2);
}

Json WriteOtb(const OtbConfigurationInfo& otb) {
    return Json{{"flag", otb.flag},
                {"text1", WriteOptionalValue(otb.text1)},
                {"number1", WriteOptionalValue(otb.number1)},
                {"text2", WriteOptionalValue(otb.text2)},
                {"text3", WriteOptionalValue(otb.text3)},
                {"number2", WriteOptionalValue(otb.number2)}};
}

void ReadSurvey(const Json& value, SurveyInfo& survey) {
    const Json& object = Object(value, "survey");
    Read(object, "flag1", survey.flag1);
    Read(object, "flag2", survey.flag2);
    Read(object, "flag3", survey.flag3);
}

Json WriteSurvey(const SurveyInfo& survey) {
    return Json{{"flag1", survey.flag1}, {"flag2", survey.flag2}, {"flag3", survey.flag3}};
}

// Fills the configuration's own member in place, over its defaults: a text with only "port" keeps
// registerPeriod at 5 and downloadsMaxAge at 10080. Unlike the product records this one cannot be
// absent, so a null "communication" is refused.
void ReadCommunications(const Json& value, CommunicationsInfo& communications) {
    const Json& object = Object(value, "communication");
    Read(object, "port", communications.port);
    Read(object, "number1", communications.number1);
    Read(object, "number2", communications.number2);
    Read(object, "downloadsMaxAge", communications.downloadsMaxAge);
    Read(object, "registerPeriod", communications.registerPeriod);
    Read(object, "configurationUpdatePeriod", communications.configurationUpdatePeriod);
    Read(object, "currentNode", communications.currentNode);
    Read(object, "tenantAlias", communications.tenantAlias);
    Read(object, "text3", communications.text3);
    Read(object, "text4", communications.text4);
    ReadTexts(object, "serverAddress", communications.serverAddresses);
    Read(object, "text5", communications.text5);
    Read(object, "number3", communications.number3);
    Read(object, "text6", communications.text6);
}

Json WriteCommunications(const CommunicationsInfo& communications) {
    return Json{{"port", communications.port},
                {"number1", communications.number1},
                {"number2", communications.number2},
                {"downloadsMaxAge", communications.downloadsMaxAge},
                {"registerPeriod", communications.registerPeriod},
                {"configurationUpdatePeriod", communications.configurationUpdatePeriod},
                {"currentNode", communications.currentNode},
                {"tenantAlias", communications.tenantAlias},
                {"text3", communications.text3},
                {"text4", communications.text4},
                {"serverAddress", communications.serverAddresses},
                {"text5", communications.text5},
                {"number3", communications.number3},
                {"text6", communications.text6}};
}

// nlohmann's default object sorts its keys, so the order of this list does not affect the text.
// Fields at their defaults are written too, so the text does not depend on the reader's defaults
// for them.
Json WriteConfiguration(const AgentConfigurationInfo& configuration) {
    return Json{{"profileId", configuration.profileId},
                {"okt", WriteOptional(configuration.okt, WriteOkt)},
                {"oif", WriteOptional(configuration.oif, WriteOif)},
                {"ohlk", WriteOptional(configuration.ohlk, WriteOhlk)},
                {"oej", WriteOptional(configuration.oej, WriteOej)},
                {"oyr", WriteOptional(configuration.oyr, WriteOyr)},
                {"otb", WriteOptional(configuration.otb, WriteOtb)},
                {"showTrayIcon", WriteOptionalValue(configuration.showTrayIcon)},
                {"survey", WriteOptional(configuration.survey, WriteSurvey)},
                {"communication", WriteCommunications(configuration.communications)}};
}

AgentConfigurationInfo ReadConfiguration(const std::string& text) {
    Json document;
    try {
        document = ParseBoundedJson(text, JsonLimits::kConfiguration);
    } catch (const std::runtime_error& refusal) {
        throw std::invalid_argument(std::string("Invalid agent configuration: ") + refusal.what());
    } catch (const Json::exception& error) {
        throw std::invalid_argument(std::string("Invalid agent configuration: ") + error.what());
    }
    const Json& object = Object(document, "configuration");
    // Reading goes into a fresh record, so keys missing from the text fall back to the defaults of
    // this type, okt's default record included.
    AgentConfigurationInfo configuration;
    Read(object, "profileId", configuration.profileId);
    ReadOptional(object, "okt", configuration.okt, ReadOkt);
    ReadOptional(object, "oif", configuration.oif, ReadOif);
    ReadOptional(object, "ohlk", configuration.ohlk, ReadOhlk);
    ReadOptional(object, "oej", configuration.oej, ReadOej);
    ReadOptional(object, "oyr", configuration.oyr, ReadOyr);
    ReadOptional(object, "otb", configuration.otb, ReadOtb);
    ReadOptionalValue(object, "showTrayIcon", configuration.showTrayIcon);
    ReadOptional(object, "survey", configuration.survey, ReadSurvey);
    if (const Json* communication = Find(object, "communication")) {
        ReadCommunications(*communication, configuration.communications);
    }
    return configuration;
}

}  // namespace

// The whole text is read into a separate record before the copy assignment, so a throw comes
// before any change here. Nothing is merged: a field the text omits goes back to its default and
// does not keep its earlier value.
AgentConfigurationInfo& AgentConfigurationInfo::operator=(const std::string& json) {
    *this = ReadConfiguration(json);
    return *this;
}

// dump throws nlohmann's type_error for a text that is not valid UTF-8, so the text fields must
// hold UTF-8 before they get here.
std::string ToJsonText(const AgentConfigurationInfo& configuration) { return WriteConfiguration(configuration).dump(); }

std::ostream& operator<<(std::ostream& stream, const AgentConfigurationInfo& configuration) {
    return stream << ToJsonText(configuration);
}

// Uses the same keys as WriteCommunications, and a new field has to be added to both. A ptree
// stores values as text, so port 8080 becomes "8080" and the number type is lost. put treats a dot
// in a key as a path separator, so keys here must stay free of dots.
CommunicationsInfo::operator boost::property_tree::ptree() const {
    boost::property_tree::ptree tree;
    tree.put("port", port);
    tree.put("number1", number1);
    tree.put("number2", number2);
    tree.put("downloadsMaxAge", downloadsMaxAge);
    tree.put("registerPeriod", registerPeriod);
    tree.put("configurationUpdatePeriod", configurationUpdatePeriod);
    tree.put("currentNode", currentNode);
    tree.put("tenantAlias", tenantAlias);
    tree.put("text3", text3);
    tree.put("text4", text4);
    boost::property_tree::ptree addresses;
    // Children with empty keys are what Boost's JSON writer prints as an array; push_back keeps
    // them in failover order.
    for (const auto& address : serverAddresses) addresses.push_back({"", boost::property_tree::ptree(address)});
    tree.add_child("serverAddress", addresses);
    tree.put("text5", text5);
    tree.put("number3", number3);
    tree.put("text6", text6);
    return tree;
}

}  // namespace Orvena::Common
