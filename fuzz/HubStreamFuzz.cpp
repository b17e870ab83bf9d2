// The byte stream of a hub connection, cut into frames as the hub pleases: the first input byte
// chooses the frame sizes, the rest is the stream. Whatever the cut, the messages that come out
// must be those of the stream split at every record separator, the unfinished rest must be
// what follows the last one, and each byte must be compared with the separator once (the
// harness does the splitter's search and counts).
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/AgentCommon/HubRecordSplitter.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    constexpr char kSeparator = '\x1e';
    if (size == 0) return 0;
    const unsigned cut = data[0];
    const std::string_view stream(reinterpret_cast<const char*>(data + 1), size - 1);

    std::vector<std::string> expected;
    std::size_t start = 0;
    for (std::size_t at = stream.find(kSeparator); at != std::string_view::npos; at = stream.find(kSeparator, start)) {
        expected.emplace_back(stream.substr(start, at - start));
        start = at + 1;
    }

    std::size_t compared = 0;
    Orvena::Common::IO::HubRecordSplitter splitter(kSeparator, [&compared](std::string_view bytes, char separator) {
        for (std::size_t i = 0; i < bytes.size(); ++i) {
            ++compared;
            if (bytes[i] == separator) return i;
        }
        return std::string_view::npos;
    });
    std::vector<std::string> records;
    // Frame sizes from 1 to 16 bytes, in a pattern the first byte picks.
    std::size_t at = 0;
    for (unsigned frame = 0; at < stream.size(); ++frame) {
        const std::size_t length = 1 + ((cut >> (frame % 5)) + frame) % 16;
        splitter.Append(stream.substr(at, length));
        at += length;
        while (auto record = splitter.Next()) records.push_back(std::move(*record));
    }
    if (records != expected) std::abort();
    if (splitter.Pending() != stream.size() - start) std::abort();
    if (compared != stream.size()) std::abort();
    return 0;
}
