/*
 * Lists the computers at a destination and answers questions about one of them.
 * allBackupSetsForTarget makes one value per listed UUID over a single connection; the other
 * methods start from the destination and UUID kept in that value. confirmEncryptionKey goes to the
 * destination, size reads a local file only, and deleteFromAWS hands its work to a
 * BackupSetDeleter.
 */
#include "engine/BackupSet.h"

#include <fmt/format.h>

#include <algorithm>

#include <nlohmann/json.hpp>

#include "destinations/TargetConnection.h"
#include "engine/BackupSetDeleter.h"
#include "groundwork/shared/JSON.h"
#include "groundwork/shared/Log.h"
#include "groundwork/shared/UserLibrary.h"
#include "repository/Bucket.h"
#include "repository/LocalCacheFile.h"
#include "repository/Repo.h"
#include "groundwork/shared/Try.h"

namespace vog {

BackupSet::BackupSet(Target target, std::string computerUUID, std::optional<UserAndComputer> uac)
    : target_(std::move(target)), computerUUID_(std::move(computerUUID)), uac_(std::move(uac)) {}

Result<std::vector<BackupSet>> BackupSet::allBackupSetsForTarget(const Target& target,
                                                                 TargetConnectionDelegate* delegate) {
  VOG_TRY(connection, target.newConnection());
  VOG_TRY(uuids, connection->computerUUIDsWithDelegate(delegate));
  std::vector<BackupSet> sets;
  for (const std::string& uuid : uuids) {
    std::optional<UserAndComputer> uac;
    auto data = connection->computerInfoForComputerUUID(uuid, delegate);
    if (!data) {
      LogWarn("unable to read {} (skipping): {}", uuid, data.error().description());
    } else if (auto parsed = UserAndComputer::createWithXMLData(*data); !parsed) {
      LogError("error parsing UserAndComputer data {}: {}", uuid, parsed.error().description());
    } else {
      uac = std::move(*parsed);
    }
    // Reached after a failed read or parse too; uac is then empty and description falls back to
    // the UUID.
    sets.emplace_back(target, uuid, std::move(uac));
  }
  // Compares bytes, so case counts: "Zeus : ..." comes before "unknown computer : ...", because Z
  // (0x5A) is below u (0x75).
  std::ranges::stable_sort(sets,
                           [](const BackupSet& a, const BackupSet& b) { return a.description() < b.description(); });
  return sets;
}

std::string BackupSet::description() const {
  if (!uac_) return fmt::format("unknown computer : {}", computerUUID_);
  // A missing name leaves its place empty, but the UUID still tells such sets apart.
  return fmt::format("{} : {} ({})", uac_->computerName().value_or(""), uac_->userName().value_or(""), computerUUID_);
}

Result<std::optional<Date>> BackupSet::confirmEncryptionKey(std::string_view encryptionPassword,
                                                            TargetConnectionDelegate* delegate) const {
  VOG_TRY(list, Bucket::bucketsWithTarget(target_, computerUUID_, encryptionPassword, false, delegate));
  for (const Bucket& bucket : list.buckets) {
    VOG_TRY(repo, Repo::create(bucket, encryptionPassword, false, nullptr, nullptr, delegate, nullptr));
    auto head = repo->headBlobKey();
    if (!head) {
      // A folder without a head has nothing to test the password on, so the next one is tried.
      // Other errors end the check, as they leave the question open.
      if (head.error().code() == ErrorCode::NotFound) continue;
      return std::unexpected(head.error());
    }
    // The head commit decrypts and hashes to its key only under the right password.
    VOG_TRY(commit, repo->commitForBlobKey(*head));
    return std::optional<Date>(commit.creationDate());
  }
  // Reached when no folder had a head. The empty date means the password was not tested on a
  // commit, so callers must not read this success as a confirmation.
  LogWarn("no backups; unable to properly confirm encryption password");
  return std::optional<Date>();
}

Result<std::uint64_t> BackupSet::size() const {
  const std::string path =
      fmt::format("{}/{}/{}/totalsize.json", UserLibrary::vogCachePath(), target_.targetUUID(), computerUUID_);
  VOG_TRY(data, LocalCacheFile::read(path));
  // A missing file becomes NotFound here, while a file that exists but cannot be read has already
  // returned its own error above.
  if (!data) return fail(errorDomain(), ErrorCode::NotFound, "sizes file not found");
  VOG_TRY(json, JSON::JSONValue(std::string_view(reinterpret_cast<const char*>(data->data()), data->size())));
  // The checks run left to right before the value is used. The JSON library marks only whole
  // numbers from 0 up as unsigned, so -1, 1.5 and "12" are all refused.
  if (!json.is_object() || !json.contains("totalSize") || !json["totalSize"].is_number_unsigned()) {
    return fail(errorDomain(), ErrorCode::General, fmt::format("no totalSize in {}", path));
  }
  return json["totalSize"].get<std::uint64_t>();
}

// The deleter also removes the cache folder that holds totalsize.json, so after a success size
// answers NotFound until that file is written again.
Result<void> BackupSet::deleteFromAWS() const {
  BackupSetDeleter deleter(target_, computerUUID_);
  return deleter.deleteMatchingObjects();
}

}  // namespace vog
