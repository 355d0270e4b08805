// Moves one computer's standalone objects at an SFTP destination from the
// older layouts (objects/<40 hex> and objects/<2>/<2>/<36>) into the current
// one (objects/<2>/<38>), once: afterwards the marker
// "<prefix>/<computer UUID>/objectsversion.json" holds {"objects_version": 3}
// and later jobs skip the walk. Objects already in the current layout are
// left alone, so an interrupted walk resumes where it stopped; objects the
// walk never reached stay readable through the storage layer's older paths.
// Since every job of an SFTP destination starts here, it first has the
// connection clean up after the computer's earlier runs (temporaries of
// interrupted uploads, folder rights). Runs on the job's engine thread over its own connection; no locks.
#pragma once
#include <memory>
#include <optional>
#include <string>

#include "destinations/sftp/SFTPRemoteFS.h"
#include "engine/ObjectLayoutMigrator.h"

namespace vog {

class SFTPObjectMigrator final : public ObjectLayoutMigrator {
 public:
  static constexpr std::string_view kErrorDomain = "SFTPObjectMigratorErrorDomain";
  static constexpr int kCurrentObjectsVersion = 3;

  static std::string errorDomain() { return std::string(kErrorDomain); }

  // The job's destination and computer; targetUID and targetGID are not used
  // (nothing local is written).
  Result<void> migrate(const Target& target, const std::string& computerUUID,
                       TargetConnectionDelegate* targetConnectionDelegate, CommitterDelegate& committerDelegate,
                       std::uint32_t targetUID, std::uint32_t targetGID) override;

  // "<objects folder>/<first 2>/<last 38>"; -1 "sha1 length <length> is not 40" for another length.
  [[nodiscard]] static Result<std::string> finalObjectPathForSHA1(const std::string& objectsDir,
                                                                  const std::string& sha1);

 private:
  Result<int> objectsVersion();
  Result<void> storeObjectsVersion();
  Result<void> migrateSubdirectory(const std::string& subdirectory);
  Result<void> migrateSubdirectoryItem(const std::string& subdirectory, const std::string& item);
  Result<void> updateStatusMessage();

  std::unique_ptr<SFTPRemoteFS> sftpRemoteFS_;
  TargetConnectionDelegate* targetConnectionDelegate_ = nullptr;
  CommitterDelegate* committerDelegate_ = nullptr;
  std::string objectsDir_;
  std::string objectsVersionPath_;
  bool updatedCommitterStatusMessage_ = false;
  bool statusRefused_ = false;
};

}  // namespace vog
