/*
 * Splits a node URL once, in the constructor, into fields that stay fixed afterwards. The URI
 * parser supplies scheme, host, path and port text; ParsePort turns that text into a number or an
 * error, and port and scheme together decide on TLS. Callers check IsValid() first, since an
 * invalid URL leaves everything but Url() at its defaults.
 */
#include "CORE/CommunicationSystem/Client/HTTP/UrlHandler.h"

#include <limits>
#include <stdexcept>

#include <boost/format.hpp>

#include "Base/Common/Communication/CommunicationRecords.h"
#include "Base/Common/HttpsScheme.h"
#include "Base/Common/LogMessage.h"

namespace Orvena::CORE {

namespace {
constexpr std::uint16_t kHttpPort = 80;
// Port 443 means TLS whatever the scheme says.
constexpr std::uint16_t kHttpsPort = 443;
}  // namespace

UrlHandler::UrlHandler(const std::string& url) : _url(url) {
    LOG_ENTER(Common::Logger::Detail);
    const Common::URIHandler uri(url);
    _isValid = uri.IsValidUri();
    if (!_isValid) {
        LOG_EXIT(Common::Logger::Detail);
        return;
    }
    _scheme = uri.GetScheme();
    _host = uri.GetHost();
    _path = uri.GetPath();
    if (uri.HasPort()) {
        const auto port = ParsePort(uri.GetPort());
        if (port) {
            _port = *port;
            // Either condition is enough: http with port 443 and https with port 8443 are both
            // secure, http with 8080 is not.
            _isSecure = _port == kHttpsPort || _scheme == Common::HttpsScheme;
            LOG_EXIT(Common::Logger::Detail);
            return;
        }
        LOG_WRN(boost::format("Invalid port value: '%1%'. Error: %2%") % uri.GetPort() %
                Common::Conversions::ToString(port.error()));
    }
    // Also reached after an unusable port, which leaves the URL valid: https with port 70000 falls
    // back to 443.
    _isSecure = _scheme == Common::HttpsScheme;
    _port = _isSecure ? kHttpsPort : kHttpPort;
    LOG_EXIT(Common::Logger::Detail);
}

std::expected<std::uint16_t, Common::Conversions::IntegerConversionErrors> UrlHandler::ParsePort(const std::string& text) {
    using Common::Conversions::IntegerConversionErrors;
    const std::string trimmed = Common::Conversions::TrimSpaces(text);
    // stoull would accept a minus and wrap the value around instead of failing.
    if (!trimmed.empty() && trimmed.front() == '-') return std::unexpected(IntegerConversionErrors::InvalidFormat);
    std::size_t used = 0;
    unsigned long long value = 0;
    try {
        value = std::stoull(trimmed, &used, 10);
    } catch (const std::exception&) {
        return std::unexpected(IntegerConversionErrors::InvalidFormat);
    }
    // stoull stops quietly at the first non-digit: "80a" gives used 2 against size 3.
    if (used != trimmed.size()) return std::unexpected(IntegerConversionErrors::ExtraCharacters);
    if (value > std::numeric_limits<std::uint16_t>::max()) return std::unexpected(IntegerConversionErrors::OutOfRange);
    return static_cast<std::uint16_t>(value);
}

}  // namespace Orvena::CORE
