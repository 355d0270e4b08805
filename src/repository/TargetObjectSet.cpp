/*
 * Keeps the list of one computer's objects at a destination in memory, keyed by SHA-1, and mirrors
 * it in a cache file so a later run can avoid a full listing. Records from the cache, from a
 * listing and from add go through put, which chooses between a compact entry and a whole record
 * and keeps the running size total right. The list file is rewritten whole or appended to record
 * by record. Digests reported by a listing go to a second file tied to the list's inode and
 * length, so it must be written after the list.
 */
#include "repository/TargetObjectSet.h"

#include <fcntl.h>
#include <sys/file.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "destinations/TargetConnection.h"
#include "destinations/UUIDShape.h"
#include "groundwork/io/Streams.h"
#include "groundwork/io/BufferedOutputStream.h"
#include "groundwork/io/DateIO.h"
#include "groundwork/io/IntegerIO.h"
#include "groundwork/io/StringIO.h"
#include "groundwork/io/UTF8Text.h"
#include "groundwork/http/HTTPRedaction.h"
#include "groundwork/shared/CacheOwnership.h"
#include "groundwork/shared/FileManagerAdditions.h"
#include "groundwork/shared/FileOwner.h"
#include "groundwork/shared/Log.h"
#include "groundwork/shared/UniqueFd.h"
#include "groundwork/shared/UserLibrary.h"
#include "repository/LocalCacheFile.h"
#include "repository/BinarySHA1.h"
#include "groundwork/shared/Try.h"

namespace vog {

namespace {

// Turns the 20 raw bytes into 40 lowercase digits, high half of each byte first: byte 0x3f at
// index 0 gives "3f" at positions 0 and 1. forEachObject uses it to get the SHA-1 text back, since
// compact entries hold only the raw key.
std::string hexText(const std::array<std::uint8_t, 20>& raw) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(40, '0');
  for (std::size_t i = 0; i < 20; ++i) {
    out[2 * i] = kDigits[raw[i] >> 4];
    out[2 * i + 1] = kDigits[raw[i] & 0xf];
  }
  return out;
}

std::unexpected<Error> setError(std::string_view text) {
  return fail(TargetObjectSet::errorDomain(), ErrorCode::General, text);
}

}  // namespace

// Streams the cache file through a large buffer and hands out fields as
// views into it; a view stays valid until the next call that reads. Lengths
// are checked against the bytes left in the file before anything is
// reserved.
class TargetObjectSet::CacheFileReader {
 public:
  // The reader neither seeks nor closes `fd`. With a nonzero `start` the caller must already have
  // positioned the descriptor there, as openDigestsFor does for applyDigests; `start` only
  // corrects the count of bytes left.
  CacheFileReader(int fd, std::uint64_t fileSize, std::string path, std::uint64_t start = 0)
      : fd_(fd), fileSize_(fileSize), fileLeft_(fileSize - start), path_(std::move(path)), buf_(kBlock) {}

  // Bytes [pos, pos+n) available in the buffer, or false at the end of the
  // file; failures of read() are returned as errors.
  Result<bool> need(std::uint64_t n) {
    // Already buffered bytes cost no system call and move nothing, so most small fields of a
    // record end here.
    if (end_ - pos_ >= n) return true;
    // Checking against the file's remaining length comes before the resize below, so a bogus
    // length in a damaged file cannot cause a huge allocation. With 5 bytes buffered and 3 left in
    // the file, need(8) goes on and need(9) returns false.
    if (n - (end_ - pos_) > fileLeft_) return false;
    // Unread bytes slide to the front to make room for the rest of the field. This is what
    // invalidates views handed out earlier, so callers copy a field before asking for the next
    // one.
    if (pos_ > 0) {
      std::memmove(buf_.data(), buf_.data() + pos_, end_ - pos_);
      end_ -= pos_;
      pos_ = 0;
    }
    // Grows only for a field longer than the whole buffer; the buffer keeps that size afterwards.
    if (buf_.size() < n) buf_.resize(static_cast<std::size_t>(n));
    while (end_ < n) {
      // Capped by the length measured at the start, so bytes appended to the file while it is
      // being read are not picked up. The check above guarantees that the room is not zero while
      // bytes are still wanted.
      const std::size_t room = std::min<std::uint64_t>(buf_.size() - end_, fileLeft_);
      const ssize_t got = ::read(fd_, buf_.data() + end_, room);
      if (got < 0) {
        // A read interrupted by a signal has transferred nothing and is simply repeated.
        if (errno == EINTR) continue;
        // errno is saved first because the formatting calls that build the error may change it.
        const int e = errno;
        return std::unexpected(unixError(e, fmt::format("failed to read {}", path_), fmt::format("read({})", path_)));
      }
      if (got == 0) return false;  // the file shrank since lstat
      end_ += static_cast<std::size_t>(got);
      fileLeft_ -= static_cast<std::uint64_t>(got);
    }
    return true;
  }
  // This and the three accessors below do no bounds check of their own. Each may be called only
  // after need() returned true for at least the bytes it takes; one need() may cover several of
  // them, as in applyDigests.
  std::uint8_t byte() { return buf_[pos_++]; }
  std::uint64_t u64() {
    const std::uint64_t v = IntegerIO::getUInt64(buf_.data() + pos_);
    pos_ += 8;
    return v;
  }
  std::uint32_t u32() {
    const std::uint32_t v = IntegerIO::getUInt32(buf_.data() + pos_);
    pos_ += 4;
    return v;
  }
  std::string_view view(std::size_t n) {
    std::string_view v(reinterpret_cast<const char*>(buf_.data() + pos_), n);
    pos_ += n;
    return v;
  }
  const std::string& path() const { return path_; }
  // Where in the file the next field begins.
  std::uint64_t offset() const { return fileSize_ - fileLeft_ - (end_ - pos_); }

 private:
  static constexpr std::size_t kBlock = 1 << 20;
  int fd_;
  std::uint64_t fileSize_;
  std::uint64_t fileLeft_;
  std::string path_;
  std::vector<std::uint8_t> buf_;
  std::size_t pos_ = 0;
  std::size_t end_ = 0;
};

