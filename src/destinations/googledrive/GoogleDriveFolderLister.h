// Lists the children of one Drive folder, all of them or only those with one
// title, following the service's pages (1000 items a page), and keeps title
// look-ups in a per-destination cache of JSON files for an hour so that
// repeated path resolutions cost no requests. The cache's file and folder
// names are digests of the folder identifier and the title: nothing the
// service or a user chose becomes part of a local path. A lister belongs to
// one operation on one thread; the cache is shared by processes and written
// atomically.
#pragma once
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "destinations/oauth/GoogleDriveDelegate.h"
#include "groundwork/remote/TargetConnectionDelegate.h"
#include "groundwork/shared/Error.h"

namespace vog {

class GoogleDriveFolderLister {
 public:
  static constexpr int kMaxResults = 1000;
  static constexpr double kCacheLifetimeSeconds = 3600;

  // "<cache folder>/<targetUUID>/googledrivecache".
  static std::string cachePathForTargetUUID(std::string_view targetUUID);
  // The cache file of a folder and a title (no title: the full listing).
  static std::string cachePathForTargetUUID(std::string_view targetUUID, std::string_view folderId,
                                            const std::optional<std::string>& itemName);
  static void clearCacheForTargetUUID(std::string_view targetUUID);
  static void clearCacheForTargetUUID(std::string_view targetUUID, std::string_view folderId);

  GoogleDriveFolderLister(std::string targetUUID, std::string emailAddress, std::string refreshToken,
                          std::string folderId, std::optional<std::string> name,
                          GoogleDriveDelegate* googleDriveDelegate, TargetConnectionDelegate* targetConnectionDelegate);

  // The listing: an array of Drive item objects in the service's order.
  [[nodiscard]] Result<nlohmann::json> googleDriveItems();
  [[nodiscard]] Result<nlohmann::json> nextPage();
  [[nodiscard]] Result<nlohmann::json> cachedGoogleDriveItems();
  [[nodiscard]] Result<void> cacheGoogleDriveItems(const nlohmann::json& items);

  // The search expression's quoting of a title: "\" and "'" escaped by a backslash.
  static std::string quotedTitle(std::string_view title);

 private:
  std::string targetUUID_;
  std::string emailAddress_;
  std::string refreshToken_;
  std::string folderId_;
  std::optional<std::string> fileName_;
  GoogleDriveDelegate* googleDriveDelegate_;
  TargetConnectionDelegate* targetConnectionDelegate_;
  std::optional<std::string> pageToken_;
  std::set<std::string> seenPageTokens_;
  std::string cachePath_;
};

}  // namespace vog
