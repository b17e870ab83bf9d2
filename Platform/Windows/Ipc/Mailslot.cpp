/*
 * Provides Windows mailslots on top of Unix datagram sockets, one socket file per mailslot name,
 * with overlapped reads and thread-pool callbacks. A read is stored in its mailslot; one epoll
 * thread waits for a message or the deadline and then completes the OVERLAPPED. Completion wakes
 * callers of GetOverlappedResult and, if StartThreadpoolIo announced the read beforehand, queues a
 * callback for a small worker pool. Writers need no handle: they send one datagram to the socket
 * path. Locks are held briefly and released before a read is completed or a callback runs.
 */
#include "Platform/Windows/Ipc/Mailslot.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <exception>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <vector>

#include "Platform/Windows/Crypto/CryptoFiles.h"
#include "Platform/Windows/System/LastError.h"
#include "Platform/Windows/System/PlatformRoot.h"
#include "Platform/Windows/System/WideText.h"

namespace Platform {
namespace {

using SteadyClock = std::chrono::steady_clock;

constexpr std::wstring_view kPrefix = L"\\\\.\\mailslot\\";
constexpr std::size_t kWorkerThreads = 4;
// Bounds how long a writer can block while the receiver's queue is full.
constexpr int kWriteTimeoutSeconds = 10;

// OVERLAPPED.Internal while a read is pending, and the mark of a finished one (the error
// code sits in the low bits).
constexpr ULONG_PTR kPending = 0x103;
// The top bit keeps a finished read apart from a pending one whatever its error code. Error 0x103
// alone would look like kPending; with this bit it does not.
constexpr ULONG_PTR kDone = ULONG_PTR{1} << (sizeof(ULONG_PTR) * 8 - 1);

// --- OVERLAPPED completion state, shared by every waiter ---

struct Completions {
    // One mutex and one condition serve all OVERLAPPED structures, so a waiter must check its own
    // structure again after each wake-up.
    std::mutex mutex;
    std::condition_variable changed;
};

Completions& CompletionState() {
    // Never freed, because detached threads may still use it while the process exits.
    static Completions* state = new Completions();
    return *state;
}

// Must run before the read becomes visible to the I/O thread; otherwise it could overwrite a
// completion with the pending mark.
void MarkPending(OVERLAPPED* ov) {
    std::lock_guard lock(CompletionState().mutex);
    ov->Internal = kPending;
    ov->InternalHigh = 0;
}

// Once the lock is released a waiter may return and its OVERLAPPED may cease to exist, as with the
// one on the stack in ReadMailslot. Nothing may read or write through ov after that point.
void MarkDone(OVERLAPPED* ov, DWORD error, DWORD bytes) {
    {
        std::lock_guard lock(CompletionState().mutex);
        ov->InternalHigh = bytes;
        ov->Internal = kDone | error;
    }
    // Wakes all waiters, since they may be waiting for different reads on the same condition.
    CompletionState().changed.notify_all();
}

// --- Thread pool ---

struct IoTask {
    // Keeps the object alive until the callback is done, even if CloseThreadpoolIo has already
    // removed it from the registry.
    std::shared_ptr<TP_IO> io;
    OVERLAPPED* ov = nullptr;
    DWORD error = 0;
    DWORD bytes = 0;
    bool cancelled = false;  // guarded by the io's mutex
};

}  // namespace

// The file, callback and context are set before the object is shared and stay fixed. The counters,
// the queue and the closed flag are guarded by the mutex, and changed is signalled when queued or
// running work goes away.
struct TP_IO {
    HANDLE file = nullptr;
    PTP_WIN32_IO_CALLBACK callback = nullptr;
    void* context = nullptr;
    std::mutex mutex;
    std::condition_variable changed;
    int announced = 0;                            // StartThreadpoolIo calls not yet used
    std::vector<std::shared_ptr<IoTask>> queued;  // posted, not started
    // Callbacks being executed right now; together with queued it tells a waiter when the object
    // is idle.
    int running = 0;
    bool closed = false;
};

namespace {

class WorkerPool {
public:
    static WorkerPool& Instance() {
        static WorkerPool* pool = new WorkerPool();  // lives to the end of the process
        return *pool;
    }

