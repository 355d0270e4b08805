#include "engine/CommitGenerator.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <stdexcept>
#include <thread>
#include <tuple>
#include <unordered_set>

#include <fmt/format.h>

#include "destinations/TargetConnection.h"
#include "engine/InProgress.h"
#include "engine/MetadataBlobs.h"
#include "engine/RegularFileOpener.h"
#include "engine/RereadReason.h"
#include "engine/SettledData.h"
#include "engine/ToDoFileWriter.h"
#include "groundwork/io/BufferedInputStream.h"
#include "groundwork/io/FileInputStream.h"
#include "groundwork/io/IntegerIO.h"
#include "groundwork/io/StringIO.h"
#include "groundwork/shared/Computer.h"
#include "groundwork/shared/FSStat.h"
#include "groundwork/shared/FileAttributes.h"
#include "groundwork/shared/Log.h"
#include "groundwork/shared/SlashPath.h"
#include "groundwork/shared/StringExtra.h"
#include "groundwork/shared/UniqueFd.h"
#include "groundwork/shared/UserLibrary.h"
#include "repository/MutableNode.h"
#include "groundwork/shared/Try.h"
#include "repository/UserAndComputer.h"

namespace vog {

namespace {

std::string lastPathComponent(const std::string& path) {
  if (path == "/") return "/";
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool isVanishedError(const Error& error) {
  return error.isErrorWithDomain(kUnixErrorDomain, ENOENT) || error.isErrorWithDomain("MacFilesErrorDomain", -43);
}

std::unexpected<Error> lstatFailure(const std::string& path, int errnum, std::string_view format) {
  LogError("lstat({}) error {}: {}", path, errnum, std::strerror(errnum));
  return std::unexpected(Error(kUnixErrorDomain, errnum,
                               fmt::format(fmt::runtime(format), path, std::strerror(errnum))));
}

}  // namespace

CommitGenerator::CommitGenerator(Repo& repo, std::optional<BlobKey> oldHeadBlobKey, std::optional<Commit> oldHead,
                                 Bucket& bucket, CommitGeneratorDelegate& delegate, SettledData settled)
    : repo_(repo),
      oldHeadBlobKey_(std::move(oldHeadBlobKey)),
      oldHead_(std::move(oldHead)),
      bucket_(bucket),
      bucketView_(bucket),
      delegate_(delegate),
      changedDirsFile_(bucketView_),
      localPath_(bucket.localPath().value_or("")),
      userLibraryPath_(UserLibrary::vogUserLibraryPath()),
      now_([] { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }),
      sleep_([](double seconds) { std::this_thread::sleep_for(std::chrono::duration<double>(seconds)); }),
      lstat_(::lstat),
      settled_(std::move(settled)) {}

double CommitGenerator::defaultHeldFileWaitSeconds() {
  double leaseBreakSeconds = 45;  // the kernel's default
  if (std::FILE* f = std::fopen("/proc/sys/fs/lease-break-time", "re")) {
    long seconds = 0;
    if (std::fscanf(f, "%ld", &seconds) == 1 && seconds >= 0 && seconds <= 3600) {
      leaseBreakSeconds = static_cast<double>(seconds);
    }
    std::fclose(f);
  }
  return leaseBreakSeconds + kHeldFileWaitMarginSeconds;
}

void CommitGenerator::setLstatForTesting(std::function<int(const char*, struct stat*)> lstat) {
  lstat_ = std::move(lstat);
}

void CommitGenerator::setAfterReadForTesting(std::function<void(const std::string&)> afterRead) {
  afterRead_ = std::move(afterRead);
}

void CommitGenerator::setClockForTesting(std::function<double()> now, std::function<void(double)> sleep) {
  now_ = std::move(now);
  sleep_ = std::move(sleep);
}

std::unexpected<Error> CommitGenerator::fatal(Error error) {
  lastFailureIsFatal_ = true;
  return std::unexpected(std::move(error));
}

// ---- the walk ---------------------------------------------------------------

Result<BlobKey> CommitGenerator::generateCommit() {
  ChunkPipeline::Options options;
  options.workerCount = workerCount_;
  pipeline_ = std::make_unique<ChunkPipeline>(repo_, options);
  auto result = walkAndCommit();
  if (result && !oldSubtreesUnreadable_.empty()) {
    const std::size_t n = oldSubtreesUnreadable_.size();
    const std::string& path = bucket_.localPath().value_or("");
    delegate_.commitGeneratorWarning(
        bucket_,
        fmt::format("the list of files of {}{} in the backup of folder {}{} that this one went on from (commit {}) "
                    "cannot be read at the destination (damaged or missing there); this backup read every file in "
                    "{} again and stored whatever the destination lacked. Validating the destination finds what "
                    "else is damaged",
                    oldSubtreesUnreadable_.front(),
                    n == 1 ? std::string() : fmt::format(" and of {} other subfolders", n - 1),
                    bucket_.bucketName().value_or(""), path.empty() ? std::string() : fmt::format(" ({})", path),
                    oldHeadBlobKey_ ? oldHeadBlobKey_->sha1() : std::string("none"), n == 1 ? "it" : "them"));
  }
  // Joins the reader and the workers, on success, error or stop alike.
  readAhead_.clear();
  submitted_.clear();
  pipeline_.reset();
  const std::string statusPlist =
      InProgress::bucketInProgressDir(bucket_.target().targetUUID(), bucket_.computerUUID().value_or(""),
                                      bucket_.bucketUUID().value_or("")) +
      "/statusV2.plist";
  struct stat st {};
  if (::lstat(statusPlist.c_str(), &st) == 0) {
    LogDebug("commit generation complete; deleting status plist {}", statusPlist);
    if (::unlink(statusPlist.c_str()) != 0) {
      LogError("error deleting status plist {}: {}", statusPlist, std::strerror(errno));
    }
  }
  return result;
}

Result<BlobKey> CommitGenerator::walkAndCommit() {
  // Taken before any file is read: the next backup trusts only data whose
  // change time is older than this (SettledData).
  walkStart_ = currentDate();
  untrusted_ = settled_.untrusted();
  reasons_ = settled_.reasons();
  lastReached_.clear();
  VOG_TRYV(checkFreeSpace());
  VOG_TRYV(tellBackingUp());
  if (localPath_.empty()) return fail(errorDomain(), ErrorCode::General, "folder has no local path");

  changedDirsFile_.load();
  // Objects a validation found missing are produced again only by the
  // files and folders that hold them, wherever they are: every folder is
  // walked (a file whose data is stored is still taken over unread).
  if (repo_.storesObjectsAgain()) changedDirsFile_.addChangedDir(localPath_);
  LogDebug("generating tree BlobKey for {}", localPath_);

  std::optional<Tree> oldTree;
  if (oldHeadBlobKey_ && oldHead_) {
    auto tree = repo_.treeForBlobKey(oldHead_->treeBlobKey());
    if (!tree) {
      if (!Repo::isUnreadableObjectError(tree.error())) return fail(tree.error());
      // The old tree is damaged or gone at the destination: every file is
      // read as a first backup would, and the commit still descends from
      // the head (a head only moves forward).
      LogError("old tree {} cannot be read; reading every file again: {}", oldHead_->treeBlobKey().description(),
               tree.error().description());
      oldTreeUnreadable_ = true;
    } else {
      oldTree = std::move(*tree);
      if (oldHead_->isComplete() && !changedDirsFile_.containsChangedDir(localPath_) &&
          !oldTree->containsMissingItems()) {
        LogDetail("no files have changed in {}; not creating a new Commit", localPath_);
        return *oldHeadBlobKey_;
      }
    }
  }

  struct stat st {};
  if (::lstat(localPath_.c_str(), &st) != 0) {
    return lstatFailure(localPath_, errno, "lstat({}): {}");
  }
  std::optional<MutableTree> root;
  if (S_ISDIR(st.st_mode)) {
    VOG_TRY(tree, newTreeForPath(localPath_, oldTree ? &*oldTree : nullptr, st));
    root.emplace(std::move(tree));
  } else {
    VOG_TRY(tree, newSingleFileTreeForPath(localPath_, oldTree ? &*oldTree : nullptr));
    root.emplace(std::move(tree));
  }

  VOG_TRYV(delegate_.commitGeneratorAddedProgress(0, true, nullptr));

  namedTrees_.emplace_back(lastPathComponent(localPath_), *root);
  LogDebug("committing named trees one last time");
  auto key = commitNamedTrees(true);
  namedTrees_.pop_back();
  if (!key) return key;
  LogDebug("returning commit key {}", key->description());
  return key;
}

Result<MutableTree> CommitGenerator::newSingleFileTreeForPath(const std::string& path, const Tree* oldTree) {
  const Node* oldNode = oldTree ? oldTree->childNodeWithName(".") : nullptr;
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    const int e = errno;
    return std::unexpected(Error(kUnixErrorDomain, e, std::strerror(e)));
  }
  auto node = newNodeForOldNode(oldNode, path);
  // A folder that is one file held by another program: nothing else to walk
  // meanwhile, so it is tried again at once, as long as a file in a folder is.
  const double firstRefused = now_();
  bool waited = false;
  while (!node && !lastFailureIsFatal_ && node.error().isErrorWithDomain(errorDomain(), kErrorFileNotAvailable) &&
         now_() - firstRefused < heldFileWaitSeconds_) {
    if (!waited) {
      LogWarn("{} is held by another program (open refused); trying it again", path);
      VOG_TRYV(tellWaitingFor(path, heldFileWaitSeconds_));
    }
    waited = true;
    sleep_(kHeldFileRetryIntervalSeconds);
    VOG_TRYV(pauseIfNecessary());
    node = newNodeForOldNode(oldNode, path);
  }
  if (waited) VOG_TRYV(tellBackingUp());
  if (!node) return std::unexpected(node.error());
  MutableTree tree{Tree()};
  tree.setChildNode(*node, ".");
  return tree;
}

Result<MutableTree> CommitGenerator::newTreeForPath(const std::string& path, const Tree* oldTree,
                                                    const struct stat& st) {
  const bool ctimeMatches = oldTree && oldTree->ctimeMatchesStat(st);
  bool xattrsAreCompressed = false;
  std::optional<BlobKey> xattrsBlobKey;
  std::uint64_t xattrsSize = 0;
  bool aclIsCompressed = false;
  std::optional<BlobKey> aclBlobKey;
  if (ctimeMatches) {
    xattrsAreCompressed = oldTree->xattrsAreCompressed();
    xattrsBlobKey = oldTree->xattrsBlobKey();
    xattrsSize = oldTree->xattrsSize();
    aclIsCompressed = oldTree->aclIsCompressed();
    aclBlobKey = oldTree->aclBlobKey();
  } else {
    std::vector<BlobKey> existing;
    if (oldTree && oldTree->xattrsBlobKey()) existing.push_back(*oldTree->xattrsBlobKey());
    VOG_TRY(xattrs, MetadataBlobs::putXAttrs(path, *this, existing));
    xattrsBlobKey = xattrs.blobKey;
    xattrsSize = xattrs.size;
    xattrsAreCompressed = xattrs.compressed;
    existing.clear();
    if (oldTree && oldTree->aclBlobKey()) existing.push_back(*oldTree->aclBlobKey());
    VOG_TRY(acl, MetadataBlobs::putACL(path, *this, existing));
    aclBlobKey = acl.blobKey;
    aclIsCompressed = acl.compressed;
  }
  VOG_TRY(attributes, FileAttributes::create(path, st));
  MutableTree tree(xattrsAreCompressed, xattrsBlobKey, xattrsSize, aclIsCompressed, aclBlobKey, st, attributes,
                   oldTree ? oldTree->nodes() : Tree::NodeMap{});
  VOG_TRYV(populateMutableTree(tree, path, oldTree));
  return tree;
}

Result<std::vector<std::string>> CommitGenerator::contentsOfDirectoryAtPath(const std::string& path) {
  // Opened without following a final link: a folder swapped for a link
  // since it was lstat-ed cannot lead the walk elsewhere.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return std::unexpected(unixError(errno, fmt::format("failed to list {}", path)));
  DIR* dir = ::fdopendir(fd.get());
  if (!dir) return std::unexpected(unixError(errno, fmt::format("failed to list {}", path)));
  fd.release();  // the listing owns it now
  std::vector<std::string> names;
  errno = 0;
  while (dirent* entry = ::readdir(dir)) {
    if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) names.emplace_back(entry->d_name);
    errno = 0;
  }
  const int e = errno;
  ::closedir(dir);
  if (e != 0) return std::unexpected(unixError(e, fmt::format("failed to list {}", path)));
  // Byte order, so the same folder always gives the same walk.
  std::sort(names.begin(), names.end());
  return names;
}

