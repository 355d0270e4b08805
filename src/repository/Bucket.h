// A Bucket is one backed-up folder of one computer at one destination: its
// identity, local path and volume, storage type, the paths and rules that
// leave parts of it out, and a few state flags. Configurations are read from
// the destination (stored encrypted under the computer's "buckets" folder)
// before every job, carried to the helper in their pipe form, and consulted
// for every path of a backup walk (stateForPath, with enteredPath/leftPath
// keeping the ignored list short inside a directory). Saving writes only the
// fields this process changed onto the latest stored copy, so that edits the
// main application made meanwhile are kept. One thread at a time: the walk
// changes the ignored list; copies are independent.
#pragma once
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "destinations/Target.h"
#include "groundwork/plist/DictNode.h"
#include "groundwork/remote/TargetConnectionDelegate.h"
#include "groundwork/shared/Bytes.h"
#include "groundwork/shared/Date.h"
#include "groundwork/shared/Error.h"
#include "repository/BucketExcludeSet.h"
#include "repository/StorageType.h"
#include "repository/StringArrayPair.h"

namespace vog {

class BufferedInputStream;
class BufferedOutputStream;
class TargetConnection;

class Bucket {
 public:
  static constexpr std::string_view errorDomain() { return "BucketErrorDomain"; }
  // A configuration that is not valid XML, or whose identity or local path
  // is unusable: the folder list skips it and reports it.
  static constexpr std::int64_t kErrorInvalidConfiguration = -23;
  // The fixed salt of the configuration key and the prefix of the stored form.
  static constexpr std::string_view kConfigurationSalt = "GrinsaWT";
  static constexpr std::string_view kEncryptedPrefix = "encrypted";

  // Answers of stateForPath.
  static constexpr std::int32_t kNotSelected = 0;
  static constexpr std::int32_t kSelected = 1;
  static constexpr std::int32_t kPartlySelected = -1;

  // A folder left out of a list because its configuration was invalid (-23).
  struct SkippedBucket {
    std::string bucketUUID;
    Error error;
  };
  // The live folders of a computer, sorted by name without regard to case,
  // and the folders skipped: while any are skipped the list is incomplete, so
  // steps that delete what no listed folder uses must not run.
  struct BucketList {
    std::vector<Bucket> buckets;
    std::vector<SkippedBucket> skippedBuckets;
    bool isComplete() const { return skippedBuckets.empty(); }
  };

  // ---- Loading
  // The encryption password comes from the keychain (AppKeychain); its
  // failure is returned as it is.
  [[nodiscard]] static Result<BucketList> bucketsWithTarget(const Target& target, std::string_view computerUUID,
                                                            bool rewriteUnencryptedPlists,
                                                            TargetConnectionDelegate* delegate);
  [[nodiscard]] static Result<BucketList> bucketsWithTarget(const Target& target, std::string_view computerUUID,
                                                            std::string_view encryptionPassword,
                                                            bool rewriteUnencryptedPlists,
                                                            TargetConnectionDelegate* delegate);
  // One live folder through the given connection.
  [[nodiscard]] static Result<Bucket> bucketWithTarget(const Target& target, TargetConnection& connection,
                                                       std::string_view computerUUID, std::string_view bucketUUID,
                                                       std::string_view encryptionPassword,
                                                       bool rewriteUnencryptedPlists,
                                                       TargetConnectionDelegate* delegate);
  [[nodiscard]] static Result<std::vector<Bucket>> deletedBucketsWithTarget(const Target& target,
                                                                            std::string_view computerUUID,
                                                                            TargetConnectionDelegate* delegate);
  [[nodiscard]] static Result<std::vector<std::string>> bucketUUIDsWithTarget(const Target& target,
                                                                              std::string_view computerUUID,
                                                                              TargetConnectionDelegate* delegate);
  // The name under which a destination's encryption password is kept: the
  // last path component of the endpoint's path.
  static std::string encryptionPasswordNameForTarget(const Target& target);

  // ---- Making
  Bucket(Target target, std::optional<std::string> bucketUUID, std::optional<std::string> bucketName,
         std::optional<std::string> computerUUID, std::optional<std::string> localPath,
         std::optional<std::string> localMountPoint, StorageType storageType);
  Bucket(Target target, std::optional<std::string> bucketUUID, std::optional<std::string> bucketName,
         std::optional<std::string> computerUUID, std::optional<std::string> localPath,
         std::optional<std::string> localMountPoint, StorageType storageType,
         std::vector<std::string> ignoredRelativePaths, BucketExcludeSet excludeSet,
         std::vector<StringArrayPair> stringArrayPairs, std::optional<std::string> vaultName,
         std::optional<Date> vaultCreatedDate, std::optional<Date> plistDeletedDate, bool skipDuringBackup);
  // The XML dictionary of a configuration ("Endpoint" is not read). Fails
  // with -23 when "BucketUUID" is present but not a UUID, or "LocalPath" is
  // present but not an absolute normalised path.
  [[nodiscard]] static Result<Bucket> createWithTarget(Target target, const DictNode& plist);
  // The pipe form: the destination's binary form, then the XML as a Data block.
  [[nodiscard]] static Result<Bucket> createWithBufferedInputStream(BufferedInputStream& is);
  [[nodiscard]] Result<void> writeTo(BufferedOutputStream& os) const;