// The digests file: UInt32 signature, UInt32 version, UInt64 device and
// UInt64 inode of the list file it was written for and UInt64 the list's
// length then, followed by one record per listed digest: the 20 bytes of
// the SHA-1, one byte of ContentDigest::Kind + 1, UInt64 the folded digest.
// Records appended to the list past that length were appended since.
struct TargetObjectSet::DigestsFile {
  // 4 + 4 + 8 + 8 + 8 bytes for the five header fields. Records start at this offset, so it is
  // also the reader's start position.
  static constexpr std::uint64_t kHeaderLength = 32;
  // 20 + 1 + 8 bytes. A change here has to be matched in rewriteDigestsFile and applyDigests, and
  // needs a new digests version so that older files are refused.
  static constexpr std::uint64_t kRecordLength = 29;
  UniqueFd fd;
  std::uint64_t size = 0;
  std::uint64_t listLength = 0;
};

TargetObjectSet::TargetObjectSet(Target target, StorageType storageType, std::string computerUUID)
    : target_(std::move(target)), storageType_(storageType), computerUUID_(std::move(computerUUID)) {}

// Flushes what the append stream still holds. A failure can only be logged here, as a destructor
// has no way to return it.
TargetObjectSet::~TargetObjectSet() { closeAppendStream(); }

// Loads the cache file if it exists and no reload is forced, and otherwise lists the destination.
// A cache file that cannot be loaded is removed together with its digests and replaced by a fresh
// listing, so damage to the cache costs time but does not fail the call.
Result<std::unique_ptr<TargetObjectSet>> TargetObjectSet::create(Target target, StorageType storageType,
                                                                 std::string computerUUID, bool forceCacheReload,
                                                                 TargetConnectionDelegate* delegate) {
  // Checked before anything touches the disk, because the type also selects the cache folder and
  // the prefix at the destination.
  if (storageType != StorageType::S3 && storageType != StorageType::S3Glacier) {
    return setError(fmt::format("invalid storage type {}", storageTypeValue(storageType)));
  }
  // Both name folders of the cache and the computer's folder at the destination.
  if (!UUIDShape::isUUID(computerUUID)) return setError(fmt::format("invalid computer UUID '{}'", computerUUID));
  // The UUID becomes a path component in cachePathFor, so a value with slashes or dots must not
  // get that far.
  if (!UUIDShape::isUUID(target.targetUUID())) {
    return setError(fmt::format("invalid destination UUID '{}'", target.targetUUID()));
  }
  std::unique_ptr<TargetObjectSet> set(new TargetObjectSet(std::move(target), storageType, std::move(computerUUID)));
  const std::string path = set->cachePath();
  struct stat st {};
  if (!forceCacheReload && ::lstat(path.c_str(), &st) == 0) {
    auto loaded = set->loadFromCacheFile();
    if (loaded) return set;
    // Something other than a regular file at the cache path is reported instead of being deleted
    // and replaced like a broken cache.
    if (LocalCacheFile::isNotARegularFileError(loaded.error())) return std::unexpected(loaded.error());
    LogInfo("failed to load TargetObjectSet from cache: {}", loaded.error().localizedDescription());
    // A failed removal is only logged: the listing below renames a new file onto the same path
    // anyway.
    if (auto removed = LocalCacheFile::remove(path); !removed) {
      LogError("error removing broken cache file {}: {}", path, removed.error().localizedDescription());
    }
    set->removeDigestsFile();
  }
  // loadFromCacheFile may have stopped half-way and left part of a list in the set. That does no
  // harm, since a successful listing replaces the whole list and a failed one discards the set
  // with the error.
  VOG_TRYV(set->loadFromTargetWithTargetConnectionDelegate(delegate));
  return set;
}

std::string TargetObjectSet::cachePath() const { return cachePathFor(target_, storageType_, computerUUID_); }

// Swaps the ending of the list's path, giving targetobjectset.digests in the same folder. It
// relies on cachePathFor ending in ".dat"; change both together.
std::string TargetObjectSet::digestsPath() const {
  std::string path = cachePath();
  path.replace(path.size() - std::string_view(".dat").size(), std::string::npos, ".digests");
  return path;
}

std::string TargetObjectSet::cachePathFor(const Target& target, StorageType storageType,
                                          std::string_view computerUUID) {
  // The storage type is part of the path, so the two types of one computer keep separate lists:
  // .../<target>/<computer>/ for S3 and .../<target>/glacier/<computer>/ for S3Glacier.
  return fmt::format("{}/{}/{}{}/targetobjectset.dat", UserLibrary::vogCachePath(), target.targetUUID(),
                     storageType == StorageType::S3Glacier ? "glacier/" : "", computerUUID);
}

// --- the list ----------------------------------------------------------------

void TargetObjectSet::takeListOf(TargetObjectSet& other) {
  // Directory and storage class ids inside the entries are indexes into the tables moved here, so
  // all of these members have to move together. Taking the entries alone would make their ids
  // point at the wrong strings.
  entries_ = std::move(other.entries_);
  names_ = std::move(other.names_);
  itemIds_ = std::move(other.itemIds_);
  others_ = std::move(other.others_);
  directories_ = std::move(other.directories_);
  directoryIds_ = std::move(other.directoryIds_);
  lastDirectoryId_ = other.lastDirectoryId_;
  storageClasses_ = std::move(other.storageClasses_);
  totalSize_ = other.totalSize_;
  // Moved-from containers have an unspecified content, and the total and the last id were only
  // copied, so `other` is reset to a proper empty list.
  other.clear();
}

void TargetObjectSet::clear() {
  entries_.clear();
  names_.clear();
  itemIds_.clear();
  others_.clear();
  directories_.clear();
  directoryIds_.clear();
  // UINT32_MAX means that no directory was used yet. Without this reset directoryIdFor would index
  // the emptied table.
  lastDirectoryId_ = UINT32_MAX;
  storageClasses_.clear();
  totalSize_ = 0;
}

