#include "CORE/CommunicationSystem/IPC/MessageQueue.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <vector>

#include "Platform/AgentCommon/Paths.h"
#include "Platform/Windows/Sessions/SessionTable.h"

namespace Orvena::CORE::IpcQueues {
namespace {

// Room for the records of one queue in a writer's send buffer (the kernel caps it at
// net.core.wmem_max); the default would hold only about three 64 KiB records.
constexpr int kSendBufferBytes = 2 * 1024 * 1024;
// How long one wait step blocks at most, so a wall-clock deadline is seen when the clock moves.
constexpr int kWaitSliceMilliseconds = 200;

// Tells apart the sockets this process makes at the same time in the staging folder.
std::atomic<std::uint64_t> g_nextStaged{0};

[[noreturn]] void Fail(const std::string& what) {
    throw std::system_error(errno, std::generic_category(), what);
}

// A folder opened for the calls below; no symbolic link is followed into it.
class Folder {
public:
    explicit Folder(const std::filesystem::path& path)
        : _fd(::open(path.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)) {
        if (_fd < 0) Fail("open " + path.string());
    }
    ~Folder() { ::close(_fd); }
    Folder(const Folder&) = delete;
    Folder& operator=(const Folder&) = delete;
    int Fd() const { return _fd; }
    // The address of `name` in this folder. Going through the open folder keeps the address
    // short (socket paths have room for 107 bytes) and pinned to the folder checked here.
    sockaddr_un Address(const std::string& name) const {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        const std::string path = "/proc/self/fd/" + std::to_string(_fd) + "/" + name;
        if (path.size() >= sizeof address.sun_path) {
            errno = ENAMETOOLONG;
            Fail("address of " + name);
        }
        std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
        return address;
    }

private:
    int _fd;
};

bool IsSessionQueue(const std::string& name, std::string& session) {
    const auto separator = name.rfind('_');
    if (separator == std::string::npos || separator + 1 == name.size()) return false;
    session = name.substr(separator + 1);
    return session.find_first_not_of("0123456789") == std::string::npos;
}

// The session folder: made when missing (for this account alone) and, when the service names
// the session's user, given to that user. It lies in the service's own folder, so nobody else
// can put a link in its place; the calls still go through the opened folder.
std::filesystem::path EnsureSessionFolder(const std::filesystem::path& folder, std::optional<uid_t> sessionUser) {
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) Fail("create " + folder.string());
    if (!sessionUser) return folder;
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) Fail("open " + folder.string());
    struct stat info {};
    const bool given = ::fstat(fd, &info) == 0 &&
                       (info.st_uid == *sessionUser || ::fchown(fd, *sessionUser, static_cast<gid_t>(-1)) == 0) &&
                       ((info.st_mode & 07777) == 0700 || ::fchmod(fd, 0700) == 0);
    const int saved = errno;
    ::close(fd);
    if (!given) {
        errno = saved;
        Fail("give " + folder.string() + " to user " + std::to_string(*sessionUser));
    }
    return folder;
}

std::shared_ptr<Socket> NewSocket() {
    const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) Fail("socket");
    return std::make_shared<Socket>(fd);
}

