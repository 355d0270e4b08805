// scripts/run-with-peers: the session bus and the keyring it starts end with
// it, however it ends, and its scratch folder goes with them unless it is killed.
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/PeerProcess.h"
#include "support/TestPaths.h"

extern char** environ;

namespace vog::test {
namespace {

// This program's children: the orphans it reaps as a subreaper.
std::vector<pid_t> childrenOfThisProgram() {
  std::vector<pid_t> children;
  const pid_t self = ::getpid();
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    const auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 1));
    std::string state;
    pid_t parent = 0;
    rest >> state >> parent;
    if (parent == self) children.push_back(std::stoi(name));
  }
  return children;
}

// The script's runtime folder holds the bus's and the keyring's sockets,
// whose paths hold at most 107 bytes: in the run's folder for sockets, or,
// where the script runs on its own, wherever it fits. A TMPDIR far longer
// than that changes nothing: the peers come up all the same.
TEST(RunWithPeersTest, TheBusAndTheKeyringEndWithTheScript) {
  if (::access("/usr/bin/dbus-daemon", X_OK) != 0 || ::access("/usr/bin/gnome-keyring-daemon", X_OK) != 0)
    VOG_SKIP_FOR_MISSING_PEER("dbus-daemon or gnome-keyring-daemon is missing");
  // Orphans come to this program, which can then see whether they end.
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  struct Undo {
    ~Undo() { ::prctl(PR_SET_CHILD_SUBREAPER, 0); }
  } undo;
  const std::string script = (sourceDir() / "scripts" / "run-with-peers").string();
  const struct {
    const char* how;
    bool longTMPDIR;
    bool socketFolder;  // VOG_TEST_SOCKET_DIR given, as under scripts/test
  } cases[] = {{"killed", false, true}, {"interrupted", true, true}, {"hung up", true, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.how);
    ScratchDir dir;
    ScratchDir sockets(socketFolder());
    const std::string ready = (dir.path() / "ready").string();
    // The command says when it runs (the peers are up then), and whether the
    // keyring answers on the bus, and waits.
    std::vector<std::string> args = {
        script, "sh", "-c",
        "k=$(gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus "
        "--method org.freedesktop.DBus.NameHasOwner org.freedesktop.secrets 2>&1); "
        "echo $$ \"$k\" \"$XDG_RUNTIME_DIR\" >" +
            shellQuoted(ready + ".tmp") + " && mv " + shellQuoted(ready + ".tmp") + " " + shellQuoted(ready) +
            " && exec sleep 600"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // A process group of its own, as a terminal's foreground job.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
    pid_t script_pid = -1;
    // Its scratch folder (the test keyring) goes into a temporary folder of
    // the test's: a long one, past what a socket's path can hold.
    std::filesystem::path tmp = dir.path() / "tmp";
    if (c.longTMPDIR) tmp /= std::string(150, 't');
    std::filesystem::create_directories(tmp);
    std::vector<std::string> envStrings = {"TMPDIR=" + tmp.string()};
    if (c.socketFolder) envStrings.push_back("VOG_TEST_SOCKET_DIR=" + sockets.path().string());
    for (char** e = environ; e && *e; ++e) {
      const std::string_view entry(*e);
      if (!entry.starts_with("TMPDIR=") && !entry.starts_with("VOG_TEST_SOCKET_DIR=")) envStrings.emplace_back(entry);
    }
    std::vector<char*> envp;
    for (auto& s : envStrings) envp.push_back(s.data());
    envp.push_back(nullptr);
    const int rc = ::posix_spawn(&script_pid, script.c_str(), nullptr, &attr, argv.data(), envp.data());
    posix_spawnattr_destroy(&attr);
    ASSERT_EQ(rc, 0);
    std::vector<std::string> words;
    for (int i = 0; i < 6000 && words.empty(); ++i) {
      std::ifstream in(ready);
      for (std::string word; in >> word;) words.push_back(word);
      if (words.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_FALSE(words.empty()) << "the command never ran";
    const pid_t command = std::stoi(words[0]);
    EXPECT_TRUE(words.size() == 3 && words[1] == "(true,)")
        << "the keyring does not answer on the bus: " << ::testing::PrintToString(words);
    const std::string runtime = words.back();
    EXPECT_LE(runtime.size() + std::string("/keyring/control").size(), 107u) << runtime;
    if (c.socketFolder) {
      EXPECT_TRUE(runtime.starts_with(sockets.path().string() + "/")) << runtime;
    }
    const bool killed = std::string(c.how) == "killed";
    if (killed) {
      ::kill(script_pid, SIGKILL);  // the command goes on: it is not a peer of the script's
    } else {
      ::kill(-script_pid, std::string(c.how) == "hung up" ? SIGHUP : SIGINT);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(script_pid, &status, 0), script_pid);
    // Whatever the script left behind is this program's child now.
    std::vector<pid_t> left;
    for (int i = 0; i < 2000; ++i) {
      while (::waitpid(-1, &status, WNOHANG) > 0) {
      }
      left = childrenOfThisProgram();
      std::erase(left, command);
      if (left.empty()) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::string names;
    for (pid_t child : left) {
      std::ifstream comm("/proc/" + std::to_string(child) + "/comm");
      std::string name;
      std::getline(comm, name);
      names += " " + name;
      ::kill(child, SIGKILL);
      ::waitpid(child, &status, 0);
    }
    EXPECT_TRUE(left.empty()) << "left running:" << names;
    // A killed script cannot remove its folders, which are left where the
    // run folder and the run's folder for sockets of scripts/test (TMPDIR,
    // VOG_TEST_SOCKET_DIR) hold them.
    std::vector<std::string> folders;
    for (const auto& entry : std::filesystem::directory_iterator(tmp)) folders.push_back(entry.path().filename());
    if (killed) {
      EXPECT_TRUE(folders.size() == 1 && folders[0].starts_with("vogpeers."))
          << "not under TMPDIR: " << ::testing::PrintToString(folders);
    } else {
      EXPECT_TRUE(folders.empty()) << "the scratch folder with the test keyring is left";
      EXPECT_FALSE(std::filesystem::exists(runtime)) << "the runtime folder is left: " << runtime;
    }
    if (killed) {
      ::kill(command, SIGKILL);
      ::waitpid(command, &status, 0);
    }
  }
}

}  // namespace
}  // namespace vog::test
