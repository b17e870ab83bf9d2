/*
 * Turns a tray-icon state into a Boost text archive and back. Both directions go through the
 * single serialize template, so the writer and the reader cannot disagree on the field order.
 */
#include "Base/Common/UserSession/TrayIconText.h"

#include <sstream>

#include <boost/archive/text_iarchive.hpp>
#include <boost/archive/text_oarchive.hpp>
#include <boost/serialization/string.hpp>

namespace boost::serialization {

// Field order is the wire format: never reorder.
template <class Archive>
void serialize(Archive& archive, Orvena::Common::TrayIconInfo& info, const unsigned int /*version*/) {
    archive & info.shown;
    archive & info.type;
    archive & info.path;
    archive & info.name;
    archive & info.toolTipMessage;
}

}  // namespace boost::serialization

namespace Orvena::Common {

template <>
std::string SerializeToString<TrayIconInfo>(const TrayIconInfo& value) {
    std::ostringstream stream;
    {
        // The inner scope destroys the archive before the stream's text is taken, because an
        // archive may still write while it is being destroyed.
        boost::archive::text_oarchive archive(stream);
        archive << value;
    }
    return stream.str();
}

template <>
TrayIconInfo DeserializeFromString<TrayIconInfo>(const std::string& text) {
    std::istringstream stream(text);
    boost::archive::text_iarchive archive(stream);
    TrayIconInfo value;
    archive >> value;
    return value;
}

}  // namespace Orvena::Common
