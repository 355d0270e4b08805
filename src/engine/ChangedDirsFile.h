// ChangedDirsFile is the set of directories that change calculation marked
// for one folder, kept as "changeddirs.dat" in the folder's in-progress
// subfolder: commit generation rebuilds every directory at or below a marked
// path and reuses the rest. A folder without a readable saved set counts as
// wholly changed. Paths are bytes and are kept unchanged. One thread at a time.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_set>

#include "engine/BucketView.h"
#include "groundwork/shared/Error.h"

namespace vog {

class ChangedDirsFile {
 public:
  // An empty set for the folder.
  explicit ChangedDirsFile(const BucketView& bucket);

  const std::string& changedDirsPath() const { return changedDirsPath_; }
  std::uint64_t changedDirsCount() const { return changedDirs_.size(); }
  const std::unordered_set<std::string>& changedDirs() const { return changedDirs_; }

  // Whether the path or one of its ancestors is in the set.
  bool containsChangedDir(std::string_view path) const;
  // Adds the path (one trailing "/" removed) unless it or an ancestor is in.
  void addChangedDir(std::string_view path);

  // Replaces the set by the saved one. On any failure the paths decoded so
  // far are kept and the folder's local path is added.
  void load();
  // Writes the set atomically with the cache owner, creating the folder.
  [[nodiscard]] Result<void> save() const;

 private:
  std::string localPath_;
  std::string changedDirsPath_;
  std::unordered_set<std::string> changedDirs_;
};

}  // namespace vog
