#pragma once
// Cuts the byte stream of a hub connection into its messages, each ended by the record
// separator. A hub chooses how to cut its messages into WebSocket frames, down to one byte a
// frame: every byte is looked at once for the separator, however the stream arrives, so what a
// connection costs grows with what it carries and not with the square of an unfinished message.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace Orvena::Common::IO {

class HubRecordSplitter {
public:
    explicit HubRecordSplitter(char separator) : _separator(separator) {}

    // Adds bytes as they arrived.
    void Append(std::string_view bytes);
    // The next whole message (without its separator), or nothing until more bytes arrive.
    std::optional<std::string> Next();
    // Bytes of the message not yet ended.
    std::size_t Pending() const { return _bytes.size() - _start; }
    // Bytes looked at for the separator so far: at most every byte appended, once.
    std::uint64_t Examined() const { return _examined; }

private:
    const char _separator;
    std::string _bytes;
    // Where the unfinished message starts, and how far it has been searched.
    std::size_t _start = 0;
    std::size_t _searched = 0;
    std::uint64_t _examined = 0;
};

}  // namespace Orvena::Common::IO
