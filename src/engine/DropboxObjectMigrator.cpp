/*
 * Moves remote objects one directory level up, but only when the stored version number is not the
 * current one. migrate fills in the paths, the delegates and the remote file system first; the
 * private methods read these members and depend on that order. The walk lists one directory level
 * at a time, down to the files, and an error in a listing or a move travels back up to the loop in
 * migrate. A refusal by the committer delegate is also kept in a member, so that migrate can tell
 * it from a storage error.
 */
#include "engine/DropboxObjectMigrator.h"

#include <charconv>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "destinations/UUIDShape.h"
#include "groundwork/shared/JSON.h"
#include "groundwork/shared/Log.h"
#include "groundwork/shared/Try.h"
#include "repository/BlobKey.h"
#include "repository/TargetObjectSet.h"

namespace vog {

Result<void> DropboxObjectMigrator::migrate(const Target& target, const std::string& computerUUID,
                                            TargetConnectionDelegate* targetConnectionDelegate,
                                            CommitterDelegate& committerDelegate, std::uint32_t targetUID,
                                            std::uint32_t targetGID) {
  // The UUID becomes a path component of what is moved and removed below, so its shape is checked
  // before any state is set or any remote call is made.
  VOG_TRYV(UUIDShape::check(computerUUID, "computer UUID", errorDomain()));
  target_ = target;
  computerUUID_ = computerUUID;
  targetConnectionDelegate_ = targetConnectionDelegate;
  committerDelegate_ = &committerDelegate;
  uid_ = targetUID;
  gid_ = targetGID;
  dropboxRemoteFS_ = std::make_unique<DropboxRemoteFS>(target);
  const std::string& endpointPath = target.endpoint().path();
  // An endpoint path of "/" becomes an empty prefix, as the formats below add their own slash: "/"
  // gives "/<UUID>/objects" and not "//<UUID>/objects", while "/backup" gives
  // "/backup/<UUID>/objects".
  const std::string prefix = endpointPath == "/" ? std::string() : endpointPath;
  objectsDir_ = fmt::format("{}/{}/objects", prefix, computerUUID);
  objectsVersionPath_ = fmt::format("{}/{}/objectsversion.json", prefix, computerUUID);

  auto version = objectsVersion();
  if (!version) {
    // An unreadable version is treated like an old one: the walk goes ahead, and it finds nothing
    // to move where the objects are already in place.
    LogError("failed to read objects version: {}", version.error().description());
  } else if (*version == kCurrentObjectsVersion) {
    LogDetail("Dropbox object version is current; nothing to migrate");
    return {};
  }

  // If this listing fails, migrate returns before a move, a cache rebuild or a new marker.
  VOG_TRY(names, dropboxRemoteFS_->contentsOfDirectoryAtPath(objectsDir_, targetConnectionDelegate_));
  Result<void> walk;
  for (const std::string& name : names) {
    if (name.size() == 2) {
      walk = migrateSubdirectory(name);
      if (!walk) break;
    } else {
      LogDebug("not moving {}/{}", objectsDir_, name);
    }
  }
  if (statusRefusal_) return fail(*statusRefusal_);

  // The object list must show the new paths before later jobs trust the marker.
  VOG_TRYV(rewriteTargetObjectSetCache());
  auto stored = storeObjectsVersion();
  if (!walk) return fail(walk.error());
  return stored;
}

Result<std::int64_t> DropboxObjectMigrator::objectsVersion() {
  VOG_TRY(data, dropboxRemoteFS_->contentsOfFileAtPath(objectsVersionPath_, nullptr, targetConnectionDelegate_));
  VOG_TRY(value, JSON::JSONValue(std::string_view(reinterpret_cast<const char*>(data.data()), data.size())));
  auto it = value.is_object() ? value.find("objects_version") : value.end();
  if (value.is_object() && it != value.end()) {
    // The integer value of what is there, as older writers may have left a
    // number in another form.
    if (it->is_number_integer()) return it->get<std::int64_t>();
    // The fraction is dropped, so 3.0 and 3.7 both read as 3 and count as current.
    if (it->is_number_float()) return static_cast<std::int64_t>(it->get<double>());
    if (it->is_string()) {
      const std::string& text = it->get_ref<const std::string&>();
      std::int64_t number = 0;
      auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), number);
      // The whole string must be a number: "3" is taken, while "3x", " 3" and an empty string fall
      // through to the error below.
      if (ec == std::errc() && end == text.data() + text.size()) return number;
    }
  }
  return fail(errorDomain(), ErrorCode::General,
              fmt::format("objects_version value not found in {}", objectsVersionPath_));
}

