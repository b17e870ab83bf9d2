#pragma once
// The text form in which a tray-icon state travels between the service, the user core and the
// user-session processes: a Boost.Serialization text archive of the flag and the four texts,
// in their order. Texts are written as their byte length and their bytes, so blanks and any
// other bytes survive unchanged.
#include <string>

#include "Base/Common/UserSession/UserSessionRecords.h"

namespace Orvena::Common {

template <typename T>
std::string SerializeToString(const T& value);

// Throws boost::archive::archive_exception (or std::exception) for a text that is not such an
// archive.
template <typename T>
T DeserializeFromString(const std::string& text);

template <>
std::string SerializeToString<TrayIconInfo>(const TrayIconInfo& value);
template <>
TrayIconInfo DeserializeFromString<TrayIconInfo>(const std::string& text);

}  // namespace Orvena::Common
