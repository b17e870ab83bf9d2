#include "Platform/Windows/Process/Mutex.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <thread>

#include "Platform/Windows/Process/Process.h"
#include "Platform/Windows/Process/ProcessFiles.h"
#include "Platform/Windows/System/LastError.h"
#include "Platform/Windows/System/PlatformRoot.h"
#include "Platform/Windows/System/WideText.h"
#include "Platform/Windows/System/WinError.h"

namespace Platform {
namespace {

namespace fs = std::filesystem;

// The start time of a process in clock ticks since boot (field 22 of /proc/<pid>/stat), or
// empty when there is no such process. A process that has ended but not yet been reaped by
// its parent (a zombie) no longer runs and counts as gone.
std::string StartTimeOf(pid_t pid) {
    const auto stat = ReadProcessStat(pid);
    if (!stat || stat->state == 'Z' || stat->state == 'X') return {};
    return std::to_string(stat->startTime);
}

// Letters, digits, '.', '-' and '_' as they are, anything else as %XX of its UTF-8 bytes, so
// "Global\x" and "Global/x" never share a file.
std::string FileNameOf(const wchar_t* name) {
    std::string out;
    for (unsigned char c : ToUtf8(name)) {
        if (std::isalnum(c) || c == '.' || c == '-' || c == '_') {
            out += static_cast<char>(c);
        } else {
            char hex[4];
            std::snprintf(hex, sizeof hex, "%%%02X", c);
            out += hex;
        }
    }
    return out;
}

int OpenLockFile(const fs::path& path) {
    return ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
}

class NamedMutex {
public:
    NamedMutex(int openFd, int ownerFd) : m_openFd(openFd), m_ownerFd(ownerFd) {}
    ~NamedMutex() {
        ::close(m_ownerFd);
        ::close(m_openFd);
    }

    // Non-blocking when `milliseconds` is 0.
    DWORD Acquire(DWORD milliseconds) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
        std::unique_lock<std::mutex> lock(m_lock);
        const auto self = std::this_thread::get_id();
        if (m_count > 0 && m_owner == self) {
            ++m_count;
            return WAIT_OBJECT_0;
        }
        // Threads of this process take turns here first: the file lock does not tell them apart.
        const auto free = [this] { return m_count == 0 && !m_acquiring; };
        if (milliseconds == INFINITE)
            m_changed.wait(lock, free);
        else if (!m_changed.wait_until(lock, deadline, free))
            return WAIT_TIMEOUT;
        m_acquiring = true;
        lock.unlock();
        DWORD result = WAIT_TIMEOUT;
        while (true) {
            if (::flock(m_ownerFd, LOCK_EX | LOCK_NB) == 0) {
                result = TakeOver();
                break;
            }
            if (errno != EWOULDBLOCK && errno != EINTR) {
                SetLastError(ERROR_INVALID_HANDLE);
                result = WAIT_FAILED;
                break;
            }
            if (milliseconds != INFINITE && std::chrono::steady_clock::now() >= deadline)
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        lock.lock();
        m_acquiring = false;
        if (result == WAIT_OBJECT_0 || result == WAIT_ABANDONED) {
            m_owner = self;
            m_count = 1;
        } else {
            m_changed.notify_all();
        }
        return result;
    }

    BOOL Release() {
        std::lock_guard<std::mutex> lock(m_lock);
        if (m_count == 0 || m_owner != std::this_thread::get_id()) {
            SetLastError(ERROR_NOT_OWNER);
            return 0;
        }
        if (--m_count == 0) {
            // Cleared before unlocking: only a holder that ends without this leaves a record.
            (void)::ftruncate(m_ownerFd, 0);
            ::flock(m_ownerFd, LOCK_UN);
            m_owner = {};
            m_changed.notify_all();
        }
        return 1;
    }

private:
    // With the file lock held: reads the previous owner's record and writes ours.
    DWORD TakeOver() {
        char buffer[128] = {};
        const ssize_t read = ::pread(m_ownerFd, buffer, sizeof buffer - 1, 0);
        DWORD result = WAIT_OBJECT_0;
        if (read > 0) {
            long pid = 0;
            char start[64] = {};
            // A reused process id has another start time and does not keep the record alive.
            if (std::sscanf(buffer, "%ld %63s", &pid, start) == 2 && StartTimeOf(static_cast<pid_t>(pid)) != start)
                result = WAIT_ABANDONED;
        }
        const std::string record = std::to_string(::getpid()) + " " + StartTimeOf(::getpid()) + "\n";
        (void)::ftruncate(m_ownerFd, 0);
        (void)::pwrite(m_ownerFd, record.data(), record.size(), 0);
        return result;
    }