    void Post(std::shared_ptr<IoTask> task) {
        {
            std::lock_guard lock(m_mutex);
            if (!m_started) {
                // The workers start with the first task, under the lock, so two simultaneous posts
                // cannot start them twice.
                for (std::size_t i = 0; i < kWorkerThreads; ++i) std::thread([this] { Run(); }).detach();
                m_started = true;
            }
            m_queue.push_back(std::move(task));
        }
        m_ready.notify_one();
    }

    // Takes the given tasks out of the queue; returns those that were still in it.
    std::vector<std::shared_ptr<IoTask>> Remove(const std::vector<std::shared_ptr<IoTask>>& tasks) {
        std::vector<std::shared_ptr<IoTask>> removed;
        std::lock_guard lock(m_mutex);
        for (const auto& task : tasks) {
            auto it = std::find(m_queue.begin(), m_queue.end(), task);
            if (it != m_queue.end()) {
                removed.push_back(*it);
                m_queue.erase(it);
            }
        }
        // A task that is not in this list has already been taken by a worker, which must deal with
        // the cancellation itself.
        return removed;
    }

private:
    void Run() {
        for (;;) {
            std::shared_ptr<IoTask> task;
            {
                // The pool lock covers only the taking of a task and is released before the io's
                // own lock is needed.
                std::unique_lock lock(m_mutex);
                m_ready.wait(lock, [this] { return !m_queue.empty(); });
                task = std::move(m_queue.front());
                m_queue.pop_front();
            }
            const std::shared_ptr<TP_IO> io = task->io;
            {
                std::lock_guard lock(io->mutex);
                // The task leaves the queue and running goes up under one lock.
                // WaitForThreadpoolIoCallbacks therefore cannot see an idle object in between.
                std::erase(io->queued, task);
                // Catches a task that a worker took before CancelQueued could remove it from the
                // pool.
                if (task->cancelled || io->closed) {
                    io->changed.notify_all();
                    continue;
                }
                ++io->running;
            }
            try {
                // Called without a lock, so the callback can announce and start the next read,
                // which needs these same mutexes.
                io->callback(nullptr, io->context, task->ov, task->error, task->bytes, io.get());
            } catch (const std::exception& e) {
                std::fprintf(stderr, "thread-pool I/O callback failed: %s\n", e.what());
            } catch (...) {
                std::fprintf(stderr, "thread-pool I/O callback failed with an exception\n");
            }
            {
                std::lock_guard lock(io->mutex);
                --io->running;
            }
            io->changed.notify_all();
        }
    }

    std::mutex m_mutex;
    std::condition_variable m_ready;
    std::deque<std::shared_ptr<IoTask>> m_queue;
    bool m_started = false;
};

// Callers hold a bare pointer. Looking it up here by value means that a closed object is found
// missing without its memory being touched.
struct IoRegistry {
    std::mutex mutex;
    std::unordered_map<const TP_IO*, std::shared_ptr<TP_IO>> objects;
};

IoRegistry& Ios() {
    static IoRegistry* registry = new IoRegistry();
    return *registry;
}

// Returns a shared reference, so the object outlives a close that happens while the caller still
// uses it.
std::shared_ptr<TP_IO> LookupIo(PTP_IO pio) {
    auto& registry = Ios();
    std::lock_guard lock(registry.mutex);
    auto it = registry.objects.find(pio);
    return it == registry.objects.end() ? nullptr : it->second;
}

// Marks every queued callback of `io` cancelled and takes those still queued off the pool.
void CancelQueued(const std::shared_ptr<TP_IO>& io) {
    std::vector<std::shared_ptr<IoTask>> queued;
    {
        std::lock_guard lock(io->mutex);
        // Marked before the pool is searched, so a task that slips to a worker in the meantime is
        // already known as cancelled.
        for (const auto& task : io->queued) task->cancelled = true;
        queued = io->queued;
    }
    // The io's lock is not held here, so the two mutexes are never nested. Tasks that a worker has
    // already taken are erased from queued by that worker.
    const auto removed = WorkerPool::Instance().Remove(queued);
    {
        std::lock_guard lock(io->mutex);
        for (const auto& task : removed) std::erase(io->queued, task);
    }
    io->changed.notify_all();
}

// --- Mailslots ---

struct PendingRead {
    OVERLAPPED* ov = nullptr;
    BYTE* buffer = nullptr;
    DWORD size = 0;
    std::optional<SteadyClock::time_point> deadline;
};

class MailslotObject;

// Declared early because the mailslot's methods call it, while its body needs the complete class.
void Complete(MailslotObject& mailslot, const PendingRead& read, DWORD error, DWORD bytes);

// One background thread watches the sockets and deadlines of the mailslots that have been read
// from.
class Reactor {
public:
    static Reactor& Instance() {
        static Reactor* reactor = new Reactor();  // lives to the end of the process
        return *reactor;
    }

