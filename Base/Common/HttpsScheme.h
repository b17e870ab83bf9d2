#pragma once
#include <string>

namespace Orvena::Common {

// The URL scheme that means TLS; a URL with it and without a usable port gets port 443.
const std::string HttpsScheme = "https";

}  // namespace Orvena::Common