// Gives each distinct directory one index into directories_, so that entries sharing a folder
// store a number instead of its text. Ids stay valid until clear() because directories are never
// taken out one by one, not even when their last object is erased.
std::uint32_t TargetObjectSet::directoryIdFor(std::string_view directory) {
  // Consecutive records often share a folder; this test then saves building a string and looking
  // it up.
  if (lastDirectoryId_ != UINT32_MAX && directories_[lastDirectoryId_] == directory) return lastDirectoryId_;
  auto it = directoryIds_.find(std::string(directory));
  if (it == directoryIds_.end()) {
    it = directoryIds_.emplace(std::string(directory), static_cast<std::uint32_t>(directories_.size())).first;
    directories_.emplace_back(directory);
  }
  lastDirectoryId_ = it->second;
  return it->second;
}

// A linear search, suited to a table that stays short. put() calls it only while the table has
// fewer than 0xffff classes, so a new index is at most 0xfffe and fits the 16 bits without being
// cut.
std::uint16_t TargetObjectSet::storageClassIdFor(std::string_view storageClass) {
  for (std::size_t i = 0; i < storageClasses_.size(); ++i) {
    if (storageClasses_[i] == storageClass) return static_cast<std::uint16_t>(i);
  }
  storageClasses_.emplace_back(storageClass);
  return static_cast<std::uint16_t>(storageClasses_.size() - 1);
}

// Removes an object from whichever form holds it and returns whether it was listed. It changes
// memory only; deleteObjectsNotReferenced writes the files anew afterwards.
bool TargetObjectSet::erase(std::string_view sha1) {
  RawSHA1 key;
  if (BinarySHA1::parse(sha1, key)) {
    if (const Entry* entry = entries_.find(key)) {
      // Size and flags are read before the entry goes, since `entry` points into the table. The
      // side tables have to be cleaned too, or a name or item id would stay behind without an
      // owner.
      totalSize_ -= entry->size.value();
      if (entry->flags & kHasName) names_.erase(key);
      if (entry->flags & kHasItemId) itemIds_.erase(key);
      entries_.erase(key);
      return true;
    }
  }
  if (auto it = others_.find(std::string(sha1)); it != others_.end()) {
    totalSize_ -= static_cast<std::uint64_t>(it->second.size());
    others_.erase(it);
    return true;
  }
  return false;
}

// Reduces a digest of any length to 64 bits by XOR of its big-endian 8-byte words. A 20-byte
// digest gives bytes 0-7, XOR bytes 8-15, XOR bytes 16-19 moved to the top half. Stored values
// depend on this, so changing it calls for a new digests version.
std::uint64_t TargetObjectSet::foldedDigest(std::span<const std::uint8_t> digest) {
  std::uint64_t folded = 0;
  for (std::size_t i = 0; i < digest.size(); i += 8) {
    std::uint64_t word = 0;
    for (std::size_t j = i; j < std::min(i + 8, digest.size()); ++j) word = (word << 8) | digest[j];
    // A short last word is padded with zeros on the right: with 4 bytes left it shifts by 8 * (8 -
    // 4) = 32.
    if (digest.size() - i < 8) word <<= 8 * (8 - (digest.size() - i));
    folded ^= word;
  }
  return folded;
}

// Adds or replaces one object and keeps these rules: a SHA-1 is held in entries_ or others_ but
// not both, names_ and itemIds_ have a record exactly where the entry's flag says so, and
// totalSize_ counts each object once. Returns false, with nothing changed, for a key that is not a
// SHA-1 or a negative size.
bool TargetObjectSet::put(std::string_view sha1, std::string_view path, std::int64_t lastModified, std::int64_t size,
                          std::string_view storageClass, std::optional<std::string_view> itemId,
                          const std::optional<ContentDigest>& listedDigest, std::uint8_t extraFlags) {
  RawSHA1 key;
  if (!BinarySHA1::parse(sha1, key) || size < 0) return false;
  const auto slash = path.rfind('/');
  // The compact form needs a folder and few storage classes; anything else
  // is kept whole.
  if (slash == std::string_view::npos || storageClasses_.size() >= 0xffff) {
    // Drops any earlier record in either form and its share of the total, so the addition below
    // does not count the object twice.
    erase(sha1);
    others_.insert_or_assign(
        std::string(sha1),
        ObjectMetadata(std::string(path), Date::fromMillis(lastModified), size, std::string(storageClass),
                       itemId ? std::optional<std::string>(*itemId) : std::nullopt, listedDigest));
    totalSize_ += static_cast<std::uint64_t>(size);
    return true;
  }
  // Date and size pass through unsigned values and are cast back in metadataFor, so dates before
  // 1970 survive. The digest kind is stored plus one, which leaves 0 to mean that no digest was
  // listed; the folded digest alone could not say that, since 0 is a possible value of it.
  Entry entry{Halves::of(static_cast<std::uint64_t>(lastModified)),
              Halves::of(static_cast<std::uint64_t>(size)),
              Halves::of(listedDigest ? foldedDigest(listedDigest->value()) : 0),
              directoryIdFor(path.substr(0, slash)),
              storageClassIdFor(storageClass),
              extraFlags,
              static_cast<std::uint8_t>(listedDigest ? static_cast<int>(listedDigest->kind()) + 1 : 0)};
  const std::string_view name = path.substr(slash + 1);
  // The name is kept only where it cannot be derived from the key. A path ending in all 40 digits
  // needs no text, while one split after two digits ends in the other 38, so its name is stored.
  if (name != sha1) {
    entry.flags |= kHasName;
    names_.insert_or_assign(key, std::string(name));
  }
  if (itemId) {
    entry.flags |= kHasItemId;
    itemIds_.insert_or_assign(key, std::string(*itemId));
  }
  // Tries to insert first, so a new object takes a single lookup; for a known one `held` points at
  // the old entry, whose size and flags are still needed below.
  auto [held, added] = entries_.tryEmplace(key, entry);
  if (!added) {  // a later record of the same object replaces the earlier one
    totalSize_ -= held->size.value();
    // The new name, if there is one, has already overwritten the old one above. Only a name that
    // the new record no longer has must be removed, and the same goes for the item id.
    if ((held->flags & kHasName) && !(entry.flags & kHasName)) names_.erase(key);
    if ((held->flags & kHasItemId) && !(entry.flags & kHasItemId)) itemIds_.erase(key);
    *held = entry;
  }
  // The object may have been kept whole before, for instance when an earlier record had no folder
  // in its path. The compact entry supersedes it.
  if (!others_.empty()) {
    if (auto other = others_.find(std::string(sha1)); other != others_.end()) {
      totalSize_ -= static_cast<std::uint64_t>(other->second.size());
      others_.erase(other);
    }
  }
  totalSize_ += static_cast<std::uint64_t>(size);
  return true;
}

