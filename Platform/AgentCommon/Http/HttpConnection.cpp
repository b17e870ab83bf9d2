#include "Platform/AgentCommon/Http/HttpConnection.h"

#include "Platform/AgentCommon/Http/HttpConnectionState.h"

namespace Orvena::Common::IO::HTTP {

HttpConnection::HttpConnection(std::unique_ptr<State> state) : _state(std::move(state)) {}

// The base is copied, not moved: the new object's weak self-reference must start empty, as
// no shared owner holds it yet.
HttpConnection::HttpConnection(HttpConnection&& other) noexcept
    : std::enable_shared_from_this<HttpConnection>(), _state(std::move(other._state)) {}

HttpConnection::~HttpConnection() = default;

}  // namespace Orvena::Common::IO::HTTP
