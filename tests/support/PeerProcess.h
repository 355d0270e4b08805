// Starts a test peer (a python3 script, moto_server, s3rver, sshd...) in its
// own process group on loopback and stops the whole group when the object is
// destroyed. The peer also dies with the test program, however that ends (a
// crash, a time-out's SIGKILL, a shared peer that is never destroyed). Either
// the peer prints a ready line naming its port ("PORT 12345" by default) on
// standard output within a time-out, or the test picks a free port, passes it
// on the command line and waits until the port accepts connections. One
// PeerProcess belongs to one test; it is not thread-safe.
#pragma once
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "groundwork/shared/Error.h"

namespace vog::test {

struct PeerOptions {
  // The command; in startOnFreePort every "{port}" in an argument becomes the port.
  std::vector<std::string> argv;
  // Added to (or replacing in) the inherited environment; "{port}" is replaced too.
  std::vector<std::pair<std::string, std::string>> env;
  std::filesystem::path workingDirectory;  // empty: the current one
  // How long the peer may take to get ready. Python peers (moto above all)
  // import for many seconds on a busy machine: a start that only overran a
  // short bound would fail a CI run that is merely loaded.
  std::chrono::milliseconds timeout{90000};
  // The peer's standard error goes here when set (else it is inherited).
  std::filesystem::path stderrFile;
};

// True under CI, that is when the environment variable CI holds any
// non-empty value other than "false" or "0" (CI=true, CI=1, CI=yes...): a
// test peer that is missing (moto, s3rver, gnome-keyring, sshd, a session
// bus) then fails the run instead of skipping, so that a green run always
// means the peers were tested. scripts/run-with-peers reads CI the same way.
bool missingPeersFail();

// The one way a test reacts to a missing peer: skips, or fails under CI.
// Returns from the calling function (a test body, SetUp, or a void helper
// whose caller checks HasFatalFailure() / IsSkipped()).
#define VOG_SKIP_FOR_MISSING_PEER(reason)                                           \
  do {                                                                              \
    if (::vog::test::missingPeersFail()) {                                          \
      GTEST_FAIL() << "test peer missing (CI is set, so this fails): " << (reason); \
    } else {                                                                        \
      GTEST_SKIP() << (reason);                                                     \
    }                                                                               \
  } while (0)

// The python3 to run scripts that need only the standard library: Debian's,
// which starts in a fraction of the time of the pyenv shim on PATH.
std::string stdlibPython3();

class PeerProcess {
 public:
  // Starts the peer and waits for a line matching `readyPattern` (ECMAScript
  // regex whose first group is the port) on its standard output.
  static Result<std::unique_ptr<PeerProcess>> startWithReadyLine(PeerOptions options,
                                                                 const std::string& readyPattern = R"(^PORT (\d+))");
  // Picks a free loopback port, starts the peer with it and waits until
  // 127.0.0.1:port accepts a connection and the peer (or a process of its
  // group) is what listens there. A port that another process took before
  // the peer bound it is given up, and the peer started again on another.
  static Result<std::unique_ptr<PeerProcess>> startOnFreePort(PeerOptions options);

  // A port on 127.0.0.1 that was free a moment ago.
  static int pickFreePort();
  // True when 127.0.0.1:port accepts a TCP connection.
  static bool portAcceptsConnections(int port);

  ~PeerProcess();
  PeerProcess(const PeerProcess&) = delete;
  PeerProcess& operator=(const PeerProcess&) = delete;

  int port() const { return port_; }
  pid_t pid() const { return pid_; }
  bool isRunning();
  // Everything the peer wrote to standard output so far.
  std::string output() const;
  // The lines of the output that begin with `prefix`, the prefix taken off.
  // The output arrives on a reader thread of its own, possibly after the
  // peer has answered: waits (up to `timeout`) until at least `atLeast` such
  // lines are there, then answers what there is.
  std::vector<std::string> outputLinesWithPrefix(std::string_view prefix, std::size_t atLeast = 0,
                                                 std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;
  // Sends SIGTERM to the group, then SIGKILL after a grace period; idempotent.
  void stop();
  // Stops every peer not yet destroyed (the shared ones that live for the
  // whole program), at its end.
  static void stopEveryPeer();

 private:
  PeerProcess() = default;
  static Result<std::unique_ptr<PeerProcess>> spawn(const PeerOptions& options);
  void startDrain();

  pid_t pid_ = -1;
  int port_ = 0;
  int stdoutFd_ = -1;
  bool reaped_ = false;
  mutable std::mutex outputMutex_;
  std::string output_;
  std::thread drain_;
};

}  // namespace vog::test
