#include "support/RefusingPort.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include <gtest/gtest.h>

namespace vog::test {
namespace {

// The errno of binding (or connecting) a fresh loopback socket to the port;
// 0 on success.
int errnoOf(int port, bool connecting) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int yes = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  const auto* address = reinterpret_cast<const sockaddr*>(&addr);
  const int result = connecting ? ::connect(fd, address, sizeof addr) : ::bind(fd, address, sizeof addr);
  const int error = result == 0 ? 0 : errno;
  ::close(fd);
  return error;
}

TEST(RefusingPortTest, RefusesEveryConnectionAndNoOtherSocketGetsThePort) {
  int released = 0;
  {
    const RefusingPort dead;
    ASSERT_GT(dead.port(), 0);
    EXPECT_EQ(errnoOf(dead.port(), true), ECONNREFUSED);
    // Not even a server that asks to reuse the address, as sshd does.
    EXPECT_EQ(errnoOf(dead.port(), false), EADDRINUSE);
    released = dead.port();
  }
  EXPECT_EQ(errnoOf(released, false), 0);
}

}  // namespace
}  // namespace vog::test
