#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <fstream>
#include <string>

#include "Platform/TestSupport/TestSupport.h"

namespace Orvena::Testing {
namespace {

// A port handed out for a service lies below the ports the kernel gives connecting sockets, so
// that none of them takes it while the service starts; it is kept from every other test process
// (the lock on its file is taken, as another process's try would find it), and it can be listened
// on.
TEST(FreeLoopbackPortTest, APortIsKeptForThisProcessAndLiesBelowTheKernelsOwnPorts) {
    std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range");
    unsigned kernelFirst = 0;
    ASSERT_TRUE(range >> kernelFirst);
    const std::uint16_t first = FreeLoopbackPort();
    const std::uint16_t second = FreeLoopbackPort();
    EXPECT_NE(first, second);
    for (const std::uint16_t port : {first, second}) {
        SCOPED_TRACE(port);
        EXPECT_LT(port, kernelFirst);
        const std::string path = "/tmp/orvena-test-ports/" + std::to_string(port);
        const int other = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
        ASSERT_GE(other, 0);
        EXPECT_NE(::flock(other, LOCK_EX | LOCK_NB), 0);
        EXPECT_EQ(errno, EWOULDBLOCK);
        ::close(other);

        const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(listener, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(port);
        EXPECT_EQ(::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
        EXPECT_EQ(::listen(listener, 1), 0);
        ::close(listener);
    }
}

}  // namespace
}  // namespace Orvena::Testing
