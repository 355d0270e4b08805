/*
 * Moves objects named by 40 characters directly in a computer's objects folder into subfolders
 * named by their first two characters. migrate() sets the members the helpers read, compares the
 * stored version with the current one, and then lists the folder once. Long names go to
 * migrateFile(), two-character folders to finishInterruptedMoves(). After the loop the object set
 * is rebuilt and then the version file is written.
 */
#include "engine/AmazonDriveObjectMigrator.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "groundwork/shared/JSON.h"
#include "groundwork/shared/Log.h"
#include "groundwork/shared/Try.h"
#include "repository/BlobKey.h"
#include "repository/TargetObjectSet.h"

namespace vog {

namespace {

// Empty for a root endpoint, so that the paths built from it start with one slash.
std::string prefixOf(const Target& target) {
  const std::string& path = target.endpoint().path();
  return path == "/" ? std::string() : path;
}

}  // namespace

std::string AmazonDriveObjectMigrator::objectsDir(const Target& target, const std::string& computerUUID) {
  return prefixOf(target) + fmt::format("/{}/objects", computerUUID);
}

std::string AmazonDriveObjectMigrator::objectsVersionPath(const Target& target, const std::string& computerUUID) {
  return prefixOf(target) + fmt::format("/{}/objectsversion.json", computerUUID);
}

// A failed read, bad JSON and a missing or non-numeric value all come back as errors. The number
// is read as a double and truncated, so 2 and 2.0 both give 2.
Result<std::int64_t> AmazonDriveObjectMigrator::objectsVersion() {
  VOG_TRY(data, remoteFS_->contentsOfFileAtPath(objectsVersionPath_, nullptr, targetConnectionDelegate_));
  VOG_TRY(doc, JSON::JSONValue(std::string_view(reinterpret_cast<const char*>(data.data()), data.size())));
  if (!doc.is_object() || !doc.contains("objects_version") || !doc["objects_version"].is_number())
    return fail(errorDomain(), ErrorCode::General,
                fmt::format("objects_version value not found in {}", objectsVersionPath_));
  return static_cast<std::int64_t>(doc["objects_version"].get<double>());
}

Result<void> AmazonDriveObjectMigrator::storeObjectsVersion() {
  VOG_TRY(text, JSON::JSONRepresentation(nlohmann::json{{"objects_version", kCurrentObjectsVersion}}));
  return remoteFS_->writeData(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()),
                              objectsVersionPath_, nullptr, targetConnectionDelegate_);
}

// The name needs at least two characters, or substr throws; migrate() passes only names of 40. A
// name "ab12..." goes to "ab/12...", the file name keeping the other 38 characters.
Result<void> AmazonDriveObjectMigrator::migrateFile(const std::string& name) {
  const std::string from = fmt::format("{}/{}", objectsDir_, name);
  const std::string to = fmt::format("{}/{}/{}", objectsDir_, name.substr(0, 2), name.substr(2));
  return remoteFS_->moveObjectAtPath(from, to, targetConnectionDelegate_);
}

// A move is two calls (new folder, then the shorter name); an object whose
// move was cut between them sits at objects/<2>/<40>, where no reader looks.
Result<void> AmazonDriveObjectMigrator::finishInterruptedMoves(const std::string& folderName) {
  const std::string folder = fmt::format("{}/{}", objectsDir_, folderName);
  VOG_TRY(names, remoteFS_->contentsOfDirectoryAtPath(folder, targetConnectionDelegate_));
  for (const std::string& name : names) {
    // In folder "ab" only a 40-character name starting with "ab" is still to be shortened.
    // Finished objects have 38 characters and are skipped, so going through the folder again
    // leaves them alone.
    if (name.size() != 40 || !name.starts_with(folderName)) continue;
    VOG_TRYV(remoteFS_->moveObjectAtPath(fmt::format("{}/{}", folder, name),
                                         fmt::format("{}/{}", folder, name.substr(2)), targetConnectionDelegate_));
  }
  return {};
}

Result<void> AmazonDriveObjectMigrator::rewriteTargetObjectSetCache(const Target& target,
                                                                    const std::string& computerUUID) {
  VOG_TRYV(TargetObjectSet::create(target, StorageType::S3, computerUUID, true, targetConnectionDelegate_));
  return {};
}

Result<void> AmazonDriveObjectMigrator::migrate(const Target& target, const std::string& computerUUID,
                                                TargetConnectionDelegate* targetConnectionDelegate,
                                                CommitterDelegate& /*committerDelegate*/, std::uint32_t /*targetUID*/,
                                                std::uint32_t /*targetGID*/) {
  // The helpers below take no paths or delegate of their own, so these four members must be set
  // before the first of them is called.
  remoteFS_ = std::make_unique<AmazonDriveRemoteFS>(target);
  targetConnectionDelegate_ = targetConnectionDelegate;
  objectsDir_ = objectsDir(target, computerUUID);
  objectsVersionPath_ = objectsVersionPath(target, computerUUID);

  auto version = objectsVersion();
  // An unreadable version is logged and handled like an old one. Repeating the walk is harmless,
  // since objects already moved no longer show up here under 40 characters.
  if (!version) {
    LogError("failed to read objects version: {}", version.error().localizedDescription());
  } else if (*version == kCurrentObjectsVersion) {
    LogDetail("Amazon Drive object version is current; nothing to migrate");
    return {};
  }

  VOG_TRY(names, remoteFS_->contentsOfDirectoryAtPath(objectsDir_, targetConnectionDelegate_));
  // Starts as success, so a folder with nothing to move ends without an error.
  Result<void> walk;
  // The names were listed before the first move, so subfolders that the moves create are not
  // visited in this run.
  for (const std::string& name : names) {
    if (name.size() == 40) {
      walk = migrateFile(name);
    } else if (name.size() == 2) {
      walk = finishInterruptedMoves(name);
    } else {
      LogDebug("not moving {}", fmt::format("{}/{}", objectsDir_, name));
    }
    if (!walk) break;
  }

  // An error here returns before the version is written, so the next run does not take the early
  // exit on its account.
  VOG_TRYV(rewriteTargetObjectSetCache(target, computerUUID));
  VOG_TRYV(storeObjectsVersion());
  return walk;
}

}  // namespace vog
