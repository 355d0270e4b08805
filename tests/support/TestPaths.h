// Where tests find the source tree, and scratch folders that clean up after
// themselves.
#pragma once
#include <filesystem>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace vog::test {

std::filesystem::path sourceDir();
std::filesystem::path supportDir();  // tests/support
std::filesystem::path binaryDir();   // the build folder

// A fresh folder under the temporary folder (TMPDIR: scripts/test gives
// every run a folder of its own), removed on destruction. Folders of
// ScratchDirs that are never destroyed (held by peers and fixtures that live
// for the whole program) are removed when the program exits normally, after
// the peers still running have been stopped (PeerProcess::stopEveryPeer).
class ScratchDir {
 public:
  ScratchDir();
  // A fresh folder under the folder given instead (tmpfsFolder() for one on
  // tmpfs).
  explicit ScratchDir(const std::filesystem::path& under);
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// The folder to make scratch folders on tmpfs in: the run's own
// (VOG_TEST_TMPFS_DIR, which scripts/run-contained makes on a tmpfs and
// removes with the run folder however the run ends), else /dev/shm.
std::filesystem::path tmpfsFolder();
// Why tmpfsFolder() cannot hold a test's folder on tmpfs (it is missing, is
// no tmpfs, as /dev/shm of some systems, where only root could mount one,
// or cannot be written); empty where it can.
std::string whyNoTmpfsFolder();

// The folder to make scratch folders for Unix sockets in (a bus's, a
// keyring's runtime folder): a socket's path holds at most 107 bytes, which
// a long TMPDIR leaves no room for. The run's own (VOG_TEST_SOCKET_DIR, which
// scripts/run-contained makes with a short path and removes with the run
// folder however the run ends), else the temporary folder where its path is
// short, else /tmp.
std::filesystem::path socketFolder();

// Runs a shell command and returns its standard output; the exit status goes
// to *status when given.
std::string runCommand(const std::string& command, int* status = nullptr);

// `text` as one word of a shell command line, whatever it holds (a space, a
// quote, a letter outside ASCII): in single quotes, each ' written as '\''.
// Paths below TMPDIR go into command lines this way, as TMPDIR may hold
// anything a folder's name may.
// (A path goes as its .string().)
std::string shellQuoted(std::string_view text);

// `text` as a python expression that gives it back as a str, whatever it
// holds (a quote, a backslash, a newline, bytes that are no UTF-8, which
// come back as python's surrogate escapes, as os.fsdecode gives them):
// paths below TMPDIR go into python programs this way.
std::string pythonQuoted(std::string_view text);

// `path` as the path of a URL (an endpoint's): every byte but letters,
// digits, "-._~" and "/" written as %XX, as a path below TMPDIR may hold a
// space or a letter outside ASCII.
std::string urlPath(const std::string& path);

}  // namespace vog::test

// Skips the running test, with the reason, where it can have no folder on tmpfs.
#define VOG_SKIP_WITHOUT_A_TMPFS_FOLDER()                                              \
  do {                                                                                 \
    if (const std::string vogWhy = ::vog::test::whyNoTmpfsFolder(); !vogWhy.empty()) { \
      GTEST_SKIP() << vogWhy;                                                          \
    }                                                                                  \
  } while (0)