Result<void> CommitGenerator::populateMutableTree(MutableTree& tree, const std::string& path, const Tree* oldTree) {
  VOG_TRY(names, contentsOfDirectoryAtPath(path));
  bucket_.enteredPath(path);

  const std::unordered_set<std::string> listed(names.begin(), names.end());
  std::vector<std::string> dropped;
  for (const auto& [name, node] : tree.nodes()) {
    if (!listed.contains(name)) {
      LogDebug("{}/{} from previous backup does not exist; dropping", path, name);
      dropped.push_back(name);
    } else if (bucket_.stateForPath(SlashPath::child(path, name), false) == Bucket::kNotSelected) {
      LogDebug("{}/{} from previous backup is now excluded; dropping", path, name);
      dropped.push_back(name);
    }
  }
  for (const auto& name : dropped) {
    tree.removeChildNodeForName(name);
    // Nothing of it is kept that could be untrusted (nor listed in the
    // commit as such).
    if (!untrusted_.empty()) {
      const std::string gone(relativePath(SlashPath::child(path, name)));
      untrusted_.erase(gone);
      // Everything below it: "/" is followed by "0" in byte order.
      untrusted_.erase(untrusted_.lower_bound(gone + '/'), untrusted_.lower_bound(gone + '0'));
    }
  }

  namedTrees_.emplace_back(lastPathComponent(path), tree);
  heldFiles_.emplace_back();
  Result<void> result;
  std::size_t ahead = 0;
  std::size_t directoryAt = names.size();
  for (std::size_t i = 0; i < names.size(); ++i) {
    ahead = std::max(ahead, i);
    submitUpcomingFiles(names, path, oldTree, ahead, directoryAt);
    const std::string& name = names[i];
    result = processEntry(tree, name, SlashPath::child(path, name), oldTree);
    if (!result) {
      // Whatever ends an entry's processing ends the whole walk.
      lastFailureIsFatal_ = true;
      break;
    }
  }
  // The rest of the listing gave the holders time to let go.
  if (result) result = retryHeldFiles(tree, oldTree);
  heldFiles_.pop_back();
  namedTrees_.pop_back();
  bucket_.leftPath(path);
  return result;
}

