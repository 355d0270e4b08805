/*
 * Stores one account's addresses and root folder identifier as a JSON object with three string
 * members, one file for each destination UUID. save and endpointForTargetUUID share one path
 * function and must agree on the member names, or a saved record no longer loads. The UUID is not
 * in the JSON; the caller supplies it again on loading. Nothing is kept in memory between calls,
 * so a load opens the file anew.
 */
#include <nlohmann/json.hpp>

#include "destinations/amazondrive/AmazonDriveEndpoint.h"

#include <cerrno>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "groundwork/io/Streams.h"
#include "groundwork/io/UTF8Text.h"
#include "groundwork/shared/CacheOwnership.h"
#include "groundwork/shared/FileManagerAdditions.h"
#include "groundwork/shared/JSON.h"
#include "groundwork/shared/ProviderErrorDomains.h"
#include "groundwork/shared/Try.h"
#include "groundwork/shared/UserLibrary.h"

namespace vog {

AmazonDriveEndpoint::AmazonDriveEndpoint(std::string targetUUID, std::string metadataURL, std::string contentURL,
                                         std::string rootFolderId)
    : targetUUID_(std::move(targetUUID)),
      metadataURL_(std::move(metadataURL)),
      contentURL_(std::move(contentURL)),
      rootFolderId_(std::move(rootFolderId)) {}

std::string AmazonDriveEndpoint::endpointsFileForTargetUUID(const std::string& targetUUID) {
  return fmt::format("{}/{}/amazon_drive_endpoint", UserLibrary::vogCachePath(), targetUUID);
}

Result<AmazonDriveEndpoint> AmazonDriveEndpoint::endpointForTargetUUID(const std::string& targetUUID) {
  const std::string path = endpointsFileForTargetUUID(targetUUID);
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    // Absence has its own code, so a caller can tell a destination without a record from a file
    // that exists but cannot be opened, for example for lack of permission.
    if (errno == ENOENT) return fail(kAmazonDriveErrorDomain, ErrorCode::NotFound, fmt::format("{} not found", path));
    return fail(unixError(errno, fmt::format("open {}", path)));
  }
  std::ostringstream text;
  text << in.rdbuf();
  const std::string contents = text.str();
  if (!UTF8Text::isValid(contents))
    return fail(kAmazonDriveErrorDomain, ErrorCode::General, fmt::format("contents of {} not a UTF8 string", path));
  VOG_TRY(doc, JSON::JSONValue(contents));
  // Gives nothing for a document that is not an object, a missing key or a value that is not a
  // string, so a malformed record ends in an error below instead of a JSON type exception.
  auto member = [&](const char* key) -> std::optional<std::string> {
    if (!doc.is_object() || !doc.contains(key) || !doc[key].is_string()) return std::nullopt;
    return doc[key].get<std::string>();
  };
  auto metadata = member("metadataURL");
  auto content = member("contentURL");
  auto root = member("rootFolderId");
  // All or nothing: one absent member rejects the whole record.
  if (!metadata || !content || !root)
    return fail(JSON::errorDomain(), ErrorCode::General, fmt::format("{} lacks an endpoint member", path));
  return AmazonDriveEndpoint(targetUUID, *metadata, *content, *root);
}

Result<void> AmazonDriveEndpoint::save() const {
  nlohmann::json doc = {{"metadataURL", metadataURL_}, {"contentURL", contentURL_}, {"rootFolderId", rootFolderId_}};
  VOG_TRY(text, JSON::JSONRepresentation(doc));
  const std::string path = endpointsFileForTargetUUID(targetUUID_);
  const uid_t uid = CacheOwnership::shared().uid();
  const gid_t gid = CacheOwnership::shared().gid();
  // The destination's folder may not exist before the first save, so it has to be made before the
  // write.
  VOG_TRYV(FileManagerAdditions::ensureParentPathExistsForPath(path, uid, gid));
  return Streams::writeData(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()), path, uid, gid);
}

}  // namespace vog
