// The log's secret rule over any text: what it writes never grows beyond its masks, an excerpt
// is one line of UTF-8 whatever the text held, and a secret pair, credentials after a scheme, a
// secret written with escaped signs, a secret element's content (nested ones of its name too), a
// form's part, a value that is an object and the neighbours' shapes after the text are masked
// whatever came before them. scripts/fuzz.sh runs it with a per-input time limit of its own: the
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
    // The shapes of one rule for a scheme, of escaped signs, of a secret element to its own end
    // tag and of the neighbours (.netrc, YAML block, url-encoded pair), each on a line of its own.
    static const char* const kShapes[] = {
        "\nAuthorization: Digest username=\"u\", response=\"s3cr3t-digest\"",
        "\n{\"h\":\"x\\r\\nProxy-Authorization: digest response=\\\"s3cr3t-digest\\\"\"}",
        "\nAuthorization=Digest response=s3cr3t-digest",
        "\n{\"h\":\"Bearer\\ts3cr3t-tab\"}",
        "\n{\"h\":\"Basic\\u0009s3cr3t-tab\"}",
        "\nBearer\xC2\xA0s3cr3t-nbsp",
        "\n{\"x\":\"\\u003cpassword\\u003es3cr3t-escaped\\u003c/password\\u003e\"}",
        "\n{\"x\":\"password\\u003ds3cr3t-escaped\"}",
        "\n<password><b>x</b>s3cr3t-child</password>",
        "\nmachine h login u password s3cr3t-netrc",
        "\npassword: |\n  s3cr3t-yaml\n",
        "\naccess_token%3Ds3cr3t-encoded",
        // A credential header to the end of its value, a scheme's token after any blank or quote,
        // a pair's value past escaped stops, YAML and .netrc neighbours, secrets by their shape.
        "\nAuthorization: Digest    username = \"u\" , response=\"s3cr3t-header\"",
        "\nAuthorization: Digest username=\"u\",\r\n response=\"s3cr3t-folded\"",
        "\n{\"h\":\"Authorization: Digest\\r\\n\\tresponse=\\\"s3cr3t-folded\\\"\"}",
        "\nBearer \"s3cr3t-quoted\"",
        "\nBearer\xE3\x80\x80s3cr3t-wide",
        "\n{\"t\":\"password=S\\u0026s3cr3t-run\"}",
        "\npassword: !!str | # c\n  s3cr3t-yaml\n",
        "\npassword:\n  s3cr3t-yaml\n",
        "\nmachine h login u password \"s3cr3t-netrc\"",
        "\n-----BEGIN PRIVATE KEY-----\ns3cr3t-pem\n-----END PRIVATE KEY-----",
        "\neyJhbGciOiJub25lIn0.eyJzIjoxfQ.s3cr3t-jwt",
        "\n<password><![CDATA[s3cr3t-cut",
        "\nContent-Disposition: form-data; name=\"password\"\r\n\r\ns3cr3t-part\r\n--b--",
        "\npassword\xEF\xBC\x9As3cr3t-wide",
        "\n{\"value\":\"s3cr3t-value\",\"type\":\"string\",\"name\":\"password\"}",
        // Nested secret elements whatever was left open before them, a form's part to its own
        // boundary, a value that is an object by the name after it.
        "\n<password><password>a</password>s3cr3t-nested</password>",
        "\n<token><x><token>a</token></x>s3cr3t-nested</token>",
        "\n--b\r\nContent-Disposition: form-data; name=\"password\"\r\n\r\nx\r\n--x\r\ns3cr3t-part\r\n--b--",
        "\n{\"value\":{\"v\":\"s3cr3t-value\"},\"type\":\"string\",\"name\":\"password\"}",
    };
    for (const char* shape : kShapes) {
        if (LogSanitizer::Sanitize(input + shape).find("s3cr3t") != std::string::npos) std::abort();
    }
    const std::string pair = "{\"token\":\"" + std::to_string(size) + "s3cr3t\"," + input.substr(0, 16) + "}";
    if (LogSanitizer::Sanitize(pair).find("s3cr3t") != std::string::npos) std::abort();
    return 0;
}
