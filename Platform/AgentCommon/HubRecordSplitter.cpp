#include "Platform/AgentCommon/HubRecordSplitter.h"

#include <cstring>

namespace Orvena::Common::IO {
namespace {

std::size_t FindByte(std::string_view bytes, char separator) {
    const void* found = std::memchr(bytes.data(), separator, bytes.size());
    return found == nullptr ? std::string_view::npos : static_cast<std::size_t>(static_cast<const char*>(found) - bytes.data());
}

}  // namespace

HubRecordSplitter::HubRecordSplitter(char separator, Search search)
    : _separator(separator), _search(search ? std::move(search) : Search(FindByte)) {}

void HubRecordSplitter::Append(std::string_view bytes) {
    // The messages already handed out go first; what is moved is the unfinished message, whose
    // bytes all came after the last separator found, that is in the bytes of the last look.
    if (_start > 0) {
        _bytes.erase(0, _start);
        _searched -= _start;
        _start = 0;
    }
    _bytes.append(bytes);
}

std::optional<std::string> HubRecordSplitter::Next() {
    // Only what no look has searched yet: the unfinished message's older bytes hold no separator.
    const std::size_t found = _search(std::string_view(_bytes).substr(_searched), _separator);
    if (found == std::string_view::npos) {
        _searched = _bytes.size();
        return std::nullopt;
    }
    const std::size_t end = _searched + found;
    std::string record = _bytes.substr(_start, end - _start);
    _start = _searched = end + 1;
    return record;
}

}  // namespace Orvena::Common::IO