    void Watch(const std::shared_ptr<MailslotObject>& mailslot, int fd);
    // Must be called before the descriptor is closed, since the system may hand the same number to
    // a new socket.
    void Unwatch(int fd) {
        std::lock_guard lock(m_mutex);
        if (m_watched.erase(fd) > 0) epoll_ctl(m_epoll, EPOLL_CTL_DEL, fd, nullptr);
    }
    // Makes epoll_wait return so that the loop works out its timeout again. The result can be
    // ignored: a counter too full to accept the write is readable already.
    void Wake() {
        const std::uint64_t one = 1;
        (void)!write(m_wake, &one, sizeof(one));
    }

private:
    Reactor() {
        m_epoll = epoll_create1(EPOLL_CLOEXEC);
        m_wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.fd = m_wake;
        // Registered without one-shot mode, so it keeps waking the loop without being armed again.
        epoll_ctl(m_epoll, EPOLL_CTL_ADD, m_wake, &event);
        // Started last, when both descriptors exist.
        std::thread([this] { Run(); }).detach();
    }

    void Run();

    std::mutex m_mutex;
    int m_epoll = -1;
    int m_wake = -1;
    // Weak references, so being watched does not keep a mailslot alive.
    std::unordered_map<int, std::weak_ptr<MailslotObject>> m_watched;
};

// Holds at most one pending read. StartRead sets it, and Service, Cancel or Close takes it out
// under the mutex, so just one of them completes it.
class MailslotObject final : public std::enable_shared_from_this<MailslotObject> {
public:
    MailslotObject(int fd, std::filesystem::path path, DWORD maxMessageSize, DWORD readTimeout)
        : m_fd(fd), m_path(std::move(path)), m_maxMessageSize(maxMessageSize), m_readTimeout(readTimeout) {}

    ~MailslotObject() { Close(); }

    // Ends the mailslot: a pending read completes with ERROR_OPERATION_ABORTED, the socket is
    // closed and its file removed. Internal holders (the I/O thread) may keep the object a
    // little longer; it does nothing more once closed.
    void Close() {
        std::optional<PendingRead> pending;
        {
            std::lock_guard lock(m_mutex);
            if (m_closed) return;
            m_closed = true;
            // The read is taken out here but completed after unlocking, because Complete calls Io,
            // which locks the same mutex.
            pending.swap(m_pending);
        }
        Reactor::Instance().Unwatch(m_fd);
        if (pending) Complete(*this, *pending, ERROR_OPERATION_ABORTED, 0);
        close(m_fd);
        unlink(m_path.c_str());
    }

    int Fd() const { return m_fd; }
    DWORD MaxMessageSize() const { return m_maxMessageSize; }
    DWORD ReadTimeout() const { return m_readTimeout; }

    std::shared_ptr<TP_IO> Io() {
        std::lock_guard lock(m_mutex);
        return m_io;
    }
    void SetIo(std::shared_ptr<TP_IO> io) {
        std::lock_guard lock(m_mutex);
        m_io = std::move(io);
    }
    void DropIo(const TP_IO* io) {
        std::lock_guard lock(m_mutex);
        // A later CreateThreadpoolIo may have put another object in place, which must not be
        // dropped by closing the older one.
        if (m_io.get() == io) m_io.reset();
    }

    // The size of the next message, or nothing when none waits.
    std::optional<DWORD> NextSize() const {
        if (m_closed) return std::nullopt;
        // Peeking leaves the message in place, and MSG_TRUNC reports its full length although no
        // buffer is given. An empty message yields 0, which differs from no message at all.
        const ssize_t size = recv(m_fd, nullptr, 0, MSG_PEEK | MSG_TRUNC | MSG_DONTWAIT);
        if (size < 0) return std::nullopt;
        return static_cast<DWORD>(size);
    }

