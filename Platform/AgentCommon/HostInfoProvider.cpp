/*
 * Reads the machine's host name, preferring a file under the platform root to the kernel's answer.
 */
#include "Platform/AgentCommon/HostInfoProvider.h"

#include <limits.h>
#include <unistd.h>

#include <fstream>
#include <iterator>

#include "Platform/Windows/System/PlatformRoot.h"

namespace Orvena::Common {

std::filesystem::path HostInfoProvider::HostNameFixturePath() { return Platform::Root() / "machine" / "hostname"; }

std::string HostInfoProvider::GetHostName() {
    std::ifstream fixture(HostNameFixturePath(), std::ios::binary);
    if (fixture) {
        std::string name{std::istreambuf_iterator<char>(fixture), std::istreambuf_iterator<char>()};
        while (!name.empty() && (name.back() == '\n' || name.back() == '\r')) name.pop_back();
        // A file that opens but is empty gives an empty name; the kernel is not asked.
        return name;
    }
    char host[HOST_NAME_MAX + 1] = {};
    // The last byte stays zero, so the text is terminated at any length.
    if (gethostname(host, sizeof host - 1) != 0) return {};
    return host;
}

}  // namespace Orvena::Common
