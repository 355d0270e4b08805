// Moves the standalone objects of one computer at a Dropbox destination from
// the older two-level layout ("objects/<2>/<2>/<36>") to the current one
// ("objects/<2>/<38>") once, then writes the marker
// "<prefix>/<computer UUID>/objectsversion.json" holding {"objects_version": 3}
// so that later jobs skip the work. Flat "objects/<40>" files are left where
// they are: the storage layer still reads them. The local object-list cache
// is rebuilt before the marker is written. The status text goes to the job
// owner once, just before the first move. Made per job by
// ObjectLayoutMigrator::newMigratorForTargetType and used once, on the
// engine thread.
#pragma once
#include <memory>
#include <optional>
#include <string>

#include "destinations/dropbox/DropboxRemoteFS.h"
#include "engine/ObjectLayoutMigrator.h"

namespace vog {

class DropboxObjectMigrator final : public ObjectLayoutMigrator {
 public:
  static constexpr std::string_view errorDomain() { return "DropboxObjectMigratorErrorDomain"; }
  static constexpr std::string_view kStatusMessage =
      "Migrating Vog's Dropbox data to a more efficient structure (one-time, long operation)";
  static constexpr std::int64_t kCurrentObjectsVersion = 3;

  [[nodiscard]] Result<void> migrate(const Target& target, const std::string& computerUUID,
                                     TargetConnectionDelegate* targetConnectionDelegate,
                                     CommitterDelegate& committerDelegate, std::uint32_t targetUID,
                                     std::uint32_t targetGID) override;

 private:
  [[nodiscard]] Result<std::int64_t> objectsVersion();
  [[nodiscard]] Result<void> storeObjectsVersion();
  [[nodiscard]] Result<void> migrateSubdirectory(const std::string& name);
  [[nodiscard]] Result<void> migrateSubdirectoryItem(const std::string& name, const std::string& item);
  [[nodiscard]] Result<void> updateStatusMessage();
  [[nodiscard]] Result<void> rewriteTargetObjectSetCache();

  std::optional<Target> target_;
  std::string computerUUID_;
  TargetConnectionDelegate* targetConnectionDelegate_ = nullptr;
  CommitterDelegate* committerDelegate_ = nullptr;
  std::uint32_t uid_ = 0;  // the job's user and group; the caches take the process-wide owner
  std::uint32_t gid_ = 0;
  std::unique_ptr<DropboxRemoteFS> dropboxRemoteFS_;
  std::string objectsDir_;
  std::string objectsVersionPath_;
  bool updatedCommitterStatusMessage_ = false;
  // A refused status text ends the migration without the marker.
  std::optional<Error> statusRefusal_;
};

}  // namespace vog