// Rebuilds the full record from the shared tables; `sha1` must be the text of `key`, as it serves
// as the file name when none is stored. The listed digest is left out because only its folded form
// is held.
ObjectMetadata TargetObjectSet::metadataFor(const RawSHA1& key, const Entry& entry, const std::string& sha1) const {
  std::string path = directories_[entry.directoryId];
  path += '/';
  path += (entry.flags & kHasName) ? names_.at(key) : sha1;
  std::optional<std::string> itemId;
  if (entry.flags & kHasItemId) itemId = itemIds_.at(key);
  return ObjectMetadata(std::move(path), Date::fromMillis(static_cast<std::int64_t>(entry.lastModified.value())),
                        static_cast<std::int64_t>(entry.size.value()), storageClasses_[entry.storageClassId],
                        std::move(itemId));
}

// Returns the size rather than a plain yes, so callers must test whether there is a value: an
// object of 0 bytes is listed and yields 0.
std::optional<std::uint64_t> TargetObjectSet::containsSHA1(std::string_view sha1) const {
  RawSHA1 key;
  if (BinarySHA1::parse(sha1, key)) {
    if (const Entry* entry = entries_.find(key)) return entry->size.value();
  }
  if (others_.empty()) return std::nullopt;
  auto it = others_.find(std::string(sha1));
  if (it == others_.end()) return std::nullopt;
  return static_cast<std::uint64_t>(it->second.size());
}

// A record kept whole is returned as it was put, including its listed digest, whereas one rebuilt
// from a compact entry comes without it.
std::optional<ObjectMetadata> TargetObjectSet::objectForSHA1(std::string_view sha1) const {
  RawSHA1 key;
  if (BinarySHA1::parse(sha1, key)) {
    if (const Entry* entry = entries_.find(key)) return metadataFor(key, *entry, std::string(sha1));
  }
  if (auto it = others_.find(std::string(sha1)); it != others_.end()) return it->second;
  return std::nullopt;
}

// Compares bytes at hand with what the list says of the object. The size is checked first because
// it is cheap; a digest is computed only if the sizes agree, the listing gave a digest and the
// caller asked for it. Otherwise Fits rests on the size alone.
TargetObjectSet::Fit TargetObjectSet::fitOf(std::string_view sha1, std::span<const std::uint8_t> bytes,
                                            bool compareDigests) const {
  std::uint64_t size = 0;
  std::optional<ContentDigest::Kind> kind;
  std::uint64_t folded = 0;
  RawSHA1 key;
  const Entry* entry = BinarySHA1::parse(sha1, key) ? entries_.find(key) : nullptr;
  if (entry) {
    size = entry->size.value();
    if (entry->digestKind != 0) {
      // Undoes the plus one from put().
      kind = static_cast<ContentDigest::Kind>(entry->digestKind - 1);
      folded = entry->digest.value();
    }
  } else {
    auto it = others_.empty() ? others_.end() : others_.find(std::string(sha1));
    // A default Fit stands for an object that is not listed.
    if (it == others_.end()) return Fit{};
    size = static_cast<std::uint64_t>(it->second.size());
    if (const auto& listed = it->second.listedDigest()) {
      kind = listed->kind();
      folded = foldedDigest(listed->value());
    }
  }
  if (size != bytes.size()) return Fit{Fit::Verdict::OtherSize, size};
  if (!kind || !compareDigests) return Fit{Fit::Verdict::Fits, size};
  auto digest = ContentDigest::digestOf(*kind, bytes);
  // Both sides are folded the same way, so equal digests always match; the comparison covers 64
  // bits rather than the full digest.
  if (digest && foldedDigest(*digest) == folded) return Fit{Fit::Verdict::Fits, size};
  // Bytes whose digest cannot be made are not shown to be the listed ones.
  if (!digest) LogError("could not compute the digest of object {}: {}", sha1, digest.error().description());
  return Fit{Fit::Verdict::OtherDigest, size};
}

// Adds up the sizes of the listed objects. Unlisted ones count as nothing and a SHA-1 given twice
// counts twice.
std::uint64_t TargetObjectSet::blobSizeForSHA1s(std::span<const std::string> sha1s) const {
  std::uint64_t total = 0;
  for (const std::string& sha1 : sha1s) {
    // The sum stops at UINT64_MAX instead of wrapping round to a small number, which a caller
    // could take for a real total.
    if (auto size = containsSHA1(sha1)) total = *size > UINT64_MAX - total ? UINT64_MAX : total + *size;
  }
  return total;
}

// Visits the compact entries first and then the records kept whole. `fn` must not add to or erase
// from this set, as both loops run over the live tables; deleteObjectsNotReferenced therefore
// collects first and erases later.
void TargetObjectSet::forEachObject(
    const std::function<void(const std::string& sha1, const ObjectMetadata&)>& fn) const {
  for (const auto& [key, entry] : entries_) {
    const std::string sha1 = hexText(key);
    fn(sha1, metadataFor(key, entry, sha1));
  }
  for (const auto& [sha1, metadata] : others_) fn(sha1, metadata);
}

std::string TargetObjectSet::objectsPrefix() const {
  const std::string& endpointPath = target_.endpoint().path();
  // An endpoint path of "/" is dropped, so the result starts with one slash and not two.
  return fmt::format("{}/{}{}/objects/", endpointPath == "/" ? "" : endpointPath, glacierPrefix(), computerUUID_);
}

std::string TargetObjectSet::removalPath(std::string_view sha1, std::string_view recordPath) const {
  // `sha1` is 40 hex digits (put refuses anything else), so every path made
  // here stays inside this computer's objects folder. Providers store an
  // object under its whole name or split after 2 (and 4) digits; the
  // record's path says which, and is trusted only when it is one of these.
  const std::string prefix = objectsPrefix();
  // For a SHA-1 beginning abcdef the three forms end in abcdef..., ab/cdef... and ab/cd/ef....
  const std::string forms[] = {
      prefix + std::string(sha1),
      fmt::format("{}{}/{}", prefix, sha1.substr(0, 2), sha1.substr(2)),
      fmt::format("{}{}/{}/{}", prefix, sha1.substr(0, 2), sha1.substr(2, 2), sha1.substr(4)),
  };
  for (const std::string& form : forms) {
    if (recordPath == form) return form;
  }
  LogWarn("object {} is listed at unexpected path {}; removing {}", sha1, recordPath, forms[0]);
  return forms[0];
}

