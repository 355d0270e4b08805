// Answers the children of one Amazon Drive folder (all of them, or those of
// one name) as the service's node records: it pages through the children
// listing, checks the number gathered against the service's "count" and
// starts over (after a pause, a bounded number of times) when they differ.
// Single-name answers are kept for 600 seconds in cache files under
// "<cache folder>/<destination UUID>/amazondrivecache/<folder id>/", shared
// by every process of the destination and replaced atomically. One lister per
// query, used by one thread.
#pragma once
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "destinations/oauth/AmazonDriveDelegate.h"
#include "groundwork/remote/TargetConnectionDelegate.h"
#include "groundwork/shared/Error.h"

namespace vog {

class AmazonDriveFolderLister {
 public:
  // Restarts of a query after a failed attempt or a count mismatch.
  static constexpr int kMaximumRestarts = 4;
  static constexpr double kRestartPause = 5.0;
  // A cache file this old (by its modification time) is stale.
  static constexpr double kCacheLifetimeSeconds = 600.0;

  // `itemName` absent lists every child. The delegates must outlive the lister.
  AmazonDriveFolderLister(std::string refreshToken, std::string targetUUID, std::string metadataURL,
                          std::string folderPath, std::string folderId, std::optional<std::string> itemName,
                          AmazonDriveDelegate& amazonDriveDelegate, TargetConnectionDelegate* targetConnectionDelegate);

  [[nodiscard]] Result<std::vector<nlohmann::json>> amazonDriveItems();
  // The one child named itemName: none is -2 "Amazon Drive item
  // <folder path>/<name> not found", several -1 "multiple items named <name>
  // found at <folder path>".
  [[nodiscard]] Result<nlohmann::json> amazonDriveItem();

  static std::string cachePathForTargetUUID(const std::string& targetUUID);
  // "item_<name>" or "fulllisting" in the folder's subfolder. Characters that
  // would leave that folder ("/", a name of "." or "..") are escaped.
  static std::string cachePathForTargetUUID(const std::string& targetUUID, const std::string& folderId,
                                            const std::optional<std::string>& itemName);
  // The records of one cache file, or nullopt when it is missing, stale
  // (then deleted), unreadable or unparsable.
  static std::optional<std::vector<nlohmann::json>> cachedAmazonDriveItemsForPath(const std::string& path);
  static void clearCacheForTargetUUID(const std::string& targetUUID);
  static void clearCacheForTargetUUID(const std::string& targetUUID, const std::string& folderId);

  // Percent-escapes as UTF-8 everything but A-Z a-z 0-9 - . _ ~ and "+".
  static std::string escapedQueryValue(std::string_view text);

 private:
  // One pass: the cached listing, or every page from the service (cached
  // afterwards); amazonDriveItems restarts it when the total is off.
  [[nodiscard]] Result<std::vector<nlohmann::json>> listItemsOnce();
  [[nodiscard]] Result<std::vector<nlohmann::json>> nextPage();
  std::optional<std::vector<nlohmann::json>> cachedAmazonDriveItems();
  [[nodiscard]] Result<void> cacheAmazonDriveItems(const std::vector<nlohmann::json>& items);

  std::string refreshToken_;
  std::string targetUUID_;
  std::string metadataURL_;
  std::string folderPath_;
  std::string folderId_;
  std::optional<std::string> itemName_;
  AmazonDriveDelegate& amazonDriveDelegate_;
  TargetConnectionDelegate* targetConnectionDelegate_;
  std::optional<std::string> nextToken_;
  std::string cachePath_;
  std::optional<std::size_t> expectedTotal_;
};

}  // namespace vog
