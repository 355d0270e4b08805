#include "engine/DropboxObjectMigrator.h"

#include <charconv>

#include <fmt/format.h>

#include "destinations/UUIDShape.h"
#include "groundwork/shared/JSON.h"
#include "groundwork/shared/Log.h"
#include "repository/BlobKey.h"
#include "repository/TargetObjectSet.h"

namespace vog {

Result<void> DropboxObjectMigrator::migrate(const Target& target, const std::string& computerUUID,
                                            TargetConnectionDelegate* targetConnectionDelegate,
                                            CommitterDelegate& committerDelegate, std::uint32_t targetUID,
                                            std::uint32_t targetGID) {
  if (auto checked = UUIDShape::check(computerUUID, "computer UUID", errorDomain()); !checked)
    return fail(checked.error());
  target_ = target;
  computerUUID_ = computerUUID;
  targetConnectionDelegate_ = targetConnectionDelegate;
  committerDelegate_ = &committerDelegate;
  uid_ = targetUID;
  gid_ = targetGID;
  dropboxRemoteFS_ = std::make_unique<DropboxRemoteFS>(target);
  const std::string& endpointPath = target.endpoint().path();
  const std::string prefix = endpointPath == "/" ? std::string() : endpointPath;
  objectsDir_ = fmt::format("{}/{}/objects", prefix, computerUUID);
  objectsVersionPath_ = fmt::format("{}/{}/objectsversion.json", prefix, computerUUID);

  auto version = objectsVersion();
  if (!version) {
    LogError("failed to read objects version: {}", version.error().description());
  } else if (*version == kCurrentObjectsVersion) {
    LogDetail("Dropbox object version is current; nothing to migrate");
    return {};
  }

  auto names = dropboxRemoteFS_->contentsOfDirectoryAtPath(objectsDir_, targetConnectionDelegate_);
  if (!names) return fail(names.error());
  Result<void> walk;
  for (const std::string& name : *names) {
    if (name.size() == 2) {
      walk = migrateSubdirectory(name);
      if (!walk) break;
    } else {
      LogDebug("not moving {}/{}", objectsDir_, name);
    }
  }
  if (statusRefusal_) return fail(*statusRefusal_);

  // The object list must show the new paths before later jobs trust the marker.
  if (auto rebuilt = rewriteTargetObjectSetCache(); !rebuilt) return fail(rebuilt.error());
  auto stored = storeObjectsVersion();
  if (!walk) return fail(walk.error());
  return stored;
}

Result<std::int64_t> DropboxObjectMigrator::objectsVersion() {
  auto data = dropboxRemoteFS_->contentsOfFileAtPath(objectsVersionPath_, nullptr, targetConnectionDelegate_);
  if (!data) return fail(data.error());
  auto value = JSON::JSONValue(std::string_view(reinterpret_cast<const char*>(data->data()), data->size()));
  if (!value) return fail(value.error());
  auto it = value->is_object() ? value->find("objects_version") : value->end();
  if (value->is_object() && it != value->end()) {
    // The integer value of what is there, as older writers may have left a
    // number in another form.
    if (it->is_number_integer()) return it->get<std::int64_t>();
    if (it->is_number_float()) return static_cast<std::int64_t>(it->get<double>());
    if (it->is_string()) {
      const std::string& text = it->get_ref<const std::string&>();
      std::int64_t number = 0;
      auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), number);
      if (ec == std::errc() && end == text.data() + text.size()) return number;
    }
  }
  return fail(errorDomain(), ErrorCode::General,
              fmt::format("objects_version value not found in {}", objectsVersionPath_));
}

Result<void> DropboxObjectMigrator::storeObjectsVersion() {
  auto text = JSON::JSONRepresentation(nlohmann::json{{"objects_version", kCurrentObjectsVersion}});
  if (!text) return fail(text.error());
  const Bytes data(text->begin(), text->end());
  return dropboxRemoteFS_->writeData(data, objectsVersionPath_, nullptr, targetConnectionDelegate_);
}

Result<void> DropboxObjectMigrator::migrateSubdirectory(const std::string& name) {
  auto items = dropboxRemoteFS_->contentsOfDirectoryAtPath(fmt::format("{}/{}", objectsDir_, name),
                                                           targetConnectionDelegate_);
  if (!items) return fail(items.error());
  for (const std::string& item : *items) {
    // Names of another length (objects already in the current layout) stay.
    if (item.size() != 2) continue;
    if (auto moved = migrateSubdirectoryItem(name, item); !moved) return moved;
  }
  return {};
}

Result<void> DropboxObjectMigrator::migrateSubdirectoryItem(const std::string& name, const std::string& item) {
  const std::string folder = fmt::format("{}/{}/{}", objectsDir_, name, item);
  auto objects = dropboxRemoteFS_->contentsOfDirectoryAtPath(folder, targetConnectionDelegate_);
  if (!objects) return fail(objects.error());
  for (const std::string& object : *objects) {
    if (object.size() != 36) {
      return fail(errorDomain(), ErrorCode::General,
                  fmt::format("unexpected item '{}' in {} (expected 36-character filename)", object, folder));
    }
    if (auto status = updateStatusMessage(); !status) return status;
    const std::string from = fmt::format("{}/{}", folder, object);
    const std::string to = fmt::format("{}/{}/{}{}", objectsDir_, name, item, object);
    if (auto moved = dropboxRemoteFS_->moveObjectAtPath(from, to, targetConnectionDelegate_); !moved) return moved;
  }
  if (auto removed = dropboxRemoteFS_->removeItemAtPath(folder, targetConnectionDelegate_); !removed)
    LogError("failed to remove directory {}: {}", folder, removed.error().description());
  return {};
}

Result<void> DropboxObjectMigrator::updateStatusMessage() {
  if (updatedCommitterStatusMessage_) return {};
  if (auto told = committerDelegate_->committerStatusMessageDidChange(std::string(kStatusMessage)); !told) {
    statusRefusal_ = told.error();
    return told;
  }
  updatedCommitterStatusMessage_ = true;
  return {};
}

Result<void> DropboxObjectMigrator::rewriteTargetObjectSetCache() {
  auto set = TargetObjectSet::create(*target_, StorageType::S3, computerUUID_, true, targetConnectionDelegate_);
  if (!set) return fail(set.error());
  return {};
}

}  // namespace vog
