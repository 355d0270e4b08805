// A loopback port on which nothing listens, held for as long as the object
// lives: a test that connects there expecting a refusal cannot meet a peer
// of a test running beside it, as it could on a port that was merely free a
// moment ago. The port is bound without listening, so the kernel refuses
// every connection to it and gives it to no other socket. Not thread-safe.
#pragma once

namespace vog::test {

class RefusingPort {
 public:
  RefusingPort();
  ~RefusingPort();
  RefusingPort(const RefusingPort&) = delete;
  RefusingPort& operator=(const RefusingPort&) = delete;

  // 0 when no port could be bound.
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

}  // namespace vog::test
