// The HTTP server's exchange, where a connection admitted to the door (HttpAcceptor.cpp,
// HttpServerAdmission.cpp) has its request head read and judged, takes a slot or waits in line
// for one, has its body read, its handler run and its answer written, and is closed; with the
// server's start and stop.
#include "Platform/AgentCommon/Http/HttpServerController.h"

#include <strings.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <exception>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "Platform/AgentCommon/Http/HttpServerImpl.h"
#include "Platform/AgentCommon/Threading.h"

namespace Orvena::Common::IO::HTTP {

using namespace Detail;

namespace {

// A connection waits at the door, holding no slot, until its request head is whole and judged:
// this long at most, since a real caller sends its head at once.
constexpr auto kHeadReadLimit = std::chrono::seconds(10);
// The same when its read begins at a full door: a real caller's head comes within moments even on
// a loaded machine, and an idle holder or a head trickled in would otherwise hold a place for ten
// seconds. (A read begun before the door filled keeps its limit: its
// place may be taken meanwhile anyway.)
constexpr auto kHeadReadLimitAtAFullDoor = std::chrono::seconds(1);
// A newcomer with the token that finds every slot taken waits this long for one in line:
// requests under way end within moments, and a caller is better served late than refused. Long
// enough for a loaded machine to finish the answers under way. While the line before it moves,
// it waits on, up to the longer limit: a slow machine serving many callers moves its line slowly,
// but moves it.
constexpr auto kSlotWaitLimit = std::chrono::seconds(5);
constexpr auto kMovingLineWaitLimit = std::chrono::seconds(30);
// A body of an admitted request may take its first second, and then must keep coming at this
// rate at least (a task's body is a few hundred bytes, sent with its head); never longer in all.
constexpr auto kBodyGrace = std::chrono::seconds(1);
constexpr std::size_t kBodyMinBytesPerSecond = 1024;
constexpr auto kBodyReadLimit = std::chrono::seconds(30);
constexpr auto kWriteLimit = std::chrono::seconds(30);
// A refused request's body up to this is read and thrown away, so that its kept-alive connection
// serves the next request; a larger one ends the connection after the answer.
constexpr std::uint64_t kRefusedBodyKeepLimit = 16 * 1024;
// After a refusal that ends the connection the rest of the request is read and thrown away, so
// that closing the socket with unread data does not make the kernel reset the connection before
// the client has read its answer. Bounded, so that a peer cannot keep the connection busy with
// an endless body.
constexpr std::size_t kDrainByteLimit = 4 * 1024 * 1024;
constexpr auto kDrainTimeLimit = std::chrono::seconds(5);
constexpr std::size_t kDrainChunk = 16 * 1024;
constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
// Threads for the head check beyond one for each slot: a verdict is never kept waiting behind
// handlers that block.
constexpr std::size_t kJudgingThreads = 4;
// What is read of a connection's request before a short answer (kBusyAnswer and the others), so
// that the kernel has no unread bytes to answer with a reset that would discard the answer at the
// client.
constexpr std::size_t kShortAnswerReadLimit = 64 * 1024;

}  // namespace

namespace Detail {

void Log(Logger::Level level, const std::string& text) {
    if (Logger* logger = Logger::GetInstance()) {
        logger->Log(level, text, __FILE__, __LINE__, "Orvena::Common::IO::HTTP::HttpServerController");
    }
}

}  // namespace Detail

const std::string* HttpRequest::FindHeader(const std::string& name) const {
    for (const auto& [key, value] : headers) {
        if (strcasecmp(key.c_str(), name.c_str()) == 0) return &value;
    }
    return nullptr;
}

void HttpResponse::SetHeader(const std::string& name, const std::string& value) {
    for (auto& [key, held] : headers) {
        if (strcasecmp(key.c_str(), name.c_str()) == 0) {
            held = value;
            return;
        }
    }
    headers.emplace_back(name, value);
}

HttpServerController::Impl::Impl(std::uint16_t port, bool reuseAddress, int acceptors, int threads,
                                 std::size_t bodyLimit, std::size_t maxConnections, std::size_t maxConnectionsPerPeer,
                                 std::size_t maxConnectionsAtDoor)
    : _port(port), _reuseAddress(reuseAddress), _acceptorCount(std::max(1, acceptors)),
      _threadCount(std::max(1, threads)), _bodyLimit(bodyLimit), _maxConnections(std::max<std::size_t>(1, maxConnections)),
      _admission(LimitsOf(_maxConnections, maxConnectionsPerPeer, maxConnectionsAtDoor,
                          static_cast<std::size_t>(_acceptorCount) * kAcceptThreadsPerListener)) {
    _maxConnections = _admission.GetLimits().slots;
    _handlers.Limit(_maxConnections + kJudgingThreads);
}

HttpServerController::Impl::~Impl() { Stop(); }

void HttpServerController::Impl::Register(const std::string& method, const std::string& path, Handler handler) {
    _routes[{method, path}] = std::move(handler);
}

void HttpServerController::Impl::SetHeadCheck(HeadCheck check, HeadCheckWaits waits) {
    _headCheck = std::move(check);
    _headCheckWaits = waits;
}

void HttpServerController::Impl::RunAsync() {
    if (!_threads.empty()) return;
    _io.restart();
    for (int i = 0; i < _acceptorCount; ++i) {
        auto listener = std::make_unique<Listener>(_io);
        Open(listener->acceptor, i == 0 ? _port : _boundPort.load());
        const auto endpoint = listener->acceptor.local_endpoint();
        _boundPort = endpoint.port();
        listener->protocol = endpoint.protocol();
        listener->listening = listener->acceptor.native_handle();
        _listeners.push_back(std::move(listener));
    }
    _acceptWake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (_acceptWake < 0) {
        const int error = errno;
        _listeners.clear();
        _boundPort = 0;
        throw std::system_error(error, std::system_category(), "HTTP server acceptor");
    }
    _work.emplace(asio::make_work_guard(_io));
    for (int i = 0; i < _threadCount; ++i) {
        _threads.emplace_back([this, i] {
            SetThreadName("HttpServer" + std::to_string(i));
            SetThreadUnhandleCallback();
            Run();
        });
    }
    int accepting = 0;
    for (auto& listener : _listeners) {
        for (int i = 0; i < kAcceptThreadsPerListener; ++i) {
            listener->threads.emplace_back([this, name = "HttpAccept" + std::to_string(accepting++), listener = listener.get()] {
                SetThreadName(name);
                SetThreadUnhandleCallback();
                AcceptLoop(*listener);
            });
        }
    }
}

void HttpServerController::Impl::Stop() {
    if (_threads.empty()) return;
    // What completes from here on closes its connection and starts nothing new; the acceptors
    // end first, so that no newcomer comes in behind the close below.
    {
        std::lock_guard lock(_tableMutex);
        _stopping = true;
    }
    _acceptResume.notify_all();
    ::eventfd_write(_acceptWake, 1);
    for (auto& listener : _listeners) {
        for (auto& thread : listener->threads) thread.join();
    }
    _work.reset();
    _io.stop();
    for (auto& thread : _threads) thread.join();
    _threads.clear();
    // Running handlers finish; their answers are queued on the stopped context and fail
    // against the closed sockets below.
    _handlers.Stop();
    // No thread runs the context now: close what is open, then let the aborted operations
    // complete here, so that none of them runs again after a later RunAsync.
    boost::system::error_code ignored;
    for (auto& listener : _listeners) listener->acceptor.close(ignored);
    std::vector<ConnectionPtr> open;
    {
        std::lock_guard lock(_tableMutex);
        for (const auto& [id, connection] : _connections) open.push_back(connection);
    }
    for (const auto& connection : open) {
        connection->GetState()->deadline.cancel();
        connection->GetState()->stream.close();
    }
    _io.restart();
    _io.poll();
    {
        std::lock_guard lock(_tableMutex);
        _connections.clear();
        _admission.Clear();
    }
    _listeners.clear();
    ::close(_acceptWake);
    _acceptWake = -1;
    _boundPort = 0;
    _stopping = false;
}

std::uint16_t HttpServerController::Impl::Port() const { return _boundPort; }

std::size_t HttpServerController::Impl::OpenConnections() const {
    std::lock_guard lock(_tableMutex);
    return _admission.Held();
}

std::size_t HttpServerController::Impl::ConnectionsWithRequests() const {
    std::lock_guard lock(_tableMutex);
    return _admission.SlotsHeld();
}

std::size_t HttpServerController::Impl::ConnectionsAtDoor() const {
    std::lock_guard lock(_tableMutex);
    return _admission.AtDoor();
}

std::size_t HttpServerController::Impl::PlacesThatMayBeTaken() const {
    std::lock_guard lock(_tableMutex);
    return _admission.TakablePlaces();
}

std::size_t HttpServerController::Impl::RequestsInLine() const {
    std::lock_guard lock(_tableMutex);
    return _admission.InLine();
}

std::size_t HttpServerController::Impl::DoorPlaces() const { return _admission.DoorPlaces(); }

void HttpServerController::Impl::Run() {
    // A handler's exception is answered where the handler is called; anything escaping the
    // run loop is logged, and the thread goes back to serving.
    while (true) {
        try {
            _io.run();
            return;
        } catch (const std::exception& e) {
            Log(Logger::Error, std::string("HTTP server thread error: ") + e.what());
        }
    }
}

// ---- Short answers, written without waiting. ----

// What the client has sent already and the socket holds, read and thrown away without waiting
// (at most a bound). In one call as a rule: a flood's connections each come with tens of kilobytes
// of pipelined requests, and a call per page would cost the network threads more than the rest of
// their end.
void HttpServerController::Impl::ReadArrived(int socket) {
    thread_local std::vector<char> discard(kShortAnswerReadLimit);
    for (std::size_t read = 0; read < kShortAnswerReadLimit;) {
        const auto got = ::recv(socket, discard.data(), kShortAnswerReadLimit - read, MSG_DONTWAIT);
        if (got <= 0) break;
        read += static_cast<std::size_t>(got);
    }
}

// A short answer, written without waiting: when the socket cannot take it whole, what it
// cannot take is dropped. Then nothing more is sent. Also on a socket not yet made a
// connection.
void HttpServerController::Impl::AnswerShort(int socket, std::string_view answer) {
    ReadArrived(socket);
    if (!answer.empty()) ::send(socket, answer.data(), answer.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    ::shutdown(socket, SHUT_WR);
}

void HttpServerController::Impl::AnswerShort(tcp::socket& socket, std::string_view answer) {
    AnswerShort(socket.native_handle(), answer);
}

// Writes a short answer (none when empty), gives up a slot or a place in line, and reads what
// the client still sends for a while, so that its answer is not lost to a reset; closes at once when
// a newcomer takes its descriptor.
void HttpServerController::Impl::AnswerAndEnd(const ConnectionPtr& connection, std::string_view answer) {
    auto& state = *connection->GetState();
    CancelDeadline(connection);
    if (_stopping) {
        Close(connection);
        return;
    }
    AnswerShort(state.stream.socket(), answer);
    // It lingers holding no place, the first a newcomer takes; asked for its descriptor meanwhile,
    // it closes now.
    Moved lingers = Moved::Gone;
    Orders orders;
    {
        std::lock_guard lock(_tableMutex);
        Moves moves;
        lingers = _admission.Move(state.id, Stage::Closing, std::chrono::steady_clock::now(), moves);
        orders = OrdersOf(moves);
    }
    Carry(orders);
    if (lingers != Moved::Done) {
        Close(connection);
        return;
    }
    state.stream.expires_never();
    ArmDeadline(connection, std::chrono::steady_clock::now() + kDrainTimeLimit, &Impl::Close);
    Drain(connection);
}

void HttpServerController::Impl::Drain(const ConnectionPtr& connection) {
    auto& state = *connection->GetState();
    state.buffer.consume(state.buffer.size());
    state.stream.async_read_some(state.buffer.prepare(kDrainChunk), [this, connection](beast::error_code error,
                                                                                        std::size_t read) {
        auto& drained = *connection->GetState();
        drained.drained += read;
        if (error || _stopping || drained.drained > kDrainByteLimit) {
            Close(connection);
            return;
        }
        Drain(connection);
    });
}

// On the connection's strand; a second call does nothing.
void HttpServerController::Impl::Close(const ConnectionPtr& connection) {
    auto& state = *connection->GetState();
    if (state.closed) return;
    state.closed = true;
    boost::system::error_code ignored;
    CancelDeadline(connection);
    state.stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
    state.stream.close();
    Orders orders;
    {
        std::lock_guard lock(_tableMutex);
        Moves moves;
        _admission.Move(state.id, Stage::Closed, std::chrono::steady_clock::now(), moves);
        _connections.erase(state.id);
        orders = OrdersOf(moves);
    }
    Carry(orders);
    // Its descriptor is free: an acceptor paused for want of one takes up accepting.
    _acceptResume.notify_all();
}

// ---- Deadlines. ----

// Arms the connection's deadline; when it passes, `expired` runs on the connection's strand,
// unless the deadline was armed again or cancelled meanwhile.
void HttpServerController::Impl::ArmDeadline(const ConnectionPtr& connection, TimePoint at,
                                             void (Impl::*expired)(const ConnectionPtr&)) {
    auto& state = *connection->GetState();
    const unsigned use = ++state.deadlineUse;
    state.deadline.expires_at(at);
    state.deadline.async_wait([this, connection, use, expired](boost::system::error_code waited) {
        if (waited || connection->GetState()->deadlineUse != use) return;
        (this->*expired)(connection);
    });
}

void HttpServerController::Impl::CancelDeadline(const ConnectionPtr& connection) {
    auto& state = *connection->GetState();
    ++state.deadlineUse;
    state.deadline.cancel();
}

// The deadline of a read passed: the read ends, and its end answers 408.
void HttpServerController::Impl::Interrupt(const ConnectionPtr& connection) {
    auto& state = *connection->GetState();
    if (state.interruption == Interruption::None) state.interruption = Interruption::DeadlinePassed;
    boost::system::error_code ignored;
    state.stream.socket().cancel(ignored);
}

// ---- At the door: the request head. ----

void HttpServerController::Impl::ReadHead(const ConnectionPtr& connection) {
    auto& state = *connection->GetState();
    if (_stopping) {
        Close(connection);
        return;
    }
    // Given its place up before this read began (a newcomer's ask can come between a place's
    // giving and this).
    if (state.closed) return;
    state.request.emplace();
    // The head limit proper is counted below (headRead); the parser's own bound only keeps it
    // from buffering far past it.
    state.request->header_limit(static_cast<std::uint32_t>(kHeaderLimit));
    state.request->body_limit(_bodyLimit);
    state.headRead = 0;
    state.interruption = Interruption::None;
    state.stream.expires_never();
    state.readingHead = true;
    state.headStart = std::chrono::steady_clock::now();
    ArmHeadLimit(connection, HeadLimitNow());
    StartHeadRead(connection);
}

void HttpServerController::Impl::StartHeadRead(const ConnectionPtr& connection) {
    auto& state = *connection->GetState();
    http::async_read_header(state.stream, state.buffer, *state.request,
                            [this, connection](beast::error_code error, std::size_t read) {
                                HeadRead(connection, error, read);
                            });
}

// The head limit for a read beginning now: shorter at a full door.
std::chrono::steady_clock::duration HttpServerController::Impl::HeadLimitNow() const {
    std::lock_guard lock(_tableMutex);
    if (!_admission.DoorFull()) return kHeadReadLimit;
    return _headLimitAtAFullDoor.count() > 0 ? _headLimitAtAFullDoor : kHeadReadLimitAtAFullDoor;
}

void HttpServerController::Impl::ArmHeadLimit(const ConnectionPtr& connection, std::chrono::steady_clock::duration limit) {
    ArmDeadline(connection, connection->GetState()->headStart + limit, &Impl::Interrupt);
}

// A request head is whole (or its read failed): it is judged before any of its body is read.
void HttpServerController::Impl::HeadRead(const ConnectionPtr& connection, beast::error_code error, std::size_t read) {
    auto& state = *connection->GetState();
    state.readingHead = false;
    // Its place taken meanwhile: its socket is closed, and this read ended with it.
    if (state.closed) return;
    state.headRead += read;
    const Interruption interruption = std::exchange(state.interruption, Interruption::None);
    CancelDeadline(connection);
    if (_stopping) {
        Close(connection);
        return;
    }
    if (error == http::error::body_limit) {
        Refuse(connection, HttpResponse{413, {}, {}});
        return;
    }
    if (error) {
        if (interruption == Interruption::DeadlinePassed) {
            AnswerAndEnd(connection, kTimeoutAnswer);
        } else if (error == http::error::header_limit) {
            AnswerAndEnd(connection, kHeadTooLargeAnswer);
        } else if (error == http::error::partial_message) {
            // Half a head and the client's end of the stream: it may still read.
            AnswerAndEnd(connection, kBadRequestAnswer);
        } else if (error.category() == http::make_error_code(http::error::bad_method).category() &&
                   error != http::error::end_of_stream) {
            AnswerAndEnd(connection, kBadRequestAnswer);
        } else {
            // The client closed between requests, or reset: there is no one to answer.
            Close(connection);
        }
        return;
    }
    if (state.headRead > kHeaderLimit) {
        AnswerAndEnd(connection, kHeadTooLargeAnswer);
        return;
    }
    const auto& message = state.request->get();
    if (!ChunkedOrNoTransferCoding(message)) {
        // A body in a coding the server cannot undo has no known end: the connection ends
        // after the answer.
        Refuse(connection, HttpResponse{501, {}, {}});
        return;
    }
    auto head = std::make_shared<HttpRequest>(HeadOf(message));
    const std::string path = head->target.substr(0, head->target.find('?'));
    if (_routes.find({head->method, path}) == _routes.end()) {
        Refuse(connection, HttpResponse{404, {}, {}});
        return;
    }
    if (!_headCheck || std::exchange(state.letThroughOnArrival, false)) {
        HeadJudged(connection, true, {});
        return;
    }
    if (_headCheckWaits == HeadCheckWaits::Never) {
        // Here, on its strand, in place: its verdict moves it on from where it is (at the door, or
        // its head come), with nothing between in which a newcomer could find it being judged. A
        // turn of the handlers' threads would cost more than the check, and their queue holds the
        // handlers of the requests let through.
        HttpResponse refusal;
        bool admitted = false;
        RunGuarded("HTTP head check", path, refusal, [&] { admitted = _headCheck(*head, refusal); });
        HeadJudged(connection, admitted, std::move(refusal));
        return;
    }
    // The connection holds no place while it is judged, and is not taken for a newcomer: it is
    // about to take a slot.
    if (!Enter(connection, Stage::Judging)) return;
    // A check that may wait (reading what it compares with from storage) runs off the network
    // threads, like a handler.
    _handlers.Post([this, connection, head, path] {
        HttpResponse refusal;
        bool admitted = false;
        RunGuarded("HTTP head check", path, refusal, [&] { admitted = _headCheck(*head, refusal); });
        asio::post(connection->GetState()->stream.get_executor(),
                   [this, connection, admitted, refusal = std::move(refusal)]() mutable {
                       HeadJudged(connection, admitted, std::move(refusal));
                   });
    });
}

// A refusal as written when it ends its connection, without waiting (AnswerShort).
std::string HttpServerController::Impl::LastAnswerText(HttpResponse refusal, unsigned version) {
    http::response<http::string_body> answer;
    answer.version(version);
    answer.result(refusal.status);
    for (const auto& [name, value] : refusal.headers) answer.set(name, value);
    answer.body() = std::move(refusal.body);
    answer.keep_alive(false);
    answer.prepare_payload();
    std::ostringstream text;
    text << answer;
    return text.str();
}

// The head check's verdict, on the connection's strand: a refused request is answered at once
// and never holds a slot; an admitted one takes a slot, or waits in line for one.
void HttpServerController::Impl::HeadJudged(const ConnectionPtr& connection, bool admitted, HttpResponse refusal) {
    auto& state = *connection->GetState();
    if (state.closed) return;
    if (_stopping) {
        Close(connection);
        return;
    }
    if (!admitted) {
        Refuse(connection, std::move(refusal));
        return;
    }
    const Stage holding = state.request->is_done() ? Stage::Handling : Stage::ReadingBody;
    const auto now = std::chrono::steady_clock::now();
    HttpAdmission::SlotAnswer answer;
    Orders orders;
    {
        std::lock_guard lock(_tableMutex);
        Moves moves;
        answer = _admission.AskForSlot(state.id, holding, now, moves);
        orders = OrdersOf(moves);
    }
    Carry(orders);
    switch (answer) {
        case HttpAdmission::SlotAnswer::Slot:
            StartRequest(connection);
            return;
        case HttpAdmission::SlotAnswer::Line:
            ArmDeadline(connection, now + kSlotWaitLimit, &Impl::SlotWaitEnded);
            return;
        case HttpAdmission::SlotAnswer::Busy:
            LogBusy(state.peer, "slot");
            AnswerAndEnd(connection, kBusyAnswer);
            return;
        case HttpAdmission::SlotAnswer::Gone:
            return;
    }
}

// ---- In line for a slot. ----

// On the connection's strand: a slot is its, promised when it came free.
void HttpServerController::Impl::SlotGranted(const ConnectionPtr& connection) {
    auto& state = *connection->GetState();
    if (state.closed) return;
    CancelDeadline(connection);
    Moved moved;
    Orders orders;
    {
        std::lock_guard lock(_tableMutex);
        Moves moves;
        moved = _admission.TakePromisedSlot(state.id, state.request->is_done() ? Stage::Handling : Stage::ReadingBody,
                                            std::chrono::steady_clock::now(), moves);
        orders = OrdersOf(moves);
    }
    Carry(orders);
    if (moved != Moved::Done) return;
    if (_stopping) {
        Close(connection);
        return;
    }
    StartRequest(connection);
}

// The wait of a connection in line ended: it waits on while the line before it moves (up to
// the longer limit), or is answered 503; unless a slot is on its way to it already.
void HttpServerController::Impl::SlotWaitEnded(const ConnectionPtr& connection) {
    auto& state = *connection->GetState();
    HttpAdmission::LineWait wait;
    {
        std::lock_guard lock(_tableMutex);
        wait = _admission.SlotWaitEnded(state.id, std::chrono::steady_clock::now(), kSlotWaitLimit, kMovingLineWaitLimit);
    }
    switch (wait.outcome) {
        case HttpAdmission::LineWait::Outcome::NotInLine:
            return;
        case HttpAdmission::LineWait::Outcome::WaitOn:
            ArmDeadline(connection, wait.until, &Impl::SlotWaitEnded);
            return;
        case HttpAdmission::LineWait::Outcome::Leave:
            LogBusy(state.peer, "slot");
            AnswerAndEnd(connection, kBusyAnswer);
            return;
    }
}

// ---- Holding a slot. ----

// A connection that has just got its slot, on its strand: reads its request's body, or has
// it handled.
void HttpServerController::Impl::StartRequest(const ConnectionPtr& connection) {
    auto& state = *connection->GetState();
    // A request whose body came with its head is handled at once.
    if (state.request->is_done()) {
        Dispatch(connection);
        return;
    }
    state.bodyRead = 0;
    state.bodyStart = std::chrono::steady_clock::now();
    if (!ExpectsContinue(state.request->get())) {
        // A body sent with its head is mostly read with it already: it is taken from the buffer
        // here, so that its request is handled without another turn of the worker threads' queue,
        // which a flood beside it makes long.
        std::size_t taken = 0;
        beast::error_code error;
        while (state.buffer.size() != 0 && !error && !state.request->is_done()) {
            const std::size_t used = state.request->put(state.buffer.data(), error);
            state.buffer.consume(used);
            taken += used;
            if (used == 0 && !error) break;
        }
        if (error == http::error::need_more) error = {};
        if (error || state.request->is_done()) {
            BodyRead(connection, error, taken);
            return;
        }
        state.bodyRead += taken;
        ReadBody(connection);
        return;
    }
    // A client that waits for this before it sends its body would otherwise lose its body's
    // first second waiting.
    state.writing = true;
    state.stream.expires_after(kWriteLimit);
    asio::async_write(state.stream, asio::buffer(kContinue.data(), kContinue.size()),
                      [this, connection](beast::error_code written, std::size_t) {
                          auto& sent = *connection->GetState();
                          sent.writing = false;
                          sent.stream.expires_never();
                          if (written || _stopping) {
                              Close(connection);
                              return;
                          }
                          sent.bodyStart = std::chrono::steady_clock::now();
                          ReadBody(connection);
                      });
}

bool HttpServerController::Impl::ExpectsContinue(const http::request<http::string_body>& message) {
    return message.version() >= 11 && beast::iequals(message[http::field::expect], "100-continue");
}

// Whether the request's body is sent as it is or in chunks: the only transfer codings the
// server undoes. Another (alone, or under chunked) would be taken for the body itself.
bool HttpServerController::Impl::ChunkedOrNoTransferCoding(const http::request<http::string_body>& message) {
    std::size_t codings = 0;
    bool onlyChunked = true;
    const auto fields = message.equal_range(http::field::transfer_encoding);
    for (auto field = fields.first; field != fields.second; ++field) {
        std::string_view rest = field->value();
        while (!rest.empty()) {
            const auto comma = rest.find(',');
            std::string_view coding = rest.substr(0, comma);
            rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
            while (!coding.empty() && (coding.front() == ' ' || coding.front() == '\t')) coding.remove_prefix(1);
            while (!coding.empty() && (coding.back() == ' ' || coding.back() == '\t')) coding.remove_suffix(1);
            if (coding.empty()) continue;
            ++codings;
            if (!beast::iequals(coding, "chunked")) onlyChunked = false;
        }
    }
    if (fields.first != fields.second && codings == 0) return false;
    return onlyChunked && codings <= 1;
}

HttpRequest HttpServerController::Impl::HeadOf(const http::request<http::string_body>& message) {
    HttpRequest head;
    head.method = std::string(message.method_string());
    head.target = std::string(message.target());
    for (const auto& field : message) head.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    return head;
}

// Reads an admitted request's body, which may take its first second and must then keep coming
// at the floor rate; slower, it is answered 408.
void HttpServerController::Impl::ReadBody(const ConnectionPtr& connection) {
    auto& state = *connection->GetState();
    const auto earned = kBodyGrace + std::chrono::milliseconds(state.bodyRead * 1000 / kBodyMinBytesPerSecond);
    ArmDeadline(connection, state.bodyStart + std::min<std::chrono::steady_clock::duration>(earned, kBodyReadLimit),
                &Impl::Interrupt);
    http::async_read_some(state.stream, state.buffer, *state.request,
                          [this, connection](beast::error_code error, std::size_t read) { BodyRead(connection, error, read); });
}

void HttpServerController::Impl::BodyRead(const ConnectionPtr& connection, beast::error_code error, std::size_t read) {
    auto& state = *connection->GetState();
    if (state.closed) return;
    state.bodyRead += read;
    const Interruption interruption = std::exchange(state.interruption, Interruption::None);
    CancelDeadline(connection);
    if (_stopping) {
        Close(connection);
        return;
    }
    if (interruption == Interruption::GivingWay) {
        if (error == asio::error::operation_aborted || (!error && !state.request->is_done())) {
            AnswerAndEnd(connection, kBusyAnswer);
            return;
        }
        // Its body came whole (or its read failed) before it could give its slot up.
        std::lock_guard lock(_tableMutex);
        _admission.KeepSlot(state.id);
    }
    if (error == http::error::body_limit) {
        // A chunked body past the limit, found while it holds a slot: the answer is written
        // without waiting, and the connection ends.
        AnswerAndEnd(connection, kBodyTooLargeAnswer);
    } else if (error) {
        if (interruption == Interruption::DeadlinePassed) {
            AnswerAndEnd(connection, kTimeoutAnswer);
        } else if (error == http::error::partial_message || error == http::error::end_of_stream) {
            // Half a body and the client's end of the stream: it may still read.
            AnswerAndEnd(connection, kBadRequestAnswer);
        } else if (error.category() == http::make_error_code(http::error::bad_method).category()) {
            AnswerAndEnd(connection, kBadRequestAnswer);
        } else {
            Close(connection);
        }
    } else if (!state.request->is_done()) {
        ReadBody(connection);
    } else if (Enter(connection, Stage::Handling)) {
        Dispatch(connection);
    }
}

// The handler may block for long (a synchronous task): off the network threads.
void HttpServerController::Impl::Dispatch(const ConnectionPtr& connection) {
    _handlers.Post([this, connection] { Handle(connection); });
}

// On a handler thread, while the connection is handled and nothing is pending on its strand:
// runs the request's handler and hands its answer back to the strand.
void HttpServerController::Impl::Handle(const ConnectionPtr& connection) {
    auto& message = connection->GetState()->request->get();
    HttpRequest request = HeadOf(message);
    request.body = std::move(message.body());
    const bool keepAlive = message.keep_alive();
    const unsigned version = message.version();
    const std::string path = request.target.substr(0, request.target.find('?'));
    HttpResponse response;
    // The head found its route; the table does not change while the server runs.
    const auto route = _routes.find({request.method, path});
    if (route == _routes.end()) {
        response = HttpResponse{404, {}, {}};
    } else {
        RunGuarded("HTTP handler", path, response, [&] { route->second(request, response, {}); });
    }
    asio::post(connection->GetState()->stream.get_executor(),
               [this, connection, response = std::move(response), version, keepAlive]() mutable {
                   Answer(connection, std::move(response), version, keepAlive);
               });
}

void HttpServerController::Impl::Answer(const ConnectionPtr& connection, HttpResponse response, unsigned version,
                                        bool keepAlive) {
    auto& state = *connection->GetState();
    if (state.closed) return;
    if (_stopping) {
        Close(connection);
        return;
    }
    if (!Enter(connection, Stage::Answering)) return;
    {
        // Kept alive, it comes back to the door after its answer: only into a place it keeps
        // now, else it is closed after its answer.
        std::lock_guard lock(_tableMutex);
        keepAlive = keepAlive && _admission.KeepPlaceAfterAnswer(state.id);
    }
    FillResponse(state, std::move(response), version, keepAlive);
    // A client that has gone makes the write fail: its answer is dropped with the connection.
    http::async_write(state.stream, state.response, [this, connection, keepAlive](beast::error_code error, std::size_t) {
        auto& answered = *connection->GetState();
        answered.writing = false;
        answered.stream.expires_never();
        if (error || !keepAlive || _stopping) {
            Close(connection);
            return;
        }
        answered.served = true;
        NextRequest(connection);
    });
}

// Makes the connection's response from `response`, to be written next within the write limit.
void HttpServerController::Impl::FillResponse(State& state, HttpResponse response, unsigned version, bool keepAlive) {
    state.response = {};
    state.response.version(version);
    state.response.result(response.status);
    for (const auto& [name, value] : response.headers) state.response.set(name, value);
    state.response.body() = std::move(response.body);
    state.response.keep_alive(keepAlive);
    state.response.prepare_payload();
    state.writing = true;
    state.stream.expires_after(kWriteLimit);
}

// ---- Refused by the server itself. ----

// Whether what is left of a refused request's body is small enough to be read and thrown away,
// keeping the connection for the client's next request.
bool HttpServerController::Impl::ShortBody(const http::request_parser<http::string_body>& request) {
    if (request.is_done()) return true;
    const auto length = request.content_length();
    return !request.chunked() && length && *length <= kRefusedBodyKeepLimit;
}

// Answers a request that the server refuses itself (no route, the head check refused it, its
// body is too large) before reading more of it, at the door: it holds no slot. A small body is
// then read and thrown away and the connection serves the next request; otherwise, or when there
// is no room for a newcomer (the door full, or the descriptor budget spent), the connection ends,
// reading what still comes for a while: a flood kept alive comes back as newcomers, whom the
// accepting thread refuses as it takes them (JudgedOnArrival).
void HttpServerController::Impl::Refuse(const ConnectionPtr& connection, HttpResponse refusal) {
    auto& state = *connection->GetState();
    bool noRoom = true;
    if (refusal.status == 503) {
        refusal.SetHeader("Retry-After", kRetryAfterSeconds);
    }
    const Moved moved = MoveTo(connection, Stage::Refused, &noRoom);
    if (moved == Moved::GiveWay) {
        // Its place was taken while its head was judged: it is answered what it would have been,
        // without waiting, and closes.
        if (!state.closed) AnswerShort(state.stream.socket(), LastAnswerText(std::move(refusal), 11));
        Close(connection);
        return;
    }
    if (moved != Moved::Done) return;
    const auto& message = state.request->get();
    // A head refused while it was being read (a body length past the limit) is not whole:
    // the connection ends after the answer.
    const bool whole = state.request->is_header_done();
    const bool keep =
        !noRoom && whole && message.keep_alive() && ShortBody(*state.request) && !ExpectsContinue(message);
    FillResponse(state, std::move(refusal), whole ? message.version() : 11, keep);
    http::async_write(state.stream, state.response, [this, connection, keep](beast::error_code error, std::size_t) {
        auto& refused = *connection->GetState();
        refused.writing = false;
        if (refused.closed) return;
        refused.stream.expires_never();
        if (error || _stopping) {
            Close(connection);
            return;
        }
        refused.served = true;
        if (keep) {
            DiscardBody(connection);
        } else {
            AnswerAndEnd(connection, {});
        }
    });
}

void HttpServerController::Impl::DiscardBody(const ConnectionPtr& connection) {
    auto& state = *connection->GetState();
    if (state.request->is_done()) {
        NextRequest(connection);
        return;
    }
    if (!Enter(connection, Stage::Draining)) return;
    ArmDeadline(connection, std::chrono::steady_clock::now() + kDrainTimeLimit, &Impl::Interrupt);
    http::async_read(state.stream, state.buffer, *state.request, [this, connection](beast::error_code error, std::size_t) {
        auto& drained = *connection->GetState();
        if (drained.closed) return;
        const Interruption interruption = std::exchange(drained.interruption, Interruption::None);
        CancelDeadline(connection);
        if (_stopping) {
            Close(connection);
        } else if (!error) {
            NextRequest(connection);
        } else if (interruption == Interruption::DeadlinePassed) {
            // Its request has its answer; the connection ends without another.
            AnswerAndEnd(connection, {});
        } else {
            Close(connection);
        }
    });
}

// A kept-alive connection waits at the door for its next request, its slot given up.
void HttpServerController::Impl::NextRequest(const ConnectionPtr& connection) {
    // The request before is done with: nothing of it may be taken for the next one's head.
    connection->GetState()->request.reset();
    if (Enter(connection, Stage::AtDoor)) ReadHead(connection);
}

HttpServerController::HttpServerController(std::uint16_t port, bool reuseAddress, bool useTls, int acceptors,
                                           int threads, std::size_t bodyLimit, std::size_t maxConnections,
                                           std::size_t maxConnectionsPerPeer, std::size_t maxConnectionsAtDoor) {
    if (useTls) throw std::invalid_argument("the HTTP server does not speak TLS");
    _impl = std::make_unique<Impl>(port, reuseAddress, acceptors, threads, bodyLimit, maxConnections, maxConnectionsPerPeer,
                                   maxConnectionsAtDoor);
}

HttpServerController::~HttpServerController() = default;

void HttpServerController::RegisterHandler(const std::string& method, const std::string& path, Handler handler) {
    _impl->Register(method, path, std::move(handler));
}

void HttpServerController::CheckHeads(HeadCheck check, HeadCheckWaits waits) {
    _impl->SetHeadCheck(std::move(check), waits);
}

void HttpServerController::SetHeadLimitAtAFullDoor(std::chrono::steady_clock::duration limit) {
    _impl->SetHeadLimitAtAFullDoor(limit);
}

void HttpServerController::RunAsync() { _impl->RunAsync(); }

void HttpServerController::Stop() { _impl->Stop(); }

std::uint16_t HttpServerController::Port() const { return _impl->Port(); }

std::size_t HttpServerController::OpenConnections() const { return _impl->OpenConnections(); }

std::size_t HttpServerController::ConnectionsWithRequests() const { return _impl->ConnectionsWithRequests(); }

std::size_t HttpServerController::ConnectionsAtDoor() const { return _impl->ConnectionsAtDoor(); }

std::size_t HttpServerController::PlacesThatMayBeTaken() const { return _impl->PlacesThatMayBeTaken(); }
std::size_t HttpServerController::RequestsInLine() const { return _impl->RequestsInLine(); }

std::size_t HttpServerController::DoorPlaces() const { return _impl->DoorPlaces(); }

}  // namespace Orvena::Common::IO::HTTP
