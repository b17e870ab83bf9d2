// The log's secret rule over any text: what it writes never grows beyond its masks, an excerpt
// is one line of UTF-8 whatever the text held, and a secret pair or credentials after the text
// are masked whatever came before them. scripts/fuzz.sh runs it with a per-input time limit of its own: the
// rule reads each text once, so an input that takes long is a fault of its reader.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "Platform/AgentCommon/LogSanitizer.h"

using Orvena::Common::LogSanitizer;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string input(reinterpret_cast<const char*>(data), size);
    const std::string masked = LogSanitizer::Sanitize(input);
    if (masked.size() > input.size() * 3 + 8) std::abort();

    const std::string excerpt = LogSanitizer::Excerpt(input);
    if (!LogSanitizer::IsValidUtf8(excerpt)) std::abort();
    for (std::size_t i = 0; i < excerpt.size(); ++i) {
        const auto byte = static_cast<unsigned char>(excerpt[i]);
        if (byte < 0x20 || byte == 0x7F) std::abort();
        // U+0085, U+2028 and U+2029 end lines for some readers.
        if (byte == 0xC2 && i + 1 < excerpt.size() && static_cast<unsigned char>(excerpt[i + 1]) == 0x85) std::abort();
        if (byte == 0xE2 && i + 2 < excerpt.size() && static_cast<unsigned char>(excerpt[i + 1]) == 0x80 &&
            (static_cast<unsigned char>(excerpt[i + 2]) & 0xFE) == 0xA8) {
            std::abort();
        }
    }

    // The secrets below are looked for only where the text does not hold them itself.
    if (input.find("s3cr3t") != std::string::npos) return 0;
    // A line of its own after whatever the text left open.
    if (LogSanitizer::Sanitize(input + "\npassword=s3cr3t-after").find("s3cr3t-after") != std::string::npos) std::abort();
    // Credentials after a scheme, on a line of their own and inside a quoted text after an
    // escaped line end: no quoted text is passed over unread.
    if (LogSanitizer::Sanitize(input + "\nBearer s3cr3t-bearer").find("s3cr3t") != std::string::npos) std::abort();
    if (LogSanitizer::Sanitize(input + "\n{\"h\":\"x\\nbasic s3cr3t-basic\"}").find("s3cr3t") != std::string::npos) {
        std::abort();
    }
    const std::string pair = "{\"token\":\"" + std::to_string(size) + "s3cr3t\"," + input.substr(0, 16) + "}";
    if (LogSanitizer::Sanitize(pair).find("s3cr3t") != std::string::npos) std::abort();
    return 0;
}