    // Returns 0 even on success: a read that was started shows as ERROR_IO_PENDING in the last
    // error. With other errors nothing was started and the OVERLAPPED stays untouched.
    BOOL StartRead(BYTE* buffer, DWORD size, OVERLAPPED* ov) {
        {
            std::lock_guard lock(m_mutex);
            if (m_closed) {
                SetLastError(ERROR_INVALID_HANDLE);
                return 0;
            }
            if (m_pending) {
                SetLastError(ERROR_INVALID_PARAMETER);
                return 0;
            }
            const std::optional<DWORD> next = NextSize();
            // A message known to be too long fails the read at once and remains in the socket.
            if (next && *next > size) {
                SetLastError(ERROR_INSUFFICIENT_BUFFER);
                return 0;
            }
            // With a time-out of 0 an empty mailslot fails here; a waiting message still goes
            // through the reactor.
            if (!next && m_readTimeout == 0) {
                SetLastError(ERROR_SEM_TIMEOUT);
                return 0;
            }
            PendingRead read{ov, buffer, size, std::nullopt};
            if (m_readTimeout != MAILSLOT_WAIT_FOREVER) {
                // A time-out of 500 gives a point half a second from now. A fixed point in time
                // lets the loop wake early and wait again without extending the read.
                read.deadline = SteadyClock::now() + std::chrono::milliseconds(m_readTimeout);
            }
            MarkPending(ov);
            m_pending = read;
        }
        // Done after unlocking. If a message is waiting already, arming the socket makes epoll
        // report it immediately, so that case needs no separate path.
        Reactor::Instance().Watch(shared_from_this(), m_fd);
        SetLastError(ERROR_IO_PENDING);
        return 0;
    }

    // The reactor saw the socket readable, or a deadline pass.
    void Service() {
        PendingRead read;
        DWORD error = 0;
        DWORD bytes = 0;
        bool rearm = false;
        {
            std::lock_guard lock(m_mutex);
            if (m_closed || !m_pending) return;
            // Asked also when only the deadline passed: a message waiting by then is delivered,
            // so a read with a time-out of 0 gets what is already there, however late this runs.
            const std::optional<DWORD> next = NextSize();
            if (!next) {
                if (m_pending->deadline && SteadyClock::now() >= *m_pending->deadline) {
                    error = ERROR_SEM_TIMEOUT;
                } else {
                    rearm = true;
                }
            } else if (*next > m_pending->size) {
                error = ERROR_INSUFFICIENT_BUFFER;  // the message stays for a larger read
            } else {
                const ssize_t received = recv(m_fd, m_pending->buffer, m_pending->size, MSG_DONTWAIT);
                if (received < 0) {
                    // Nothing arrived after all or the call was interrupted, so the read stays
                    // pending; the error set below then goes unused.
                    rearm = errno == EAGAIN || errno == EINTR;
                    error = ERROR_BROKEN_PIPE;
                } else {
                    bytes = static_cast<DWORD>(received);
                }
            }
            if (!rearm) {
                // Copied and cleared under the lock, so a simultaneous Cancel or Close finds
                // nothing left to complete.
                read = *m_pending;
                m_pending.reset();
            }
        }
        if (rearm) {
            // The socket is watched in one-shot mode and stays silent after an event until it is
            // armed again.
            Reactor::Instance().Watch(shared_from_this(), m_fd);
            return;
        }
        Complete(*this, read, error, bytes);
    }

    // A null pointer cancels whichever read is pending; otherwise the pointer must be that of the
    // pending read. False means there was nothing to cancel.
    bool Cancel(OVERLAPPED* ov) {
        PendingRead read;
        {
            std::lock_guard lock(m_mutex);
            if (!m_pending || (ov != nullptr && m_pending->ov != ov)) return false;
            read = *m_pending;
            m_pending.reset();
        }
        Complete(*this, read, ERROR_OPERATION_ABORTED, 0);
        return true;
    }