void CommitGenerator::submitUpcomingFiles(const std::vector<std::string>& names, const std::string& path,
                                          const Tree* oldTree, std::size_t& ahead, std::size_t& directoryAt) {
  advanceReadAheadCursor();
  while (ahead < names.size() && ahead != directoryAt && !pipeline_->isWindowFull()) {
    const std::string& name = names[ahead];
    const std::string childPath = SlashPath::child(path, name);
    struct stat st {};
    if (lstat_(childPath.c_str(), &st) == 0) {
      const Node* oldNode = oldTree ? oldTree->childNodeWithName(name) : nullptr;
      // The subdirectory's files come before the ones after it.
      if (S_ISDIR(st.st_mode)) {
        directoryAt = ahead;
        if (!oldNode && readAhead_.empty()) startReadAheadCursor(names, path, ahead, oldTree);
        return;
      }
      const bool dataTakenOver = oldNode && !oldNode->isTree() && canTakeOverData(*oldNode, st, childPath);
      if (S_ISREG(st.st_mode) && !dataTakenOver && childPath != userLibraryPath_ && childPath != "/dev" &&
          bucket_.stateForPath(childPath, false) != Bucket::kNotSelected) {
        if (!submitOnce(childPath, st)) return;
      }
    }
    ++ahead;
  }
}

void CommitGenerator::startReadAheadCursor(const std::vector<std::string>& names, const std::string& path,
                                           std::size_t at, const Tree* oldTree) {
  ReadAheadFrame frame{path, names, at, {}};
  if (oldTree) {
    for (const auto& [name, node] : oldTree->nodes()) frame.oldNames.insert(name);
  }
  readAhead_.push_back(std::move(frame));
  advanceReadAheadCursor();
}

void CommitGenerator::advanceReadAheadCursor() {
  while (!readAhead_.empty() && !pipeline_->isWindowFull()) {
    ReadAheadFrame& frame = readAhead_.back();
    if (frame.next >= frame.names.size()) {
      readAhead_.pop_back();
      continue;
    }
    if (frame.oldNames.contains(frame.names[frame.next])) {
      readAhead_.clear();
      return;
    }
    const std::string childPath = SlashPath::child(frame.path, frame.names[frame.next]);
    struct stat st {};
    const bool selected = childPath != userLibraryPath_ && childPath != "/dev" &&
                          bucket_.stateForPath(childPath, false) != Bucket::kNotSelected;
    if (!selected || lstat_(childPath.c_str(), &st) != 0) {
      ++frame.next;
    } else if (S_ISDIR(st.st_mode)) {
      ++frame.next;
      // Only the starting folder's own level can hold folders the previous
      // backup had; below it everything is new. A listing that fails is
      // simply not read ahead (the walk reports it).
      auto names = contentsOfDirectoryAtPath(childPath);
      if (!names) continue;
      readAhead_.push_back(ReadAheadFrame{childPath, std::move(*names), 0, {}});
    } else if (S_ISREG(st.st_mode)) {
      if (!submitOnce(childPath, st)) return;
      ++frame.next;
    } else {
      ++frame.next;
    }
  }
}

bool CommitGenerator::submitOnce(const std::string& childPath, const struct stat& st) {
  if (submitted_.contains(childPath)) return true;
  if (!pipeline_->submitFile(childPath, st, true)) return false;
  // Entries of files passed by without being opened (excluded, failed) are
  // dropped now and then; at worst such a file is read ahead once more.
  if (submitted_.size() > 4 * pipeline_->options().maxFilesAhead) submitted_.clear();
  submitted_.insert(childPath);
  return true;
}

Result<void> CommitGenerator::processEntry(MutableTree& tree, const std::string& name, const std::string& childPath,
                                           const Tree* oldTree) {
  VOG_TRYV(pauseIfNecessary());
  if (childPath == userLibraryPath_) {
    LogDetail("skipping {}", childPath);
    keptUnread(tree, name, childPath);
  } else if (childPath == "/dev") {
    LogDetail("skipping /dev");
    keptUnread(tree, name, childPath);
  } else if (bucket_.stateForPath(childPath, false) == Bucket::kNotSelected) {
    // excluded: keeps whatever entry the tree has
  } else {
    lastFailureIsFatal_ = false;
    auto node = newNodeForOldNode(oldTree ? oldTree->childNodeWithName(name) : nullptr, childPath);
    if (node) {
      tree.setChildNode(*node, name);
    } else if (!lastFailureIsFatal_ && !heldFiles_.empty() &&
               node.error().isErrorWithDomain(errorDomain(), kErrorFileNotAvailable)) {
      LogWarn("{} is held by another program (open refused); trying it again later", childPath);
      heldFiles_.back().push_back(HeldFile{name, childPath, now_()});
      // Until it is read, a checkpoint must not vouch for its old node.
      keptUnread(tree, name, childPath);
    } else {
      VOG_TRYV(entryFailed(childPath, node.error()));
      keptUnread(tree, name, childPath);
    }
  }
  lastReached_ = relativePath(childPath);
  // A checkpoint moves the head, which waits for a destination that shows
  // writes late to show every write before it: where this one did, the
  // backup's own last commit is the one move that waits (one round for its
  // data, one for its head), and no checkpoint adds rounds of its own.
  if (delegate_.commitGeneratorShouldSaveTrees() && !repo_.doze().showedWritesLate()) {
    if (auto space = checkFreeSpace(); !space) return fatal(space.error());
    if (auto key = commitNamedTrees(false); !key) return fatal(key.error());
  }
  return {};
}

