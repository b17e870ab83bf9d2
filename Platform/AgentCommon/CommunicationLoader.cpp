#include "Platform/AgentCommon/CommunicationLoader.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "Base/Common/Communication/CommunicationRecords.h"

namespace Orvena::Common {
namespace {

// One connection attempt to one resolved address, bounded by `timeoutMs`.
bool ConnectWithin(const addrinfo& address, int timeoutMs) {
    const int socketHandle = ::socket(address.ai_family, address.ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC,
                                      address.ai_protocol);
    if (socketHandle < 0) return false;
    bool connected = ::connect(socketHandle, address.ai_addr, address.ai_addrlen) == 0;
    if (!connected && errno == EINPROGRESS) {
        pollfd waiting{socketHandle, POLLOUT, 0};
        if (::poll(&waiting, 1, timeoutMs) == 1) {
            int error = 0;
            socklen_t length = sizeof(error);
            connected = ::getsockopt(socketHandle, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0;
        }
    }
    ::close(socketHandle);
    return connected;
}

}  // namespace

std::shared_ptr<CommunicationLoader> CommunicationLoader::GetInstance() {
    static const auto instance = std::make_shared<CommunicationLoader>();
    return instance;
}

void CommunicationLoader::Set(const CommunicationsInfo& info) {
    std::lock_guard lock(_mutex);
    _currentInfo = info;
}

CommunicationsInfo CommunicationLoader::GetCurrentInfo() const {
    std::lock_guard lock(_mutex);
    return _currentInfo;
}

bool CommunicationLoader::ValidateEndpointTest(const std::string& url) const {
    const URIHandler uri(url);
    if (!uri.IsValidUri()) return false;
    std::string port = uri.GetPort();
    if (port.empty()) port = uri.GetScheme() == "http" ? "80" : "443";
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (::getaddrinfo(URIHandler::RemoveBrackets(uri.GetHost()).c_str(), port.c_str(), &hints, &found) != 0) return false;
    bool reachable = false;
    const int timeoutMs = static_cast<int>(std::chrono::milliseconds(kEndpointTimeout).count());
    for (const addrinfo* address = found; address != nullptr && !reachable; address = address->ai_next)
        reachable = ConnectWithin(*address, timeoutMs);
    ::freeaddrinfo(found);
    return reachable;
}

}  // namespace Orvena::Common
