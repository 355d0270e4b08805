// CommitCalculator is the first pass of a folder's backup: it walks the
// folder on disk beside the trees of the folder's previous commit, marks
// every directory that changed since (and its ancestors), adds up the bytes
// it expects to upload, and lists every file to upload. Its results go to the
// folder's in-progress subfolder ("changeddirs.dat", "todo.txt",
// "statusV2.plist") and the job's main to-do list. The walk descends through
// directory descriptors and never follows a symbolic link, so a folder
// swapped for a link while it runs cannot lead it elsewhere; it reads no file
// data and costs one stat per entry. Runs on the engine thread; not shared.
#pragma once
#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "engine/BucketView.h"
#include "engine/ChangedDirsFile.h"
#include "engine/CommitCalculatorDelegate.h"
#include "engine/FilesReadAgain.h"
#include "engine/SettledData.h"
#include "engine/ToDoFileWriter.h"
#include "engine/WriterVisibility.h"
#include "engine/TreeSource.h"
#include "groundwork/plist/DictNode.h"
#include "groundwork/shared/Error.h"
#include "repository/BlobKey.h"
#include "repository/Commit.h"
#include "repository/Tree.h"

namespace vog {

class CommitCalculator {
 public:
  static constexpr std::string_view errorDomain() { return "CommitCalculatorErrorDomain"; }
  // Pause questions are asked at most this often.
  static constexpr double kPauseCheckIntervalSeconds = 2.0;

  // The repository, folder, delegate and main list are borrowed and must
  // outlive the calculator. settled is what the old commit's tree may be
  // trusted as of (SettledData::forHead).
  CommitCalculator(TreeSource& repo, std::optional<Commit> oldCommit, std::optional<BlobKey> oldTreeBlobKey,
                   BucketView& bucket, CommitCalculatorDelegate& delegate, ToDoFileWriter& mainToDoFileWriter,
                   SettledData settled);

  // Calculates (or takes over a saved calculation). On failure the folder's
  // in-progress subfolder is removed, so generation treats the whole folder
  // as changed.
  [[nodiscard]] Result<void> calculate();

  std::uint64_t total() const { return total_; }
  // The unchanged files the walk listed to be read again, and why (none
  // known when a saved calculation was taken over).
  const FilesReadAgain& filesReadAgain() const { return filesReadAgain_; }
  const ChangedDirsFile& changedDirsFile() const { return changedDirsFile_; }
  const std::string& statusPlistPath() const { return statusPlistPath_; }

  // Tests: a clock (seconds, any origin) and a sleeper instead of the real ones.
  void setClockForTesting(std::function<double()> now, std::function<void(double)> sleep);

 private:
  class DirectoryFD;

  // Takes over a saved calculation, else walks the folder; calculate()
  // removes what a failure leaves.
  [[nodiscard]] Result<void> resumeOrCalculate();
  void copyToDoFile();
  [[nodiscard]] Result<void> calculateRoot(const Tree* oldTree);
  [[nodiscard]] Result<void> calculatePath(const std::string& path, DirectoryFD dir, const Tree* tree,
                                           const struct stat& st);
  [[nodiscard]] Result<void> pauseIfNecessary();
  [[nodiscard]] Result<void> addUploadBytes(std::uint64_t bytes);
  [[nodiscard]] Result<void> sendEstimatingStatus();
  bool glacierPackBlobsExistForTree(const Tree& tree, const std::string& path);
  bool glacierPackBlobsExistForNode(const Node* node, const std::string& path);
  bool isSkippedPath(const std::string& childPath) const;
  // Whether the regular file name in dirFD (AT_FDCWD: a path), lstat-ed as
  // st, is read by every backup however settled it is: on a file system
  // where a write through a mapping need not move its times
  // (WriterVisibility: timesMissMappedWrites, and why).
  const WriterVisibility::Verdict& fileSystemOf(int dirFD, const char* name, const struct stat& st);

  TreeSource& repo_;
  std::optional<Commit> oldCommit_;
  // What the old commit's tree may be trusted as of.
  SettledData settled_;
  // What each file system's times show of the writes to its files.
  WriterVisibility writerVisibility_;
  std::optional<BlobKey> oldTreeBlobKey_;
  BucketView& bucket_;
  CommitCalculatorDelegate& delegate_;
  ToDoFileWriter& mainToDoFileWriter_;
  ChangedDirsFile changedDirsFile_;
  DictNode statusPlist_;
  std::string statusPlistPath_;
  ToDoFileWriter bucketToDoFileWriter_;
  std::uint64_t total_ = 0;
  FilesReadAgain filesReadAgain_;
  // Before the first question: any time counts as long enough ago.
  double lastPauseCheck_ = -1e300;
  std::string localPath_;
  std::string userLibraryPath_;
  std::function<double()> now_;
  std::function<void(double)> sleep_;
};

}  // namespace vog
