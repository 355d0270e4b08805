// scripts/run-contained: a test run that signals end as a whole, and whose
// leftovers (processes, marked or not, and files) fail it and are removed.
#include <fcntl.h>
#include <linux/magic.h>
#include <signal.h>
#include <spawn.h>
#include <sys/vfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "support/Orphans.h"
#include "support/PeerProcess.h"
#include "support/TestPaths.h"

extern char** environ;

namespace vog::test {
namespace {

namespace fs = std::filesystem;

// A dpkg-query that says every package it is asked about is installed.
constexpr const char* kEveryPackageInstalled =
    "for p; do case $p in -*) ;; *) echo \"$p install ok installed\" ;; esac; done";

struct ContainedRun {
  pid_t pid = -1;
  fs::path output;
};

// Starts `args` in a process group of its own (as a terminal's foreground
// job), with `env` added to this program's environment and its output into
// `output`, or into `outputFD` where that is given.
pid_t startScript(const std::vector<std::string>& args, const fs::path& output, int outputFD = -1,
                  const std::vector<std::string>& env = {}) {
  std::vector<std::string> argStrings = args;
  std::vector<char*> argv;
  for (auto& a : argStrings) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> envStrings = env;
  for (char** e = environ; e && *e; ++e) {
    const std::string_view entry(*e);
    const bool replaced = std::ranges::any_of(
        env, [&](const std::string& mine) { return entry.starts_with(mine.substr(0, mine.find('=') + 1)); });
    if (!replaced) envStrings.emplace_back(entry);
  }
  std::vector<char*> envp;
  for (auto& e : envStrings) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t files;
  posix_spawn_file_actions_init(&files);
  if (outputFD >= 0) {
    posix_spawn_file_actions_adddup2(&files, outputFD, STDOUT_FILENO);
  } else {
    posix_spawn_file_actions_addopen(&files, STDOUT_FILENO, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  }
  posix_spawn_file_actions_adddup2(&files, STDOUT_FILENO, STDERR_FILENO);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);
  pid_t pid = -1;
  if (::posix_spawn(&pid, argv[0], &files, &attr, argv.data(), envp.data()) != 0) pid = -1;
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&files);
  return pid;
}

// Starts scripts/run-contained with `command` (run by sh, with $1 the given
// folder) in a process group of its own, its output into `dir` (or `outputFD`).
ContainedRun startRun(const ScratchDir& dir, const std::string& command, int outputFD = -1) {
  const std::string script = (sourceDir() / "scripts" / "run-contained").string();
  ContainedRun run;
  run.output = dir / "output";
  run.pid = startScript({script, "sh", "-c", command, "sh", dir.path().string()}, run.output, outputFD);
  return run;
}

std::string contents(const fs::path& file) {
  std::ifstream in(file);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The words of a file that the command writes when it is ready, one a line
// (a path in TMPDIR may hold a space): waits for it.
std::vector<std::string> readyWords(const fs::path& file) {
  for (int i = 0; i < 6000 && !fs::exists(file); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::istringstream in(contents(file));
  std::vector<std::string> words;
  for (std::string word; std::getline(in, word);) {
    if (!word.empty()) words.push_back(word);
  }
  return words;
}

// Waits up to 20 s until every given process is stopped (or, with `stopped`
// false, none is), reaping what came to this program.
bool allStopped(const std::vector<pid_t>& pids, bool stopped) {
  for (int i = 0; i < 2000; ++i) {
    int status = 0;
    while (::waitpid(-1, &status, WNOHANG | WUNTRACED) > 0) {
    }
    if (std::ranges::all_of(pids, [&](pid_t pid) { return (processState(pid) == 'T') == stopped; })) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// Reaps what came to this program and answers the given processes that
// still run (or are stopped), waiting up to `seconds` for them to end.
std::vector<pid_t> stillThere(const std::vector<pid_t>& pids, int seconds = 20) {
  std::vector<pid_t> left;
  for (int i = 0; i < seconds * 100; ++i) {
    int status = 0;
    while (::waitpid(-1, &status, WNOHANG) > 0) {
    }
    left.clear();
    for (pid_t pid : pids) {
      const char state = processState(pid);
      if (state != 0 && state != 'Z') left.push_back(pid);
    }
    if (left.empty()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  for (pid_t pid : left) ::kill(pid, SIGKILL);
  return left;
}

// Where unshare is; empty where it is not installed.
std::string unsharePath() {
  std::string unshare = runCommand("command -v unshare");
  if (!unshare.empty() && unshare.back() == '\n') unshare.pop_back();
  return unshare;
}

// Runs `script` by sh, with $1 the given folder, in a mount namespace of its
// own (`unshare` from unsharePath()), its output into `dir`, and waits for
// it. A run that does not start, or does not exit 0, fails the running test.
void runInMountNamespace(const std::string& unshare, const std::string& script, const ScratchDir& dir) {
  const pid_t pid = startScript(
      {unshare, "--mount", "--propagation", "private", "sh", "-c", script, "sh", dir.path().string()}, dir / "output");
  ASSERT_GT(pid, 0);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << contents(dir / "output");
}

// A signal to the script alone (as a time-out or a closed terminal sends it)
// ends the command and everything in its group, and then the script.
TEST(RunContainedTest, ASignalToTheScriptEndsTheWholeRun) {
  for (int signal : {SIGTERM, SIGHUP, SIGINT}) {
    SCOPED_TRACE(::strsignal(signal));
    ScratchDir dir;
    Subreaper subreaper;
    // A command with a child in its group, as ctest and its tests, and a
    // folder in the run's tmpfs folder, as a test makes: ready file
    // "<command> <child> <run folder> <folder on tmpfs>".
    const ContainedRun run = startRun(
        dir, stdlibPython3() +
                 " -c 'import os, subprocess, sys, tempfile\n"
                 "child = subprocess.Popen([\"sleep\", \"600\"])\n"
                 "shm = tempfile.mkdtemp(prefix=\"vogtest.\", dir=os.environ[\"VOG_TEST_TMPFS_DIR\"])\n"
                 "with open(shm + \"/data.db\", \"w\") as f:\n"
                 "    f.write(\"mapped\")\n"
                 "with open(sys.argv[1] + \"/ready.tmp\", \"w\") as f:\n"
                 "    f.write(\"%d\\n%d\\n%s\\n%s\\n\" % (os.getpid(), child.pid, os.environ[\"TMPDIR\"], shm))\n"
                 "os.rename(sys.argv[1] + \"/ready.tmp\", sys.argv[1] + \"/ready\")\n"
                 "child.wait()' \"$1\"");
    ASSERT_GT(run.pid, 0);
    const auto words = readyWords(dir / "ready");
    if (words.size() != 4) {
      ::kill(-run.pid, SIGKILL);
      ::waitpid(run.pid, nullptr, 0);
      FAIL() << "the command never ran: " << contents(run.output);
    }
    struct statfs shmFs {};
    EXPECT_EQ(::statfs(words[3].c_str(), &shmFs), 0);
    EXPECT_EQ(shmFs.f_type, TMPFS_MAGIC) << words[3] << " is not on tmpfs";
    ::kill(run.pid, signal);
    int status = 0;
    ASSERT_EQ(::waitpid(run.pid, &status, 0), run.pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 128 + signal)
        << "status " << status << ": " << contents(run.output);
    EXPECT_TRUE(stillThere({std::stoi(words[0]), std::stoi(words[1])}).empty()) << "the command outlived the script";
    EXPECT_FALSE(fs::exists(words[2])) << "the run folder is still there";
    EXPECT_FALSE(fs::exists(words[3])) << "the test's folder on tmpfs is still there";
    EXPECT_FALSE(fs::exists(fs::path(words[3]).parent_path())) << "the run's folder on tmpfs is still there";
  }
}

// A stop (TERM, HUP, kill -9) while a test holds a bind mount in its folder
// in the run's tmpfs folder, as the tests of overlays and FUSE mounts do:
// the clean-up, or the watchdog of a script killed outright, unmounts it
// before the folders go, and no mount of the run is left. As root, in a
// mount namespace of its own with a tmpfs of its own on /dev/shm.
TEST(RunContainedTest, AStopWhileATestHoldsABindMountOnTmpfsLeavesNoMount) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root (a mount namespace)";
  const std::string unshare = unsharePath();
  if (unshare.empty()) GTEST_SKIP() << "needs unshare";
  ScratchDir dir;
  Subreaper subreaper;
  const std::string script = (sourceDir() / "scripts" / "run-contained").string();
  // The command: a folder in the run's tmpfs folder with a bind mount in it,
  // then the ready file "<test's folder>", then it waits to be stopped.
  const std::string command =
      "d=$(mktemp -d \"$VOG_TEST_TMPFS_DIR/vogtest.XXXXXX\") && mkdir \"$d/at\" && mount --bind \"$1/source\" "
      "\"$d/at\" || exit 1; echo \"$d\" >\"$1/ready.tmp\"; mv \"$1/ready.tmp\" \"$1/ready\"; exec sleep 600";
  const std::string startRun = "  TMPDIR=\"$1/tmp\" " + shellQuoted(script) + " sh -c " + shellQuoted(command) +
                               " sh \"$1\" >\"$1/run.log\" 2>&1 &\n";
  const std::string inNamespace =
      "mount -t tmpfs -o size=16m vogshm /dev/shm || exit 1\n"
      "mkdir -p \"$1/source\" \"$1/tmp\"\n"
      "for how in TERM HUP KILL; do\n"
      "  rm -f \"$1/ready\"\n" +
      startRun +
      "  run=$!\n"
      "  for _ in $(seq 600); do [ -s \"$1/ready\" ] && break; sleep 0.1; done\n"
      "  [ -s \"$1/ready\" ] || { echo \"$how: never ready\"; cat \"$1/run.log\"; kill -KILL $run; continue; }\n"
      "  folder=$(dirname \"$(cat \"$1/ready\")\")\n"
      "  { kill -$how $run; wait $run; } 2>/dev/null\n"
      "  # Killed outright, the script leaves it to its watchdog.\n"
      "  for _ in $(seq 300); do [ -e \"$folder\" ] || break; sleep 0.1; done\n"
      "  grep -F \" $folder/\" /proc/self/mountinfo | sed \"s|^|$how: left mounted: |\"\n"
      "  [ ! -e \"$folder\" ] || echo \"$how: left: $folder\"\n"
      "done\n"
      "echo done\n";
  ASSERT_NO_FATAL_FAILURE(runInMountNamespace(unshare, inNamespace, dir));
  const std::string output = contents(dir / "output");
  EXPECT_EQ(output, "done\n") << output;
}

// TMPDIR in the forms people set it (ending in "/", as tab completion
// writes it, holding "//", a space, a letter outside ASCII, the words root
// and odd): the command gets its run folder as one normalised path, and a
// stop by TERM, HUP or kill -9 while a test holds a mount in that folder
// leaves nothing mounted and no run folder. The mount as root, in a mount
// namespace of its own; otherwise the same without a mount.
TEST(RunContainedTest, AStopWithAnyFormOfTMPDIRLeavesNoMountAndNoRunFolder) {
  const std::string unshare = unsharePath();
  const bool mounts = ::geteuid() == 0 && !unshare.empty();
  const std::string script = (sourceDir() / "scripts" / "run-contained").string();
  const struct {
    const char* form;
    const char* given;  // below the test's folder
    const char* made;   // the folder it names
  } forms[] = {
      {"a trailing slash", "tmp/", "tmp"},
      {"slashes doubled", "tmp//deeper///", "tmp/deeper"},
      {"a space", "a b/", "a b"},
      {"a letter outside ASCII", "t\xC3\xA4mp", "t\xC3\xA4mp"},
      {"the words root and odd", "root/odd one/./", "root/odd one"},
      {"a pattern's characters", "[x]*?", "[x]*?"},
  };
  for (const auto& form : forms) {
    SCOPED_TRACE(form.form);
    ScratchDir dir;
    Subreaper subreaper;
    fs::create_directories(dir / form.made);
    const std::string made = fs::canonical(dir / form.made).string();
    // The command: a tmpfs mounted in its run folder (where it can be), the
    // ready file "<run folder>", then it waits to be stopped.
    const std::string command =
        std::string(mounts ? "mkdir \"$TMPDIR/m\" && mount -t tmpfs vogtest \"$TMPDIR/m\" || exit 1; " : "") +
        "printf %s \"$TMPDIR\" >\"$1/ready.tmp\"; mv \"$1/ready.tmp\" \"$1/ready\"; exec sleep 600";
    const std::string stops =
        "for how in TERM HUP KILL; do\n"
        "  rm -f \"$1/ready\"\n"
        "  TMPDIR=" +
        shellQuoted(dir.path().string() + "/" + form.given) + " " + shellQuoted(script) + " sh -c " +
        shellQuoted(command) +
        " sh \"$1\" >\"$1/run.log\" 2>&1 &\n"
        "  run=$!\n"
        "  for _ in $(seq 600); do [ -s \"$1/ready\" ] && break; sleep 0.1; done\n"
        "  [ -s \"$1/ready\" ] || { echo \"$how: never ready\"; cat \"$1/run.log\"; kill -KILL $run; continue; }\n"
        "  folder=$(cat \"$1/ready\")\n"
        "  case $folder in " +
        shellQuoted(made) +
        "/vogrun.[!/][!/][!/][!/][!/][!/]) ;; *) echo \"$how: run folder $folder\" ;; esac\n"
        "  { kill -$how $run; wait $run; } 2>/dev/null\n"
        "  # Killed outright, the script leaves it to its watchdog.\n"
        "  for _ in $(seq 300); do [ -e \"$folder\" ] || break; sleep 0.1; done\n"
        "  escaped=$(printf %s \"$folder\" | sed 's/ /\\\\040/g')\n"
        "  awk '{ print $5 }' /proc/self/mountinfo | grep -F -- \"$escaped/\" | sed \"s|^|$how: left mounted: |\"\n"
        "  [ ! -e \"$folder\" ] || echo \"$how: left: $folder\"\n"
        "done\n"
        "echo done\n";
    if (mounts) {
      ASSERT_NO_FATAL_FAILURE(runInMountNamespace(unshare, stops, dir));
    } else {
      const pid_t pid = startScript({"/bin/sh", "-c", stops, "sh", dir.path().string()}, dir / "output");
      ASSERT_GT(pid, 0);
      int status = 0;
      ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    }
    const std::string output = contents(dir / "output");
    EXPECT_EQ(output, "done\n") << output;
    EXPECT_TRUE(fs::is_empty(made)) << made;
  }
}

// What a command leaves behind fails a run that would have passed and is
// removed; processes of the run are found by the mark, and without it by the
// files of the run folder they hold, with everything below them.
TEST(RunContainedTest, WhatOutlivesTheCommandFailsTheRunAndIsRemoved) {
  struct Case {
    const char* what;
    const char* command;  // ends by writing "$1/ready" with "<run folder> <pid>..."
    int exitStatus;
    const char* said;
  };
  const Case cases[] = {
      {"nothing", "echo \"$TMPDIR\" >\"$1/ready\"", 0, ""},
      {"files of a failed run", "echo \"$TMPDIR\" >\"$1/ready\"; touch \"$TMPDIR/x\"; exit 3", 3, ""},
      {"files", "echo \"$TMPDIR\" >\"$1/ready\"; mkdir \"$TMPDIR/left\"; touch \"$TMPDIR/left/x\"", 1,
       "the test run left these in its temporary folder"},
      {"files on tmpfs", "echo \"$TMPDIR\" >\"$1/ready\"; mkdir \"$VOG_TEST_TMPFS_DIR/vogtest.left\"", 1,
       "the test run left these in its temporary folder"},
      // A marked process in a session of its own; an unmarked stopped one
      // that holds a file of the run folder (as an sshd session holds the
      // server's log) and its child, which holds nothing.
      {"processes",
       "setsid sleep 600 & marked=$!; "
       "env -u VOG_TEST_RUN_ID setsid sh -c 'exec 3>\"$TMPDIR/log\"; sleep 600 3>&- & echo $! >\"$0/child\"; "
       "kill -STOP $$' \"$1\" & stopped=$!; "
       "while [ ! -s \"$1/child\" ]; do sleep 0.05; done; "
       "printf '%s\\n' \"$TMPDIR\" $marked $stopped $(cat \"$1/child\") >\"$1/ready\"",
       1, "processes outlived the test run"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchDir dir;
    Subreaper subreaper;
    const ContainedRun run = startRun(dir, c.command);
    ASSERT_GT(run.pid, 0);
    int status = 0;
    ASSERT_EQ(::waitpid(run.pid, &status, 0), run.pid);
    const std::string output = contents(run.output);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == c.exitStatus) << "status " << status << ": " << output;
    if (*c.said != 0) {
      EXPECT_NE(output.find(c.said), std::string::npos) << output;
    }
    const auto words = readyWords(dir / "ready");
    ASSERT_FALSE(words.empty()) << output;
    EXPECT_FALSE(fs::exists(words[0])) << "the run folder is still there";
    std::vector<pid_t> pids;
    for (std::size_t i = 1; i < words.size(); ++i) pids.push_back(std::stoi(words[i]));
    EXPECT_TRUE(stillThere(pids).empty()) << "left running or stopped: " << output;
  }
}

// Ctrl-Z reaches only the script (the run is in a session of its own, out of
// the terminal's reach): the whole run stops with it, and goes on with it.
TEST(RunContainedTest, CtrlZSuspendsTheWholeRunAndFgResumesIt) {
  ScratchDir dir;
  Subreaper subreaper;
  // A command with a child in its group and one in a session of its own:
  // ready file "<command> <child> <other session>".
  const ContainedRun run =
      startRun(dir,
               "sleep 600 & child=$!; setsid sleep 600 & other=$!; "
               "printf '%s\\n' $$ $child $other >\"$1/ready.tmp\"; mv \"$1/ready.tmp\" \"$1/ready\"; wait $child");
  ASSERT_GT(run.pid, 0);
  const auto words = readyWords(dir / "ready");
  if (words.size() != 3) {
    ::kill(-run.pid, SIGKILL);
    ::waitpid(run.pid, nullptr, 0);
    FAIL() << "the command never ran: " << contents(run.output);
  }
  const std::vector<pid_t> pids = {std::stoi(words[0]), std::stoi(words[1]), std::stoi(words[2])};
  ::kill(-run.pid, SIGTSTP);  // as the terminal sends it to its foreground job
  int status = 0;
  ASSERT_EQ(::waitpid(run.pid, &status, WUNTRACED), run.pid);
  EXPECT_TRUE(WIFSTOPPED(status)) << "status " << status;
  EXPECT_TRUE(allStopped(pids, true)) << "the run went on while the script was stopped";
  ::kill(-run.pid, SIGCONT);  // fg
  EXPECT_TRUE(allStopped(pids, false)) << "the run stayed stopped when the script went on";
  ::kill(run.pid, SIGTERM);
  ASSERT_EQ(::waitpid(run.pid, &status, 0), run.pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 128 + SIGTERM)
      << "status " << status << ": " << contents(run.output);
  EXPECT_TRUE(stillThere(pids).empty()) << "the run outlived the script";
}

// A report that cannot be written (a full disk, a log nobody reads any more)
// skips nothing: what outlived the command is ended and the folder removed.
TEST(RunContainedTest, AReportThatCannotBeWrittenSkipsNoCleanUp) {
  for (const char* where : {"/dev/full", "a closed pipe"}) {
    SCOPED_TRACE(where);
    ScratchDir dir;
    Subreaper subreaper;
    int fds[2] = {-1, -1};
    if (std::string(where) == "/dev/full") {
      fds[1] = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
    } else {
      ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
      ::close(fds[0]);
    }
    ASSERT_GE(fds[1], 0);
    // A marked process in a session of its own, and a file left behind.
    const ContainedRun run = startRun(
        dir, "setsid sleep 600 & printf '%s\\n' \"$TMPDIR\" $! >\"$1/ready.tmp\"; mv \"$1/ready.tmp\" \"$1/ready\"",
        fds[1]);
    ::close(fds[1]);
    ASSERT_GT(run.pid, 0);
    int status = 0;
    ASSERT_EQ(::waitpid(run.pid, &status, 0), run.pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << "status " << status;
    const auto words = readyWords(dir / "ready");
    ASSERT_EQ(words.size(), 2u);
    EXPECT_TRUE(stillThere({std::stoi(words[1])}).empty()) << "left running";
    EXPECT_FALSE(fs::exists(words[0])) << "the run folder is still there";
  }
}

// TERM or HUP to scripts/test in its build ends the build (the compilers
// included) and then the script, as Ctrl-C does; Ctrl-Z suspends the build
// with it. The build is a fake cmake that starts a "compiler".
TEST(RunContainedTest, TheTestCommandStoppedInItsBuildEndsOrSuspendsTheBuild) {
  for (int signal : {SIGTERM, SIGHUP}) {
    SCOPED_TRACE(::strsignal(signal));
    ScratchDir dir;
    Subreaper subreaper;
    const fs::path bin = dir / "bin";
    fs::create_directories(bin);
    const auto tool = [&](const char* name, const std::string& body) {
      std::ofstream(bin / name) << "#!/bin/sh\n" << body << "\n";
      fs::permissions(bin / name, fs::perms::owner_all);
    };
    tool("dpkg-query", kEveryPackageInstalled);
    tool("npm", "exit 0");
    // "cmake --build": a compiler in the build's group, then the ready file
    // "<cmake> <compiler>".
    tool("cmake", "[ \"$1\" = --build ] || exit 0\nsleep 600 & compiler=$!\nprintf '%s\\n' $$ $compiler >" +
                      shellQuoted((dir / "ready.tmp").string()) + "\nmv " + shellQuoted((dir / "ready.tmp").string()) +
                      " " + shellQuoted((dir / "ready").string()) + "\nwait $compiler");
    const std::string script = (sourceDir() / "scripts" / "test").string();
    const pid_t pid = startScript({script}, dir / "output", -1,
                                  {"PATH=" + bin.string() + ":" + std::getenv("PATH"), "VOG_TIDY_BASE=HEAD",
                                   "VOG_TEST_BUILD_DIR=" + (dir / "build").string()});
    ASSERT_GT(pid, 0);
    const auto words = readyWords(dir / "ready");
    if (words.size() != 2) {
      ::kill(-pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
      FAIL() << "the build never ran: " << contents(dir / "output");
    }
    const std::vector<pid_t> build = {std::stoi(words[0]), std::stoi(words[1])};
    ::kill(-pid, SIGTSTP);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, WUNTRACED), pid);
    EXPECT_TRUE(allStopped(build, true)) << "the build went on while the script was stopped";
    ::kill(-pid, SIGCONT);
    EXPECT_TRUE(allStopped(build, false)) << "the build stayed stopped when the script went on";
    ::kill(pid, signal);  // the script alone, as a time-out or a closed terminal sends it
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 128 + signal)
        << "status " << status << ": " << contents(dir / "output");
    EXPECT_TRUE(stillThere(build).empty()) << "the build outlived the script";
  }
}

// A copy of scripts/test with what it runs: the real run-contained,
// run-with-peers and packages.sh; the layering check and tidy passing at
// once; the npm peers still to be installed. Stand-ins on `bin` (put first
// on PATH) answer that every package is installed, and run npm, cmake and
// ctest as `stages` says (a stage not named ends at once).
struct TestCommandTree {
  fs::path script;
  fs::path bin;
  fs::path build;
};
TestCommandTree makeTestCommandTree(const fs::path& dir, const std::map<std::string, std::string>& stages) {
  TestCommandTree tree{dir / "tree" / "scripts" / "test", dir / "bin", dir / "build"};
  fs::create_directories(tree.script.parent_path());
  fs::create_directories(dir / "tree" / "tests" / "support" / "node");
  fs::create_directories(tree.bin);
  for (const char* script : {"test", "run-contained", "run-with-peers", "packages.sh", "skip-summary"}) {
    fs::copy_file(sourceDir() / "scripts" / script, tree.script.parent_path() / script);
  }
  fs::copy_file(sourceDir() / "tests" / "support" / "node" / "package.json",
                dir / "tree" / "tests" / "support" / "node" / "package.json");
  const auto executable = [](const fs::path& file, const std::string& body) {
    std::ofstream(file) << "#!/bin/sh\n" << body << "\n";
    fs::permissions(file, fs::perms::owner_all);
  };
  executable(tree.script.parent_path() / "check-layers", "exit 0");
  executable(tree.script.parent_path() / "tidy", "exit 0");
  executable(tree.bin / "dpkg-query", kEveryPackageInstalled);
  for (const char* tool : {"npm", "cmake", "ctest"}) {
    const auto stage = stages.find(tool);
    executable(tree.bin / tool, stage == stages.end() ? "exit 0" : stage->second);
  }
  return tree;
}

std::vector<std::string> testCommandEnvironment(const TestCommandTree& tree) {
  return {"PATH=" + tree.bin.string() + ":" + std::getenv("PATH"), "VOG_TEST_BUILD_DIR=" + tree.build.string()};
}

// kill -9 of scripts/test (a CI time-out that kills, the OOM killer) at each
// of its stages: what the stage started, in its group and in a session of
// its own, ends, and so does everything else of the run; its run folder
// goes, with a file system mounted in it (as root, in a mount namespace of
// its own). Each stage is a stand-in that holds its place until killed.
TEST(RunContainedTest, TheTestCommandKilledOutrightLeavesNothingOfItsRun) {
  const bool root = ::geteuid() == 0;
  const std::string unshare = unsharePath();
  const struct {
    const char* stage;
    const char* tool;
    const char* onlyWhen;  // the stand-in holds its place only when its arguments start so
  } stages[] = {{"install", "npm", "install"}, {"build", "cmake", "--build"}, {"ctest", "ctest", ""}};
  for (const auto& stage : stages) {
    SCOPED_TRACE(stage.stage);
    ScratchDir dir;
    Subreaper subreaper;
    const fs::path ready = dir / "ready";
    // Ready file: "<run folder> <stand-in> <its child> <a peer in a session
    // of its own> <a test's folder on tmpfs> <the run's folder for sockets>".
    std::string standIn =
        std::string("[ -z '") + stage.onlyWhen + "' ] || [ \"$1\" = '" + stage.onlyWhen + "' ] || exit 0\n";
    if (root && !unshare.empty())
      standIn += "mkdir \"$TMPDIR/mounted\" && mount -t tmpfs vogtest \"$TMPDIR/mounted\" || exit 1\n";
    standIn += "shm=$(mktemp -d \"$VOG_TEST_TMPFS_DIR/vogtest.XXXXXX\") && echo mapped >\"$shm/data.db\" || exit 1\n";
    standIn += "mkdir \"$VOG_TEST_SOCKET_DIR/p.bus\" || exit 1\n";
    standIn +=
        "sleep 600 & child=$!\nsetsid sleep 600 & peer=$!\n"
        "printf '%s\\n' \"$TMPDIR\" $$ $child $peer \"$shm\" \"$VOG_TEST_SOCKET_DIR\" >" +
        shellQuoted((dir / "ready.tmp").string()) + "\nmv " + shellQuoted((dir / "ready.tmp").string()) + " " +
        shellQuoted(ready.string()) + "\nwait $child";
    const TestCommandTree tree = makeTestCommandTree(dir.path(), {{stage.tool, standIn}});
    std::vector<std::string> args = {tree.script.string()};
    if (root && !unshare.empty()) args = {unshare, "--mount", "--propagation", "private", tree.script.string()};
    const pid_t pid = startScript(args, dir / "output", -1, testCommandEnvironment(tree));
    ASSERT_GT(pid, 0);
    const auto words = readyWords(ready);
    if (words.size() != 6) {
      ::kill(-pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
      FAIL() << "the stage never ran: " << contents(dir / "output");
    }
    ::kill(pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    const std::vector<pid_t> run = {std::stoi(words[1]), std::stoi(words[2]), std::stoi(words[3])};
    EXPECT_TRUE(stillThere(run, 120).empty()) << "the run went on: " << contents(dir / "output");
    const fs::path runFolder = words[0];
    const fs::path onTmpfs = words[4];
    const fs::path sockets = words[5];
    for (int i = 0; i < 1200 && (fs::exists(runFolder) || fs::exists(onTmpfs) || fs::exists(sockets)); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_FALSE(fs::exists(runFolder)) << "the run folder is still there";
    EXPECT_FALSE(fs::exists(onTmpfs)) << "the test's folder on tmpfs is still there";
    EXPECT_FALSE(fs::exists(onTmpfs.parent_path())) << "the run's folder on tmpfs is still there";
    EXPECT_FALSE(fs::exists(sockets)) << "the run's folder for sockets is still there";
    // Room for the deepest socket of a run: a user's folder, a test's, and
    // a keyring's socket (u.XXXXXX/vogtest.XXXXXX/keyring/control).
    EXPECT_LE(sockets.string().size() + 40, 107u) << sockets;
  }
}

// ctest counts a skipped test as passed: the test command ends with the
// number of tests skipped, grouped by why, with how to get what is missing,
// and names an entry skipped whole with its reason. The entries are those
// of a program whose tests skip as the suite's do, one test an entry (each
// entry's report its own, a suite split in parts), and an entry that skips
// whole as the entry as-user does; run by the real ctest through the real
// tests/TestEntries.cmake.
TEST(RunContainedTest, TheTestCommandEndsWithWhatItSkippedAndWhy) {
  ScratchDir dir;
  Subreaper subreaper;
  std::string ctest = runCommand("command -v ctest");
  while (!ctest.empty() && ctest.back() == '\n') ctest.pop_back();
  ASSERT_FALSE(ctest.empty()) << "no ctest";
  const TestCommandTree tree = makeTestCommandTree(dir.path(), {{"ctest", "exec " + shellQuoted(ctest) + " \"$@\""}});
  const fs::path entries = tree.build / "entries";
  const fs::path results = tree.build / "tests" / "results";
  fs::create_directories(entries);
  // A report left by an earlier run is no part of this one.
  fs::create_directories(results);
  std::ofstream(results / "earlier.xml")
      << "<testsuites><testsuite><testcase name=\"Old\" classname=\"Earlier\" result=\"skipped\">"
         "<skipped message=\"x\">moto_server did not start</skipped></testcase></testsuite></testsuites>\n";
  std::ofstream(tree.build / "CTestTestfile.cmake")
      << "set(_vog_program [=[" << VOG_SKIP_SUMMARY_SAMPLE << "]=])\n"
      << "set(_vog_name [=[skip_summary_sample]=])\nset(_vog_label [=[sample]=])\nset(_vog_per_entry 1)\n"
      << "set(_vog_alone [=[]=])\nset(_vog_timeout 600)\nset(_vog_lock [=[]=])\nset(_vog_wrapper [=[]=])\n"
      << "set(_vog_list [=[" << (entries / "sample.entries").string() << "]=])\n"
      << "set(_vog_homes [=[" << (entries / "homes").string() << "]=])\n"
      << "set(_vog_results [=[" << results.string() << "]=])\n"
      << "set(_vog_stamp [=[" << (entries / "sample.settings").string() << "]=])\n"
      << "include([=[" << (sourceDir() / "tests" / "TestEntries.cmake").string() << "]=])\n"
      << "add_test(as-user sh -c \"echo 'check-as-user: skipped: no user can be made'; "
         "mkdir -p \\\"\\${VOG_TEST_SKIP_FILE%/*}\\\"; echo 'no user can be made' >\\\"\\$VOG_TEST_SKIP_FILE\\\"; "
         "exit 77\")\n"
      << "set_tests_properties(as-user PROPERTIES SKIP_RETURN_CODE 77 ENVIRONMENT [=[VOG_TEST_SKIP_FILE="
      << (results / "as-user.skipped").string() << "]=])\n";
  std::ofstream(entries / "sample.settings") << "sample\n";
  std::vector<std::string> env = testCommandEnvironment(tree);
  env.emplace_back("CI=");  // missing peers skip
  const pid_t pid = startScript({tree.script.string()}, dir / "output", -1, env);
  ASSERT_GT(pid, 0);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  const std::string output = contents(dir / "output");
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status << ": " << output;
  // The summary comes last, after ctest's own.
  const auto summary = output.find("== 7 tests skipped (ctest counts a skipped test as passed):\n");
  ASSERT_NE(summary, std::string::npos) << output;
  EXPECT_LT(output.find("tests passed"), summary) << output;
  std::vector<std::string> lines;
  std::istringstream in(output.substr(summary));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  ASSERT_GE(lines.size(), 11u) << output;
  EXPECT_EQ(lines[1], "   3 for want of moto (the S3 server; python3 on PATH cannot import moto)") << output;
  // How to get it: Debian's package where this system knows one, else pip.
  EXPECT_TRUE(lines[2].find("packages no moto: install it with pip in a virtual environment") != std::string::npos ||
              lines[2].find("install Debian's python3-moto") != std::string::npos)
      << lines[2];
  EXPECT_EQ(lines[3], "      in MotoSample (2), AWSSample (1)") << output;
  EXPECT_EQ(lines[4], "   2 need root (they mount file systems, make accounts or write for another user)") << output;
  EXPECT_EQ(lines[5], "      run scripts/test as root to run them") << output;
  EXPECT_EQ(lines[6], "      in RootSample (2)") << output;
  // Other reasons each as they are; naming a peer is not missing it.
  EXPECT_EQ(lines[7], "   1 the journal here holds no entries of process 1") << output;
  EXPECT_EQ(lines[8], "      in OtherSample (1)") << output;
  EXPECT_EQ(lines[9], "   1 paging is covered on moto; s3rver is slow to fill") << output;
  EXPECT_EQ(lines[10], "      in OtherSample (1)") << output;
  EXPECT_NE(output.find("== the entry as-user skipped: no user can be made\n"), std::string::npos) << output;
  EXPECT_EQ(output.find("Earlier"), std::string::npos) << output;
}

// A report that cannot be parsed (a program killed while it wrote it) is
// not passed over in silence: the summary names it, as what it skipped is
// not counted.
TEST(RunContainedTest, TheSkipSummarySaysWhichReportItCouldNotRead) {
  ScratchDir dir;
  std::ofstream(dir / "whole.xml")
      << "<testsuites><testsuite><testcase name=\"A\" classname=\"Whole\" result=\"skipped\">"
         "<skipped message=\"x\">needs root</skipped></testcase></testsuite></testsuites>\n";
  std::ofstream(dir / "cut.xml") << "<testsuites><testsuite><testcase name=\"B\" classname=\"Cut\">";
  int status = -1;
  const std::string output = runCommand(
      shellQuoted((sourceDir() / "scripts" / "skip-summary").string()) + " " + shellQuoted(dir.path().string()),
      &status);
  EXPECT_EQ(status, 0) << output;
  EXPECT_EQ(output.find("== 1 test skipped"), 0u) << output;
  EXPECT_NE(
      output.find("\n== 1 test report could not be read, and what it skipped is not counted above:\n   cut.xml in " +
                  dir.path().string() + " ("),
      std::string::npos)
      << output;
}

// A TMPDIR that the run cannot use is refused in one line, before anything
// is built or run, and nothing is made in it:
// - one too long for the deep folders that tests make below it. Its length
//   counts in bytes, whatever the locale (300 letters "ä" are 600 bytes,
//   over the 500 that a user's run is allowed; a run inside a run,
//   VOG_TEST_RUN_ID set, is allowed 700), and on the folder the tests get:
//   a short symbolic link to a long folder is as long as that folder;
// - one that does not exist (a typo; a "~" in quotes, which no shell makes
//   the home folder), or is a file;
// - one in which the user cannot make a folder (as root: a read-only mount
//   of it, in a mount namespace of its own);
// - one that holds a newline.
TEST(RunContainedTest, TheTestCommandRefusesATMPDIRItCannotUseInOneLine) {
  const std::string ae = "\xC3\xA4";
  const std::string tooLong =
      " too long for the deep folders the tests make below it (a path holds at most 4,095 "
      "bytes); set TMPDIR to a folder of at most ";
  const std::string writable = "; set TMPDIR to a folder you can write in\n";
  // A folder below `under` whose path is at least `atLeast` bytes long, in
  // names of 50 copies of `letter`.
  const auto longFolder = [](fs::path folder, std::size_t atLeast, const std::string& letter) {
    std::string part;
    for (int i = 0; i < 50; ++i) part += letter;
    while (folder.string().size() < atLeast) folder /= part;
    fs::create_directories(folder);
    return folder;
  };
  const std::string unshare = unsharePath();
  struct Case {
    const char* what;
    const char* runID;  // VOG_TEST_RUN_ID
    const char* locale;
    // Makes what TMPDIR names below the given folder; answers TMPDIR (as
    // set, before the "/" added at its end), the folder that must stay
    // empty and the line the command must print.
    std::function<std::tuple<std::string, fs::path, std::string>(const fs::path&)> make;
    bool readOnly = false;  // TMPDIR mounted read-only (as root)
  };
  // The refusals other than the length's come from a run inside a run, as
  // this test is one: its longer limit leaves room for the test's own
  // folder below a TMPDIR of the 500 bytes a user's run may have.
  const Case cases[] = {
      {"a user's run, letters outside ASCII, under C.UTF-8", "", "C.UTF-8",
       [&](const fs::path& dir) {
         const fs::path tmp = longFolder(dir / "tmp", 501, ae);
         return std::tuple{tmp.string(), tmp,
                           "== scripts/test: TMPDIR is " + std::to_string(tmp.string().size()) + " bytes long," +
                               tooLong + "500 bytes\n"};
       }},
      {"a user's run, letters outside ASCII, under C", "", "C",
       [&](const fs::path& dir) {
         const fs::path tmp = longFolder(dir / "tmp", 501, ae);
         return std::tuple{tmp.string(), tmp,
                           "== scripts/test: TMPDIR is " + std::to_string(tmp.string().size()) + " bytes long," +
                               tooLong + "500 bytes\n"};
       }},
      {"a user's run, ASCII", "", "C.UTF-8",
       [&](const fs::path& dir) {
         const fs::path tmp = longFolder(dir / "tmp", 501, "t");
         return std::tuple{tmp.string(), tmp,
                           "== scripts/test: TMPDIR is " + std::to_string(tmp.string().size()) + " bytes long," +
                               tooLong + "500 bytes\n"};
       }},
      {"a run inside a run", "1-2", "C.UTF-8",
       [&](const fs::path& dir) {
         const fs::path tmp = longFolder(dir / "tmp", 701, "t");
         return std::tuple{tmp.string(), tmp,
                           "== scripts/test: TMPDIR is " + std::to_string(tmp.string().size()) + " bytes long," +
                               tooLong + "700 bytes\n"};
       }},
      {"a short symbolic link to a long folder", "", "C.UTF-8",
       [&](const fs::path& dir) {
         const fs::path tmp = longFolder(dir / "tmp", 900, "t");
         fs::create_directory_symlink(tmp, dir / "l");
         return std::tuple{(dir / "l").string(), tmp,
                           "== scripts/test: TMPDIR leads through a symbolic link to a folder whose path is " +
                               std::to_string(tmp.string().size()) + " bytes long," + tooLong + "500 bytes\n"};
       }},
      {"a folder that does not exist", "1-2", "C.UTF-8",
       [&](const fs::path& dir) {
         const fs::path tmp = dir / "tmp" / "no such folder";
         fs::create_directory(dir / "tmp");
         return std::tuple{tmp.string(), dir / "tmp",
                           "== scripts/test: TMPDIR is " + tmp.string() + ", which does not exist" + writable};
       }},
      {"a \"~\" in quotes", "1-2", "C.UTF-8",
       [&](const fs::path& dir) {
         const fs::path tmp = dir / "~" / "tmp";
         fs::create_directory(dir / "~");
         return std::tuple{tmp.string(), dir / "~",
                           "== scripts/test: TMPDIR is " + tmp.string() +
                               ", which does not exist (a \"~\" in quotes is no home folder: write $HOME)" + writable};
       }},
      {"a file", "1-2", "C.UTF-8",
       [&](const fs::path& dir) {
         fs::create_directory(dir / "tmp");
         std::ofstream(dir / "tmp" / "a file") << "x";
         return std::tuple{
             (dir / "tmp" / "a file").string(), dir / "tmp" / "none",
             "== scripts/test: TMPDIR is " + (dir / "tmp" / "a file").string() + ", which is no folder" + writable};
       }},
      {"a folder the user cannot write in", "1-2", "C.UTF-8",
       [&](const fs::path& dir) {
         const fs::path tmp = dir / "tmp";
         fs::create_directory(tmp);
         if (::geteuid() != 0) fs::permissions(tmp, fs::perms::owner_read | fs::perms::owner_exec);
         const std::string user = runCommand("id -un | tr -d '\\n'");
         return std::tuple{tmp.string(), tmp,
                           "== scripts/test: TMPDIR is " + tmp.string() + ", a folder in which " + user +
                               " cannot make a folder" + writable};
       },
       true},
      {"a newline", "1-2", "C.UTF-8",
       [&](const fs::path& dir) {
         const fs::path tmp = dir / "tmp\nfolder";
         fs::create_directory(tmp);
         return std::tuple{tmp.string(), tmp,
                           std::string("== scripts/test: TMPDIR holds a newline, which the run's lists of paths (one a "
                                       "line) cannot hold; set TMPDIR to a folder whose path has none\n")};
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.readOnly && ::geteuid() == 0 && unshare.empty()) {
      ADD_FAILURE() << "needs unshare, to mount the folder read-only for root";
      continue;
    }
    ScratchDir dir;
    const TestCommandTree tree =
        makeTestCommandTree(dir.path(), {{"cmake", "touch " + shellQuoted((dir / "built").string())}});
    const auto [tmpdir, empty, line] = c.make(dir.path());
    std::vector<std::string> env = testCommandEnvironment(tree);
    env.push_back("TMPDIR=" + tmpdir + "/");
    env.push_back(std::string("VOG_TEST_RUN_ID=") + c.runID);
    env.push_back(std::string("LC_ALL=") + c.locale);
    std::vector<std::string> args{tree.script.string()};
    if (c.readOnly && ::geteuid() == 0) {
      args = {unshare,
              "--mount",
              "--propagation",
              "private",
              "sh",
              "-c",
              "mount --bind \"$1\" \"$1\" && mount -o remount,bind,ro \"$1\" && exec \"$2\"",
              "sh",
              tmpdir,
              tree.script.string()};
    }
    const pid_t pid = startScript(args, dir / "output", -1, env);
    ASSERT_GT(pid, 0);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    const std::string output = contents(dir / "output");
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 2) << "status " << status << ": " << output;
    EXPECT_EQ(output, line);
    EXPECT_FALSE(fs::exists(dir / "built"));
    EXPECT_TRUE(!fs::exists(empty) || fs::is_empty(empty));
    std::error_code ignored;  // where it was made read-only, so that it can be removed
    fs::permissions(dir / "tmp", fs::perms::owner_all, fs::perm_options::add, ignored);
  }
}

// The test command runs from a clone whose path holds a space or an
// apostrophe, with a TMPDIR that holds them too or is as long as a user's run
// may have, and as root from a TMPDIR that no other user may enter: its run
// folder then goes where the entries that run tests as other users can
// reach it, and it says so. Below a TMPDIR with a quote, the configure
// stand-in runs CMake itself on a project that finds zlib: CMake's reading of
// the compiler's command line stops at a quote in the path of the compiler's
// temporary files.
TEST(RunContainedTest, TheTestCommandRunsFromAnyClonePathWithAnyTMPDIRItAllows) {
  const std::string cmake = runCommand("command -v cmake | tr -d '\\n'");
  if (cmake.empty()) GTEST_SKIP() << "needs cmake";
  const std::string ae = "\xC3\xA4";
  struct Case {
    const char* what;
    const char* clone;  // the clone's folder below the test's
    // Makes TMPDIR below the test's folder or a short one of the run's
    // (empty: the run's own TMPDIR).
    std::function<fs::path(const fs::path&, const fs::path&)> tmpdir;
    bool privateTmp = false;  // TMPDIR only its owner may enter; root's run moves to /var/tmp
    bool configure = false;   // the configure stand-in runs CMake itself
  };
  const auto none = [](const fs::path&, const fs::path&) { return fs::path(); };
  const Case cases[] = {
      {"a clone path with a space", "My Projects/vog", none},
      {"a clone path with an apostrophe", "it's/vog", none},
      {"a TMPDIR with a space and an apostrophe", "vog",
       [](const fs::path& dir, const fs::path&) {
         fs::create_directories(dir / "my temp's");
         return dir / "my temp's";
       },
       false, true},
      {"a TMPDIR of 500 bytes, the most a user's run may have", "vog",
       [&](const fs::path&, const fs::path& shortDir) {
         // Names of 50 bytes, and a last one of "ä" (two bytes each) that
         // fills the path up to 500 bytes.
         fs::path tmp = shortDir;
         while (500 - tmp.string().size() > 52) tmp /= std::string(50, 'a');
         const std::size_t left = 500 - tmp.string().size() - 1;
         std::string last;
         while (last.size() + 2 <= left) last += ae;
         if (last.size() < left) last += "a";
         tmp /= last;
         fs::create_directories(tmp);
         return tmp;
       }},
      {"a TMPDIR only its owner may enter", "vog",
       [](const fs::path& dir, const fs::path&) {
         fs::create_directories(dir / "private");
         fs::permissions(dir / "private", fs::perms::owner_all);
         return dir / "private";
       },
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.privateTmp && ::geteuid() != 0) continue;  // only root's run moves
    ScratchDir dir;
    ScratchDir shortDir{socketFolder()};
    // Open to other users, so that the private TMPDIR is the first folder on
    // its way that is not, and the others are no private TMPDIR.
    for (const fs::path& open : {dir.path(), shortDir.path()}) {
      fs::permissions(open, fs::perms::others_exec | fs::perms::group_exec, fs::perm_options::add);
    }
    const fs::path cloneDir = dir / c.clone;
    fs::create_directories(cloneDir);
    // A project that finds zlib, configured by the real CMake where the test
    // command configures; ctest says where the run folder is.
    const fs::path project = dir / "zlib project";
    fs::create_directories(project);
    std::ofstream(project / "CMakeLists.txt")
        << "cmake_minimum_required(VERSION 3.25)\nproject(probe C)\nfind_package(ZLIB REQUIRED)\n";
    std::map<std::string, std::string> stages = {
        {"ctest", "printf '%s\\n' \"$TMPDIR\" >" + shellQuoted((dir / "where").string())}};
    if (c.configure) {
      stages["cmake"] = "[ \"$1\" = --build ] && exit 0\n" + shellQuoted(cmake) + " -S " +
                        shellQuoted(project.string()) + " -B " + shellQuoted((dir / "probe").string()) + " >" +
                        shellQuoted((dir / "configure.log").string()) + " 2>&1";
    }
    const TestCommandTree tree = makeTestCommandTree(cloneDir, stages);
    const fs::path tmp = c.tmpdir(dir.path(), shortDir.path());
    std::vector<std::string> env = testCommandEnvironment(tree);
    if (!tmp.empty()) {
      env.push_back("TMPDIR=" + tmp.string());
      env.push_back("VOG_TEST_RUN_ID=");  // a user's run: its own limit
    }
    const pid_t pid = startScript({tree.script.string()}, dir / "output", -1, env);
    ASSERT_GT(pid, 0);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    const std::string output = contents(dir / "output");
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "status " << status << ": " << output << contents(dir / "configure.log");
    const std::string where = contents(dir / "where");
    ASSERT_FALSE(where.empty()) << output;
    const fs::path runFolder = where.substr(0, where.size() - 1);
    if (c.privateTmp) {
      EXPECT_NE(output.find("== the run folder goes in " + runFolder.parent_path().string() + ", not in " +
                            tmp.string() + ": " + tmp.string() +
                            " lets no other user in, and the entries as-user and demo:* run tests as other users"),
                std::string::npos)
          << output;
    } else if (!tmp.empty()) {
      EXPECT_EQ(runFolder.parent_path(), fs::canonical(tmp)) << output;
    }
    if (std::string(c.what).find("500 bytes") != std::string::npos) {
      EXPECT_EQ(tmp.string().size(), 500u) << tmp;
    }
  }
}

// A temporary folder on tmpfs, where every backup reads every file again,
// gets no run folder: it goes in /var/tmp, or in the build folder where that
// is a tmpfs too, and the run says so. In a container, whose root file
// system is an overlay whose upper layer is a folder of the host (here one
// of a tmpfs no longer mounted in the namespace) or on tmpfs, there is no
// disk to go to: the run folder stays and the run names the way out. In a
// mount namespace whose /tmp (and /var/tmp) is such a file system; the tree
// is seen at /mnt.
TEST(RunContainedTest, TheTestCommandPutsItsRunFolderOnADiskWhereTMPDIRIsATmpfs) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root (a mount namespace)";
  const std::string unshare = unsharePath();
  if (!fs::is_directory("/mnt") || !fs::is_directory("/var/tmp") || unshare.empty()) {
    GTEST_SKIP() << "needs /mnt, /var/tmp and unshare";
  }
  // An overlay over each folder named, its upper layer on a tmpfs at /run/vogupper.
  const std::string overlays =
      "mkdir -p /run/vogupper && mount -t tmpfs -o size=64m vogupper /run/vogupper || exit 1\n"
      "for at in /tmp /var/tmp; do\n"
      "  mkdir -p /run/vogupper$at/u /run/vogupper$at/w /run/vogupper$at/l &&\n"
      "    mount -t overlay overlay -o lowerdir=/run/vogupper$at/l,upperdir=/run/vogupper$at/u,"
      "workdir=/run/vogupper$at/w $at || exit 1\n"
      "done\n";
  const struct {
    const char* name;
    std::string setUp;  // in the namespace, after the tree is at /mnt
    const char* build;
    const char* runFolderIn;
    const char* said;
  } cases[] = {
      {"/tmp a tmpfs", "mount -t tmpfs -o size=64m vogtmp /tmp || exit 1\n", "/mnt/build", "/var/tmp",
       "== the run folder goes in /var/tmp, not in /tmp: on tmpfs"},
      {"/tmp and /var/tmp tmpfs",
       "for at in /tmp /var/tmp; do mount -t tmpfs -o size=64m vogtmp \"$at\" || exit 1; done\n", "/mnt/build",
       "/mnt/build/tmp", "== the run folder goes in /mnt/build/tmp, not in /tmp: on tmpfs"},
      {"a container whose upper layer is the host's", overlays + "umount -l /run/vogupper\n", "/tmp/build", "/tmp",
       "== the run folder stays in /tmp (overlayfs), for want of a folder on a disk"},
      {"a container whose upper layer is on tmpfs", overlays, "/tmp/build", "/tmp",
       "== the run folder stays in /tmp (overlayfs), for want of a folder on a disk"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    // ctest: where the run folder is and on what file system.
    makeTestCommandTree(dir.path(),
                        {{"ctest", "printf '%s\\n' \"$TMPDIR\" \"$(stat -f -c %T \"$TMPDIR\")\" >/mnt/where"}});
    const std::string inNamespace = "mount --bind \"$1\" /mnt || exit 1\n" + c.setUp +
                                    "PATH=/mnt/bin:$PATH TMPDIR=/tmp VOG_TEST_BUILD_DIR=" + c.build +
                                    " /mnt/tree/scripts/test || echo \"failed: $?\"\n";
    ASSERT_NO_FATAL_FAILURE(runInMountNamespace(unshare, inNamespace, dir));
    const std::string output = contents(dir / "output");
    EXPECT_EQ(output.find("failed: "), std::string::npos) << output;
    const auto where = readyWords(dir / "where");
    ASSERT_EQ(where.size(), 2u) << output;
    EXPECT_EQ(fs::path(where[0]).parent_path().string(), c.runFolderIn) << output;
    EXPECT_NE(where[1], "tmpfs");
    EXPECT_NE(output.find(c.said), std::string::npos) << output;
    if (std::string(c.runFolderIn) == "/tmp") {
      EXPECT_NE(output.find("tests of change detection skip"), std::string::npos) << output;
      EXPECT_NE(output.find("in a container, a volume on a disk"), std::string::npos) << output;
    }
  }
}

// scripts/check-demo killed outright (a closed terminal, kill -9) skips its
// own clean-up: every folder that it and the demo's user made must be in the
// run folder, which scripts/run-contained removes however the run ends. It
// runs in a mount namespace whose /tmp is an empty file system holding the
// run's temporary folder (/tmp/run), so that whatever is left in /tmp
// besides was made outside the run folder. The tree is a copy of the
// scripts, whose demo refuses the missing folder of check-demo's first run,
// and on the next (as the demo's user) only starts its peers and waits
// there to be killed.
TEST(RunContainedTest, ADemoCheckKilledLeavesNothingOutsideItsRunFolder) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root (a mount namespace, runuser)";
  const std::string unshare = unsharePath();
  if (!fs::is_directory("/mnt") || unshare.empty() || std::system("command -v runuser >/dev/null") != 0) {
    GTEST_SKIP() << "needs /mnt, unshare and runuser";
  }
  ScratchDir dir;
  Subreaper subreaper;
  const fs::path tree = dir / "tree";
  const fs::path build = dir / "build";
  fs::create_directories(tree / "scripts");
  fs::create_directories(build / "src");
  fs::create_directories(build / "tests");
  for (const char* script : {"check-demo", "run-contained", "run-with-peers", "packages.sh"}) {
    fs::copy_file(sourceDir() / "scripts" / script, tree / "scripts" / script);
  }
  const auto executable = [](const fs::path& file, const std::string& body) {
    std::ofstream(file) << "#!/bin/sh\n" << body << "\n";
    fs::permissions(file, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
  };
  // A missing FOLDER is refused as the demo refuses it; any other run starts
  // the demo's peers and says so.
  executable(
      tree / "scripts" / "demo",
      "case \"${1:-}\" in ?*) [ -d \"$1\" ] || { echo \"scripts/demo: $1 is not a folder\" >&2; exit 2; } ;; esac\n"
      "exec \"$(dirname \"$0\")/run-with-peers\" sh -c ': >/tmp/run/ready; exec sleep 600'");
  for (const char* program : {"src/vogcommitter", "tests/vogdemo", "tests/vogprovision"}) {
    executable(build / program, "exit 1");
  }
  // In the namespace: the fixture at /mnt, an empty /tmp, check-demo killed
  // once the user's demo holds its peers, then what is left in /tmp.
  const std::string inNamespace =
      "mount --bind \"$1\" /mnt && mount -t tmpfs -o size=256m vogtmp /tmp && mkdir -m 1777 /tmp/run || exit 1\n"
      "TMPDIR=/tmp/run VOG_DEMO_USER=nobody /mnt/tree/scripts/run-contained /mnt/tree/scripts/check-demo /mnt/build "
      "  >/mnt/check.log 2>&1 &\n"
      "contained=$!\n"
      "for _ in $(seq 1200); do [ -e /tmp/run/ready ] && break; sleep 0.1; done\n"
      "[ -e /tmp/run/ready ] || echo 'never ready'\n"
      "ps -e -o pid=,ppid=,sid= | awk -v run=$contained '$2 == run && $1 == $3 { print $1 }' | xargs -r kill -KILL\n"
      "wait $contained\n"
      "ls -A /tmp | grep -vx run | sed 's|^|left: /tmp/|'\n"
      "ls -A /tmp/run | grep -vx ready | sed 's|^|left: /tmp/run/|'\n"
      "echo done\n";
  ASSERT_NO_FATAL_FAILURE(runInMountNamespace(unshare, inNamespace, dir));
  const std::string output = contents(dir / "output");
  ASSERT_NE(output.find("done"), std::string::npos) << output;
  EXPECT_EQ(output.find("never ready"), std::string::npos) << contents(dir / "check.log");
  EXPECT_EQ(output.find("left: "), std::string::npos) << output;
}

// As root by `su` without "-", PATH keeps the user's folders and lacks
// /usr/sbin and /sbin, where runuser and useradd are. The test command, the
// check as an ordinary user and the demo's check find them all the same;
// the accounts the checks make are system accounts without a login shell
// or a home, whose entries give them a home in the run folder; an account
// of that name that is there already (a person's own) is used as it is and
// left unchanged. In a mount namespace with a copy of /etc of its own (the
// accounts go with it) and an empty /home; the trees are copies of the
// scripts with stand-ins for the test build's programs and for the demo.
TEST(RunContainedTest, AsRootWithAPathWithoutSbinTheChecksFindTheirToolsAndMakeSystemAccountsWithoutAHome) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root (a mount namespace, accounts)";
  const std::string unshare = unsharePath();
  if (!fs::is_directory("/mnt") || !fs::is_directory("/home") || unshare.empty() ||
      std::system("PATH=$PATH:/usr/sbin:/sbin command -v runuser useradd >/dev/null") != 0) {
    GTEST_SKIP() << "needs /mnt, /home, unshare, runuser and useradd";
  }
  ScratchDir dir;
  Subreaper subreaper;
  // The accounts' programs read the trees through /mnt.
  fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                  fs::perms::others_read | fs::perms::others_exec);
  const fs::path tree = dir / "tree";
  const fs::path build = dir / "build";
  fs::create_directories(tree / "scripts");
  fs::create_directories(tree / "tests" / "support");
  fs::create_directories(build / "tests");
  fs::create_directories(build / "src");
  for (const char* script : {"check-as-user", "check-demo", "run-with-peers", "packages.sh"}) {
    fs::copy_file(sourceDir() / "scripts" / script, tree / "scripts" / script);
  }
  for (const char* file : {"TestEntries.cmake", "CMakeLists.txt", "support/PeerProcess.h"}) {
    fs::copy_file(sourceDir() / "tests" / file, tree / "tests" / file);
  }
  const auto executable = [](const fs::path& file, const std::string& body) {
    std::ofstream(file) << "#!/bin/sh\n" << body << "\n";
    fs::permissions(file, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
  };
  // A test program of one test that writes who ran it and with what home.
  executable(build / "tests" / "test_stub",
             "[ \"$1\" != --gtest_list_tests ] || { printf 'Stub.\\n  Runs\\n'; exit 0; }\n"
             "echo \"$(id -un) $HOME\" >>/mnt/out/as-user");
  // The demo refuses a missing folder, and as the account it writes who ran
  // it and with what home, and then ends as without a package it needs.
  executable(
      tree / "scripts" / "demo",
      "case \"${1:-}\" in ?*) [ -d \"$1\" ] || { echo \"scripts/demo: $1 is not a folder\" >&2; exit 2; } ;; esac\n"
      "echo \"$(id -un) $HOME\" >>/mnt/out/demo\n"
      "echo 'scripts/demo: install them as root, then run scripts/demo again:' >&2\n"
      "echo '  apt-get update && apt-get install -y --no-install-recommends x' >&2\nexit 1");
  for (const char* program : {"src/vogcommitter", "tests/vogdemo", "tests/vogprovision"}) {
    executable(build / program, "exit 1");
  }
  // The test command: its ctest stand-in tells where runuser and useradd are.
  const TestCommandTree command = makeTestCommandTree(
      dir / "command", {{"ctest", "for tool in runuser useradd; do command -v $tool; done >/mnt/out/tools"}});
  fs::create_directories(dir / "out");
  for (const char* file : {"as-user", "demo"}) {
    std::ofstream(dir / "out" / file).flush();
    fs::permissions(dir / "out" / file, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                            fs::perms::group_write | fs::perms::others_read | fs::perms::others_write);
  }

  // Each account as getent shows it, and whether a home of its is there.
  const std::string account =
      "show() { getent passwd \"$1\" | awk -F: '{ print \"account\", $1, ($3 < 1000 ? \"system\" : \"ordinary\"), "
      "$6, $7 }'; [ ! -e \"$(getent passwd \"$1\" | cut -d: -f6)\" ] || echo \"home of $1 is there\"; }\n";
  const std::string suPath = "/usr/local/bin:/usr/bin:/bin:/usr/local/games:/usr/games";
  std::string inNamespace =
      "mount --bind \"$1\" /mnt || exit 1\n"
      "cp -a /etc /mnt/etc && mount --bind /mnt/etc /etc && mount -t tmpfs -o size=16m voghome /home || exit 1\n"
      "mkdir -m 1777 /mnt/run || exit 1\n";
  inNamespace += account;
  // A person's own account named like the test account.
  inNamespace +=
      "useradd --create-home --shell /bin/sh vogsuperson || exit 1\n"
      "echo mine >/home/vogsuperson/notes\n"
      "before=$(getent passwd vogsuperson; ls -la /home/vogsuperson)\n";
  inNamespace += "export PATH=" + suPath + "\n";
  inNamespace +=
      "for user in vogsutester vogsutester vogsuperson; do\n"
      "  VOG_TEST_USER=$user TMPDIR=/mnt/run /mnt/tree/scripts/check-as-user /mnt/build test_stub"
      "    >/mnt/as-user.log 2>&1 || { echo \"check-as-user as $user failed: $?\"; cat /mnt/as-user.log; }\n"
      "  show $user\n"
      "done\n"
      "[ \"$before\" = \"$(getent passwd vogsuperson; ls -la /home/vogsuperson)\" ] || echo 'changed: vogsuperson'\n"
      "VOG_DEMO_USER=vogsudemo TMPDIR=/mnt/run /mnt/tree/scripts/check-demo /mnt/build >/mnt/demo.log 2>&1\n"
      "show vogsudemo\n"
      "grep -E 'not found|is missing' /mnt/demo.log /mnt/as-user.log\n"
      "PATH=/mnt/command/bin:$PATH VOG_TEST_BUILD_DIR=/mnt/command/build TMPDIR=/mnt/run /mnt/command/tree/scripts/test"
      "  >/mnt/test.log 2>&1 || { echo \"scripts/test failed: $?\"; cat /mnt/test.log; }\n"
      "ls -A /home | grep -vx vogsuperson | sed 's|^|left in /home: |'\n"
      "echo done\n";
  ASSERT_NO_FATAL_FAILURE(runInMountNamespace(unshare, inNamespace, dir));
  const std::string output = contents(dir / "output");
  ASSERT_NE(output.find("done"), std::string::npos) << output;
  const std::string noLogin = fs::exists("/usr/sbin/nologin") ? "/usr/sbin/nologin" : "/sbin/nologin";
  const auto lines = [&](const std::string& text) {
    std::vector<std::string> all;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) all.push_back(line);
    return all;
  };
  const std::vector<std::string> expected = {
      // Made by the first run, kept as it was by the second.
      "account vogsutester system /nonexistent " + noLogin,
      "account vogsutester system /nonexistent " + noLogin,
      // A person's own, used as it is.
      "account vogsuperson ordinary /home/vogsuperson /bin/sh",
      "home of vogsuperson is there",
      // The demo's.
      "account vogsudemo system /nonexistent " + noLogin,
      "done",
  };
  EXPECT_EQ(lines(output), expected) << output << contents(dir / "demo.log");
  // Each ran as its account, with a home in the run folder.
  const auto ranAs = lines(contents(dir / "out" / "as-user"));
  ASSERT_EQ(ranAs.size(), 3u) << contents(dir / "out" / "as-user");
  for (std::size_t i = 0; i < ranAs.size(); ++i) {
    const std::string user = i < 2 ? "vogsutester" : "vogsuperson";
    EXPECT_TRUE(ranAs[i].starts_with(user + " /mnt/run/")) << ranAs[i];
  }
  const auto demo = lines(contents(dir / "out" / "demo"));
  ASSERT_FALSE(demo.empty()) << contents(dir / "demo.log");
  EXPECT_TRUE(demo.front().starts_with("vogsudemo /mnt/run/")) << demo.front();
  // The test command's entries find them too.
  const auto tools = lines(contents(dir / "out" / "tools"));
  ASSERT_EQ(tools.size(), 2u) << contents(dir / "test.log");
  EXPECT_TRUE(tools[0].ends_with("/runuser")) << tools[0];
  EXPECT_TRUE(tools[1].ends_with("/useradd")) << tools[1];
}

}  // namespace
}  // namespace vog::test