// --- the cache file ----------------------------------------------------------

void TargetObjectSet::appendRecord(std::string_view sha1, const ObjectMetadata& metadata, Bytes& out) {
  StringIO::write(sha1, out);
  StringIO::write(std::string_view(metadata.path()), out);
  DateIO::write(metadata.lastModified(), out);
  IntegerIO::writeInt64(metadata.size(), out);
  StringIO::write(std::string_view(metadata.storageClass()), out);
  StringIO::write(metadata.itemId() ? std::optional<std::string_view>(*metadata.itemId()) : std::nullopt, out);
}

// Replaces the list in memory with the file's content. The file may end before or inside a
// record's SHA-1; an end anywhere later in a record is an error, upon which create() discards the
// file and lists the destination.
Result<void> TargetObjectSet::loadFromCacheFile() {
  const std::string path = cachePath();
  LogInfo("loading object SHA1s from cache");
  VOG_TRY(fd, LocalCacheFile::openRegularFile(path));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) {
    const int e = errno;
    return std::unexpected(unixError(e, fmt::format("failed to stat {}", path), fmt::format("fstat({})", path)));
  }
  // The length comes from the open descriptor, so it belongs to the very file being read even if
  // another is renamed onto the path meanwhile.
  CacheFileReader in(fd.get(), static_cast<std::uint64_t>(st.st_size), path);
  clear();
  // Opened before the records are read because its list length decides which of them count as
  // appended.
  std::optional<DigestsFile> digests = openDigestsFor(fd.get());

  auto eof = [&] {
    return fail(BufferedInputStream::errorDomain(), ErrorCode::EndOfStream, fmt::format("{} EOF", path));
  };
  VOG_TRY(hasSignature, in.need(4));
  if (!hasSignature) return eof();
  const std::uint32_t signature = in.u32();
  if (signature != kSignature) return setError(fmt::format("invalid {} file -- missing signature", path));
  VOG_TRY(hasVersion, in.need(4));
  if (!hasVersion) return eof();
  const std::uint32_t version = in.u32();
  if (version != kVersion) return setError(fmt::format("unknown {} version: {}", path, version));
  // A record takes 150 bytes or so; growing the table once is cheaper than
  // rehashing. The file's size is only a hint (it may be sparse), so the
  // reservation is bounded; a larger list grows as its records arrive.
  entries_.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(st.st_size / 160, kMaxReservedEntries)));

  // One optional String: its view (nullopt for an absent or non-UTF-8 one).
  // `atEnd` is set when the file ends inside it.
  auto readString = [&](bool& atEnd) -> Result<std::optional<std::string_view>> {
    atEnd = false;
    VOG_TRY(hasFlag, in.need(1));
    if (!hasFlag) return atEnd = true, std::optional<std::string_view>();
    // A flag byte of 0 marks an absent string and is followed by no length.
    if (in.byte() == 0) return std::optional<std::string_view>();
    VOG_TRY(hasLength, in.need(8));
    if (!hasLength) return atEnd = true, std::optional<std::string_view>();
    const std::uint64_t length = in.u64();
    if (length > kMaxFieldLength) {
      return fail("InputStreamErrorDomain", ErrorCode::AbsurdLength,
                  fmt::format("absurd string length {} in [StringIO newString:] from {}", length, path));
    }
    VOG_TRY(hasBytes, in.need(length));
    if (!hasBytes) return atEnd = true, std::optional<std::string_view>();
    std::string_view s = in.view(static_cast<std::size_t>(length));
    // Such a string has been consumed in full, so the reader still stands at the start of the next
    // field.
    if (!UTF8Text::isValid(s)) return std::optional<std::string_view>();
    return std::optional<std::string_view>(s);
  };

  std::string sha1;
  std::string recordPath;
  std::string storageClass;
  std::size_t refused = 0;
  for (;;) {
    const std::uint64_t recordStart = in.offset();
    bool atEnd = false;
    VOG_TRY(key, readString(atEnd));
    if (atEnd) break;  // the end of the file, also inside the SHA-1, ends the list
    if (!key) {
      LogError("unexpected nil sha1 in {}", path);
      return setError(fmt::format("unexpected nil sha1 in {}", path));
    }
    // Copied because the next readString may move the buffer under the view. The item id needs no
    // copy: it is the last field read, so its view is still valid in put().
    sha1.assign(*key);
    VOG_TRY(pathText, readString(atEnd));
    if (atEnd) return eof();
    recordPath.assign(pathText.value_or(""));
    VOG_TRY(hasDateFlag, in.need(1));
    if (!hasDateFlag) return eof();
    std::int64_t lastModified = 0;
    // An absent date becomes 0 milliseconds, the start of 1970.
    if (in.byte() != 0) {
      VOG_TRY(hasDate, in.need(8));
      if (!hasDate) return eof();
      lastModified = static_cast<std::int64_t>(in.u64());
    }
    VOG_TRY(hasSize, in.need(8));
    if (!hasSize) return eof();
    const auto size = static_cast<std::int64_t>(in.u64());
    if (size < 0) return setError(fmt::format("negative object size {} in {}", size, path));
    VOG_TRY(storageClassText, readString(atEnd));
    if (atEnd) return eof();
    storageClass.assign(storageClassText.value_or(""));
    VOG_TRY(itemId, readString(atEnd));
    if (atEnd) return eof();
    // With a list length of 1000 in the digests header, a record starting at 850 belongs to the
    // listing and one starting at 1000 was added later. The later one may replace an object stored
    // anew, for which the listed digest need not hold, so its flag makes applyDigests pass it
    // over.
    const bool appended = digests && recordStart >= digests->listLength;
    if (!put(sha1, recordPath, lastModified, size, storageClass, itemId, std::nullopt, appended ? kAppended : 0)) {
      // A refused record is counted and skipped; the rest of the file is still used.
      ++refused;
    }
  }
  if (refused > 0) LogWarn("ignored {} records in {} whose key is not a SHA-1", refused, path);
  // Must come after the loop: digests are attached to entries already in the table, and the
  // appended flag must be final.
  if (digests) applyDigests(*digests);
  LogInfo("loaded {} object SHA1s from {}", count(), path);
  return {};
}

