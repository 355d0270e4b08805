/*
 * Moves objects on an SFTP destination into the layout objects/<first 2 characters>/<other 38>.
 * Two older layouts are recognised by name length alone: 40-character files directly under
 * objects, and files two folder levels down. migrate sets the members that the helpers use,
 * returns early when the version file holds the current version, and otherwise walks the objects
 * folder, renaming as it goes. The status text goes out before the first rename, so a run whose
 * text is refused has moved nothing.
 */
#include <nlohmann/json.hpp>

#include "engine/SFTPObjectMigrator.h"

#include <fmt/format.h>

#include "destinations/UUIDShape.h"
#include "destinations/sftp/SFTPTargetConnection.h"
#include "groundwork/shared/JSON.h"
#include "groundwork/shared/Log.h"
#include "groundwork/shared/Try.h"

namespace vog {
namespace {

}  // namespace

// For a name starting "abcd" the result is objectsDir/ab/cd followed by the other 36 characters.
// Only the length is checked, not that the characters are hexadecimal.
Result<std::string> SFTPObjectMigrator::finalObjectPathForSHA1(const std::string& objectsDir, const std::string& sha1) {
  if (sha1.size() != 40)
    return fail(kErrorDomain, -1, fmt::format("sha1 length {} is not 40", static_cast<long>(sha1.size())));
  return fmt::format("{}/{}/{}", objectsDir, sha1.substr(0, 2), sha1.substr(2));
}

Result<void> SFTPObjectMigrator::migrate(const Target& target, const std::string& computerUUID,
                                         TargetConnectionDelegate* targetConnectionDelegate,
                                         CommitterDelegate& committerDelegate, std::uint32_t, std::uint32_t) {
  // Checked before the UUID becomes part of any remote path.
  VOG_TRYV(UUIDShape::check(computerUUID, "computer UUID", kErrorDomain));
  // An endpoint at the root gives an empty prefix, so paths start "/<UUID>" and not "//<UUID>".
  const std::string prefix = target.endpoint().path() == "/" ? "" : target.endpoint().path();
  sftpRemoteFS_ = std::make_unique<SFTPRemoteFS>(target, SFTPTargetConnection::tempDirForEndpoint(target.endpoint()));
  targetConnectionDelegate_ = targetConnectionDelegate;
  committerDelegate_ = &committerDelegate;
  objectsDir_ = fmt::format("{}/{}/objects", prefix, computerUUID);
  objectsVersionPath_ = fmt::format("{}/{}/objectsversion.json", prefix, computerUUID);
  // Reset for each run, so that a reused object sends its status text again.
  updatedCommitterStatusMessage_ = false;
  statusRefused_ = false;

  // Every job of the computer passes here first: the moment to clear what
  // interrupted uploads of earlier runs left behind.
  if (auto cleaned = sftpRemoteFS_->cleanUpForComputer(computerUUID, targetConnectionDelegate_); !cleaned)
    LogError("failed to clean up the temporary files of computer {}: {}", computerUUID,
             cleaned.error().localizedDescription());

  // A version that cannot be read, for instance because the file does not exist, is logged and
  // treated as not current: the walk goes ahead.
  auto version = objectsVersion();
  if (!version) {
    LogError("failed to read objects version: {}", version.error().localizedDescription());
  } else if (*version == kCurrentObjectsVersion) {
    LogDetail("SFTP object version is current; nothing to migrate");
    return {};
  }

  // If this listing fails, migrate returns before the version file is written.
  VOG_TRY(names, sftpRemoteFS_->contentsOfDirectoryAtPath(objectsDir_, targetConnectionDelegate_));
  Result<void> walked;
  for (const std::string& name : names) {
    const std::string path = objectsDir_ + "/" + name;
    // The length tells the cases apart: 40 is a whole SHA-1 still to be moved, 2 is a prefix
    // folder that may hold a second level, and anything else is left in place.
    if (name.size() == 40) {
      auto finalPath = finalObjectPathForSHA1(objectsDir_, name);
      if (!finalPath) {
        walked = fail(finalPath.error());
        break;
      }
      walked = updateStatusMessage();
      if (walked) walked = sftpRemoteFS_->renameObjectAtPath(path, *finalPath, targetConnectionDelegate_);
    } else if (name.size() == 2) {
      walked = migrateSubdirectory(path);
    } else {
      LogDebug("not moving {}", path);
    }
    if (!walked) break;
  }
  // A refused status text ends the migration without a marker: the next job tries again.
  if (!walked && statusRefused_) return walked;
  auto stored = storeObjectsVersion();
  if (!walked) return walked;
  return stored;
}

Result<int> SFTPObjectMigrator::objectsVersion() {
  VOG_TRY(data, sftpRemoteFS_->contentsOfFileAtPath(objectsVersionPath_, nullptr, targetConnectionDelegate_));
  VOG_TRY(value, JSON::JSONValue(std::string_view(reinterpret_cast<const char*>(data.data()), data.size())));
  if (!value.is_object() || !value.contains("objects_version") || !value["objects_version"].is_number())
    return fail(kErrorDomain, -1, fmt::format("objects_version value not found in {}", objectsVersionPath_));
  // Read as a double and then truncated, so 2 and 2.0 give the same version.
  return static_cast<int>(value["objects_version"].get<double>());
}

Result<void> SFTPObjectMigrator::storeObjectsVersion() {
  VOG_TRY(text, JSON::JSONRepresentation(nlohmann::json{{"objects_version", kCurrentObjectsVersion}}));
  Bytes data(text.begin(), text.end());
  return sftpRemoteFS_->writeData(data, objectsVersionPath_, nullptr, targetConnectionDelegate_);
}

// Handles one first-level folder, such as objects/ab, and stops at the first item that fails.
Result<void> SFTPObjectMigrator::migrateSubdirectory(const std::string& subdirectory) {
  VOG_TRY(names, sftpRemoteFS_->contentsOfDirectoryAtPath(subdirectory, targetConnectionDelegate_));
  for (const std::string& name : names) {
    // Two characters: a second folder level of the older layout; objects
    // already in the current layout (38 characters) stay where they are.
    if (name.size() != 2) continue;
    VOG_TRYV(migrateSubdirectoryItem(subdirectory, name));
  }
  return {};
}

// Flattens one second-level folder: objects/ab/cd/<36 characters> becomes objects/ab/cd<36
// characters>, and 2 + 2 + 36 makes up the 40 of the SHA-1.
Result<void> SFTPObjectMigrator::migrateSubdirectoryItem(const std::string& subdirectory, const std::string& item) {
  const std::string folder = subdirectory + "/" + item;
  VOG_TRY(names, sftpRemoteFS_->contentsOfDirectoryAtPath(folder, targetConnectionDelegate_));
  for (const std::string& name : names) {
    // An unexpected name ends the walk here; objects renamed before it stay at their new paths.
    if (name.size() != 36)
      return fail(kErrorDomain, -1,
                  fmt::format("unexpected item '{}' in {} (expected 36-character filename)", name, folder));
    VOG_TRYV(updateStatusMessage());
    const std::string to = fmt::format("{}/{}{}", subdirectory, item, name);
    VOG_TRYV(sftpRemoteFS_->renameObjectAtPath(folder + "/" + name, to, targetConnectionDelegate_));
  }
  // By now every listed object has been moved out, so a folder that cannot be removed is logged
  // and does not fail the migration.
  if (auto removed = sftpRemoteFS_->removeItemAtPath(folder, targetConnectionDelegate_); !removed)
    LogError("failed to remove directory {}: {}", folder, removed.error().localizedDescription());
  return {};
}

// Runs before every rename but tells the delegate once per run. The flag is set only after the
// delegate accepts; a refusal sets statusRefused_, by which migrate tells it from a failed rename.
Result<void> SFTPObjectMigrator::updateStatusMessage() {
  if (updatedCommitterStatusMessage_) return {};
  if (auto told = committerDelegate_->committerStatusMessageDidChange("Migrating SFTP objects to subdirectories");
      !told) {
    statusRefused_ = true;
    return told;
  }
  updatedCommitterStatusMessage_ = true;
  return {};
}

}  // namespace vog
