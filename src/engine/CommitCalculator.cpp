#include "engine/CommitCalculator.h"

#include "repository/Repo.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <span>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "engine/InProgress.h"
#include "engine/RereadReason.h"
#include "engine/SettledData.h"
#include "groundwork/io/FileInputStream.h"
#include "groundwork/shared/CacheOwnership.h"
#include "groundwork/shared/Log.h"
#include "groundwork/shared/Try.h"
#include "groundwork/shared/UniqueFd.h"
#include "groundwork/shared/UserLibrary.h"

namespace vog {

// An open directory, or the errno of the attempt to open it.
class CommitCalculator::DirectoryFD {
 public:
  static DirectoryFD failed(int openErrno) { return DirectoryFD(UniqueFd(), openErrno); }
  // Opens a directory (never through a link) and replaces `st` with the
  // stat of what was opened, so the walk lists exactly the directory whose
  // times it compares.
  static DirectoryFD openAt(int dirFD, const char* name, struct stat& st) {
    UniqueFd fd(::openat(dirFD, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) return failed(errno);
    struct stat opened;
    if (::fstat(fd.get(), &opened) != 0) return failed(errno);
    st = opened;
    return DirectoryFD(std::move(fd), 0);
  }
  DirectoryFD(DirectoryFD&&) noexcept = default;
  DirectoryFD& operator=(DirectoryFD&&) = delete;
  int fd() const { return fd_.get(); }
  int openErrno() const { return openErrno_; }
  int release() { return fd_.release(); }

 private:
  DirectoryFD(UniqueFd fd, int openErrno) : fd_(std::move(fd)), openErrno_(openErrno) {}
  UniqueFd fd_;
  int openErrno_ = 0;
};

namespace {

// The name below the folder, with one "/" between them whether or not the
// folder ends in one.
std::string joinedPath(const std::string& path, std::string_view name) {
  std::string child;
  child.reserve(path.size() + 1 + name.size());
  child = path;
  if (child.empty() || child.back() != '/') child += '/';
  child += name;
  return child;
}

Error lstatError(const std::string& path, int e) {
  LogError("lstat({}) error {}: {}", path, e, std::strerror(e));
  return Error(kUnixErrorDomain, e, fmt::format("{}: {}", path, std::strerror(e)));
}

}  // namespace

CommitCalculator::CommitCalculator(TreeSource& repo, std::optional<Commit> oldCommit,
                                   std::optional<BlobKey> oldTreeBlobKey, BucketView& bucket,
                                   CommitCalculatorDelegate& delegate, ToDoFileWriter& mainToDoFileWriter,
                                   SettledData settled)
    : repo_(repo),
      oldCommit_(std::move(oldCommit)),
      settled_(std::move(settled)),
      oldTreeBlobKey_(std::move(oldTreeBlobKey)),
      bucket_(bucket),
      delegate_(delegate),
      mainToDoFileWriter_(mainToDoFileWriter),
      changedDirsFile_(bucket),
      statusPlistPath_(
          InProgress::bucketInProgressDir(bucket.target().targetUUID(), bucket.computerUUID(), bucket.bucketUUID()) +
          "/statusV2.plist"),
      bucketToDoFileWriter_(bucket),
      localPath_(bucket.localPath()),
      now_([] { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }),
      sleep_([](double s) { std::this_thread::sleep_for(std::chrono::duration<double>(s)); }) {}

void CommitCalculator::setClockForTesting(std::function<double()> now, std::function<void(double)> sleep) {
  now_ = std::move(now);
  sleep_ = std::move(sleep);
}

Result<void> CommitCalculator::calculate() {
  const bool safeNames = InProgress::isSafeComponent(bucket_.target().targetUUID()) &&
                         InProgress::isSafeComponent(bucket_.computerUUID()) &&
                         InProgress::isSafeComponent(bucket_.bucketUUID());
  if (!safeNames) {
    return fail(errorDomain(), ErrorCode::General,
                fmt::format("invalid identifiers for the inprogress dir of {}", bucket_.bucketName()));
  }
  auto r = resumeOrCalculate();
  if (!r) {
    LogDebug("calculate error for {}: {}", bucket_.bucketName(), r.error().description());
    const std::string dir =
        InProgress::bucketInProgressDir(bucket_.target().targetUUID(), bucket_.computerUUID(), bucket_.bucketUUID());
    LogDebug("calculate failed; deleting bucket inprogress dir {}", dir);
    if (auto removed = InProgress::removeTree(dir); !removed) {
      LogError("error deleting {}: {}", dir, removed.error().description());
    }
  }
  return r;
}

Result<void> CommitCalculator::sendEstimatingStatus() {
  return delegate_.commitCalculatorStatusMessageDidChange(
      fmt::format("Estimating upload size to {} for {}", bucket_.target().endpointDisplayName(), bucket_.bucketName()));
}

Result<void> CommitCalculator::resumeOrCalculate() {
  userLibraryPath_ = UserLibrary::vogUserLibraryPath();

  struct stat statusSt;
  if (::lstat(statusPlistPath_.c_str(), &statusSt) == 0) {
    auto saved = DictNode::dictNodeWithContentsOfXMLFile(statusPlistPath_);
    if (saved) {
      total_ = static_cast<std::uint64_t>(saved->longlongValueForKey("total"));
      VOG_TRYV(delegate_.commitCalculatorAddedUploadBytes(total_));
      LogDetail("resuming backup of {}: {} bytes", bucket_.bucketName(), total_);
      copyToDoFile();
      return {};
    }
    LogError("error reading {}: {}", statusPlistPath_, saved.error().description());
  }

  VOG_TRYV(bucketToDoFileWriter_.truncate());
  VOG_TRYV(sendEstimatingStatus());
  LogDetail("estimating upload size to {} for {}", bucket_.target().description(), bucket_.description());

  std::optional<Tree> oldTree;
  if (oldTreeBlobKey_) {
    // An old tree that cannot be read (damaged or gone) counts as none:
    // every file is counted as a first backup counts it.
    auto t = repo_.treeForBlobKey(*oldTreeBlobKey_);
    if (t) {
      oldTree = std::move(*t);
    } else if (!Repo::isUnreadableObjectError(t.error())) {
      return std::unexpected(t.error());
    } else {
      LogError("old tree {} cannot be read: {}", oldTreeBlobKey_->description(), t.error().description());
    }
  }

  if (oldCommit_ && !oldCommit_->isComplete()) changedDirsFile_.addChangedDir(localPath_);

  if (bucket_.stateForPath(localPath_, false) != BucketView::kNotSelected) {
    VOG_TRYV(calculateRoot(oldTree ? &*oldTree : nullptr));
  } else {
    LogDetail("{} not selected in backup config; skipping", localPath_);
  }

  if (!oldCommit_) {
    LogDebug("no previous commit; scanning all dirs in {}", localPath_);
    changedDirsFile_.addChangedDir(localPath_);
  } else if (oldCommit_->bucketXMLData() != std::optional<Bytes>(bucket_.toXMLData())) {
    LogDebug("config changed; re-scanning {}", localPath_);
    changedDirsFile_.addChangedDir(localPath_);
  } else if (oldCommit_->commitVersion() != Commit::kCurrentCommitVersion) {
    LogDebug("commit is an obsolete version; re-scanning {}", localPath_);
    changedDirsFile_.addChangedDir(localPath_);
  } else if (oldCommit_->commitFailedFiles() &&
             !std::ranges::all_of(*oldCommit_->commitFailedFiles(), RereadReason::isStoredEntry)) {
    // Files that were stored untrusted, or kept unread, are not failures:
    // they are untrusted, which marks their folders, without a walk of
    // everything for a file that stays open for writing.
    changedDirsFile_.addChangedDir(localPath_);
  }

  VOG_TRYV(changedDirsFile_.save());

  LogDetail("bytes to upload for {}: {}", bucket_.bucketName(), total_);
  statusPlist_.putLongLong(static_cast<std::int64_t>(total_), "total");
  return statusPlist_.writeXMLToFile(statusPlistPath_, CacheOwnership::shared().uid(), CacheOwnership::shared().gid());
}

Result<void> CommitCalculator::calculateRoot(const Tree* oldTree) {
  struct stat st;
  if (::lstat(localPath_.c_str(), &st) != 0) return std::unexpected(lstatError(localPath_, errno));
  const bool glacierVault = bucket_.storageType() == StorageType::Glacier;
  if (S_ISDIR(st.st_mode)) {
    if (glacierVault && oldTree && !glacierPackBlobsExistForTree(*oldTree, localPath_)) {
      changedDirsFile_.addChangedDir(localPath_);
    }
    DirectoryFD dir = DirectoryFD::openAt(AT_FDCWD, localPath_.c_str(), st);
    return calculatePath(localPath_, std::move(dir), oldTree, st);
  }
  // A folder that is a single item keeps its node under the name ".".
  const Node* node = oldTree ? oldTree->childNodeWithName(".") : nullptr;
  if (glacierVault && !glacierPackBlobsExistForNode(node, localPath_)) changedDirsFile_.addChangedDir(localPath_);
  // Data read while the file may still have been written is read again.
  const bool matchesData =
      node && settled_.canTakeOverData(*node, st, "") &&
      !(S_ISREG(st.st_mode) && fileSystemOf(AT_FDCWD, localPath_.c_str(), st).timesMissMappedWrites);
  if (!matchesData || node->treeVersion() != Tree::kCurrentTreeVersion) changedDirsFile_.addChangedDir(localPath_);
  if (!matchesData) return addUploadBytes(static_cast<std::uint64_t>(st.st_size));
  return {};
}

bool CommitCalculator::isSkippedPath(const std::string& childPath) const {
  // Our own state, and kernel file systems that hold no user data (and
  // whose files can block or never end).
  return childPath == userLibraryPath_ || childPath == "/dev" || childPath == "/proc" || childPath == "/sys";
}

const WriterVisibility::Verdict& CommitCalculator::fileSystemOf(int dirFD, const char* name, const struct stat& st) {
  return writerVisibility_.at(dirFD, name, st);
}

Result<void> CommitCalculator::calculatePath(const std::string& path, DirectoryFD dir, const Tree* tree,
                                             const struct stat& st) {
  bucket_.enteredPath(path);
  // Every exit leaves the path: the folder keeps a stack of entered paths
  // that hides what they excluded, and a stale entry would show it again to
  // the next walk of the same folder.
  struct Leaver {
    BucketView& bucket;
    const std::string& path;
    ~Leaver() { bucket.leftPath(path); }
  } leaver{bucket_, path};
  if (!tree || !tree->ctimeMatchesStat(st) || tree->treeVersion() != Tree::kCurrentTreeVersion) {
    LogTrace("calculate: path {} changed", path);
    changedDirsFile_.addChangedDir(path);
  }

  if (dir.fd() < 0) {
    LogWarn("can't calculate upload size for {}: {}", path, std::strerror(dir.openErrno()));
    // Out of descriptors (a very deep folder): what lies below is unseen, so
    // the directory counts as changed and the caller marks its ancestors;
    // reusing its old subtree could keep a changed file's old contents.
    if (dir.openErrno() == EMFILE || dir.openErrno() == ENFILE) changedDirsFile_.addChangedDir(path);
    return {};
  }
  DIR* listing = ::fdopendir(dir.fd());
  if (!listing) {
    LogWarn("can't calculate upload size for {}: {}", path, std::strerror(errno));
    return {};
  }
  dir.release();
  struct Closer {
    DIR* d;
    ~Closer() { ::closedir(d); }
  } closer{listing};
  const int dirFD = ::dirfd(listing);

  struct Entry {
    std::string name;
    unsigned char type;
  };
  std::vector<Entry> entries;
  while (true) {
    errno = 0;
    const dirent* e = ::readdir(listing);
    if (!e) {
      if (errno != 0) {
        LogWarn("can't calculate upload size for {}: {}", path, std::strerror(errno));
        return {};
      }
      break;
    }
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    entries.push_back(Entry{e->d_name, e->d_type});
  }

  std::optional<Error> refusal;
  for (const Entry& entry : entries) {
    VOG_TRYV(pauseIfNecessary());
    const Node* node = tree ? tree->childNodeWithName(entry.name) : nullptr;
    const std::string childPath = joinedPath(path, entry.name);
    if (isSkippedPath(childPath)) {
      LogDetail("skipping {}", childPath);
      continue;
    }
    if (bucket_.stateForPath(childPath, false) == BucketView::kNotSelected) continue;

    struct stat cst;
    std::optional<DirectoryFD> childDir;
    if (entry.type == DT_DIR) {
      // Opening first gives the stat from the open descriptor: one stat for
      // a directory too. A link or file put in its place fails to open and
      // is examined as what it now is.
      DirectoryFD d = DirectoryFD::openAt(dirFD, entry.name.c_str(), cst);
      if (d.fd() >= 0) childDir.emplace(std::move(d));
    }
    if (!childDir) {
      if (::fstatat(dirFD, entry.name.c_str(), &cst, AT_SYMLINK_NOFOLLOW) != 0) {
        const int e = errno;
        if (e == ENOENT) {
          LogInfo("{} disappeared; skipping", childPath);
          continue;
        }
        // An entry that cannot be examined (a folder without search
        // permission, say) does not end the estimate of everything after
        // it: its directory counts as changed, so that generation looks at
        // it and reports what it cannot back up.
        LogWarn("can't calculate upload size for {}: {}", childPath, std::strerror(e));
        changedDirsFile_.addChangedDir(path);
        continue;
      }
      if (S_ISDIR(cst.st_mode)) childDir.emplace(DirectoryFD::openAt(dirFD, entry.name.c_str(), cst));
    }

    if (S_ISREG(cst.st_mode)) {
      // Data read while the file may still have been written is read again.
      const bool settled =
          node && settled_.canTakeOverData(*node, cst, SettledData::relativePath(localPath_, childPath));
      // So is every file where its times vouch for nothing.
      static constexpr WriterVisibility::Verdict kNotLookedAt{};
      const WriterVisibility::Verdict& fileSystem =
          settled ? fileSystemOf(dirFD, entry.name.c_str(), cst) : kNotLookedAt;
      const bool readEveryTime = fileSystem.timesMissMappedWrites;
      const bool matchesData = settled && !readEveryTime;
      if (matchesData && node->treeVersion() == Tree::kCurrentTreeVersion) continue;
      changedDirsFile_.addChangedDir(path);
      if (!matchesData) {
        const auto size = static_cast<std::uint64_t>(cst.st_size);
        if (auto r = addUploadBytes(size); !r && !refusal) refusal = r.error();
        // Unchanged since it was read, but read while it might still have
        // been written, or where its times vouch for nothing
        // (readEveryTime): listed apart from the files that changed.
        const bool readAgainOnly = node && !node->isTree() && node->ctimeMatchesStat(cst) && node->dataMatchesStat(cst);
        if (readAgainOnly) {
          const auto why = readEveryTime
                               ? RereadReason::kTimesMissWrites
                               : settled_.whyNotTrusted(*node, SettledData::relativePath(localPath_, childPath))
                                     .value_or(RereadReason::kNotKnownSettled);
          filesReadAgain_.add(childPath, size, RereadReason::phrase(why, fileSystem.cause));
        }
        if (auto r = readAgainOnly ? bucketToDoFileWriter_.appendRereadPath(childPath, size)
                                   : bucketToDoFileWriter_.appendPath(childPath, size);
            !r) {
          LogError("error writing to bucket todo log: {}", r.error().description());
        }
        if (auto r = readAgainOnly ? mainToDoFileWriter_.appendRereadPath(childPath, size)
                                   : mainToDoFileWriter_.appendPath(childPath, size);
            !r) {
          LogError("error writing to main todo log: {}", r.error().description());
        }
      }
    } else if (S_ISDIR(cst.st_mode)) {
      std::optional<Tree> subtree;
      if (node && node->isTree()) {
        auto t = repo_.treeForBlobKey(node->treeBlobKey());
        if (t) {
          subtree = std::move(*t);
        } else if (!Repo::isUnreadableObjectError(t.error())) {
          return std::unexpected(t.error());
        }
      }
      const std::uint64_t before = changedDirsFile_.changedDirsCount();
      VOG_TRYV(calculatePath(childPath, std::move(*childDir), subtree ? &*subtree : nullptr, cst));
      if (changedDirsFile_.changedDirsCount() > before) changedDirsFile_.addChangedDir(path);
    }
    // Links, devices, FIFOs and sockets add nothing.
  }

  if (refusal) return std::unexpected(*refusal);
  return {};
}

Result<void> CommitCalculator::pauseIfNecessary() {
  const double now = now_();
  if (now - lastPauseCheck_ < kPauseCheckIntervalSeconds) return {};
  lastPauseCheck_ = now;
  bool reported = false;
  while (true) {
    VOG_TRY(answer, delegate_.commitCalculatorPauseRequested());
    if (!answer.paused) break;
    if (!reported) {
      LogInfo("backup calculation paused");
      VOG_TRYV(delegate_.commitCalculatorStatusMessageDidChange(answer.pauseReason));
      reported = true;
    }
    sleep_(1.0);
  }
  if (reported) return sendEstimatingStatus();
  return {};
}

Result<void> CommitCalculator::addUploadBytes(std::uint64_t bytes) {
  total_ += bytes;
  return delegate_.commitCalculatorAddedUploadBytes(bytes);
}

void CommitCalculator::copyToDoFile() {
  const std::string listPath = ToDoFileWriter::pathForBucket(bucket_);
  for (const bool reread : {false, true}) {
    const std::string path = reread ? ToDoFileWriter::rereadPathForListPath(listPath) : listPath;
    // A calculation saved before files read again were listed apart has none.
    struct stat st {};
    if (reread && ::lstat(path.c_str(), &st) != 0) return;
    // Streamed: a folder's list can hold a record for every file it has.
    FileInputStream is(path, 0, FileInputStream::kToEnd);
    std::vector<std::uint8_t> buf(1 << 16);
    while (true) {
      auto n = is.read(buf.data(), buf.size());
      if (!n) {
        LogError("error copying bucket to do log to main to do log: {}", n.error().description());
        return;
      }
      if (*n == 0) break;
      const std::span<const std::uint8_t> data{buf.data(), static_cast<std::size_t>(*n)};
      if (auto r = reread ? mainToDoFileWriter_.appendRereadData(data) : mainToDoFileWriter_.appendData(data); !r) {
        LogError("error copying bucket to do log to main to do log: {}", r.error().description());
        return;
      }
    }
  }
}

bool CommitCalculator::glacierPackBlobsExistForTree(const Tree& tree, const std::string& path) {
  if (tree.aclBlobKey()) {
    auto has = repo_.containsBlobForBlobKey(*tree.aclBlobKey());
    if (!has) {
      LogError("error checking whether repo contains acl blob {} for tree: {}", tree.aclBlobKey()->sha1(),
               has.error().description());
      return false;
    }
    if (!*has) {
      LogDebug("missing acl blob {} for {}; will re-upload", tree.aclBlobKey()->sha1(), path);
      return false;
    }
  }
  if (tree.xattrsBlobKey()) {
    auto has = repo_.containsBlobForBlobKey(*tree.xattrsBlobKey());
    if (!has) {
      LogError("error checking whether repo contains xattrs blob {} for tree: {}", tree.xattrsBlobKey()->sha1(),
               has.error().description());
      return false;
    }
    if (!*has) {
      LogDebug("missing xattrs blob {} for {}; will re-upload", tree.xattrsBlobKey()->sha1(), path);
      return false;
    }
  }
  for (const auto& [name, node] : tree.nodes()) {
    const std::string childPath = joinedPath(path, name);
    if (node.isTree()) {
      auto subtree = repo_.treeForBlobKey(node.treeBlobKey());
      if (!subtree) {
        LogError("error getting tree {} to check for missing blobs", node.treeBlobKey().sha1());
        return false;
      }
      if (!glacierPackBlobsExistForTree(*subtree, childPath)) return false;
    } else if (!glacierPackBlobsExistForNode(&node, childPath)) {
      return false;
    }
  }
  return true;
}

bool CommitCalculator::glacierPackBlobsExistForNode(const Node* node, const std::string& path) {
  if (!node) return true;
  auto check = [&](const BlobKey& key, const char* what) {
    auto has = repo_.containsBlobForBlobKey(key);
    if (!has) {
      LogError("error checking whether repo contains {}: {}", key.sha1(), has.error().description());
      return false;
    }
    if (!*has) {
      if (what) {
        LogDebug("missing {} blob key {} for {}; will re-upload", what, key.sha1(), path);
      } else {
        LogDebug("{} missing for {}! will re-upload", key.sha1(), path);
      }
      return false;
    }
    return true;
  };
  if (node->aclBlobKey() && !check(*node->aclBlobKey(), "acl")) return false;
  if (node->xattrsBlobKey() && !check(*node->xattrsBlobKey(), "xattrs")) return false;
  for (const BlobKey& key : node->dataBlobKeys()) {
    if (!check(key, nullptr)) return false;
  }
  return true;
}

}  // namespace vog
