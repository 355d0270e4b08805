// TargetObjectSet is the cached list of every standalone object one computer
// stored at one destination in one storage type (1 standard, 3 the Glacier
// storage class), keyed by SHA-1, kept in "targetobjectset.dat" under the
// user's cache folder so a job need not list the destination. The list is
// held compactly (about 76 bytes an object at a million objects, the listed
// digest included); existence checks are one hash lookup. A listing shows
// that a name exists, not that its bytes are whole: beside each listed
// object's size the list keeps what the listing said its bytes hash to
// (folded to 64 bits), so that a writer holding the bytes can tell a listed
// copy that is not those bytes (fitOf). The digests live in a file of their
// own beside the list ("targetobjectset.digests", see rewriteCacheFile),
// which older versions never read. One thread at a time; nothing in it is
// locked.
#pragma once
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "destinations/Target.h"
#include "groundwork/remote/ObjectMetadata.h"
#include "groundwork/remote/TargetConnectionDelegate.h"
#include "groundwork/shared/Error.h"
#include "repository/SHA1Map.h"
#include "repository/SHA1Set.h"
#include "repository/StorageType.h"

namespace vog {

class BufferedOutputStream;

class TargetObjectSet {
 public:
  static constexpr std::string_view errorDomain() { return "TargetObjectSetErrorDomain"; }
  static constexpr std::uint32_t kSignature = 0xDEAD;
  static constexpr std::uint32_t kVersion = 5;
  // The longest String the cache file may hold (SHA-1, path, storage class,
  // item id are all short); a longer one marks a damaged file.
  static constexpr std::uint64_t kMaxFieldLength = 1 << 16;
  static constexpr std::uint64_t kMaxReservedEntries = 1 << 22;
  // The file of listed digests: its own signature and version.
  static constexpr std::uint32_t kDigestsSignature = 0xD16E;
  static constexpr std::uint32_t kDigestsVersion = 1;

  // A loaded set: from the cache file unless forceCacheReload or the file
  // cannot be read (it is then removed), else from a full listing of the
  // destination, which rewrites the file. Storage types other than 1 and 3
  // fail with -1 "invalid storage type <type>"; a failed listing fails.
  [[nodiscard]] static Result<std::unique_ptr<TargetObjectSet>> create(Target target, StorageType storageType,
                                                                       std::string computerUUID,
                                                                       bool forceCacheReload,
                                                                       TargetConnectionDelegate* delegate);
  ~TargetObjectSet();
  TargetObjectSet(const TargetObjectSet&) = delete;
  TargetObjectSet& operator=(const TargetObjectSet&) = delete;

  StorageType storageType() const { return storageType_; }
  const std::string& computerUUID() const { return computerUUID_; }
  const Target& target() const { return target_; }
  // "glacier/" for storage type 3, else "".
  std::string_view glacierPrefix() const { return storageType_ == StorageType::S3Glacier ? "glacier/" : ""; }
  // "<cache folder>/<destination UUID>/[glacier/]<computer UUID>/targetobjectset.dat".
  std::string cachePath() const;
  // The same folder's "targetobjectset.digests".
  std::string digestsPath() const;
  // The same for a set not made (yet).
  static std::string cachePathFor(const Target& target, StorageType storageType, std::string_view computerUUID);

  std::size_t count() const { return entries_.size() + others_.size(); }
  // The listed size when the list has the SHA-1; nullopt otherwise.
  std::optional<std::uint64_t> containsSHA1(std::string_view sha1) const;
  std::optional<ObjectMetadata> objectForSHA1(std::string_view sha1) const;

  // Whether the listed object of that SHA-1 is the bytes a writer is about
  // to store under it: its size, and the digest its listing showed where
  // there was one and `compareDigests` (the destination's digests are
  // digests of the bytes, DigestTrust). Objects this computer stored itself
  // were taken as stored on the destination's proof and carry no listed
  // digest.
  struct Fit {
    enum class Verdict { NotListed, Fits, OtherSize, OtherDigest };
    Verdict verdict = Verdict::NotListed;
    std::uint64_t listedSize = 0;
  };
  Fit fitOf(std::string_view sha1, std::span<const std::uint8_t> bytes, bool compareDigests) const;
  // Puts the record into the list (replacing one of the same SHA-1) and
  // appends it to the cache file; a failed append is only logged.
  void add(const ObjectMetadata& metadata, std::string_view sha1);
  // The sum of all sizes; a sum beyond 64 bits reads as UINT64_MAX.
  std::uint64_t totalSize() const {
    return totalSize_ > UINT64_MAX ? UINT64_MAX : static_cast<std::uint64_t>(totalSize_);
  }
  // The sizes of the listed ones among the SHA-1s; others count 0. Saturates
  // like totalSize.
  std::uint64_t blobSizeForSHA1s(std::span<const std::string> sha1s) const;
  // Every object in no particular order.
  void forEachObject(const std::function<void(const std::string& sha1, const ObjectMetadata&)>& fn) const;

  // Removes, at the destination and from the list, every listed object whose
  // SHA-1 is not in `referenced`. What is removed is the object's path under
  // this computer's own objects folder, made from its SHA-1: a record's own
  // path is used only when it is one of the shapes made that way. Each object really removed leaves the list
  // even when a later removal fails. The cache file is taken away before the
  // first removal and written anew afterwards, so an interruption never
  // leaves a file that lists removed objects.
  [[nodiscard]] Result<void> deleteS3ObjectsWithSHA1sNotInSet(const std::unordered_set<std::string>& referenced,
                                                              TargetConnectionDelegate* delegate);
  // The same with the compact set of binary SHA-1s.
  [[nodiscard]] Result<void> deleteS3ObjectsWithSHA1sNotInSHA1Set(const SHA1Set& referenced,
                                                              TargetConnectionDelegate* delegate);
  // The same for whatever `isReferenced` says of each SHA-1 (several sets).
  [[nodiscard]] Result<void> deleteObjectsNotReferenced(const std::function<bool(const std::string&)>& isReferenced,
                                                        TargetConnectionDelegate* delegate);
  // Lists the destination again and rewrites the file.
  [[nodiscard]] Result<void> reloadWithTargetConnectionDelegate(TargetConnectionDelegate* delegate);
  // The list is not to be trusted by a later job (the listing it came from
  // was seen to be late): its files are removed, and nothing writes them
  // again through this set, so that the next job lists the destination.
  // What it holds still serves this job.
  void keepNoCacheFile();