    std::optional<SteadyClock::time_point> Deadline() {
        std::lock_guard lock(m_mutex);
        return m_pending ? m_pending->deadline : std::nullopt;
    }

private:
    const int m_fd;
    // Atomic because GetMailslotInfo reaches it through NextSize without taking the mutex.
    std::atomic<bool> m_closed{false};  // set under m_mutex
    const std::filesystem::path m_path;
    const DWORD m_maxMessageSize;
    const DWORD m_readTimeout;
    std::mutex m_mutex;
    std::optional<PendingRead> m_pending;
    // Receives the callbacks for completed reads; null while no thread-pool object is bound.
    std::shared_ptr<TP_IO> m_io;
};

// What a mailslot handle refers to. Closing the handle closes the mailslot at once, whoever
// else still holds the mailslot object.
class MailslotHandle final : public HandleObject {
public:
    explicit MailslotHandle(std::shared_ptr<MailslotObject> mailslot) : m_mailslot(std::move(mailslot)) {}
    ~MailslotHandle() override { m_mailslot->Close(); }
    const std::shared_ptr<MailslotObject>& Mailslot() const { return m_mailslot; }

private:
    std::shared_ptr<MailslotObject> m_mailslot;
};

std::shared_ptr<MailslotObject> LookupMailslot(HANDLE handle) {
    auto object = LookupHandleAs<MailslotHandle>(handle);
    return object ? object->Mailslot() : nullptr;
}

// The OVERLAPPED is finished before the callback is queued, so a callback that asks for the result
// does not have to wait. The caller must not hold the mailslot's mutex.
void Complete(MailslotObject& mailslot, const PendingRead& read, DWORD error, DWORD bytes) {
    MarkDone(read.ov, error, bytes);
    const std::shared_ptr<TP_IO> io = mailslot.Io();
    if (!io) return;
    std::shared_ptr<IoTask> task;
    {
        std::lock_guard lock(io->mutex);
        // Each callback uses up one announcement. Without one the completion is visible only
        // through the OVERLAPPED.
        if (io->closed || io->announced == 0) return;
        --io->announced;
        task = std::make_shared<IoTask>();
        task->io = io;
        task->ov = read.ov;
        task->error = error;
        task->bytes = bytes;
        // Entered here before it is posted, so a worker finds it to erase and a waiter already
        // sees the object as busy.
        io->queued.push_back(task);
    }
    WorkerPool::Instance().Post(std::move(task));
}

void Reactor::Watch(const std::shared_ptr<MailslotObject>& mailslot, int fd) {
    {
        std::lock_guard lock(m_mutex);
        epoll_event event{};
        // One-shot delivery keeps a message that was left for a larger read from waking the loop
        // over and over.
        event.events = EPOLLIN | EPOLLONESHOT;
        event.data.fd = fd;
        // A descriptor stays registered after its event has fired, so arming it again is a
        // modification; adding it twice would fail.
        if (m_watched.contains(fd)) {
            epoll_ctl(m_epoll, EPOLL_CTL_MOD, fd, &event);
        } else {
            epoll_ctl(m_epoll, EPOLL_CTL_ADD, fd, &event);
        }
        m_watched[fd] = mailslot;
    }
    Wake();  // a new deadline may be nearer than the one the loop sleeps for
}

// Each round works out the nearest deadline, sleeps, serves the sockets that became readable and
// then the reads whose time is up.
void Reactor::Run() {
    for (;;) {
        // The nearest deadline of a pending read bounds the wait.
        int timeout = -1;
        std::vector<std::shared_ptr<MailslotObject>> watched;
        {
            std::lock_guard lock(m_mutex);
            for (const auto& [fd, weak] : m_watched) {
                if (auto mailslot = weak.lock()) watched.push_back(std::move(mailslot));
            }
        }
        const auto now = SteadyClock::now();
        for (const auto& mailslot : watched) {
            if (const auto deadline = mailslot->Deadline()) {
                // The cast cuts off fractions, so 4.6 ms would become 4 and wake the loop too
                // early; adding one gives 5.
                const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - now).count() + 1;
                // A timeout of -1 means no deadline has been seen yet, so the first one replaces
                // it and later ones can only lower it. A deadline already past counts as 0.
                timeout = timeout < 0 ? static_cast<int>(std::max<long long>(left, 0))
                                      : std::min(timeout, static_cast<int>(std::max<long long>(left, 0)));
            }
        }
        // The references are dropped before sleeping, which may last indefinitely and would keep
        // closed mailslots in memory.
        watched.clear();

        epoll_event events[16];
        // A failed or interrupted wait gives -1, and the loop over the events then does nothing.
        const int count = epoll_wait(m_epoll, events, 16, timeout);
        std::vector<std::shared_ptr<MailslotObject>> ready;
        {
            std::lock_guard lock(m_mutex);
            for (int i = 0; i < count; ++i) {
                const int fd = events[i].data.fd;
                if (fd == m_wake) {
                    // Reading sets the counter back to zero; otherwise the next wait would return
                    // at once.
                    std::uint64_t value = 0;
                    (void)!read(m_wake, &value, sizeof(value));
                    continue;
                }
                auto it = m_watched.find(fd);
                // The mailslot may have been closed between the end of the wait and the taking of
                // the lock.
                if (it == m_watched.end()) continue;
                if (auto mailslot = it->second.lock()) ready.push_back(std::move(mailslot));
            }
            // Collected anew, because reads may have started during the sleep.
            for (const auto& [fd, weak] : m_watched) {
                if (auto mailslot = weak.lock()) watched.push_back(std::move(mailslot));
            }
        }
        // Runs without the reactor's lock, which Service needs when it calls Watch again.
        for (const auto& mailslot : ready) mailslot->Service();
        const auto after = SteadyClock::now();
        for (const auto& mailslot : watched) {
            const auto deadline = mailslot->Deadline();
            // The deadline is asked for again, so a read that was just completed above is not
            // served twice.
            if (deadline && after >= *deadline) mailslot->Service();
        }
    }
}

// The socket of a mailslot name, or nothing (last error set) for a name that is none.
std::optional<std::filesystem::path> SocketPath(const wchar_t* name) {
    if (name == nullptr) {
        SetLastError(ERROR_INVALID_NAME);
        return std::nullopt;
    }
    const std::wstring_view text(name);
    // The comparison also rejects the bare prefix, which has no name behind it. The prefix itself
    // may be written in either case.
    if (text.size() <= kPrefix.size() || !FileNamesEqual(text.substr(0, kPrefix.size()), kPrefix)) {
        SetLastError(ERROR_INVALID_NAME);
        return std::nullopt;
    }
    std::string file = Crypto::EncodeName(text.substr(kPrefix.size()));
    static_assert(sizeof(sockaddr_un::sun_path) == kLongestSocketPath + 1);
    if (file.size() > kLongestMailslotFileName) {
        // Socket paths are short (108 bytes): a long name keeps its start and a hash of all.
        std::uint64_t hash = 14695981039346656037ull;
        // A 64-bit FNV-1a hash over the whole encoded name, so long names with the same beginning
        // still get different files.
        for (unsigned char c : file) hash = (hash ^ c) * 1099511628211ull;
        char digits[17];
        std::snprintf(digits, sizeof(digits), "%016llx", static_cast<unsigned long long>(hash));
        // The shortened name has 24 + 1 + 16 = 41 characters.
        file = file.substr(0, 24) + "~" + digits;
    }
    const std::filesystem::path path = Root() / "mailslots" / file;
    // Even a short name can fail here when the root folder's path is long. Equal length is refused
    // too, since the terminating NUL needs a byte.
    if (path.native().size() >= sizeof(sockaddr_un::sun_path)) {
        SetLastError(ERROR_FILENAME_EXCED_RANGE);
        return std::nullopt;
    }
    return path;
}

// The path must be shorter than sun_path, which SocketPath ensures; the zeroed structure supplies
// the terminating NUL.
sockaddr_un Address(const std::filesystem::path& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.native().size());
    return address;
}