// Connects to the socket file `name` itself. A session's user may put a link in its folder in
// place of the socket; followed with the service's rights, it would lead the service's
// records to another account's queue. So the file is opened without following a link, must be
// a socket, and the connect goes to what was opened.
std::shared_ptr<Socket> ConnectIn(const Folder& folder, const std::string& name) {
    const int target = ::openat(folder.Fd(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (target < 0) Fail("open queue " + name);
    struct stat info {};
    const bool isSocket = ::fstat(target, &info) == 0 && S_ISSOCK(info.st_mode);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string path = "/proc/self/fd/" + std::to_string(target);
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    auto socket = NewSocket();
    int bytes = kSendBufferBytes;
    ::setsockopt(socket->Fd(), SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes);
    const bool connected =
        isSocket && ::connect(socket->Fd(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    const int saved = isSocket ? errno : ENOTSOCK;
    ::close(target);
    if (!connected) {
        errno = saved;
        Fail("connect to queue " + name);
    }
    return socket;
}

// Modes of the service's folders: every account reaches the register queue in "ipc", only the
// service changes anything there; the staging folder is the service's alone.
constexpr mode_t kSharedFolderMode = 0755;
constexpr mode_t kStagingFolderMode = 0700;
constexpr const char* kStagingFolderName = ".staging";
// How deep a folder another account left behind is cleared. What lies deeper stays where it
// is, in a folder that by then is the service's alone.
constexpr int kMaxClearDepth = 16;

// The folder where the service makes the sockets it gives to a session's user: its own, so no
// other account can swap what it binds there before the socket has its mode and owner.
std::filesystem::path StagingFolder() {
    const std::filesystem::path folder = SharedFolder() / kStagingFolderName;
    if (::mkdir(folder.c_str(), kStagingFolderMode) != 0 && errno != EEXIST) Fail("create " + folder.string());
    return folder;
}

// The names in the folder `fd` (read before anything in it changes).
std::vector<std::string> EntriesOf(int fd) {
    std::vector<std::string> names;
    const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (copy < 0) return names;
    DIR* folder = ::fdopendir(copy);
    if (folder == nullptr) {
        ::close(copy);
        return names;
    }
    while (const dirent* entry = ::readdir(folder)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..") names.push_back(name);
    }
    ::closedir(folder);
    return names;
}

void RemoveEntry(int parent, const std::string& name, int depth);

// Removes the folder `name` of `parent` with all it holds. It is made this account's alone
// first: from then on nobody else can change what lies in it, so no link put there meanwhile
// leads the removal elsewhere (and no step follows a link anyway).
void RemoveFolder(int parent, const std::string& name, int depth) {
    const int fd = ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return;
    if (::fchown(fd, ::geteuid(), ::getegid()) == 0 && ::fchmod(fd, kStagingFolderMode) == 0 && depth < kMaxClearDepth) {
        for (const auto& entry : EntriesOf(fd)) RemoveEntry(fd, entry, depth + 1);
    }
    ::close(fd);
    ::unlinkat(parent, name.c_str(), AT_REMOVEDIR);
}

void RemoveEntry(int parent, const std::string& name, int depth) {
    struct stat info {};
    if (::fstatat(parent, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) return;
    if (S_ISDIR(info.st_mode)) {
        RemoveFolder(parent, name, depth);
    } else {
        ::unlinkat(parent, name.c_str(), 0);
    }
}

// Whether an entry of "ipc" that another account owns is a session's folder given to the
// session's user, as the service gives them.
bool IsGivenSessionFolder(const std::string& name, const struct stat& info) {
    if (!S_ISDIR(info.st_mode) || name.empty() || name.size() > 9 ||
        name.find_first_not_of("0123456789") != std::string::npos) {
        return false;
    }
    const auto session = Platform::Sessions::FindSession(static_cast<std::uint32_t>(std::stoul(name)));
    return session && session->userId == info.st_uid;
}

// Waits until `fd` is ready for `events` or the deadline passes. The deadline is on the
// monotonic clock: a wall clock set back hours must not hold a reader, and the stop that joins it,
// for those hours.
bool WaitFor(int fd, short events, std::chrono::steady_clock::time_point deadline) {
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd entry{fd, events, 0};
        const int ready = ::poll(&entry, 1, static_cast<int>(std::min<std::int64_t>(left.count(), kWaitSliceMilliseconds)));
        if (ready > 0) return true;
        if (ready < 0 && errno != EINTR) Fail("poll");
    }
}

}  // namespace

Socket::~Socket() { ::close(_fd); }

std::filesystem::path SharedFolder() {
    const std::filesystem::path folder = std::filesystem::path(Common::Paths(Common::Paths::Data, false).AppData()) / "ipc";
    std::error_code error;
    if (!std::filesystem::is_directory(folder, error)) {
        std::filesystem::create_directories(folder, error);
        // Every account must reach the register queue; only the service creates in here.
        if (!error) std::filesystem::permissions(folder, std::filesystem::perms(0755), error);
    }
    return folder;
}

void RestrictSharedFolder() {
    const std::filesystem::path path = SharedFolder();
    int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0 && (errno == ENOTDIR || errno == ELOOP)) {
        // A link or a file in its place: the data folder is the service's, so it is replaced.
        if (::unlink(path.c_str()) != 0 && errno != ENOENT) Fail("remove " + path.string());
        if (::mkdir(path.c_str(), kSharedFolderMode) != 0 && errno != EEXIST) Fail("create " + path.string());
        fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    }
    if (fd < 0) Fail("open " + path.string());
    struct stat info {};
    const bool restricted = ::fstat(fd, &info) == 0 &&
                            (info.st_uid == ::geteuid() || ::fchown(fd, ::geteuid(), ::getegid()) == 0) &&
                            ((info.st_mode & 07777) == kSharedFolderMode || ::fchmod(fd, kSharedFolderMode) == 0);
    if (!restricted) {
        const int saved = errno;
        ::close(fd);
        errno = saved;
        Fail("restrict " + path.string());
    }
    // From here on nobody else can add to the folder; what others added while it was open
    // goes: a register queue in the service's place would receive the sessions'
    // registrations, a staging folder of theirs would let them swap what the service binds.
    for (const auto& name : EntriesOf(fd)) {
        if (::fstatat(fd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
        const bool own = info.st_uid == ::geteuid();
        if (name == kStagingFolderName) {
            if (!own || !S_ISDIR(info.st_mode) || (info.st_mode & 077) != 0) RemoveEntry(fd, name, 0);
        } else if (!own && !IsGivenSessionFolder(name, info)) {
            RemoveEntry(fd, name, 0);
        }
    }
    const bool staged = ::mkdirat(fd, kStagingFolderName, kStagingFolderMode) == 0 || errno == EEXIST;
    const int saved = errno;
    ::close(fd);
    if (!staged) {
        errno = saved;
        Fail("create " + (path / kStagingFolderName).string());
    }
}

std::filesystem::path QueuePath(const std::string& name) {
    std::string session;
    if (IsSessionQueue(name, session)) return SharedFolder() / session / name;
    return SharedFolder() / name;
}

Queue CreateQueue(const std::string& name, mode_t mode, std::optional<uid_t> sessionUser) {
    const std::filesystem::path path = QueuePath(name);
    const Folder folder(path.parent_path() == SharedFolder() ? path.parent_path()
                                                              : EnsureSessionFolder(path.parent_path(), sessionUser));
    const std::string file = path.filename().string();
    struct stat info {};
    if (::fstatat(folder.Fd(), file.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0) {
        if (S_ISSOCK(info.st_mode)) {
            try {
                return Queue{nullptr, ConnectIn(folder, file)};
            } catch (const std::system_error& error) {
                if (error.code() != std::errc::connection_refused) throw;
            }
        }
        // Nobody reads it any more (or it is no socket): it is replaced.
        if (::unlinkat(folder.Fd(), file.c_str(), 0) != 0 && errno != ENOENT) Fail("remove stale queue " + name);
    }

    auto reader = NewSocket();
    const int on = 1;
    // The kernel names the writer of every datagram.
    if (::setsockopt(reader->Fd(), SOL_SOCKET, SO_PASSCRED, &on, sizeof on) != 0) Fail("credentials of " + name);
    if (!sessionUser) {
        // This end's own folder: nobody else can write in it.
        const sockaddr_un address = folder.Address(file);
        if (::bind(reader->Fd(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) Fail("bind " + name);
        if (::fchmodat(folder.Fd(), file.c_str(), mode, AT_SYMLINK_NOFOLLOW) != 0) {
            const int saved = errno;
            ::unlinkat(folder.Fd(), file.c_str(), 0);
            errno = saved;
            Fail("restrict " + name);
        }
        return Queue{reader, ConnectIn(folder, file)};
    }
    // The session's folder belongs to its user, who may swap anything in it at any moment: the
    // socket gets its mode and owner in the service's own folder and only then moves in. A
    // rename replaces whatever the user put under the name and never follows it.
    const Folder staging(StagingFolder());
    const std::string staged = file + "." + std::to_string(::getpid()) + "." + std::to_string(g_nextStaged++);
    const sockaddr_un address = staging.Address(staged);
    if (::bind(reader->Fd(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) Fail("bind " + name);
    if (::fchmodat(staging.Fd(), staged.c_str(), mode, AT_SYMLINK_NOFOLLOW) != 0 ||
        ::fchownat(staging.Fd(), staged.c_str(), *sessionUser, static_cast<gid_t>(-1), AT_SYMLINK_NOFOLLOW) != 0 ||
        ::renameat(staging.Fd(), staged.c_str(), folder.Fd(), file.c_str()) != 0) {
        const int saved = errno;
        ::unlinkat(staging.Fd(), staged.c_str(), 0);
        errno = saved;
        Fail("restrict " + name);
    }
    return Queue{reader, ConnectIn(folder, file)};
}

std::shared_ptr<Socket> OpenWriter(const std::string& name) {
    const std::filesystem::path path = QueuePath(name);
    const Folder folder(path.parent_path());
    return ConnectIn(folder, path.filename().string());
}

bool QueueExists(const std::string& name) {
    struct stat info {};
    return ::lstat(QueuePath(name).c_str(), &info) == 0 && S_ISSOCK(info.st_mode);
}

bool RemoveQueue(const std::string& name) {
    const std::filesystem::path path = QueuePath(name);
    if (::unlink(path.c_str()) == 0) return true;
    if (errno == ENOENT || errno == ENOTDIR) return false;
    Fail("remove queue " + name);
}

ReceiveResult Receive(const Socket& reader, void* buffer, std::size_t size,
                      std::chrono::steady_clock::time_point deadline, Sender* sender) {
    for (;;) {
        // One byte more than the record shows a longer datagram as longer, not as cut.
        std::vector<char> data(size + 1);
        iovec part{data.data(), data.size()};
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred))];
        msghdr message{};
        message.msg_iov = &part;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        const ssize_t received = ::recvmsg(reader.Fd(), &message, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
        if (received < 0) {
            if (errno == EINTR) continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK) Fail("receive");
            if (!WaitFor(reader.Fd(), POLLIN, deadline)) return ReceiveResult::TimedOut;
            continue;
        }
        if (sender != nullptr) {
            *sender = Sender{};
            for (cmsghdr* item = CMSG_FIRSTHDR(&message); item != nullptr; item = CMSG_NXTHDR(&message, item)) {
                if (item->cmsg_level == SOL_SOCKET && item->cmsg_type == SCM_CREDENTIALS) {
                    ucred credentials{};
                    std::memcpy(&credentials, CMSG_DATA(item), sizeof credentials);
                    *sender = Sender{credentials.pid, credentials.uid, credentials.gid};
                }
            }
        }
        if (static_cast<std::size_t>(received) != size || (message.msg_flags & MSG_TRUNC) != 0) {
            return ReceiveResult::WrongSize;
        }
        std::memcpy(buffer, data.data(), size);
        return ReceiveResult::Received;
    }
}

SendResult Send(const Socket& writer, const void* data, std::size_t size,
                std::chrono::steady_clock::time_point deadline, const std::function<void()>& onFull) {
    bool reportedFull = false;
    for (;;) {
        if (::send(writer.Fd(), data, size, MSG_DONTWAIT | MSG_NOSIGNAL) >= 0) return SendResult::Sent;
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) Fail("send");
        if (!reportedFull) {
            reportedFull = true;
            onFull();
        }
        if (!WaitFor(writer.Fd(), POLLOUT, deadline)) return SendResult::TimedOut;
    }
}

}  // namespace Orvena::CORE::IpcQueues
