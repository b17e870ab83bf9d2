#pragma once
// The queues of the service/user-session channel, kept by the kernel: each queue is a Unix
// datagram socket in the agent's data folder, named like the queue. Nothing of a queue lies
// in memory that another account can write, so no local account can lock it, corrupt its
// bookkeeping or see another session's records.
//
// - The end that creates a queue binds its socket and is the queue's one reader; every end
//   that opens it (the creator too) holds a socket connected to it and writes. A record is one
//   datagram: whole or not at all, never mixed with another writer's.
// - The kernel names the writer of every datagram (process, user, group); a writer cannot
//   claim to be another process.
// - A queue exists while its socket file does. Removing the file leaves the connected writers
//   and the reader working until they close; a new open or create finds the file missing.
// - Capacity is the kernel's: a reader's queue takes net.unix.max_dgram_qlen datagrams (10
//   by default) beyond the one being read; a writer waits for room until its deadline.
// - The register queue and the folder "ipc" that holds it belong to the service. A session's
//   queues lie in "ipc/<session id>", a folder the service gives to the session's user alone
//   (mode 0700): that user and the service reach them, nobody else even sees them.
// - That user can swap any entry of its folder at any moment, so the service never follows a
//   link there: it gives a socket its mode and owner in a folder of its own ("ipc/.staging")
//   before moving it in, and opens a socket there without following a link before it
//   connects.
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace Orvena::CORE::IpcQueues {

// The folder of the queues: the data folder's "ipc", created when missing.
std::filesystem::path SharedFolder();

// Makes "ipc" what the service needs it to be, whatever an earlier run or an installer left:
// a folder of the service's (mode 0755: every account reaches the register queue, nobody else
// changes anything in it) with its staging folder the service's alone (0700). What other
// accounts put in either is removed, except a session's folder owned by that session's user.
// The service's end calls it as it starts. Throws std::system_error.
void RestrictSharedFolder();

// Where a queue's socket lies: "ipc/<session id>/<name>" for a name ending in "_<digits>"
// (a session's queue), "ipc/<name>" otherwise.
std::filesystem::path QueuePath(const std::string& name);

// The writer of a received datagram, as the kernel saw it.
struct Sender {
    pid_t pid = 0;
    uid_t uid = 0;
    gid_t gid = 0;
};

// One socket; closed with the last reference.
class Socket {
public:
    explicit Socket(int fd) : _fd(fd) {}
    ~Socket();
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    int Fd() const { return _fd; }

private:
    int _fd;
};

// A queue as one end holds it.
struct Queue {
    // Set when this end created the queue: it receives through it.
    std::shared_ptr<Socket> reader;
    // Connected to the reader's socket.
    std::shared_ptr<Socket> writer;
};

// Binds a new socket at the queue's path and connects a writer to it. An existing socket that
// a live reader holds is opened unchanged (a writer only); a stale one is replaced.
// `sessionUser`: the session folder is made (when missing) and given to that user with the
// socket. Throws std::system_error.
Queue CreateQueue(const std::string& name, mode_t mode, std::optional<uid_t> sessionUser);
// A writer connected to an existing queue. Throws std::system_error.
std::shared_ptr<Socket> OpenWriter(const std::string& name);
// True when the queue's socket file exists (the kernel's answer; false when this account
// cannot see it).
bool QueueExists(const std::string& name);
// Removes the queue's socket file; false when there was none. Throws std::system_error.
bool RemoveQueue(const std::string& name);

enum class ReceiveResult { Received, TimedOut, WrongSize };
// Receives one datagram of exactly `size` bytes into `buffer`, waiting until `deadline` (on the
// monotonic clock, as every deadline here: the wall clock may be set back while one waits). A
// datagram of another size is consumed and reported. Throws std::system_error.
ReceiveResult Receive(const Socket& reader, void* buffer, std::size_t size,
                      std::chrono::steady_clock::time_point deadline, Sender* sender);

enum class SendResult { Sent, TimedOut };
// Sends `size` bytes as one datagram, waiting for room until `deadline`; `onFull` runs before
// the wait when the queue was full at the first try. Throws std::system_error (a queue whose
// reader has gone gives connection_refused).
SendResult Send(const Socket& writer, const void* data, std::size_t size,
                std::chrono::steady_clock::time_point deadline, const std::function<void()>& onFull);

}  // namespace Orvena::CORE::IpcQueues
