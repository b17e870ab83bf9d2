/*
 * Converts a task between its property tree and TaskRequest, and task times between text and
 * TimePoint. The constructor reads the fields below "data" through ReadUnsigned and ReadTime,
 * which report bad input through Refuse. The conversion operator writes the same keys but without
 * the "data" level, so its tree must be placed under "data" before the constructor can read it
 * again. Streaming goes through that operator.
 */
#include "Base/Common/ActionSystem/TaskRequest.h"

#include <chrono>
#include <cstdio>
#include <limits>
#include <sstream>
#include <stdexcept>

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>
#include <fmt/format.h>

#include "Base/Common/ActionSystem/Conversions.h"

namespace Orvena::Common {

namespace {

using boost::property_tree::ptree;

// Never returns, which lets callers dereference a parsed value right after their check.
[[noreturn]] void Refuse(const std::string& key, const std::string& why) {
    throw std::invalid_argument("Invalid task: \"" + key + "\" " + why);
}

// Parses at 64 bits and then checks against the maximum of T. For int32_t, 2147483648 is refused,
// and so is a negative number. An absent optional key gives 0, but a key that is present with
// empty text is refused.
template <typename T>
T ReadUnsigned(const ptree& task, const char* key, bool required) {
    const auto text = task.get_optional<std::string>(key);
    if (!text) {
        if (required) Refuse(key, "is missing");
        return T{};
    }
    const auto value = StringToUInt64(*text);
    if (!value || *value > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) Refuse(key, "is not a number of its range");
    return static_cast<T>(*value);
}

boost::optional<TimePoint> ReadTime(const ptree& task, const char* key) {
    const auto text = task.get_optional<std::string>(key);
    // Absent and empty both mean no time; only a non-empty text that fails to parse refuses the
    // task.
    if (!text || text->empty()) return boost::none;
    const auto time = ParseTaskTime(*text);
    if (!time) Refuse(key, "is not a time");
    return time;
}

}  // namespace

std::string FormatTaskTime(TimePoint time) {
    // floor rounds towards earlier days, so the time of day stays non-negative for times before
    // 1970 too.
    const auto days = std::chrono::floor<std::chrono::days>(time);
    const std::chrono::year_month_day date{days};
    const std::chrono::hh_mm_ss<Ticks> clock{time - days};
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:07}Z", static_cast<int>(date.year()),
                       static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()), clock.hours().count(),
                       clock.minutes().count(), clock.seconds().count(), clock.subseconds().count());
}

boost::optional<TimePoint> ParseTaskTime(const std::string& text) {
    int year = 0;
    unsigned month = 0, day = 0, hour = 0, minute = 0, second = 0;
    int consumed = 0;
    // %n records how many characters were read. The full form up to the seconds has 19, so
    // "2024-5-01T10:00:00" with its 18 is refused although six fields match.
    if (std::sscanf(text.c_str(), "%4d-%2u-%2uT%2u:%2u:%2u%n", &year, &month, &day, &hour, &minute, &second,
                    &consumed) != 6 ||
        consumed != 19) {
        return boost::none;
    }
    const std::chrono::year_month_day date{std::chrono::year{year}, std::chrono::month{month}, std::chrono::day{day}};
    // ok() checks the day against the month and year: 2023-02-29 fails and 2024-02-29 passes. A
    // leap second written as 60 is refused.
    if (!date.ok() || hour > 23 || minute > 59 || second > 59) return boost::none;
    std::size_t position = static_cast<std::size_t>(consumed);
    std::int64_t fraction = 0;
    if (position < text.size() && text[position] == '.') {
        int digits = 0;
        for (++position; position < text.size() && text[position] >= '0' && text[position] <= '9'; ++position) {
            // An eighth digit is refused rather than rounded, as a tick is the seventh decimal of
            // a second.
            if (++digits > 7) return boost::none;
            fraction = fraction * 10 + (text[position] - '0');
        }
        if (digits == 0) return boost::none;
        // Scales a short fraction to ticks: ".5" gives 5, then six multiplications make it
        // 5000000, half a second.
        for (; digits < 7; ++digits) fraction *= 10;
    }
    if (position < text.size() && text[position] == 'Z') ++position;
    // The Z may be absent, but other trailing text, such as an offset "+02:00", is refused.
    if (position != text.size()) return boost::none;
    return TimePoint{std::chrono::sys_days{date}.time_since_epoch() + std::chrono::hours{hour} +
                     std::chrono::minutes{minute} + std::chrono::seconds{second} + Ticks{fraction}};
}

TaskRequest::TaskRequest() = default;

TaskRequest::TaskRequest(const ptree& message) {
    const auto data = message.get_child_optional("data");
    if (!data) Refuse("data", "is missing");
    const ptree& task = *data;
    requestId = ReadUnsigned<std::uint32_t>(task, "requestId", false);
    productCode = static_cast<ProductCodes>(ReadUnsigned<std::int32_t>(task, "productCode", true));
    actionCode = ReadUnsigned<std::uint32_t>(task, "actionCode", true);
    creationDate = ReadTime(task, "creationDate");
    timeStamp = ReadTime(task, "timeStamp");
    taskName = task.get<std::string>("taskName", "");
    if (const auto list = task.get_child_optional("parameters")) {
        for (const auto& [name, value] : *list) {
            // empty() on a tree node tells whether it has children, not whether its text is empty,
            // so "" is accepted and a nested object with members is refused.
            if (!value.empty()) Refuse("parameters", "holds a value that is not a text");
            // When a name occurs twice, the later value replaces the earlier one.
            parameters[name] = value.data();
        }
    }
    if (const auto part = task.get_child_optional("schedule")) {
        schedule.startTime = ReadTime(*part, "startTime");
        const auto period = part->get_optional<std::string>("period");
        // An absent period keeps 0; one that is present but empty is refused, unlike an empty
        // startTime.
        if (period) {
            const auto minutes = StringToInt32(*period);
            if (!minutes) Refuse("period", "is not a number of minutes");
            schedule.period = *minutes;
        }
    }
}

TaskRequest::TaskRequest(const TaskRequest&) = default;
TaskRequest::~TaskRequest() = default;
TaskRequest& TaskRequest::operator=(const TaskRequest&) = default;
bool TaskRequest::operator==(const TaskRequest&) const = default;

TaskRequest::operator ptree() const {
    ptree task;
    task.put("requestId", requestId);
    task.put("productCode", static_cast<std::int32_t>(productCode));
    task.put("actionCode", actionCode);
    if (creationDate) task.put("creationDate", FormatTaskTime(*creationDate));
    if (timeStamp) task.put("timeStamp", FormatTaskTime(*timeStamp));
    task.put("taskName", taskName);
    ptree list;
    // push_back takes the name as it is, whereas put would read "a.b" as a path and create nested
    // nodes.
    for (const auto& [name, value] : parameters) list.push_back({name, ptree(value)});
    task.add_child("parameters", list);
    ptree part;
    if (schedule.startTime) part.put("startTime", FormatTaskTime(*schedule.startTime));
    part.put("period", schedule.period);
    task.add_child("schedule", part);
    return task;
}

std::ostream& operator<<(std::ostream& stream, const TaskRequest& task) {
    boost::property_tree::write_json(stream, static_cast<ptree>(task), false);
    return stream;
}

}  // namespace Orvena::Common
