#pragma once
// Text helpers of the common library.
#include <string>

namespace Orvena::Common {

// Standard Base64 (RFC 4648, with padding). Decoding skips white space and stops at the first
// character outside the alphabet, as lenient decoders do.
std::string Base64Encode(const std::string& bytes);
std::string Base64Decode(const std::string& text);

// UTF-16/UTF-32 wide text to UTF-8 and back. Invalid sequences become U+FFFD.
std::string WstringToUtf8_Deprecated(const std::wstring& text);
std::wstring StringToWstring_Deprecated(const std::string& text);

// True when the text is not empty and holds decimal digits only.
bool IsNumber(const std::string& text);

// The agent's version, four numbers ("9.25.1.0").
std::string GetAgentVersion();

}  // namespace Orvena::Common