bool CommitGenerator::listedToReadAgain(const Node& oldFile, const struct stat& st, const std::string& path) {
  // Its times never go back: as they are now, so they were at the estimate.
  if (oldFile.dataMatchesStat(st) && oldFile.ctimeMatchesStat(st)) return true;
  // Changed since its last backup: listed as changed where its data would
  // have been taken over as it was, else it depends on when it changed.
  if (settled_.trusts(oldFile, relativePath(path)) &&
      !writerVisibility_.at(AT_FDCWD, path.c_str(), st).timesMissMappedWrites) {
    return false;
  }
  if (!rereadListed_) rereadListed_ = loadRereadList();
  return std::ranges::binary_search(*rereadListed_, std::hash<std::string_view>{}(path));
}

std::vector<std::size_t> CommitGenerator::loadRereadList() const {
  std::vector<std::size_t> listed;
  const std::string list = ToDoFileWriter::rereadPathForListPath(ToDoFileWriter::pathForBucket(bucketView_));
  struct stat st {};
  if (::lstat(list.c_str(), &st) != 0) return listed;
  // Streamed: on tmpfs it lists every file of the folder.
  BufferedInputStream is(std::make_unique<FileInputStream>(list, 0, FileInputStream::kToEnd));
  while (true) {
    auto name = StringIO::readBytes(is);
    if (!name || !*name) break;
    if (!IntegerIO::readUInt64(is)) break;
    listed.push_back(std::hash<std::string_view>{}(**name));
  }
  std::ranges::sort(listed);
  return listed;
}

std::string CommitGenerator::whyReadAgain(const Node& oldNode, const struct stat& st, const std::string& path) {
  const std::string_view relative = relativePath(path);
  // Settled on its times, read for its file system's sake.
  if (settled_.trusts(oldNode, relative)) {
    return std::string(
        RereadReason::phrase(RereadReason::kTimesMissWrites, writerVisibility_.at(AT_FDCWD, path.c_str(), st).cause));
  }
  return std::string(
      RereadReason::phrase(settled_.whyNotTrusted(oldNode, relative).value_or(RereadReason::kNotKnownSettled)));
}

bool CommitGenerator::sameData(const std::vector<BlobKey>& keys, const std::vector<BlobKey>& oldKeys) {
  return std::ranges::equal(keys, oldKeys, [](const BlobKey& a, const BlobKey& b) { return a.sha1() == b.sha1(); });
}

bool CommitGenerator::canTakeOverData(const Node& oldNode, const struct stat& st, const std::string& path) {
  if (!settled_.canTakeOverData(oldNode, st, relativePath(path))) return false;
  return !S_ISREG(st.st_mode) || !writerVisibility_.at(AT_FDCWD, path.c_str(), st).timesMissMappedWrites;
}

void CommitGenerator::keptUnread(const MutableTree& tree, const std::string& name, const std::string& childPath) {
  const Node* kept = tree.childNodeWithName(name);
  if (kept == nullptr) return;
  const std::string_view relative = relativePath(childPath);
  // A folder's nodes were not looked at one by one.
  if (kept->isTree() || !settled_.trusts(*kept, relative)) {
    untrusted_.emplace(relative);
    reasons_.insert_or_assign(std::string(relative), RereadReason::kNotReached);
  }
}

Result<void> CommitGenerator::entryFailed(const std::string& childPath, const Error& error) {
  if (lastFailureIsFatal_ || error.code() == ErrorCode::AbortRequested) return std::unexpected(error);
  if (isVanishedError(error)) {
    if (folderIsGone()) {
      // A folder that is no longer there at all was removed; one still there
      // lost the volume mounted on it.
      struct stat st {};
      const bool removed = ::lstat(localPath_.c_str(), &st) != 0;
      return fatal(Error(errorDomain(), kErrorVolumeNotMounted,
                         removed ? "the folder was removed during the backup" : "volume not mounted"));
    }
    LogWarn("{} disappeared; skipping", childPath);
  } else {
    LogError("failed to back up {}: {}", childPath, error.description());
    commitFailedFiles_.emplace_back(childPath, error.description());
  }
  return {};
}

Result<void> CommitGenerator::retryHeldFiles(MutableTree& tree, const Tree* oldTree) {
  std::vector<HeldFile> held = std::move(heldFiles_.back());
  heldFiles_.back().clear();
  bool first = true;
  std::string waitingFor;
  while (!held.empty()) {
    if (!first) {
      // The progress stands still meanwhile: the status says why.
      if (held.front().path != waitingFor) {
        waitingFor = held.front().path;
        VOG_TRYV(tellWaitingFor(waitingFor, heldFileWaitSeconds_ - (now_() - held.front().firstRefused)));
      }
      sleep_(kHeldFileRetryIntervalSeconds);
    }
    first = false;
    std::vector<HeldFile> stillHeld;
    for (HeldFile& file : held) {
      VOG_TRYV(pauseIfNecessary());
      lastFailureIsFatal_ = false;
      auto node = newNodeForOldNode(oldTree ? oldTree->childNodeWithName(file.name) : nullptr, file.path);
      if (node) {
        tree.setChildNode(*node, file.name);
        continue;
      }
      if (lastFailureIsFatal_ || !node.error().isErrorWithDomain(errorDomain(), kErrorFileNotAvailable)) {
        VOG_TRYV(entryFailed(file.path, node.error()));
        keptUnread(tree, file.name, file.path);
        continue;
      }
      const double heldFor = now_() - file.firstRefused;
      if (heldFor < heldFileWaitSeconds_) {
        stillHeld.push_back(std::move(file));
        continue;
      }
      // Its previous version, if any, stays in the tree; the commit tells
      // that this one is not in the backup.
      LogWarn("{} is still held by another program after {:.0f} s; not backed up", file.path, heldFor);
      commitFailedFiles_.emplace_back(file.path, RereadReason::heldMessage(file.path));
      keptUnread(tree, file.name, file.path);
    }
    held = std::move(stillHeld);
  }
  if (!waitingFor.empty()) VOG_TRYV(tellBackingUp());
  return {};
}

