// Where tests find the source tree, and scratch folders that clean up after
// themselves.
#pragma once
#include <filesystem>
#include <string>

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

// Runs a shell command and returns its standard output; the exit status goes
// to *status when given.
std::string runCommand(const std::string& command, int* status = nullptr);

}  // namespace vog::test