Result<void> TargetObjectSet::loadFromTargetWithTargetConnectionDelegate(TargetConnectionDelegate* delegate) {
  LogInfo("caching type-{} object SHA1s from {}", storageTypeValue(storageType_),
          HTTPRedaction::redactedURL(target_.endpoint().absoluteString()));
  VOG_TRY(connection, target_.newConnection());
  // The records go into a list of the compact form as they are listed: no
  // copy of them all is held beside it (a destination of tens of millions
  // of objects would hold gigabytes twice). It replaces this list only once
  // the listing is whole, so a failed listing leaves the list as it was.
  TargetObjectSet listed(target_, storageType_, computerUUID_);
  // Objects that put() refuses are counted but do not stop the listing, as the callback still
  // returns success.
  std::size_t refused = 0;
  VOG_TRYV(connection->forEachObjectBySHA1ForTargetEndpoint(
      target_.endpoint(), storageType_ == StorageType::S3Glacier, computerUUID_,
      [&](const std::string& sha1, const ObjectMetadata& metadata) -> Result<void> {
        if (!listed.put(sha1, metadata.path(), metadata.lastModified().millisSince1970(), metadata.size(),
                        metadata.storageClass(),
                        metadata.itemId() ? std::optional<std::string_view>(*metadata.itemId()) : std::nullopt,
                        metadata.listedDigest())) {
          ++refused;
        }
        return {};
      },
      delegate));
  // From here on the list in memory is the new one, even if writing the cache file below fails and
  // that error is returned.
  takeListOf(listed);
  if (refused > 0) LogWarn("ignored {} listed objects whose name is not a SHA-1 or whose size is negative", refused);
  LogInfo("cached {} object SHA1s", count());
  return rewriteCacheFile();
}

Result<void> TargetObjectSet::reloadWithTargetConnectionDelegate(TargetConnectionDelegate* delegate) {
  return loadFromTargetWithTargetConnectionDelegate(delegate);
}

void TargetObjectSet::closeAppendStream() {
  if (!bos_) return;
  // A flush error is logged and the stream dropped all the same, so callers can go on to replace
  // or remove the file.
  if (auto flushed = bos_->flush(); !flushed) {
    LogError("error appending to {}: {}", cachePath(), flushed.error().localizedDescription());
  }
  bos_.reset();
}

namespace {

// Writes `body` to a file beside `path` and renames it onto it: a reader (or
// the next job after a crash) sees the old file or the new one, never a cut
// one. The temporary carries the shared marker and is locked while written,
// so one left by a killed job is removed by the next write into this folder
// and one being written is not.
Result<void> writeCacheFileAtomically(const std::string& path,
                                      const std::function<Result<void>(BufferedOutputStream&)>& body) {
  const auto& owner = CacheOwnership::shared();
  VOG_TRYV(FileManagerAdditions::ensureParentPathExistsForPath(path, owner.uid(), owner.gid()));
  // The template lies in the folder of `path`, because rename() replaces a file atomically only
  // within one file system. mkostemp needs the six X at the end and overwrites them in place, so
  // `temp` holds the real name afterwards.
  std::string temp = path + std::string(Streams::kTemporaryMarker) + "XXXXXX";
  UniqueFd fd(::mkostemp(temp.data(), O_CLOEXEC));
  if (!fd) {
    const int e = errno;
    return std::unexpected(unixError(e, fmt::format("failed to create {}", temp), fmt::format("mkostemp({})", temp)));
  }
  ::flock(fd.get(), LOCK_EX);
  // For failures before the rename: closes the descriptor and deletes the temporary, leaving the
  // file at `path` untouched.
  auto abandon = [&](Error error) {
    fd.reset();
    ::unlink(temp.c_str());
    return std::unexpected(std::move(error));
  };
  if (auto owned = FileOwner::give(fd.get(), owner.uid(), owner.gid(), temp); !owned) return abandon(owned.error());
  BufferedOutputStream bos(fd.get());
  if (auto r = bos.setBufferSize(1 << 20); !r) return abandon(r.error());
  if (auto r = body(bos); !r) return abandon(r.error());
  // The buffer has to reach the file before fsync, which knows nothing of bytes still held in the
  // process.
  if (auto r = bos.flush(); !r) return abandon(r.error());
  // Syncing before the rename keeps a system crash from leaving the new name on a file whose
  // content never reached the disk.
  if (::fsync(fd.get()) != 0) {
    const int e = errno;
    return abandon(unixError(e, fmt::format("failed to sync {}", temp), fmt::format("fsync({})", temp)));
  }
  fd.reset();
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    const int e = errno;
    ::unlink(temp.c_str());
    return std::unexpected(unixError(e, fmt::format("failed to rename {} to {}", temp, path),
                                     fmt::format("rename({}, {})", temp, path)));
  }
  return {};
}

// The highest kind byte that applyDigests accepts, with the same plus one as in put(). A kind with
// a higher value than QuickXor needs this line changed, or its records are skipped on load.
constexpr std::uint8_t kDigestKinds = static_cast<std::uint8_t>(ContentDigest::Kind::QuickXor) + 1;

}  // namespace

// Stops keeping the list on disk and removes both files; the list in memory goes on working. The
// stream is closed first so that nothing is written after the removal, and the flag then makes add
// and rewriteCacheFile return before they touch a file.
void TargetObjectSet::keepNoCacheFile() {
  closeAppendStream();
  keepsNoCacheFile_ = true;
  const std::string path = cachePath();
  if (auto removed = LocalCacheFile::remove(path); !removed) {
    LogError("failed to remove {}: {}", path, removed.error().localizedDescription());
  }
  removeDigestsFile();
}