// True when a process serves the socket at `path`.
bool Served(const std::filesystem::path& path) {
    const int probe = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (probe < 0) return false;
    const sockaddr_un address = Address(path);
    const bool served = connect(probe, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0;
    close(probe);
    return served;
}

}  // namespace

HANDLE CreateMailslotW(const wchar_t* lpName, DWORD nMaxMessageSize, DWORD lReadTimeout,
                       const SECURITY_ATTRIBUTES* /*lpSecurityAttributes*/) {
    const auto path = SocketPath(lpName);
    if (!path) return INVALID_HANDLE_VALUE;
    if (!Crypto::MakePrivateFolder(path->parent_path())) {
        SetLastError(ERROR_ACCESS_DENIED);
        return INVALID_HANDLE_VALUE;
    }
    if (Served(*path)) {
        SetLastError(ERROR_ALREADY_EXISTS);
        return INVALID_HANDLE_VALUE;
    }
    // Binding fails on an existing file even if nothing serves it, so the check above must come
    // before this removal.
    unlink(path->c_str());  // left behind by a process that ended without closing it
    const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return INVALID_HANDLE_VALUE;
    }
    const sockaddr_un address = Address(*path);
    if (bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
        // Saved first, because close may change errno.
        const int error = errno;
        close(fd);
        // The address can be in use in spite of the check above if another process bound it in the
        // meantime.
        SetLastError(error == EADDRINUSE ? ERROR_ALREADY_EXISTS : ERROR_ACCESS_DENIED);
        return INVALID_HANDLE_VALUE;
    }
    // The folder is private already; the socket itself is made private too.
    chmod(path->c_str(), 0600);
    return RegisterHandle(
        std::make_shared<MailslotHandle>(std::make_shared<MailslotObject>(fd, *path, nMaxMessageSize, lReadTimeout)));
}