 private:
  using RawSHA1 = std::array<std::uint8_t, 20>;
  struct RawHash {
    std::size_t operator()(const RawSHA1& k) const noexcept {
      std::size_t h;
      static_assert(sizeof h <= sizeof(RawSHA1));
      __builtin_memcpy(&h, k.data(), sizeof h);
      return h;
    }
  };
  // A 64-bit value in two 32-bit halves: an Entry aligned to 4 bytes lies
  // beside its 20-byte key in the map without padding.
  struct Halves {
    std::uint32_t low = 0;
    std::uint32_t high = 0;
    static Halves of(std::uint64_t v) { return {static_cast<std::uint32_t>(v), static_cast<std::uint32_t>(v >> 32)}; }
    std::uint64_t value() const { return (static_cast<std::uint64_t>(high) << 32) | low; }
  };
  // One object whose path is "<directory>/<name>".
  struct Entry {
    Halves lastModified;  // milliseconds since 1970, as a signed value
    Halves size;
    Halves digest;  // the listed digest folded to 64 bits (see foldedDigest)
    std::uint32_t directoryId;
    std::uint16_t storageClassId;
    std::uint8_t flags;       // kHasName, kHasItemId, kAppended
    std::uint8_t digestKind;  // 0: none; else a ContentDigest::Kind + 1
  };
  static_assert(sizeof(Entry) == 32 && alignof(Entry) == 4);
  static constexpr std::uint8_t kHasName = 1;    // name is not the SHA-1 text
  static constexpr std::uint8_t kHasItemId = 2;
  // Loaded from a record appended to the list after its digests were
  // written: an object stored since, on the destination's proof, to which
  // no digest listed before applies.
  static constexpr std::uint8_t kAppended = 4;

  class CacheFileReader;

  TargetObjectSet(Target target, StorageType storageType, std::string computerUUID);

  Result<void> loadFromCacheFile();
  // The digests file, open after its header, where it was written for the
  // open list file (the same file, not replaced since); none otherwise.
  struct DigestsFile;
  std::optional<DigestsFile> openDigestsFor(int listFd) const;
  // Its records, applied to the loaded list (not to appended records); a
  // file that ends inside a record or cannot be read applies what came
  // before and is logged.
  void applyDigests(DigestsFile& file);
  // Writes the digests of the list just written; a failure is logged and
  // leaves no digests file.
  void rewriteDigestsFile();
  void removeDigestsFile() const;
  Result<void> loadFromTargetWithTargetConnectionDelegate(TargetConnectionDelegate* delegate);
  Result<void> rewriteCacheFile();
  void closeAppendStream();
  void clear();
  // Replaces the list by `other`'s, which is left empty.
  void takeListOf(TargetObjectSet& other);
  // Only 40 lower-case hex digits name an object and sizes are never
  // negative; anything else is refused (false) and leaves the list as it was.
  bool put(std::string_view sha1, std::string_view path, std::int64_t lastModified, std::int64_t size,
           std::string_view storageClass, std::optional<std::string_view> itemId,
           const std::optional<ContentDigest>& listedDigest = std::nullopt, std::uint8_t extraFlags = 0);
  // The digest's bytes XORed together in 8-byte words (the last one padded
  // with zeros): damage that changes a digest changes its fold but for
  // chance.
  static std::uint64_t foldedDigest(std::span<const std::uint8_t> digest);
  // "<endpoint path>/[glacier/]<computer UUID>/objects/", the endpoint path
  // "/" counting as empty.
  std::string objectsPrefix() const;
  // The path at which the object of `sha1` is removed (see deleteS3Objects...).
  std::string removalPath(std::string_view sha1, std::string_view recordPath) const;
  bool erase(std::string_view sha1);
  ObjectMetadata metadataFor(const RawSHA1& key, const Entry& entry, const std::string& sha1) const;
  std::uint32_t directoryIdFor(std::string_view directory);
  std::uint16_t storageClassIdFor(std::string_view storageClass);
  // The binary record (String SHA-1, ObjectMetadata) appended to `out`.
  static void appendRecord(std::string_view sha1, const ObjectMetadata& metadata, Bytes& out);

  Target target_;
  StorageType storageType_;
  std::string computerUUID_;

  SHA1Map<Entry> entries_;
  std::unordered_map<RawSHA1, std::string, RawHash> names_;
  std::unordered_map<RawSHA1, std::string, RawHash> itemIds_;
  // Records whose path has no folder (or too many storage classes).
  std::unordered_map<std::string, ObjectMetadata> others_;
  std::vector<std::string> directories_;
  std::unordered_map<std::string, std::uint32_t> directoryIds_;
  std::uint32_t lastDirectoryId_ = UINT32_MAX;
  std::vector<std::string> storageClasses_;
  // Wide enough that no sum of 64-bit sizes of a listing can overflow it.
  unsigned __int128 totalSize_ = 0;

  std::unique_ptr<BufferedOutputStream> bos_;
  // Set by keepNoCacheFile.
  bool keepsNoCacheFile_ = false;
};

}  // namespace vog
