#include "support/PeerProcess.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/Orphans.h"
#include "support/ResultAssertions.h"
#include "support/TestFiles.h"
#include "support/TestPaths.h"

extern char** environ;

namespace vog::test {
namespace {

// A peer that prints its ready line and then answers SIGUSR1 with "ALIVE":
// proof that it still runs, with no wait on timing. The signal may come
// while the peer is still inside the buffered write of its ready line, whose
// lock the interpreter holds while it runs the handler: the handler writes
// to the descriptor itself, taking no lock. With `signalInsideItsReadyLine`
// the peer signals itself from inside that write, so that the handler runs
// there every time.
PeerOptions answeringPeer(bool signalInsideItsReadyLine = false) {
  PeerOptions options;
  options.argv = {stdlibPython3(), "-c",
                  "import io, os, signal, sys\n"
                  "signal.signal(signal.SIGUSR1, lambda *a: os.write(1, b'ALIVE\\n'))\n"
                  "if sys.argv[1] == 'inside':\n"
                  "    class Raw(io.RawIOBase):\n"
                  "        def writable(self): return True\n"
                  "        def write(self, data):\n"
                  "            written = os.write(1, data)\n"
                  "            os.kill(os.getpid(), signal.SIGUSR1)\n"
                  "            return written\n"
                  "    sys.stdout = io.TextIOWrapper(io.BufferedWriter(Raw()), write_through=False)\n"
                  "print('PORT 1', flush=True)\n"
                  "while True: signal.pause()\n",
                  signalInsideItsReadyLine ? "inside" : "later"};
  return options;
}

// When this program is started with VOG_PEER_ORPHAN_FILE set, it is the
// program under test, not the test: it starts a peer, writes the peer's pid
// to that file and ends the way VOG_PEER_ORPHAN_END names, before main and
// without stopping the peer.
const bool orphanChild = [] {
  const char* file = std::getenv("VOG_PEER_ORPHAN_FILE");
  if (file == nullptr) return false;
  auto peer = PeerProcess::startWithReadyLine(answeringPeer());
  if (!peer) ::_exit(2);
  {
    std::ofstream out(file);
    out << (*peer)->pid() << "\n";
  }
  const std::string end = std::getenv("VOG_PEER_ORPHAN_END");
  (void)peer->release();  // as the shared fakes are: never destroyed
  if (end == "killed") ::raise(SIGKILL);
  ::_exit(0);
}();

TEST(PeerProcessTest, APeerEndsWithTheProgramThatStartedItHoweverThatEnds) {
  ASSERT_FALSE(orphanChild);
  for (const char* end : {"killed", "exits"}) {
    SCOPED_TRACE(end);
    ScratchDir dir;
    const std::string pidFile = (dir.path() / "peer.pid").string();
    Subreaper subreaper;
    std::vector<std::string> envStrings;
    for (char** e = environ; e && *e; ++e) envStrings.emplace_back(*e);
    envStrings.push_back("VOG_PEER_ORPHAN_FILE=" + pidFile);
    envStrings.push_back(std::string("VOG_PEER_ORPHAN_END=") + end);
    std::vector<char*> envp;
    for (auto& s : envStrings) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::string self = "/proc/self/exe";
    char* argv[] = {self.data(), nullptr};
    pid_t child = -1;
    ASSERT_EQ(::posix_spawn(&child, "/proc/self/exe", nullptr, nullptr, argv, envp.data()), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(std::string(end) == "killed" ? WIFSIGNALED(status) : WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "status " << status;
    pid_t peer = 0;
    std::ifstream(pidFile) >> peer;
    ASSERT_GT(peer, 0);
    // The peer is this program's now; it must end without anyone stopping it.
    pid_t reaped = 0;
    for (int i = 0; i < 2000 && reaped == 0; ++i) {
      reaped = ::waitpid(peer, &status, WNOHANG);
      if (reaped == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (reaped == 0) {
      ::kill(-peer, SIGKILL);
      ::waitpid(peer, &status, 0);
      ADD_FAILURE() << "the peer outlived the program that started it";
    } else {
      EXPECT_EQ(reaped, peer);
    }
  }
}

TEST(PeerProcessTest, APeerStartedOnAThreadOutlivesTheThread) {
  // The parent-death signal follows the forking thread, not the program.
  std::unique_ptr<PeerProcess> peer;
  std::thread([&] {
    auto started = PeerProcess::startWithReadyLine(answeringPeer());
    if (started) peer = std::move(*started);
  }).join();
  ASSERT_TRUE(peer);
  ASSERT_EQ(::kill(peer->pid(), SIGUSR1), 0);
  EXPECT_EQ(peer->outputLinesWithPrefix("ALIVE", 1, std::chrono::seconds(20)).size(), 1u);
}

// A signal that comes while the peer is inside the write of its ready line
// (as when the test signals the moment it reads the line) is answered, and
// the peer runs on to answer the next.
TEST(PeerProcessTest, APeerSignalledInsideItsOwnWriteAnswersAndRunsOn) {
  auto peer = PeerProcess::startWithReadyLine(answeringPeer(true));
  VOG_ASSERT_OK(peer);
  EXPECT_EQ((*peer)->outputLinesWithPrefix("ALIVE", 1, std::chrono::seconds(20)).size(), 1u) << (*peer)->output();
  ASSERT_EQ(::kill((*peer)->pid(), SIGUSR1), 0);
  EXPECT_EQ((*peer)->outputLinesWithPrefix("ALIVE", 2, std::chrono::seconds(20)).size(), 2u) << (*peer)->output();
  EXPECT_TRUE((*peer)->isRunning());
}

// A peer that listens on the port it is given and greets each connection
// with "PEER". The first time (while `marker` is not there yet) it names its
// port in `marker` and waits until that port was taken by the test, as a
// test running beside it may take it, before it binds.
PeerOptions lateListeningPeer(const std::string& marker) {
  PeerOptions options;
  options.argv = {stdlibPython3(), "-c",
                  "import os, socket, sys, time\n"
                  "port, marker = int(sys.argv[1]), sys.argv[2]\n"
                  "if not os.path.exists(marker):\n"
                  "    with open(marker + '.tmp', 'w') as f: f.write(str(port))\n"
                  "    os.rename(marker + '.tmp', marker)\n"
                  "    while not os.path.exists(marker + '.taken'): time.sleep(0.01)\n"
                  "s = socket.socket()\n"
                  "s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)\n"
                  "s.bind(('127.0.0.1', port))\n"
                  "s.listen()\n"
                  "while True:\n"
                  "    c, _ = s.accept()\n"
                  "    c.sendall(b'PEER')\n"
                  "    c.close()\n",
                  "{port}", marker};
  return options;
}

// A loopback TCP socket: listening on `port`, or connected to it.
int loopbackSocket(int port, bool listening) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  const auto* address = reinterpret_cast<const sockaddr*>(&addr);
  const bool ok = listening ? ::bind(fd, address, sizeof addr) == 0 && ::listen(fd, 8) == 0
                            : ::connect(fd, address, sizeof addr) == 0;
  if (!ok) {
    ::close(fd);
    return -1;
  }
  return fd;
}

TEST(PeerProcessTest, APortTakenBeforeThePeerListensIsNeverHandedBack) {
  ScratchDir dir;
  const std::filesystem::path marker = dir.path() / "port";
  int taken = 0;
  int thief = -1;
  std::thread thiefThread([&] {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!std::filesystem::exists(marker) && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    taken = std::atoi(readText(marker).c_str());
    thief = loopbackSocket(taken, true);
    writeFile(marker.string() + ".taken", "");
  });
  auto peer = PeerProcess::startOnFreePort(lateListeningPeer(marker.string()));
  thiefThread.join();
  ASSERT_GT(taken, 0) << "the peer never named its port";
  ASSERT_GE(thief, 0) << "the test could not take port " << taken;
  VOG_ASSERT_OK(peer);
  EXPECT_NE((*peer)->port(), taken);
  // What answers on the port handed back is the peer.
  const int client = loopbackSocket((*peer)->port(), false);
  ASSERT_GE(client, 0);
  timeval wait{.tv_sec = 20, .tv_usec = 0};
  ::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  char greeting[4] = {};
  EXPECT_EQ(::recv(client, greeting, sizeof greeting, MSG_WAITALL), 4);
  EXPECT_EQ(std::string(greeting, 4), "PEER");
  ::close(client);
  ::close(thief);
}

}  // namespace
}  // namespace vog::test