  // ---- Accessors
  const Target& target() const { return target_; }
  const std::optional<std::string>& bucketUUID() const { return bucketUUID_; }
  const std::optional<std::string>& bucketName() const { return bucketName_; }
  const std::optional<std::string>& computerUUID() const { return computerUUID_; }
  const std::optional<std::string>& localPath() const { return localPath_; }
  const std::optional<std::string>& localMountPoint() const { return localMountPoint_; }
  StorageType storageType() const { return storageType_; }
  const BucketExcludeSet& bucketExcludeSet() const { return excludeSet_; }
  const std::optional<std::string>& vaultName() const { return vaultName_; }
  const std::optional<Date>& vaultCreatedDate() const { return vaultCreatedDate_; }
  const std::optional<Date>& plistDeletedDate() const { return plistDeletedDate_; }
  bool skipDuringBackup() const { return skipDuringBackup_; }
  const std::vector<StringArrayPair>& stringArrayPairs() const { return stringArrayPairs_; }
  // An unordered copy of the ignored paths.
  std::set<std::string> ignoredRelativePaths() const;
  // The ignored list in its current working order (by length after loading).
  const std::vector<std::string>& ignoredRelativePathList() const { return ignoredRelativePaths_; }
  // Replaces the list without sorting it.
  void setIgnoredRelativePaths(const std::set<std::string>& paths);

  // The configuration's dictionary and its XML bytes (the same bytes for the
  // same configuration: the engine compares them with a commit's copy).
  DictNode toPlist() const;
  Bytes toXMLData() const;
  // "<Bucket <bucket UUID>: <local path> (<n> ignored path[s])>", "(null)" for
  // an unset field.
  std::string description() const;

  // ---- Path selection
  // kSelected, kNotSelected, or kPartlySelected (selected, with something
  // below it left out) for an absolute path at or below localPath.
  std::int32_t stateForPath(const std::string& path, bool ignoreExcludes);
  void enteredPath(const std::string& path);
  // Must name the last entered path (else std::logic_error).
  void leftPath(const std::string& path);

  // ---- Saving and editing
  [[nodiscard]] Result<void> saveWithTargetConnectionDelegate(TargetConnectionDelegate* delegate);
  // Saves with this password instead of the keychain's.
  [[nodiscard]] Result<void> saveWithEncryptionPassword(std::string_view encryptionPassword,
                                                        TargetConnectionDelegate* delegate);
  // Records the mount point of the local path where none is recorded yet.
  // With `provenLater`, the configuration is read and written through that
  // connection, its write proven later with the connection's other such
  // writes (TargetConnection::saveBucketPlistDataProvenLater), which the
  // caller proves before its job reports success.
  [[nodiscard]] Result<void> updateLocalMountPointWithTargetConnectionDelegate(TargetConnectionDelegate* delegate,
                                                                               TargetConnection* provenLater = nullptr);
  [[nodiscard]] Result<void> ignorePath(const std::string& path);
  [[nodiscard]] Result<void> unignorePath(const std::string& path);
  [[nodiscard]] Result<void> ignoreAllButPath(const std::string& path);
  [[nodiscard]] Result<void> attachToPath(const std::string& path);
  [[nodiscard]] Result<void> detach();
  [[nodiscard]] Result<void> destroy();
  [[nodiscard]] Result<void> undelete();

  // The stored form of XML under a password: "encrypted" and the ciphertext.
  [[nodiscard]] static Result<Bytes> encryptedPlistData(const Bytes& xml, std::string_view encryptionPassword);
  // The XML of a stored configuration; wasEncrypted tells which form it had.
  struct StoredPlist {
    Bytes xml;
    bool wasEncrypted = false;
  };
  [[nodiscard]] static Result<StoredPlist> plistDataFromStoredData(const Bytes& stored,
                                                                   std::string_view encryptionPassword);
  // An absolute path without empty, "." or ".." components and without a
  // trailing "/" ("/" itself is one).
  static bool isAbsoluteNormalisedPath(std::string_view path);
  // The path with runs of "/" made one and a trailing "/" dropped ("/" stays).
  static std::string withoutRedundantSlashes(std::string_view path);

 private:
  // Fields that saving writes onto the latest stored copy.
  enum ChangedField : std::uint32_t {
    kChangedBucketName = 1u << 0,
    kChangedLocalPath = 1u << 1,
    kChangedLocalMountPoint = 1u << 2,
    kChangedIgnoredRelativePaths = 1u << 3,
    kChangedPlistDeletedDate = 1u << 5,
    kChangedSkipDuringBackup = 1u << 6,
  };

  std::string relativePath(std::string_view path) const;
  void sortIgnoredRelativePaths();
  void applyChangedFieldsTo(Bucket& other) const;
  Result<void> ignorePathInternal(const std::string& path);
  // With `provenLater`: through that connection, the write proven later.
  Result<void> saveWithPassword(std::string_view encryptionPassword, TargetConnectionDelegate* delegate,
                                TargetConnection* provenLater = nullptr);

  Target target_;
  std::optional<std::string> bucketUUID_;
  std::optional<std::string> bucketName_;
  std::optional<std::string> computerUUID_;
  std::optional<std::string> localPath_;
  std::optional<std::string> localMountPoint_;
  StorageType storageType_ = StorageType::S3;
  std::vector<std::string> ignoredRelativePaths_;
  BucketExcludeSet excludeSet_;
  std::vector<StringArrayPair> stringArrayPairs_;
  std::optional<std::string> vaultName_;
  std::optional<Date> vaultCreatedDate_;
  std::optional<Date> plistDeletedDate_;
  bool skipDuringBackup_ = false;
  std::uint32_t changedFields_ = 0;  // ChangedField bits since loading or the last save
};

}  // namespace vog
