// scripts/run-contained: a test run that signals end as a whole, and whose
// leftovers (processes, marked or not, and files) fail it and are removed.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/Orphans.h"
#include "support/PeerProcess.h"
#include "support/TestPaths.h"

extern char** environ;

namespace vog::test {
namespace {

namespace fs = std::filesystem;

struct ContainedRun {
  pid_t pid = -1;
  fs::path output;
};

// Starts scripts/run-contained with `command` (run by sh, with $1 the given
// folder) in a process group of its own, its output into `dir`.
ContainedRun startRun(const ScratchDir& dir, const std::string& command) {
  const std::string script = (sourceDir() / "scripts" / "run-contained").string();
  ContainedRun run;
  run.output = dir / "output";
  std::vector<std::string> args = {script, "sh", "-c", command, "sh", dir.path().string()};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t files;
  posix_spawn_file_actions_init(&files);
  posix_spawn_file_actions_addopen(&files, STDOUT_FILENO, run.output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&files, STDOUT_FILENO, STDERR_FILENO);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);
  if (::posix_spawn(&run.pid, script.c_str(), &files, &attr, argv.data(), environ) != 0) run.pid = -1;
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&files);
  return run;
}

std::string contents(const fs::path& file) {
  std::ifstream in(file);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The words of a file that the command writes when it is ready: waits for it.
std::vector<std::string> readyWords(const fs::path& file) {
  for (int i = 0; i < 6000 && !fs::exists(file); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::istringstream in(contents(file));
  std::vector<std::string> words;
  for (std::string word; in >> word;) words.push_back(word);
  return words;
}

// Reaps what came to this program and answers the given processes that
// still run (or are stopped), waiting up to 20 s for them to end.
std::vector<pid_t> stillThere(const std::vector<pid_t>& pids) {
  std::vector<pid_t> left;
  for (int i = 0; i < 2000; ++i) {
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

// A signal to the script alone (as a time-out or a closed terminal sends it)
// ends the command and everything in its group, and then the script.
TEST(RunContainedTest, ASignalToTheScriptEndsTheWholeRun) {
  for (int signal : {SIGTERM, SIGHUP, SIGINT}) {
    SCOPED_TRACE(::strsignal(signal));
    ScratchDir dir;
    Subreaper subreaper;
    // A command with a child in its group, as ctest and its tests: ready
    // file "<command> <child> <run folder>".
    const ContainedRun run =
        startRun(dir, stdlibPython3() +
                          " -c 'import os, subprocess, sys\n"
                          "child = subprocess.Popen([\"sleep\", \"600\"])\n"
                          "with open(sys.argv[1] + \"/ready.tmp\", \"w\") as f:\n"
                          "    f.write(\"%d %d %s\" % (os.getpid(), child.pid, os.environ[\"TMPDIR\"]))\n"
                          "os.rename(sys.argv[1] + \"/ready.tmp\", sys.argv[1] + \"/ready\")\n"
                          "child.wait()' \"$1\"");
    ASSERT_GT(run.pid, 0);
    const auto words = readyWords(dir / "ready");
    if (words.size() != 3) {
      ::kill(-run.pid, SIGKILL);
      ::waitpid(run.pid, nullptr, 0);
      FAIL() << "the command never ran: " << contents(run.output);
    }
    ::kill(run.pid, signal);
    int status = 0;
    ASSERT_EQ(::waitpid(run.pid, &status, 0), run.pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 128 + signal)
        << "status " << status << ": " << contents(run.output);
    EXPECT_TRUE(stillThere({std::stoi(words[0]), std::stoi(words[1])}).empty()) << "the command outlived the script";
    EXPECT_FALSE(fs::exists(words[2])) << "the run folder is still there";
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
      // A marked process in a session of its own; an unmarked stopped one
      // that holds a file of the run folder (as an sshd session holds the
      // server's log) and its child, which holds nothing.
      {"processes",
       "setsid sleep 600 & marked=$!; "
       "env -u VOG_TEST_RUN_ID setsid sh -c 'exec 3>\"$TMPDIR/log\"; sleep 600 3>&- & echo $! >\"$0/child\"; "
       "kill -STOP $$' \"$1\" & stopped=$!; "
       "while [ ! -s \"$1/child\" ]; do sleep 0.05; done; "
       "echo \"$TMPDIR\" $marked $stopped $(cat \"$1/child\") >\"$1/ready\"",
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

}  // namespace
}  // namespace vog::test
