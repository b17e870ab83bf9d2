#pragma once
// Text helpers of the common library used by the server communication.
#include <string>

#include "Base/Common/TimePoint.h"

namespace Orvena::Common {

// The text without white space (space, tab, CR, LF, vertical tab, form feed) at either end.
std::string trim(const std::string& text);

// Reads a UTC date and time written in `format` (std::get_time directives, English month and
// day names whatever the process's locale); the whole text need not be used. Throws
// std::invalid_argument when the text does not match the format.
TimePoint StringToTimePoint(const std::string& text, const std::string& format);

}  // namespace Orvena::Common
