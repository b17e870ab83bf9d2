#pragma once
// One connection of the local HTTP server: the TCP stream, the read buffer, the request being
// read, the response being written and a deadline timer. Shared-owned, since every pending
// operation on the connection keeps it alive. Module libraries move and destroy connections
// through the agent's members; the Asio and Beast state stays behind the implementation object,
// so this header can be included anywhere.
#include <memory>

namespace Orvena::Common::IO::HTTP {

class HttpConnection : public std::enable_shared_from_this<HttpConnection> {
public:
    // Defined beside the server (HttpConnectionState.h), where Asio is included.
    struct State;

    explicit HttpConnection(std::unique_ptr<State> state);
    // Takes the other connection's stream and buffers; the moved-from connection holds none.
    HttpConnection(HttpConnection&& other) noexcept;
    // Releases the stream (closing its socket), the buffers and the timer.
    ~HttpConnection();
    HttpConnection(const HttpConnection&) = delete;
    HttpConnection& operator=(const HttpConnection&) = delete;
    HttpConnection& operator=(HttpConnection&&) = delete;

    // Null after a move.
    State* GetState() const { return _state.get(); }

private:
    std::unique_ptr<State> _state;
};

}  // namespace Orvena::Common::IO::HTTP