Result<void> TargetObjectSet::rewriteCacheFile() {
  // The rename below puts a new file at the path. A stream left open would go on appending to the
  // old, replaced one, and those records would be lost.
  closeAppendStream();
  if (keepsNoCacheFile_) return {};
  const std::string path = cachePath();
  VOG_TRYV(writeCacheFileAtomically(path, [&](BufferedOutputStream& bos) -> Result<void> {
    Bytes record;
    IntegerIO::writeUInt32(kSignature, record);
    IntegerIO::writeUInt32(kVersion, record);
    VOG_TRYV(bos.writeFully(record));
    std::optional<Error> failed;
    // The callback cannot stop the iteration, so after the first write error the remaining calls
    // return at once and the error is handed on at the end.
    forEachObject([&](const std::string& sha1, const ObjectMetadata& metadata) {
      if (failed) return;
      record.clear();
      appendRecord(sha1, metadata, record);
      if (auto r = bos.writeFully(record); !r) failed = r.error();
    });
    if (failed) return std::unexpected(*failed);
    return {};
  }));
  LogDebug("saved {} entries to {}", count(), path);
  // Has to follow the rename, since the digests header records the device, inode and length of the
  // list now in place. A failure there is only logged, because the list is complete without
  // digests.
  rewriteDigestsFile();
  return {};
}

void TargetObjectSet::removeDigestsFile() const {
  const std::string path = digestsPath();
  if (auto removed = LocalCacheFile::remove(path); !removed) {
    LogError("failed to remove {}: {}", path, removed.error().localizedDescription());
  }
}

void TargetObjectSet::rewriteDigestsFile() {
  // Only the compact entries keep a listed digest across jobs; the few
  // records kept whole (a path without a folder) are listed again as they are.
  const bool any =
      std::any_of(entries_.begin(), entries_.end(), [](const auto& item) { return item.value.digestKind != 0; });
  struct stat list {};
  // With no digest to keep, or no list file to tie them to, an earlier digests file is removed
  // rather than left beside a list it was not written for.
  if (!any || ::lstat(cachePath().c_str(), &list) != 0) {
    removeDigestsFile();
    return;
  }
  const std::string path = digestsPath();
  auto written = writeCacheFileAtomically(path, [&](BufferedOutputStream& bos) -> Result<void> {
    Bytes record;
    IntegerIO::writeUInt32(kDigestsSignature, record);
    IntegerIO::writeUInt32(kDigestsVersion, record);
    IntegerIO::writeUInt64(static_cast<std::uint64_t>(list.st_dev), record);
    IntegerIO::writeUInt64(static_cast<std::uint64_t>(list.st_ino), record);
    // The length at this moment separates listed records from those that add() appends later.
    IntegerIO::writeUInt64(static_cast<std::uint64_t>(list.st_size), record);
    VOG_TRYV(bos.writeFully(record));
    for (const auto& [key, entry] : entries_) {
      // Entries without a listed digest take no space here; among them are objects put by add(),
      // which passes none.
      if (entry.digestKind == 0) continue;
      record.assign(key.begin(), key.end());
      record.push_back(entry.digestKind);
      IntegerIO::writeUInt64(entry.digest.value(), record);
      VOG_TRYV(bos.writeFully(record));
    }
    return {};
  });
  if (!written) {
    LogError("failed to save the listed digests in {}: {}", path, written.error().localizedDescription());
    // Whatever digests file is still at the path describes the previous list, so it goes as well.
    removeDigestsFile();
  }
}

// Opens the digests only if they belong to the list open on `listFd`, and leaves the descriptor at
// the first record. Any problem yields nullopt and a log line at most: digests are an extra, and
// the list loads without them.
std::optional<TargetObjectSet::DigestsFile> TargetObjectSet::openDigestsFor(int listFd) const {
  const std::string path = digestsPath();
  auto opened = LocalCacheFile::openRegularFile(path);
  if (!opened) {
    // A missing file is the normal case for a list without digests and is not worth a warning.
    if (opened.error().domain() != kUnixErrorDomain || opened.error().code() != ENOENT) {
      LogWarn("not using the listed digests in {}: {}", path, opened.error().localizedDescription());
    }
    return std::nullopt;
  }
  DigestsFile file;
  file.fd = std::move(*opened);
  struct stat own {};
  struct stat list {};
  std::array<std::uint8_t, DigestsFile::kHeaderLength> header{};
  if (::fstat(file.fd.get(), &own) != 0 || ::fstat(listFd, &list) != 0 ||
      ::pread(file.fd.get(), header.data(), header.size(), 0) != static_cast<ssize_t>(header.size())) {
    LogWarn("not using the listed digests in {}: its header cannot be read", path);
    return std::nullopt;
  }
  file.size = static_cast<std::uint64_t>(own.st_size);
  // Offsets in the header: signature 0, version 4, device 8, inode 16, list length 24.
  file.listLength = IntegerIO::getUInt64(header.data() + 24);
  // Written for another list (one an older version wrote since, or a list
  // removed and listed again): its digests may be of objects stored since.
  if (IntegerIO::getUInt32(header.data()) != kDigestsSignature ||
      IntegerIO::getUInt32(header.data() + 4) != kDigestsVersion ||
      IntegerIO::getUInt64(header.data() + 8) != static_cast<std::uint64_t>(list.st_dev) ||
      IntegerIO::getUInt64(header.data() + 16) != static_cast<std::uint64_t>(list.st_ino) ||
      file.listLength > static_cast<std::uint64_t>(list.st_size)) {
    LogInfo("not using the listed digests in {}: they were written for another list", path);
    return std::nullopt;
  }
  if (::lseek(file.fd.get(), static_cast<off_t>(DigestsFile::kHeaderLength), SEEK_SET) < 0) {
    LogWarn("not using the listed digests in {}: {}", path, std::strerror(errno));
    return std::nullopt;
  }
  return file;
}

