#include "Platform/AgentCommon/HubRecordSplitter.h"

namespace Orvena::Common::IO {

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
    const auto end = _bytes.find(_separator, _searched);
    if (end == std::string::npos) {
        _examined += _bytes.size() - _searched;
        _searched = _bytes.size();
        return std::nullopt;
    }
    _examined += end + 1 - _searched;
    std::string record = _bytes.substr(_start, end - _start);
    _start = _searched = end + 1;
    return record;
}

}  // namespace Orvena::Common::IO
