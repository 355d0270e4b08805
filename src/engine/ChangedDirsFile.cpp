/*
 * Turns a folder's set of marked directories into a file and back, and answers whether a path lies
 * at or below a marked one. The file is a 32-bit count followed by that many string fields, so
 * load and save must keep the same layout. Lookups walk up from the path to its ancestors, which
 * lets one entry stand for a whole subtree; both addChangedDir and the failure handling in load
 * rely on that.
 */
#include "engine/ChangedDirsFile.h"

#include <cerrno>
#include <cstring>
#include <unistd.h>

#include <fmt/format.h>

#include "engine/InProgress.h"
#include "groundwork/io/BooleanIO.h"
#include "groundwork/io/BufferedInputStream.h"
#include "groundwork/io/FileInputStream.h"
#include "groundwork/io/IntegerIO.h"
#include "groundwork/io/StringIO.h"
#include "groundwork/io/Streams.h"
#include "groundwork/shared/CacheOwnership.h"
#include "groundwork/shared/FileManagerAdditions.h"
#include "groundwork/shared/Log.h"
#include "groundwork/shared/StringExtra.h"
#include "groundwork/shared/Try.h"

namespace vog {

namespace {

// One String field read as raw bytes: a path that is not UTF-8 must come
// back exactly as it was written, so the text check of StringIO::read does
// not apply. An absent string reads as nullopt.
Result<std::optional<std::string>> readPathBytes(BufferedInputStream& is) {
  VOG_TRY(present, BooleanIO::read(is));
  if (!present) return std::optional<std::string>();
  VOG_TRY(len, IntegerIO::readUInt64(is));
  // Checked before any byte is read, so a damaged length field ends in an error instead of a huge
  // read.
  if (len > StringIO::kMaxLength) {
    return fail("InputStreamErrorDomain", ErrorCode::AbsurdLength, fmt::format("absurd string length {}", len));
  }
  std::string s;
  VOG_TRYV(StringIO::readBytesInto(is, len, s));
  return std::optional<std::string>(std::move(s));
}

}  // namespace

ChangedDirsFile::ChangedDirsFile(const BucketView& bucket)
    : localPath_(bucket.localPath()),
      changedDirsPath_(InProgress::bucketInProgressDir(bucket.target().targetUUID(), bucket.computerUUID(),
                                                       bucket.bucketUUID()) +
                       "/changeddirs.dat") {}

bool ChangedDirsFile::containsChangedDir(std::string_view path) const {
  if (changedDirs_.empty()) return false;
  if (path == "/") return changedDirs_.contains(std::string("/"));
  if (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  std::string probe(path);
  while (true) {
    if (changedDirs_.contains(probe)) return true;
    if (probe == "/" || probe.empty()) return false;
    const auto slash = probe.rfind('/');
    if (slash == std::string::npos) return false;
    // Cuts the last component but keeps the root's slash: "/a/b" becomes "/a", then "/", and the
    // loop ends after "/" has been looked up. A relative "a/b" ends at "a", which has no slash
    // left.
    probe.resize(slash == 0 ? 1 : slash);
  }
}

void ChangedDirsFile::addChangedDir(std::string_view path) {
  std::string p = StringExtra::stringByDeletingTrailingSlash(path);
  // Entries below a newly added path stay: "/a/b" followed by "/a" keeps both, while the reverse
  // order keeps only "/a". Lookups give the same answer either way, but changedDirsCount differs.
  if (!containsChangedDir(p)) changedDirs_.insert(std::move(p));
}

void ChangedDirsFile::load() {
  changedDirs_.clear();
  auto failed = [&](const Error& e) {
    LogDebug("load of {} failed: {}", changedDirsPath_, e.description());
    LogDebug("adding bucket path to changedDirs");
    // As an ancestor of everything in the folder, this one entry makes containsChangedDir true for
    // each path there, so a lost file costs extra work rather than missed changes.
    changedDirs_.insert(localPath_);
  };
  BufferedInputStream is(std::make_unique<FileInputStream>(changedDirsPath_, 0, FileInputStream::kToEnd));
  auto count = IntegerIO::readUInt32(is);
  if (!count) return failed(count.error());
  for (std::uint32_t i = 0; i < *count; ++i) {
    auto path = readPathBytes(is);
    if (!path) return failed(path.error());
    if (*path) changedDirs_.insert(std::move(**path));
  }
  if (currentLogLevel() >= LOG_LEVEL_DEBUG) {
    std::string all;
    for (const auto& p : changedDirs_) all += (all.empty() ? "" : ", ") + p;
    LogDebug("changedDirs: ({})", all);
  }
}

Result<void> ChangedDirsFile::save() const {
  Bytes data;
  IntegerIO::writeUInt32(static_cast<std::uint32_t>(changedDirs_.size()), data);
  // The set is unordered, so equal sets may be written in different orders; load does not depend
  // on the order.
  for (const auto& p : changedDirs_) StringIO::write(p, data);
  const uid_t uid = CacheOwnership::shared().uid();
  const gid_t gid = CacheOwnership::shared().gid();
  VOG_TRYV(FileManagerAdditions::ensureParentPathExistsForPath(changedDirsPath_, uid, gid));
  // The owner is set on the open temporary, never again by path.
  return Streams::writeData(data, changedDirsPath_, uid, gid);
}

}  // namespace vog