// Attaches the stored digests to entries already loaded. A read error ends the loop but keeps what
// was applied, since each record stands on its own.
void TargetObjectSet::applyDigests(DigestsFile& file) {
  const std::string path = digestsPath();
  CacheFileReader in(file.fd.get(), file.size, path, DigestsFile::kHeaderLength);
  std::size_t applied = 0;
  for (;;) {
    // Asks for a whole record at once, which covers the three reads below. An incomplete record at
    // the end of the file counts as the end.
    auto has = in.need(DigestsFile::kRecordLength);
    if (!has) {
      LogWarn("read {} listed digests from {}, then: {}", applied, path, has.error().localizedDescription());
      break;
    }
    if (!*has) break;
    RawSHA1 key;
    const std::string_view raw = in.view(key.size());
    std::memcpy(key.data(), raw.data(), key.size());
    const std::uint8_t kind = in.byte();
    const std::uint64_t folded = in.u64();
    // A kind outside the known range would become an invalid enum value in fitOf, so the record is
    // skipped.
    if (kind == 0 || kind > kDigestKinds) continue;
    Entry* entry = entries_.find(key);
    // Passes over objects no longer in the table and those whose latest record was appended after
    // the digests were written.
    if (!entry || (entry->flags & kAppended)) continue;
    entry->digestKind = kind;
    entry->digest = Halves::of(folded);
    ++applied;
  }
  LogDebug("applied {} listed digests from {}", applied, path);
}

// Lists an object in memory and then appends it to the cache file. File errors are logged and not
// returned, so the object stays listed in memory for this run even if the file lacks it.
void TargetObjectSet::add(const ObjectMetadata& metadata, std::string_view sha1) {
  // No listed digest is passed, so adding an object again also clears the digest its earlier entry
  // had.
  if (!put(sha1, metadata.path(), metadata.lastModified().millisSince1970(), metadata.size(), metadata.storageClass(),
           metadata.itemId() ? std::optional<std::string_view>(*metadata.itemId()) : std::nullopt)) {
    LogError("not listing object '{}' of size {}: not a SHA-1 or a negative size", sha1, metadata.size());
    return;
  }
  if (keepsNoCacheFile_) return;
  const std::string path = cachePath();
  // The stream is opened at the first add and kept for the following ones until a rewrite, a
  // removal or the destructor closes it.
  if (!bos_) {
    const auto& owner = CacheOwnership::shared();
    if (auto made = FileManagerAdditions::ensureParentPathExistsForPath(path, owner.uid(), owner.gid()); !made) {
      LogError("error appending to {}: {}", path, made.error().localizedDescription());
      return;
    }
    bos_ = std::make_unique<BufferedOutputStream>(path, owner.uid(), owner.gid(), true);
  }
  Bytes record;
  appendRecord(sha1, metadata, record);
  auto written = bos_->writeFully(record);
  // Flushed after each record, so a process that dies later does not take already added records
  // with it in its buffer.
  if (written) written = bos_->flush();
  if (!written) {
    LogError("error appending to {}: {}", path, written.error().localizedDescription());
    // A stream that failed half-way is not written to again; the next
    // rewrite or job starts a fresh one.
    bos_.reset();
  }
}

Result<void> TargetObjectSet::deleteS3ObjectsWithSHA1sNotInSet(const std::unordered_set<std::string>& referenced,
                                                               TargetConnectionDelegate* delegate) {
  return deleteObjectsNotReferenced([&](const std::string& sha1) { return referenced.contains(sha1); }, delegate);
}

Result<void> TargetObjectSet::deleteS3ObjectsWithSHA1sNotInSHA1Set(const SHA1Set& referenced,
                                                               TargetConnectionDelegate* delegate) {
  return deleteObjectsNotReferenced([&](const std::string& sha1) { return referenced.contains(sha1); }, delegate);
}

// Deletes at the destination each listed object that `isReferenced` denies, then saves the
// shortened list. It stops at the first failed deletion; objects not yet deleted, the failed one
// included, stay listed and can be tried again.
Result<void> TargetObjectSet::deleteObjectsNotReferenced(const std::function<bool(const std::string&)>& isReferenced,
                                                         TargetConnectionDelegate* delegate) {
  const std::string endpointPath = target_.endpoint().path();
  std::vector<std::pair<std::string, std::string>> unreferenced;  // SHA-1, path
  // Collected in advance because erase() below changes the tables that forEachObject runs over.
  forEachObject([&](const std::string& sha1, const ObjectMetadata& metadata) {
    if (!isReferenced(sha1)) unreferenced.emplace_back(sha1, removalPath(sha1, metadata.path()));
  });
  if (unreferenced.empty()) {
    LogInfo("no unreferenced objects found at {}/{}{}", endpointPath, glacierPrefix(), computerUUID_);
    return {};
  }
  LogInfo("deleting {} unreferenced objects at {}/{}{}", unreferenced.size(), endpointPath, glacierPrefix(),
          computerUUID_);
  // Connecting comes before the cache is removed, so if no connection can be made the cache files
  // are still in place.
  VOG_TRY(connection, target_.newConnection());
  // Until the list is written anew, no file may claim objects that are gone.
  closeAppendStream();
  const std::string path = cachePath();
  // If the process dies during the deletions, no list file is there and the next create() lists
  // the destination again. If the old file cannot be removed, nothing is deleted at all.
  if (auto removed = LocalCacheFile::remove(path); !removed) {
    LogError("failed to delete existing object cache file {}: {}", path, removed.error().localizedDescription());
    return removed;
  }
  removeDigestsFile();
  std::size_t deleted = 0;
  std::optional<Error> failure;
  for (const auto& [sha1, objectPath] : unreferenced) {
    auto removed = connection->removeItemAtPath(objectPath, delegate);
    if (!removed) {
      failure = removed.error();
      break;
    }
    // Only after the destination confirmed the removal, so the list does not drop an object that
    // is still there.
    erase(sha1);
    ++deleted;
  }
  // Runs after a failed deletion too, so that the objects already gone are missing from the saved
  // list.
  auto rewritten = rewriteCacheFile();
  if (!rewritten) LogError("failed to save {}: {}", path, rewritten.error().localizedDescription());
  // A deletion error takes precedence over a failed save, which has been logged just above; with
  // all deletions done, the result of the save is returned.
  if (failure) {
    LogError("deleted {} of {} unreferenced objects at {}/{}{}: {}", deleted, unreferenced.size(), endpointPath,
             glacierPrefix(), computerUUID_, failure->localizedDescription());
    return std::unexpected(*failure);
  }
  LogInfo("deleted {} unreferenced objects at {}/{}", deleted, endpointPath, glacierPrefix());
  return rewritten;
}

}  // namespace vog
