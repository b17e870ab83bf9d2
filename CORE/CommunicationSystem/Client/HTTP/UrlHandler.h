#pragma once
// The URL of a communication node taken apart for the REST client: whether it is valid, the host,
// the port, whether the connection uses TLS and the base path of every request.
#include <cstdint>
#include <expected>
#include <string>

#include "Base/Common/ActionSystem/Conversions.h"

namespace Orvena::CORE {

class UrlHandler {
public:
    explicit UrlHandler(const std::string& url);

    bool IsValid() const { return _isValid; }
    bool IsSecure() const { return _isSecure; }
    const std::string& Url() const { return _url; }
    // As the URL gives it: an IPv6 literal keeps its brackets.
    const std::string& Host() const { return _host; }
    std::uint16_t Port() const { return _port; }
    const std::string& Scheme() const { return _scheme; }
    // Empty, or a path that starts and does not end with "/".
    const std::string& Path() const { return _path; }

    // A port number from text: white space around it is ignored, a sign, other characters,
    // missing digits and values beyond 65535 are errors. Port 0 is accepted.
    static std::expected<std::uint16_t, Common::Conversions::IntegerConversionErrors> ParsePort(const std::string& text);

private:
    bool _isValid = false;
    bool _isSecure = false;
    std::string _url;
    std::string _host;
    std::uint16_t _port = 0;
    std::string _scheme;
    std::string _path;
};

}  // namespace Orvena::CORE
