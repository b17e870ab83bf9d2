/*
 * Trims text and parses UTC dates, without shared state.
 */
#include "Platform/AgentCommon/StringFunctions.h"

#include <ctime>
#include <iomanip>
#include <locale>
#include <sstream>
#include <stdexcept>

namespace Orvena::Common {

std::string trim(const std::string& text) {
    constexpr const char* kWhiteSpace = " \t\r\n\v\f";
    const auto first = text.find_first_not_of(kWhiteSpace);
    // Text of white space only ends here; substr would throw on a start of npos.
    if (first == std::string::npos) return {};
    return text.substr(first, text.find_last_not_of(kWhiteSpace) - first + 1);
}

TimePoint StringToTimePoint(const std::string& text, const std::string& format) {
    std::istringstream stream(text);
    // Set before reading, so month and day names do not depend on the global locale.
    stream.imbue(std::locale::classic());
    std::tm fields{};
    stream >> std::get_time(&fields, format.c_str());
    if (stream.fail()) throw std::invalid_argument("date '" + text + "' does not match '" + format + "'");
    // timegm takes the fields as UTC, where mktime would apply the local time zone.
    const std::time_t seconds = timegm(&fields);
    return std::chrono::time_point_cast<Ticks>(std::chrono::system_clock::from_time_t(seconds));
}

}  // namespace Orvena::Common