Result<void> CommitGenerator::tellWaitingFor(const std::string& path, double seconds) {
  return delegate_.commitGeneratorStatusMessageDidChange(waitingForText(path, seconds));
}

std::string CommitGenerator::waitingForText(std::string_view path, double seconds) {
  return fmt::format("In use by another program, waiting up to {:.0f} s: {}", std::ceil(std::max(seconds, 0.0)), path);
}

Result<void> CommitGenerator::tellBackingUp() {
  return delegate_.commitGeneratorStatusMessageDidChange(
      fmt::format("Backing up {} to {}", bucket_.bucketName().value_or(""), bucket_.target().endpointDisplayName()));
}

bool CommitGenerator::folderIsGone() const {
  struct stat st {};
  if (::lstat(localPath_.c_str(), &st) != 0) return true;
  // On Linux an unmounted volume leaves its mount point behind as an empty
  // folder: the folder is gone too when its recorded volume is no longer
  // mounted there.
  const auto& mountPoint = bucket_.localMountPoint();
  if (mountPoint && *mountPoint != "/") {
    FSStat fsStat;
    if (fsStat.loadFSStat()) {
      const bool mounted = std::ranges::any_of(fsStat.entries(), [&](const FSStat::Entry& e) {
        return e.mountPoint == *mountPoint;
      });
      if (!mounted) return true;
    }
  }
  return false;
}

// ---- nodes ------------------------------------------------------------------

Result<Node> CommitGenerator::newNodeForOldNode(const Node* oldNode, const std::string& path) {
  LogTrace("newNodeForOldNode:{} path:{}", oldNode ? "(node)" : "(null)", path);
  struct stat st {};
  if (lstat_(path.c_str(), &st) != 0) return lstatFailure(path, errno, "file lstat({}): {}");

  if (S_ISDIR(st.st_mode)) {
    std::optional<Tree> oldSubtree;
    if (oldNode && oldNode->isTree()) {
      auto tree = repo_.treeForBlobKey(oldNode->treeBlobKey());
      if (tree) {
        oldSubtree = std::move(*tree);
      } else {
        if (tree.error().code() == ErrorCode::AbortRequested) return fatal(tree.error());
        LogError("error reading old tree {}: {}", oldNode->treeBlobKey().description(), tree.error().description());
        // Every file below it is read again, as a first backup would.
        if (Repo::isUnreadableObjectError(tree.error())) oldSubtreesUnreadable_.emplace_back(relativePath(path));
      }
    }
    if (oldSubtree && !changedDirsFile_.containsChangedDir(path)) {
      LogDebug("reusing old tree {} for path {}", oldNode->treeBlobKey().description(), path);
      return MutableNode(oldNode->treeBlobKey(), false, oldNode->uncompressedDataSize());
    }
    auto tree = newTreeForPath(path, oldSubtree ? &*oldSubtree : nullptr, st);
    if (!tree) {
      // The caller reports the folder (a failed item, or the walk's end).
      LogDebug("no tree for {}: {}", path, tree.error().description());
      return std::unexpected(tree.error());
    }
    auto key = repo_.putTree(*tree);
    if (!key) {
      LogError("failed to store the tree of {}: {}", path, key.error().description());
      return fatal(key.error());
    }
    // Walked through: its entries answered for themselves.
    if (!untrusted_.empty()) untrusted_.erase(std::string(relativePath(path)));
    return MutableNode(*key, false, tree->aggregateUncompressedDataSize());
  }

  const mode_t type = st.st_mode & S_IFMT;
  if (type != S_IFREG && type != S_IFLNK && type != S_IFIFO && type != S_IFCHR && type != S_IFBLK &&
      type != S_IFSOCK) {
    return std::unexpected(Error(errorDomain(), kErrorUnsupportedFileType, fmt::format("{}: unsupported file type", path)));
  }

  const Node* oldFile = oldNode && !oldNode->isTree() ? oldNode : nullptr;
  std::uint64_t dataSize = static_cast<std::uint64_t>(st.st_size);
  std::vector<BlobKey> dataBlobKeys;
  bool takeOver = false;
  const bool settled = oldFile && canTakeOverData(*oldFile, st, path);
  // Read again or found settled: it answers for itself from now on.
  if (!untrusted_.empty()) untrusted_.erase(std::string(relativePath(path)));
  if (settled) {
    if (bucket_.storageType() == StorageType::Glacier) {
      takeOver = true;
    } else if (!oldFile->dataBlobKeys().empty()) {
      takeOver = true;
      for (const BlobKey& key : oldFile->dataBlobKeys()) {
        auto has = repo_.containsBlobForBlobKey(key);
        if (!has) return fatal(has.error());
        if (!has->exists) {
          LogWarn("{} from oldNode for {} is missing! re-uploading {}", key.description(), path, path);
          takeOver = false;
          break;
        }
      }
    }
  }
  if (takeOver) {
    dataBlobKeys = oldFile->dataBlobKeys();
  } else if (type == S_IFREG) {
    // Listed by the estimate as unchanged, to be read again (a folder that
    // is a single file lists nothing), whatever happened to it since.
    const bool readAgainOnly = oldFile && !settled && path != localPath_ && listedToReadAgain(*oldFile, st, path);
    const std::string reason = readAgainOnly ? whyReadAgain(*oldFile, st, path) : std::string();
    const auto size = static_cast<std::uint64_t>(st.st_size);
    VOG_TRY(stored, putRegularFile(path, st, {}));
    if (readAgainOnly) {
      // Its data changed, though its times did not say so when the estimate
      // looked (a write through a mapping), or since: a changed file, for
      // the user.
      if (sameData(stored.keys, oldFile->dataBlobKeys())) {
        readAgain_.add(path, size, reason);
      } else {
        readAgain_.addChanged(size);
      }
    }
    dataBlobKeys = std::move(stored.keys);
    if (stored.writerSeen) {
      // Stored as read, but the next walk reads it again, as it does a
      // file kept unread: it may be written later without a time moving.
      LogDetail("{} is open for writing in another program; it will be read again", path);
      untrusted_.emplace(relativePath(path));
      reasons_.insert_or_assign(std::string(relativePath(path)), RereadReason::kWriterSeen);
    }
    // The node records the stat that the data read agrees with.
    st = stored.st;
    dataSize = static_cast<std::uint64_t>(st.st_size);
  } else if (type == S_IFLNK) {
    auto link = MetadataBlobs::putSymlinkTarget(path, st, *this);
    if (!link) {
      if (!lastFailureIsFatal_) LogError("readlink({}) failed: {}", path, link.error().description());
      return std::unexpected(link.error());
    }
    dataBlobKeys.push_back(link->blobKey);
    dataSize = link->uncompressedDataSize;
  }

  // Metadata: taken over when the change time matches and both blobs are still there.
  bool xattrsPresent = true;
  bool aclPresent = true;
  if (oldFile && oldFile->xattrsBlobKey()) {
    auto has = repo_.containsBlobForBlobKey(*oldFile->xattrsBlobKey());
    if (!has) return fatal(has.error());
    xattrsPresent = has->exists;
  }
  if (oldFile && oldFile->aclBlobKey()) {
    auto has = repo_.containsBlobForBlobKey(*oldFile->aclBlobKey());
    if (!has) return fatal(has.error());
    aclPresent = has->exists;
  }
  if (oldFile && oldFile->ctimeMatchesStat(st) && xattrsPresent && aclPresent) {
    return MutableNode(std::move(dataBlobKeys), dataSize, oldFile->xattrsBlobKey(), oldFile->xattrsSize(),
                       oldFile->aclBlobKey(), st, oldFile->finderFlags(), oldFile->extendedFinderFlags(),
                       oldFile->finderFileType(), oldFile->finderFileCreator(), oldFile->createTime_sec(),
                       oldFile->createTime_nsec(), oldFile->isFileExtensionHidden());
  }

  std::vector<BlobKey> existing;
  if (oldFile && oldFile->xattrsBlobKey()) {
    if (xattrsPresent) {
      existing.push_back(*oldFile->xattrsBlobKey());
    } else {
      LogDebug("re-uploading missing xattrs blob for {}", path);
    }
  }
  auto xattrs = MetadataBlobs::putXAttrs(path, *this, existing);
  if (!xattrs) {
    LogError("{}", lastFailureIsFatal_ ? "put xattrs blob failed" : "xattrset init failed");
    return std::unexpected(xattrs.error());
  }
  existing.clear();
  if (oldFile && oldFile->aclBlobKey()) {
    if (aclPresent) {
      existing.push_back(*oldFile->aclBlobKey());
    } else {
      LogDebug("re-uploading missing acl blob for {}", path);
    }
  }
  // Symbolic links carry no ACL on Linux.
  auto acl = type == S_IFLNK ? MetadataBlobs::putACLText(std::nullopt, *this, existing)
                             : MetadataBlobs::putACL(path, *this, existing);
  if (!acl) {
    LogError("{}", lastFailureIsFatal_ ? "put acl blob failed" : "fileacl aclText failed");
    return std::unexpected(acl.error());
  }
  auto attributes = FileAttributes::createWithPath(path, st);
  if (!attributes) {
    LogError("FileAttributes init failed");
    return std::unexpected(attributes.error());
  }
  return MutableNode(std::move(dataBlobKeys), dataSize, xattrs->blobKey, xattrs->size, acl->blobKey, st,
                     attributes->finderFlags(), attributes->extendedFinderFlags(), attributes->finderFileType(),
                     attributes->finderFileCreator(), attributes->createTime_sec(), attributes->createTime_nsec(),
                     attributes->isFileExtensionHidden());
}