    int m_openFd;
    int m_ownerFd;
    std::mutex m_lock;
    std::condition_variable m_changed;
    std::thread::id m_owner;
    unsigned m_count = 0;
    bool m_acquiring = false;
};

class MutexHandle final : public WaitableObject {
public:
    explicit MutexHandle(std::shared_ptr<NamedMutex> mutex) : m_mutex(std::move(mutex)) {}
    DWORD Wait(DWORD milliseconds) override { return m_mutex->Acquire(milliseconds); }
    NamedMutex& Mutex() { return *m_mutex; }

private:
    std::shared_ptr<NamedMutex> m_mutex;
};

std::mutex& TableLock() {
    static std::mutex lock;
    return lock;
}

// The mutexes this process has open, by lock file, so that handles of one name share one owner.
std::map<std::string, std::weak_ptr<NamedMutex>>& Table() {
    static std::map<std::string, std::weak_ptr<NamedMutex>> table;
    return table;
}

}  // namespace

HANDLE CreateMutexW(const SECURITY_ATTRIBUTES*, BOOL bInitialOwner, const wchar_t* lpName) {
    if (lpName == nullptr || *lpName == L'\0') {
        SetLastError(ERROR_NOT_SUPPORTED);
        return nullptr;
    }
    const fs::path folder = Root() / "machine" / "mutexes";
    std::error_code error;
    fs::create_directories(folder, error);
    ::chmod(folder.c_str(), 0700);
    const fs::path base = folder / FileNameOf(lpName);

    std::shared_ptr<NamedMutex> mutex;
    bool existed = false;
    {
        std::lock_guard<std::mutex> lock(TableLock());
        mutex = Table()[base.string()].lock();
        existed = static_cast<bool>(mutex);
        if (!mutex) {
            const int openFd = OpenLockFile(base.string() + ".open");
            if (openFd < 0) {
                SetLastError(ERROR_ACCESS_DENIED);
                return nullptr;
            }
            // Another process that has the name open holds this file shared.
            if (::flock(openFd, LOCK_EX | LOCK_NB) != 0)
                existed = true;
            ::flock(openFd, LOCK_SH);
            const int ownerFd = OpenLockFile(base.string() + ".owner");
            if (ownerFd < 0) {
                ::close(openFd);
                SetLastError(ERROR_ACCESS_DENIED);
                return nullptr;
            }
            if (!existed) {
                // Nobody has it open: a record left behind belongs to a mutex that is gone.
                if (::flock(ownerFd, LOCK_EX | LOCK_NB) == 0) {
                    (void)::ftruncate(ownerFd, 0);
                    ::flock(ownerFd, LOCK_UN);
                }
            }
            mutex = std::make_shared<NamedMutex>(openFd, ownerFd);
            Table()[base.string()] = mutex;
        }
    }
    if (bInitialOwner && !existed && mutex->Acquire(0) == WAIT_TIMEOUT)
        existed = true;  // taken by another process between the two checks
    HANDLE handle = RegisterHandle(std::make_shared<MutexHandle>(mutex));
    SetLastError(existed ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
    return handle;
}

BOOL ReleaseMutex(HANDLE hMutex) {
    const auto handle = LookupHandleAs<MutexHandle>(hMutex);
    if (!handle)
        return 0;
    return handle->Mutex().Release();
}

}  // namespace Platform