BOOL GetMailslotInfo(HANDLE hMailslot, DWORD* lpMaxMessageSize, DWORD* lpNextSize, DWORD* lpMessageCount,
                     DWORD* lpReadTimeout) {
    auto mailslot = LookupMailslot(hMailslot);
    if (!mailslot) return 0;
    const std::optional<DWORD> next = mailslot->NextSize();
    if (lpMaxMessageSize != nullptr) *lpMaxMessageSize = mailslot->MaxMessageSize();
    if (lpNextSize != nullptr) *lpNextSize = next.value_or(MAILSLOT_NO_MESSAGE);
    // Tells only whether a message waits: three queued messages also give 1.
    if (lpMessageCount != nullptr) *lpMessageCount = next ? 1 : 0;
    if (lpReadTimeout != nullptr) *lpReadTimeout = mailslot->ReadTimeout();
    return 1;
}

BOOL ReadMailslot(HANDLE hMailslot, void* lpBuffer, DWORD nNumberOfBytesToRead, DWORD* lpNumberOfBytesRead,
                  OVERLAPPED* lpOverlapped) {
    auto mailslot = LookupMailslot(hMailslot);
    if (!mailslot) return 0;
    if (lpBuffer == nullptr && nNumberOfBytesToRead > 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    // Cleared up front, so a read that fails later reports no bytes.
    if (lpNumberOfBytesRead != nullptr) *lpNumberOfBytesRead = 0;
    if (lpOverlapped != nullptr) return mailslot->StartRead(static_cast<BYTE*>(lpBuffer), nNumberOfBytesToRead, lpOverlapped);

    // A synchronous read: wait for a message within the read time-out.
    OVERLAPPED own{};
    // The structure lives on this stack frame, so once the read is pending the function must wait
    // for its completion before it returns.
    if (!mailslot->StartRead(static_cast<BYTE*>(lpBuffer), nNumberOfBytesToRead, &own) &&
        GetLastError() != static_cast<std::uint32_t>(ERROR_IO_PENDING)) {
        return 0;
    }
    DWORD transferred = 0;
    // The wait ends by message, time-out, cancellation or closing, and a failure has set the last
    // error already.
    if (!GetOverlappedResult(hMailslot, &own, &transferred, 1)) return 0;
    if (lpNumberOfBytesRead != nullptr) *lpNumberOfBytesRead = transferred;
    return 1;
}

BOOL WriteMailslotW(const wchar_t* lpName, const void* lpBuffer, DWORD nNumberOfBytesToWrite) {
    const auto path = SocketPath(lpName);
    if (!path) return 0;
    if (lpBuffer == nullptr && nNumberOfBytesToWrite > 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return 0;
    }
    timeval timeout{kWriteTimeoutSeconds, 0};
    // When the receiver's queue stays full for this long, sendto fails with EAGAIN, which is
    // reported below as a time-out.
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof(timeout));
    const sockaddr_un address = Address(*path);
    static const char empty = 0;
    ssize_t sent = 0;
    do {
        // An empty message needs no buffer, so a null one is replaced by a valid address. The
        // reader receives a message of size 0.
        sent = sendto(fd, lpBuffer != nullptr ? lpBuffer : &empty, nNumberOfBytesToWrite, MSG_NOSIGNAL,
                      reinterpret_cast<const sockaddr*>(&address), sizeof(address));
    } while (sent < 0 && errno == EINTR);
    const int error = errno;
    close(fd);
    if (sent < 0) {
        switch (error) {
            case ENOENT:
            // A missing file and a leftover file that nobody serves both mean that the mailslot
            // does not exist.
            case ECONNREFUSED: SetLastError(ERROR_FILE_NOT_FOUND); break;
            case EAGAIN: SetLastError(ERROR_SEM_TIMEOUT); break;
            case EMSGSIZE: SetLastError(ERROR_INVALID_PARAMETER); break;
            case EACCES:
            case EPERM: SetLastError(ERROR_ACCESS_DENIED); break;
            default: SetLastError(ERROR_BROKEN_PIPE); break;
        }
        return 0;
    }
    return 1;
}