// ---- file data --------------------------------------------------------------

Result<CommitGenerator::StoredFile> CommitGenerator::putRegularFile(const std::string& path, const struct stat& st,
                                                                   const std::vector<BlobKey>& existingBlobKeys) {
  LogDebug("putting {} in repo", path);
  if (auto paused = pauseIfNecessary(); !paused) return fatal(paused.error());
  struct stat current = st;
  int attempt = 1;
  // After a read (or a failed one) the file is stat-ed again. Data read
  // while the file changed is not stored under a node: the file is read
  // again with its new stat, a bounded number of times.
  auto changedSinceRead = [&](struct stat& now) -> Result<bool> {
    if (lstat_(path.c_str(), &now) != 0) return lstatFailure(path, errno, "failed to stat file {}: {}");
    return fileChangedBetween(current, now);
  };
  for (;;) {
    if (submitted_.erase(path) == 0) readAhead_.clear();  // the cursor fell behind the walk
    auto file = pipeline_->openFile(path, current, true);
    if (auto opened = file.opened(); !opened) {
      const Error& error = opened.error();
      if (error.domain() == kUnixErrorDomain) {
        const int e = static_cast<int>(error.code());
        std::string description = fmt::format("failed to open {}: {}", path, std::strerror(e));
        // Held by another program: the walk tries it again later.
        if (e == EAGAIN || e == EWOULDBLOCK) return fail(errorDomain(), kErrorFileNotAvailable, description);
        LogError("open({}) error {}: {}", path, e, std::strerror(e));
        return std::unexpected(Error(kUnixErrorDomain, e, std::move(description)));
      }
      LogError("open({}) error {}: {}", path, error.code(), error.description());
      return std::unexpected(error);
    }
    auto keys = putFD(file, path, static_cast<std::uint64_t>(current.st_size), true, existingBlobKeys);
    const bool writerSeen = keys && file.writerSeen();
    if (!keys && keys.error().isErrorWithDomain(errorDomain(), kErrorPauseRequested)) {
      LogDebug("putRegularFile({}): pause was requested", path);
      // What was read of the file is dropped; it is read again from its
      // first byte after the pause.
      file.cancel();
      // The owner just said paused: wait it out before reading the file again.
      if (auto paused = pauseIfNecessary(true); !paused) return fatal(paused.error());
      continue;
    }
    if (!keys && lastFailureIsFatal_) return std::unexpected(keys.error());
    file.cancel();
    if (afterRead_) afterRead_(path);
    // A read that failed because the file changed under it (it shrank, say)
    // is one more reason to look again.
    struct stat now {};
    VOG_TRY(changed, changedSinceRead(now));
    if (!changed) {
      if (keys) return StoredFile{std::move(*keys), current, writerSeen};
      LogError("failed to read {}: {}", path, keys.error().description());
      return std::unexpected(keys.error());
    }
    if (attempt >= kMaxReadAttempts) {
      LogWarn("{} kept changing while it was read ({} attempts)", path, attempt);
      return fail(errorDomain(), kErrorChangedWhileRead, fmt::format("{} changed while it was read", path));
    }
    LogDetail("{} changed while it was read; reading it again", path);
    ++attempt;
    current = now;
    if (!S_ISREG(current.st_mode)) {
      return fail(RegularFileOpener::errorDomain(), RegularFileOpener::kReplaced,
                  fmt::format("{} is no longer the regular file that was scanned", path));
    }
  }
}