Result<void> DropboxObjectMigrator::storeObjectsVersion() {
  VOG_TRY(text, JSON::JSONRepresentation(nlohmann::json{{"objects_version", kCurrentObjectsVersion}}));
  const Bytes data(text.begin(), text.end());
  return dropboxRemoteFS_->writeData(data, objectsVersionPath_, nullptr, targetConnectionDelegate_);
}

// Handles one first-level folder and stops at the first item that fails, leaving the later ones
// unmoved.
Result<void> DropboxObjectMigrator::migrateSubdirectory(const std::string& name) {
  VOG_TRY(items, dropboxRemoteFS_->contentsOfDirectoryAtPath(fmt::format("{}/{}", objectsDir_, name),
                                                             targetConnectionDelegate_));
  for (const std::string& item : items) {
    // Names of another length (objects already in the current layout) stay.
    if (item.size() != 2) continue;
    VOG_TRYV(migrateSubdirectoryItem(name, item));
  }
  return {};
}

// Joins the second-level folder name to the file name: for name "ab" and item "cd", "ab/cd/<36>"
// becomes "ab/cd<36>", a 38-character file name. A later walk passes over such names by their
// length, so a folder that was only partly moved can be taken up again with what is left in it.
Result<void> DropboxObjectMigrator::migrateSubdirectoryItem(const std::string& name, const std::string& item) {
  const std::string folder = fmt::format("{}/{}/{}", objectsDir_, name, item);
  VOG_TRY(objects, dropboxRemoteFS_->contentsOfDirectoryAtPath(folder, targetConnectionDelegate_));
  for (const std::string& object : objects) {
    // Checked as each object comes up, not for the folder beforehand, so objects listed earlier
    // have already moved when an unexpected name ends the walk.
    if (object.size() != 36) {
      return fail(errorDomain(), ErrorCode::General,
                  fmt::format("unexpected item '{}' in {} (expected 36-character filename)", object, folder));
    }
    VOG_TRYV(updateStatusMessage());
    const std::string from = fmt::format("{}/{}", folder, object);
    const std::string to = fmt::format("{}/{}/{}{}", objectsDir_, name, item, object);
    VOG_TRYV(dropboxRemoteFS_->moveObjectAtPath(from, to, targetConnectionDelegate_));
  }
  // Reached only after each listed object has moved, since a failure above returns first. A folder
  // that cannot be removed is only logged, as its objects are already at their new paths.
  if (auto removed = dropboxRemoteFS_->removeItemAtPath(folder, targetConnectionDelegate_); !removed)
    LogError("failed to remove directory {}: {}", folder, removed.error().description());
  return {};
}

// Called before each move but tells the delegate only once, because the flag is set after the
// delegate accepts. A computer with nothing to move gets no message.
Result<void> DropboxObjectMigrator::updateStatusMessage() {
  if (updatedCommitterStatusMessage_) return {};
  if (auto told = committerDelegate_->committerStatusMessageDidChange(std::string(kStatusMessage)); !told) {
    // Kept besides being returned, because migrate handles a refusal differently from a failed
    // move and sees only an error in both cases.
    statusRefusal_ = told.error();
    return told;
  }
  updatedCommitterStatusMessage_ = true;
  return {};
}

Result<void> DropboxObjectMigrator::rewriteTargetObjectSetCache() {
  // The object set that create returns is dropped; only its success matters here.
  VOG_TRYV(TargetObjectSet::create(*target_, StorageType::S3, computerUUID_, true, targetConnectionDelegate_));
  return {};
}

}  // namespace vog
