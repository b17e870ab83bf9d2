#pragma once
// The machine's own description as the agent reports it.
#include <filesystem>
#include <string>

namespace Orvena::Common {

class HostInfoProvider {
public:
    // The machine's host name: the text of HostNameFixturePath() without its line ends when
    // the machine has that file (tests name their machine there, as they describe its
    // firmware), else the kernel's host name; empty when neither can be read.
    static std::string GetHostName();

    // <root>/machine/hostname.
    static std::filesystem::path HostNameFixturePath();
};

}  // namespace Orvena::Common