bool CommitGenerator::fileChangedBetween(const struct stat& before, const struct stat& after) {
  return before.st_size != after.st_size || before.st_mtim.tv_sec != after.st_mtim.tv_sec ||
         before.st_mtim.tv_nsec != after.st_mtim.tv_nsec || before.st_ino != after.st_ino ||
         before.st_dev != after.st_dev || (before.st_mode & S_IFMT) != (after.st_mode & S_IFMT);
}

Result<std::vector<BlobKey>> CommitGenerator::putFD(ChunkPipeline::File& file, const std::string& path,
                                                    std::uint64_t fileLength, bool compress,
                                                    const std::vector<BlobKey>& existingBlobKeys) {
  bytesProcessedThisFile_ = 0;
  std::vector<BlobKey> keys;
  std::uint64_t previousCumulative = 0;
  std::uint64_t skipped = 0;
  double lastLstat = now_();
  for (;;) {
    auto pause = delegate_.commitGeneratorPauseRequested();
    if (!pause) return fatal(pause.error());
    if (pause->paused) {
      LogDebug("pause requested; aborting upload of {}", path);
      return fail(errorDomain(), kErrorPauseRequested, "pause requested");
    }
    if (now_() - lastLstat > kRestatIntervalSeconds) {
      struct stat st {};
      if (::lstat(path.c_str(), &st) != 0) return lstatFailure(path, errno, "failed to stat file {}: {}");
      lastLstat = now_();
    }
    if (!file.hasMoreChunks()) {
      LogDebug("no more chunks for {}", path);
      break;
    }
    auto chunk = file.nextChunk();
    if (!chunk) {
      LogError("nextchunk failed: {}", chunk.error().description());
      return std::unexpected(chunk.error());
    }
    const std::uint64_t chunkLength = chunk->uncompressedLength();
    LogDebug("found chunk ({} bytes) of {}", chunkLength, path);
    bytesSentThisRequest_ = 0;
    auto key = repo_.putEncryptedData(chunk->ciphertext(), chunk->sha1(), compress, this, &existingBlobKeys);
    if (!key) {
      LogError("putblob failed");
      return fatal(key.error());
    }
    keys.push_back(*key);
    const std::uint64_t cumulative = previousCumulative + chunkLength;
    if (cumulative > bytesProcessedThisFile_) {
      const std::uint64_t difference = cumulative - bytesProcessedThisFile_;
      std::optional<HTTPThrottle> throttle;
      if (auto told = delegate_.commitGeneratorAddedProgress(difference, false, &throttle); !told) {
        return fatal(told.error());
      }
      skipped += difference;
    }
    previousCumulative = cumulative;
    bytesProcessedThisFile_ = cumulative;
  }
  // The node will record fileLength as the file's size: its chunks must
  // hold exactly that many bytes.
  if (previousCumulative != fileLength) {
    return fail(errorDomain(), kErrorChangedWhileRead,
                fmt::format("{}: read {} bytes, expected {}", path, previousCumulative, fileLength));
  }
  if (existingBlobKeys.empty() && skipped != 0 && fileLength != 0) {
    LogDetail("skipped uploading {} of {} bytes ({:0.1f}%) of {}", skipped, fileLength,
              static_cast<double>(skipped) * 100.0 / static_cast<double>(fileLength), path);
  }
  return keys;
}

Result<BlobKey> CommitGenerator::putData(const Bytes& data, bool compressed,
                                         const std::vector<BlobKey>& existingBlobKeys) {
  bytesSentThisRequest_ = 0;
  auto key = repo_.putData(data, compressed, this, &existingBlobKeys);
  if (!key) return fatal(key.error());
  return key;
}

bool CommitGenerator::dataTransferDidUploadBytes(std::uint64_t count, std::optional<HTTPThrottle>& throttle,
                                                 std::optional<Error>& error) {
  bytesSentThisRequest_ += count;
  bytesProcessedThisFile_ += count;
  auto told = delegate_.commitGeneratorAddedProgress(count, false, &throttle);
  if (!told) {
    error = told.error();
    return false;
  }
  return true;
}

bool CommitGenerator::dataTransferDidDownloadBytes(std::uint64_t, std::optional<HTTPThrottle>&,
                                                   std::optional<Error>&) {
  return true;
}

void CommitGenerator::dataTransferDidFail() {}

// ---- commits ----------------------------------------------------------------

Result<BlobKey> CommitGenerator::commitNamedTrees(bool final) {
  LogDebug("committing trees");
  if (namedTrees_.empty()) throw std::logic_error("must be at least 1 NamedTree");

  // Innermost first: each stored copy is linked into the next outer copy
  // under its name. The frames' own trees stay as they are for the walk.
  std::optional<BlobKey> innerKey;
  std::uint64_t innerSize = 0;
  for (std::size_t i = namedTrees_.size(); i-- > 0;) {
    MutableTree copy(namedTrees_[i].tree());
    if (innerKey) copy.setChildNode(MutableNode(*innerKey, false, innerSize), namedTrees_[i + 1].name());
    VOG_TRY(key, repo_.putTree(copy));
    LogDebug("saved tree {}: {}", i, key.description());
    innerKey = key;
    innerSize = copy.aggregateUncompressedDataSize();
  }
  const BlobKey rootKey = *innerKey;

  // Unchanged trees reuse the old head, unless this walk has failed files
  // that the old head does not record, or stored a file with a writer
  // present that it does not list: the commit is where they are kept. The
  // same failures again are already there, and a commit for each run that
  // changes nothing would only grow the history. Paths kept unread hold
  // the old tree's nodes, which the old head answers for already (its
  // list, or its parent's date, which trusts less than this walk would).
  if (oldHeadBlobKey_ && oldHead_ && oldHead_->isComplete() && oldHead_->treeBlobKey() == rootKey &&
      oldHeadListsWhatThisWalkWould()) {
    VOG_TRYV(repo_.setHeadBlobKey(*oldHeadBlobKey_, false));
    LogDebug("tree didn't change; just set head blob key to {}", oldHeadBlobKey_->description());
    // What this walk read or found settled is what the tree holds: it is
    // trusted as of this walk from now on, but for what it kept unread.
    if (final) settled_.afterWalk(walkStart_, std::nullopt, untrusted_).record(bucketView_, rootKey);
    return *oldHeadBlobKey_;
  }
  if (final) {
    VOG_TRYV(delegate_.commitGeneratorStatusMessageDidChange(
        fmt::format("Finishing backup of {}", bucket_.bucketName().value_or(""))));
  }

  // The parent is the newest complete commit: checkpoints never become parents.
  std::optional<BlobKey> parent;
  std::optional<BlobKey> candidate = oldHeadBlobKey_;
  std::unordered_set<std::string> seen;
  while (candidate && seen.insert(candidate->sha1()).second) {
    auto read = repo_.commitForBlobKey(*candidate);
    if (!read) {
      if (!Repo::isUnreadableObjectError(read.error())) return std::unexpected(read.error());
      // Known by name, though it cannot be read now: it is the parent all
      // the same (a head only moves forward).
      LogWarn("commit {} cannot be read; taken as the parent by name: {}", candidate->description(),
              read.error().description());
      parent = candidate;
      break;
    }
    const Commit& commit = *read;
    if (commit.isComplete()) {
      parent = candidate;
      break;
    }
    candidate = commit.parentCommitBlobKey();
  }
  LogDebug("last complete Commit: {}", parent ? parent->description() : std::string("(null)"));

  const std::string location =
      fmt::format("file://{}{}", StringExtra::stringByEscapingURLCharacters(Computer::name()), localPath_);
  // Dated when it is stored: nothing in it is newer than its date.
  Commit commit(UserAndComputer().userName().value_or(""),
                final ? "complete Commit" : "incomplete Commit (in progress)", parent, rootKey, location, currentDate(),
                failedFilesToRecord(), false, final, bucket_.toXMLData());
  auto key = repo_.putCommit(commit);
  if (!key) {
    LogError("putCommit failed");
    return key;
  }
  if (!final) {
    // Stored first: where the destination shows these writes late, the
    // checkpoint does not become the head (its move would wait for them).
    VOG_TRYV(repo_.storeHeldData());
    if (repo_.doze().showedWritesLate()) {
      LogInfo("the destination shows this backup's writes late; checkpoint {} is not made the head of {}",
              key->sha1(), bucket_.bucketName().value_or(""));
      return key;
    }
  }
  // Kept before the commit becomes the head: a head is never trusted on a
  // record of another walk. A checkpoint answers for the entries it
  // reached; those after them are the old tree's.
  settled_.afterWalk(walkStart_, final ? std::nullopt : std::optional<std::string>(lastReached_), untrusted_)
      .record(bucketView_, rootKey);
  if (auto moved = repo_.setHeadBlobKey(*key, false); !moved) {
    LogError("commitNamedTrees: setHeadBlobKey failed");
    return std::unexpected(moved.error());
  }
  LogDebug("commitNamedTrees: just set head blob key to {}", key->description());
  return key;
}

