// BackupSet is one computer's backups at one destination, with the parsed
// computer information when it could be read: a maintenance tool that lists
// a destination's computers, confirms an encryption password against a
// stored commit, reads the cached size summary and deletes the computer's
// objects. Nothing in the agent uses it. Values; one thread at a time.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "destinations/Target.h"
#include "groundwork/remote/TargetConnectionDelegate.h"
#include "groundwork/shared/Date.h"
#include "groundwork/shared/Error.h"
#include "repository/UserAndComputer.h"

namespace vog {

class BackupSet {
 public:
  static constexpr std::string_view errorDomain() { return "BackupSetErrorDomain"; }

  BackupSet(Target target, std::string computerUUID, std::optional<UserAndComputer> uac);

  // Every computer at the destination, sorted by description. A computer
  // whose information cannot be read or parsed is kept without it; only a
  // failure to list the computers fails.
  [[nodiscard]] static Result<std::vector<BackupSet>> allBackupSetsForTarget(const Target& target,
                                                                             TargetConnectionDelegate* delegate);

  const Target& target() const { return target_; }
  const std::string& computerUUID() const { return computerUUID_; }
  const std::optional<UserAndComputer>& userAndComputer() const { return uac_; }
  // "<computer> : <user> (<UUID>)", or "unknown computer : <UUID>".
  std::string description() const;

  // Whether the password opens this computer's backups: the creation date of
  // the first folder's head commit, or none (with success) when no folder
  // has a head to check against.
  [[nodiscard]] Result<std::optional<Date>> confirmEncryptionKey(std::string_view encryptionPassword,
                                                                 TargetConnectionDelegate* delegate) const;
  // "totalSize" of "<cache>/<target UUID>/<computer UUID>/totalsize.json";
  // -2 "sizes file not found" without it.
  [[nodiscard]] Result<std::uint64_t> size() const;
  // Deletes every object of the computer at the destination.
  [[nodiscard]] Result<void> deleteFromAWS() const;

 private:
  Target target_;
  std::string computerUUID_;
  std::optional<UserAndComputer> uac_;
};

}  // namespace vog
