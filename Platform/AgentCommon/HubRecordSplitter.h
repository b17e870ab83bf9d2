#pragma once
// Cuts the byte stream of a hub connection into its messages, each ended by the record
// separator. A hub chooses how to cut its messages into WebSocket frames, down to one byte a
// frame: every byte is searched once for the separator, however the stream arrives, so what a
// connection costs grows with what it carries and not with the square of an unfinished message.
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace Orvena::Common::IO {

class HubRecordSplitter {
public:
    // Finds `separator` in `bytes`: its offset there, or std::string_view::npos. The splitter
    // hands it only bytes that no earlier call was handed, up to the separator found.
    using Search = std::function<std::size_t(std::string_view bytes, char separator)>;

    // The search is a seam for tests, which count what it is handed; the default one is memchr.
    explicit HubRecordSplitter(char separator, Search search = {});

    // Adds bytes as they arrived.
    void Append(std::string_view bytes);
    // The next whole message (without its separator), or nothing until more bytes arrive.
    std::optional<std::string> Next();
    // Bytes of the message not yet ended.
    std::size_t Pending() const { return _bytes.size() - _start; }

private:
    const char _separator;
    const Search _search;
    std::string _bytes;
    // Where the unfinished message starts, and how far it has been searched.
    std::size_t _start = 0;
    std::size_t _searched = 0;
};

}  // namespace Orvena::Common::IO
