// Commit is one backup snapshot of one folder: the root tree's key, the
// previous commit's key, when and where it was taken, the files that failed,
// whether it is complete, and the folder configuration at the time. Stored as
// "CommitV%03d" plus a body; versions 2 to 9 read, version 9 is always
// written. Immutable value type; copies may cross threads freely.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "groundwork/shared/Bytes.h"
#include "groundwork/shared/Date.h"
#include "groundwork/shared/Error.h"
#include "repository/BlobKey.h"
#include "repository/CommitFailedFile.h"

namespace vog {

class BufferedInputStream;

class Commit {
 public:
  static constexpr std::string_view errorDomain() { return "CommitErrorDomain"; }
  static constexpr std::int32_t kCurrentCommitVersion = 9;

  Commit(std::string author, std::string comment, std::optional<BlobKey> parentCommitBlobKey, BlobKey treeBlobKey,
         std::string location, Date creationDate, std::optional<std::vector<CommitFailedFile>> commitFailedFiles,
         bool hasMissingNodes, bool isComplete, std::optional<Bytes> bucketXMLData);
  // Every field of `commit` but the parent key.
  Commit(const Commit& commit, std::optional<BlobKey> parentCommitBlobKey);
  Commit(const Commit&) = default;
  Commit& operator=(const Commit&) = default;

  // Reads header and body of a plaintext commit record; no partial commit.
  [[nodiscard]] static Result<Commit> createWithBufferedInputStream(BufferedInputStream& is);
  [[nodiscard]] static Result<Commit> createWithData(const Bytes& data);
  // Reads and checks the "CommitV%03d" header; returns the version.
  [[nodiscard]] static Result<std::int32_t> readHeader(BufferedInputStream& is);

  // The record in the current version.
  Bytes toData() const;
  // The SHA-1 (hex) of the record without its parent: the same for every
  // copy of one backup that a rewrite of the chain made.
  std::string backupDigest() const;

  std::int32_t commitVersion() const { return commitVersion_; }
  const std::string& author() const { return author_; }
  const std::string& comment() const { return comment_; }
  const std::optional<BlobKey>& parentCommitBlobKey() const { return parentCommitBlobKey_; }
  const BlobKey& treeBlobKey() const { return treeBlobKey_; }
  // Raw bytes (it holds a file path); stored in ByteText form.
  const std::string& location() const { return location_; }
  // The computer part of location; nullopt when its escapes do not decode.
  const std::optional<std::string>& computer() const { return computer_; }
  Date creationDate() const { return creationDate_; }
  const std::optional<std::vector<CommitFailedFile>>& commitFailedFiles() const { return commitFailedFiles_; }
  bool hasMissingNodes() const { return hasMissingNodes_; }
  bool isComplete() const { return isComplete_; }
  const std::optional<Bytes>& bucketXMLData() const { return bucketXMLData_; }

  std::string description() const;

  // The computer part of a location "file://<computer>/<path>", percent
  // escapes decoded; "" when the location has no such form.
  static std::optional<std::string> computerFromLocation(std::string_view location);

 private:
  Commit() = default;

  std::int32_t commitVersion_ = kCurrentCommitVersion;
  std::string author_;
  std::string comment_;
  std::optional<BlobKey> parentCommitBlobKey_;
  BlobKey treeBlobKey_{StorageType::S3, std::nullopt, 0, std::nullopt, BlobKey::SHA1Bytes{}, false, false};
  std::string location_;
  std::optional<std::string> computer_;
  Date creationDate_;
  std::optional<std::vector<CommitFailedFile>> commitFailedFiles_;
  bool hasMissingNodes_ = false;
  bool isComplete_ = true;
  std::optional<Bytes> bucketXMLData_;
};

}  // namespace vog
