// Mounts that a test makes over its own scratch folders, to look at file
// systems it cannot count on finding: an overlay of folders it gives, a
// memory file system (tmpfs, ramfs), a bind mount, and a bind-style FUSE
// mount (bindfs) of a folder. Each is unmounted when it goes
// away (lazily when something still holds it), and bindfs runs as the test's
// peer, ending with it. Mounting needs root; a mount that cannot be made
// fails with the reason (not root, no overlay or FUSE in this kernel), for
// the test to skip with. One test, one thread.
#pragma once
#include <filesystem>
#include <memory>
#include <string>

#include "groundwork/shared/Error.h"
#include "support/PeerProcess.h"

namespace vog::test {

class ScratchMount {
 public:
  // An overlay of lower below upper (work: an empty folder on upper's file
  // system) at the folder at; an empty upper gives a read-only overlay,
  // whose lower must then name two folders at least ("a:b"). Commas,
  // colons and backslashes in upper and work are escaped for overlayfs.
  static Result<std::unique_ptr<ScratchMount>> overlay(const std::filesystem::path& lower,
                                                       const std::filesystem::path& upper,
                                                       const std::filesystem::path& work,
                                                       const std::filesystem::path& at);
  // A new, empty file system of type ("tmpfs", "ramfs") at the folder at.
  static Result<std::unique_ptr<ScratchMount>> fileSystem(const std::string& type, const std::filesystem::path& at);
  // The folder from seen again at the folder at (mount --bind).
  static Result<std::unique_ptr<ScratchMount>> bind(const std::filesystem::path& from, const std::filesystem::path& at);
  // The folder behind seen again at the folder at through bindfs; waits up
  // to ten seconds for the mount.
  static Result<std::unique_ptr<ScratchMount>> bindfs(const std::filesystem::path& behind,
                                                      const std::filesystem::path& at);
  // Whether bindfs is on the PATH (a missing peer, not a refused mount).
  static bool bindfsInstalled();

  ~ScratchMount();
  ScratchMount(const ScratchMount&) = delete;
  ScratchMount& operator=(const ScratchMount&) = delete;
  const std::filesystem::path& path() const { return at_; }

 private:
  explicit ScratchMount(std::filesystem::path at) : at_(std::move(at)) {}
  std::filesystem::path at_;
  std::unique_ptr<PeerProcess> daemon_;
};

}  // namespace vog::test
