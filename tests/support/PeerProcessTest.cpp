#include "support/PeerProcess.h"

#include <signal.h>
#include <spawn.h>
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
#include "support/TestPaths.h"

extern char** environ;

namespace vog::test {
namespace {

// A peer that prints its ready line and then answers SIGUSR1 with "ALIVE":
// proof that it still runs, with no wait on timing.
PeerOptions answeringPeer() {
  PeerOptions options;
  options.argv = {stdlibPython3(), "-c",
                  "import signal\n"
                  "signal.signal(signal.SIGUSR1, lambda *a: print('ALIVE', flush=True))\n"
                  "print('PORT 1', flush=True)\n"
                  "while True: signal.pause()\n"};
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

}  // namespace
}  // namespace vog::test
