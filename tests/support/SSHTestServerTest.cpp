// The test sshd ends with the program that started it, however the program
// ends, and takes its sessions with it even while they are stopped (a stalled
// server); a program that ends normally leaves no folder behind.
#include "support/SSHTestServer.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "destinations/sftp/SFTPServer.h"
#include "support/Orphans.h"
#include "support/ResultAssertions.h"
#include "support/TestPaths.h"

extern char** environ;

namespace vog::test {
namespace {

namespace fs = std::filesystem;

constexpr const char* kPidsFile = "VOG_STALLED_SERVER_PIDS";
constexpr const char* kEnd = "VOG_STALLED_SERVER_END";

// Run by the program below as the program under test: starts a server that
// lives for the whole program (as the shared ones do), opens a session on it,
// stops the server mid-session, writes the pids of the server's processes and
// ends the way kEnd names.
TEST(SSHTestServerTest, DISABLED_AStalledServerInAProgramThatEnds) {
  const char* pidsFile = std::getenv(kPidsFile);
  if (pidsFile == nullptr) GTEST_SKIP() << "run by AStalledServerEndsWithTheProgramHoweverItEnds";
  const std::string end = std::getenv(kEnd);
  std::string reason;
  static std::unique_ptr<SSHTestServer> owned;  // destroyed at exit
  static SSHTestServer* server = nullptr;       // never destroyed
  if (end == "fails an assertion") {
    owned = SSHTestServer::start(&reason);
    server = owned.get();
  } else {
    server = SSHTestServer::start(&reason).release();
  }
  ASSERT_TRUE(server) << reason;
  auto session = SFTPServer::create(*EndpointURL::createWithString(server->endpoint()), std::nullopt,
                                    server->userKeyPath().string(), std::nullopt, true);
  ASSERT_TRUE(session.has_value()) << session.error().localizedDescription();
  // Never closed: a session cannot say goodbye to a stopped server.
  static SFTPServer* const kept = session->release();
  VOG_ASSERT_OK(kept->fileExistsAtPathIsDirectory(server->dataDir().string(), nullptr));

  server->pause();
  const std::vector<pid_t> stopped = server->processes();
  ASSERT_GE(stopped.size(), 2u) << "no session process";
  for (pid_t pid : stopped) {
    for (int i = 0; i < 500 && processState(pid) != 'T'; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(processState(pid), 'T') << pid;
  }
  {
    std::ofstream out(std::string(pidsFile) + ".tmp");
    for (pid_t pid : stopped) out << pid << "\n";
  }
  fs::rename(std::string(pidsFile) + ".tmp", pidsFile);
  if (end == "fails an assertion") ADD_FAILURE() << "failing on purpose";
  if (end == "ends normally" || end == "fails an assertion") return;
  // Waits here for the test to signal or kill the program.
  for (;;) ::pause();
}

TEST(SSHTestServerTest, AStalledServerEndsWithTheProgramHoweverItEnds) {
  if (::access("/usr/sbin/sshd", X_OK) != 0) VOG_SKIP_FOR_MISSING_PEER("sshd is not installed (openssh-server)");
  struct Way {
    const char* end;
    int signal;  // sent to the program once the server is stopped; 0: none
  };
  for (const Way way : {Way{"ends normally", 0}, Way{"fails an assertion", 0}, Way{"interrupted", SIGINT},
                        Way{"terminated", SIGTERM}, Way{"hung up", SIGHUP}, Way{"killed", SIGKILL}}) {
    SCOPED_TRACE(way.end);
    ScratchDir dir;
    const fs::path tmp = dir / "tmp";
    fs::create_directories(tmp);
    fs::create_directories(dir / "library");
    const std::string pidsFile = (dir / "pids").string();
    Subreaper subreaper;

    std::vector<std::string> envStrings;
    for (char** e = environ; e && *e; ++e) {
      const std::string entry = *e;
      if (!entry.starts_with("TMPDIR=") && !entry.starts_with("XDG_DATA_HOME=")) envStrings.push_back(entry);
    }
    envStrings.push_back(std::string(kPidsFile) + "=" + pidsFile);
    envStrings.push_back(std::string(kEnd) + "=" + way.end);
    envStrings.push_back("TMPDIR=" + tmp.string());
    envStrings.push_back("XDG_DATA_HOME=" + (dir / "library").string());
    std::vector<char*> envp;
    for (auto& s : envStrings) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::vector<std::string> args = {"/proc/self/exe",
                                     "--gtest_filter=SSHTestServerTest.DISABLED_AStalledServerInAProgramThatEnds",
                                     "--gtest_also_run_disabled_tests"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t program = -1;
    ASSERT_EQ(::posix_spawn(&program, "/proc/self/exe", nullptr, nullptr, argv.data(), envp.data()), 0);

    int status = 0;
    bool programEnded = false;
    for (int i = 0; i < 6000 && !fs::exists(pidsFile); ++i) {
      if (::waitpid(program, &status, WNOHANG) == program) {
        programEnded = true;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::vector<pid_t> stopped;
    {
      std::ifstream in(pidsFile);
      for (pid_t pid = 0; in >> pid;) stopped.push_back(pid);
    }
    if (stopped.empty()) {
      if (!programEnded) {
        ::kill(program, SIGKILL);
        ::waitpid(program, &status, 0);
      }
      FAIL() << "the program stopped no server (status " << status << ")";
    }
    if (way.signal != 0) ::kill(program, way.signal);
    if (!programEnded) {
      ASSERT_EQ(::waitpid(program, &status, 0), program);
    }
    if (way.signal != 0) {
      EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == way.signal) << "status " << status;
    } else {
      const int expected = std::string(way.end) == "ends normally" ? 0 : 1;
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == expected) << "status " << status;
    }

    // Every process of the server ends, without anyone here ending it.
    std::vector<pid_t> left;
    for (int i = 0; i < 2000; ++i) {
      while (::waitpid(-1, &status, WNOHANG) > 0) {
      }
      left.clear();
      for (pid_t pid : stopped) {
        const char state = processState(pid);
        if (state != 0 && state != 'Z') left.push_back(pid);
      }
      if (left.empty()) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::ostringstream names;
    for (pid_t pid : left) {
      names << " " << pid << " (" << processState(pid) << ")";
      ::kill(pid, SIGKILL);
    }
    while (::waitpid(-1, &status, WNOHANG) > 0) {
    }
    EXPECT_TRUE(left.empty()) << "left running or stopped:" << names.str();
    if (way.signal == 0) {
      // A program that ended normally removed its folders, the server's too.
      std::vector<std::string> kept;
      for (const auto& entry : fs::directory_iterator(tmp)) kept.push_back(entry.path().filename().string());
      EXPECT_TRUE(kept.empty()) << "left in the temporary folder: " << ::testing::PrintToString(kept);
    }
  }
}

}  // namespace
}  // namespace vog::test