std::vector<CommitFailedFile> CommitGenerator::failedFilesToRecord() const {
  std::vector<CommitFailedFile> files = commitFailedFiles_;
  std::unordered_set<std::string> failed;
  for (const CommitFailedFile& file : commitFailedFiles_) failed.insert(file.path());
  for (const std::string& relative : untrusted_) {
    std::string path = relative.empty() ? localPath_ : SlashPath::child(localPath_, relative);
    if (failed.contains(path)) continue;
    const auto reason = reasons_.find(relative);
    const bool writerSeen = reason != reasons_.end() && reason->second == RereadReason::kWriterSeen;
    files.push_back(
        RereadReason::storedEntry(std::move(path), writerSeen ? RereadReason::kWriterSeen : RereadReason::kNotReached));
  }
  return files;
}

bool CommitGenerator::oldHeadListsWhatThisWalkWould() const {
  static const std::vector<CommitFailedFile> kNone;
  const std::vector<CommitFailedFile>& recorded =
      oldHead_ && oldHead_->commitFailedFiles() ? *oldHead_->commitFailedFiles() : kNone;
  // This walk's entries for what it leaves untrusted, by path.
  std::map<std::string, std::string, std::less<>> untrustedEntries;
  for (const CommitFailedFile& file : failedFilesToRecord()) {
    if (RereadReason::isStoredEntry(file)) untrustedEntries.emplace(file.path(), file.errorMessage());
  }
  std::vector<CommitFailedFile> failures;
  std::map<std::string, std::string, std::less<>> listed;
  for (const CommitFailedFile& file : recorded) {
    if (!RereadReason::isStoredEntry(file)) {
      failures.push_back(file);
      continue;
    }
    // A path that this walk read and found with no writer (or found
    // settled) answers for itself: a head that still lists it would have
    // it read again, and told as still written, whenever this computer's
    // record is lost.
    const auto entry = untrustedEntries.find(file.path());
    if (entry == untrustedEntries.end() || entry->second != file.errorMessage()) return false;
    listed.emplace(file.path(), file.errorMessage());
  }
  // A file stored with a writer present that the old head does not list
  // would be trusted, without this computer's record, as of the old
  // head's parent's date.
  for (const auto& [path, message] : untrustedEntries) {
    if (message == RereadReason::kWriterSeenMessage && !listed.contains(path)) return false;
  }
  if (failures.size() != commitFailedFiles_.size()) return false;
  if (failures.empty()) return true;
  // As sets: the order of the walk is not part of what is recorded.
  auto sorted = [](std::vector<CommitFailedFile> files) {
    std::ranges::sort(files, [](const CommitFailedFile& a, const CommitFailedFile& b) {
      return std::tie(a.path(), a.errorMessage()) < std::tie(b.path(), b.errorMessage());
    });
    return files;
  };
  return sorted(failures) == sorted(commitFailedFiles_);
}

// ---- pauses and space -------------------------------------------------------

Result<void> CommitGenerator::pauseIfNecessary(bool force) {
  const double now = now_();
  if (!force && pauseCheckedOnce_ && now - lastPauseCheck_ < kPauseCheckIntervalSeconds) return {};
  pauseCheckedOnce_ = true;
  lastPauseCheck_ = now;
  VOG_TRY(answer, delegate_.commitGeneratorPauseRequested());
  bool wasPaused = false;
  while (answer.paused) {
    if (!wasPaused) {
      LogInfo("backup paused");
      VOG_TRYV(delegate_.commitGeneratorStatusMessageDidChange(answer.pauseReason));
      wasPaused = true;
    }
    sleep_(1.0);
    VOG_TRY(next, delegate_.commitGeneratorPauseRequested());
    answer = std::move(next);
  }
  if (wasPaused) {
    lastPauseCheck_ = now_();
    VOG_TRYV(tellBackingUp());
  }
  return {};
}

Result<void> CommitGenerator::checkFreeSpace() {
  VOG_TRY(connection, bucket_.target().newConnection());
  VOG_TRY(freeBytes, connection->freeBytesAtPath(bucket_.target().endpoint().path(), repo_.targetConnectionDelegate()));
  if (freeBytes >= kMinimumFreeBytes) return {};
  return fail("CommitterErrorDomain", ErrorCode::General,
              fmt::format("Not enough free space at {}", bucket_.target().description()));
}

}  // namespace vog
