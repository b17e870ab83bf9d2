#pragma once
// An open file descriptor that closes when it goes out of scope.
#include <unistd.h>

namespace Orvena::Common {

class FileDescriptor {
public:
    explicit FileDescriptor(int fd) : _fd(fd) {}
    ~FileDescriptor() { Close(); }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    int Get() const { return _fd; }
    // Closes now, for a caller that must know whether the close succeeded (a written file's
    // last error can come from it); true when there was nothing to close.
    bool Close() {
        const int fd = _fd;
        _fd = -1;
        return fd < 0 || ::close(fd) == 0;
    }

private:
    int _fd;
};

}  // namespace Orvena::Common
