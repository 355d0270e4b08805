// Moves a computer's standalone objects at an Amazon Drive destination from
// the flat layout "objects/<40 hex>" to the current "objects/<2>/<38>" once,
// rebuilds the local object list, and then writes the marker
// "<prefix>/<computer UUID>/objectsversion.json" ({"objects_version": 3}) so
// that later jobs skip the walk. No destination type registers it; it is
// made directly by whoever wants Amazon Drive objects migrated. Runs on the
// job's engine thread over its own connection; sends no status text.
#pragma once
#include <memory>
#include <optional>
#include <string>

#include "destinations/amazondrive/AmazonDriveRemoteFS.h"
#include "engine/ObjectLayoutMigrator.h"

namespace vog {

class AmazonDriveObjectMigrator final : public ObjectLayoutMigrator {
 public:
  static constexpr std::string_view errorDomain() { return "AmazonDriveObjectMigratorErrorDomain"; }
  static constexpr std::int64_t kCurrentObjectsVersion = 3;

  // Walks the objects folder unless the marker says 3. Answers success only
  // when the walk, the object-list rebuild and the marker write all
  // succeeded; the marker is written after a failed walk too (the storage
  // layer still reads objects left in the flat layout), but not when the
  // objects folder could not be listed or the object list not rebuilt.
  [[nodiscard]] Result<void> migrate(const Target& target, const std::string& computerUUID,
                                     TargetConnectionDelegate* targetConnectionDelegate,
                                     CommitterDelegate& committerDelegate, std::uint32_t targetUID,
                                     std::uint32_t targetGID) override;

  // "<prefix>/<computer UUID>/objects" and ".../objectsversion.json", the
  // prefix being the endpoint's path, empty when it is "/".
  static std::string objectsDir(const Target& target, const std::string& computerUUID);
  static std::string objectsVersionPath(const Target& target, const std::string& computerUUID);

 private:
  [[nodiscard]] Result<std::int64_t> objectsVersion();
  [[nodiscard]] Result<void> storeObjectsVersion();
  [[nodiscard]] Result<void> migrateFile(const std::string& name);
  [[nodiscard]] Result<void> finishInterruptedMoves(const std::string& folderName);
  [[nodiscard]] Result<void> rewriteTargetObjectSetCache(const Target& target, const std::string& computerUUID);

  std::unique_ptr<AmazonDriveRemoteFS> remoteFS_;
  TargetConnectionDelegate* targetConnectionDelegate_ = nullptr;
  std::string objectsDir_;
  std::string objectsVersionPath_;
};

}  // namespace vog