BOOL CancelIoEx(HANDLE hFile, OVERLAPPED* lpOverlapped) {
    auto mailslot = LookupMailslot(hFile);
    if (!mailslot) return 0;
    // On success the read has already been completed with ERROR_OPERATION_ABORTED when this
    // returns.
    if (!mailslot->Cancel(lpOverlapped)) {
        SetLastError(ERROR_NOT_FOUND);
        return 0;
    }
    return 1;
}

// The handle plays no part, because the state is kept in the OVERLAPPED itself. That also lets a
// read be collected after its handle was closed.
BOOL GetOverlappedResult(HANDLE /*hFile*/, OVERLAPPED* lpOverlapped, DWORD* lpNumberOfBytesTransferred, BOOL bWait) {
    if (lpOverlapped == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    auto& state = CompletionState();
    std::unique_lock lock(state.mutex);
    if (lpOverlapped->Internal == kPending) {
        if (!bWait) {
            SetLastError(ERROR_IO_INCOMPLETE);
            return 0;
        }
        state.changed.wait(lock, [&] { return lpOverlapped->Internal != kPending; });
    }
    // Removing the done mark leaves the plain error code, with 0 for success.
    const DWORD error = static_cast<DWORD>(lpOverlapped->Internal & ~kDone);
    if (lpNumberOfBytesTransferred != nullptr) *lpNumberOfBytesTransferred = static_cast<DWORD>(lpOverlapped->InternalHigh);
    if (error != 0) {
        SetLastError(error);
        return 0;
    }
    return 1;
}

// A mailslot has one such object at a time; creating another takes the place of the first for
// later completions.
PTP_IO CreateThreadpoolIo(HANDLE fl, PTP_WIN32_IO_CALLBACK pfnio, void* pv, void* /*pcbe*/) {
    auto mailslot = LookupMailslot(fl);
    if (!mailslot) return nullptr;
    if (pfnio == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    auto io = std::make_shared<TP_IO>();
    io->file = fl;
    io->callback = pfnio;
    io->context = pv;
    mailslot->SetIo(io);
    auto& registry = Ios();
    std::lock_guard lock(registry.mutex);
    // This entry owns the object until CloseThreadpoolIo removes it, and the returned pointer
    // serves as its key.
    registry.objects.emplace(io.get(), io);
    return io.get();
}

// Must be called before the read it stands for; a completion that finds no announcement queues no
// callback.
void StartThreadpoolIo(PTP_IO pio) {
    if (auto io = LookupIo(pio)) {
        std::lock_guard lock(io->mutex);
        ++io->announced;
    }
}

// Takes back an announcement when the read did not start, since no completion will come to use it
// up.
void CancelThreadpoolIo(PTP_IO pio) {
    if (auto io = LookupIo(pio)) {
        std::lock_guard lock(io->mutex);
        if (io->announced > 0) --io->announced;
    }
}

// Must not be called from a callback of the same object: that callback counts as running, so the
// wait would never end.
void WaitForThreadpoolIoCallbacks(PTP_IO pio, BOOL fCancelPendingCallbacks) {
    auto io = LookupIo(pio);
    if (!io) return;
    if (fCancelPendingCallbacks) CancelQueued(io);
    std::unique_lock lock(io->mutex);
    io->changed.wait(lock, [&] { return io->running == 0 && io->queued.empty(); });
}

void CloseThreadpoolIo(PTP_IO pio) {
    std::shared_ptr<TP_IO> io;
    {
        auto& registry = Ios();
        std::lock_guard lock(registry.mutex);
        auto it = registry.objects.find(pio);
        if (it == registry.objects.end()) return;
        // Taken out of the registry first, so later calls with this pointer find nothing and
        // return.
        io = std::move(it->second);
        registry.objects.erase(it);
    }
    {
        std::lock_guard lock(io->mutex);
        // From here on a completing read queues no more callbacks for this object.
        io->closed = true;
        io->announced = 0;
    }
    // Drops callbacks that have not begun. One that is already running is not waited for and keeps
    // the object alive through its own reference.
    CancelQueued(io);
    // If the file handle was closed earlier, there is no mailslot left to detach from.
    if (auto mailslot = LookupMailslot(io->file)) mailslot->DropIo(io.get());
}

}  // namespace Platform
