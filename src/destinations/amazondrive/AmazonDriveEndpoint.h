// The two service addresses of one Amazon Drive account (metadata and
// content, each ending in "/") and its root folder's node identifier, as
// discovered once and kept in the cache file
// "<cache folder>/<destination UUID>/amazon_drive_endpoint", which never
// expires. An immutable value; the file is replaced atomically.
#pragma once
#include <string>

#include "groundwork/shared/Error.h"

namespace vog {

class AmazonDriveEndpoint {
 public:
  AmazonDriveEndpoint(std::string targetUUID, std::string metadataURL, std::string contentURL,
                      std::string rootFolderId);

  // The cached record: a missing file is -2 "<path> not found", a file that
  // is not UTF-8 -1 "contents of <path> not a UTF8 string", one that does not parse
  // (or lacks a member) the JSON reader's error.
  [[nodiscard]] static Result<AmazonDriveEndpoint> endpointForTargetUUID(const std::string& targetUUID);
  static std::string endpointsFileForTargetUUID(const std::string& targetUUID);

  // Writes the cache file with the cache owner's user and group.
  [[nodiscard]] Result<void> save() const;

  const std::string& targetUUID() const { return targetUUID_; }
  const std::string& metadataURL() const { return metadataURL_; }
  const std::string& contentURL() const { return contentURL_; }
  const std::string& rootFolderId() const { return rootFolderId_; }

 private:
  std::string targetUUID_;
  std::string metadataURL_;
  std::string contentURL_;
  std::string rootFolderId_;
};

}  // namespace vog
