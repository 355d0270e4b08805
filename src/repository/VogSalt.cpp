#include "repository/VogSalt.h"

#include <openssl/rand.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>

#include <fmt/format.h>

#include "destinations/TargetConnection.h"
#include "destinations/UUIDShape.h"
#include "groundwork/crypto/CryptoKey.h"
#include "groundwork/keychain/AppKeychain.h"
#include "groundwork/remote/DamagedReadRetry.h"
#include "groundwork/shared/Log.h"
#include "groundwork/shared/StringExtra.h"
#include "groundwork/shared/UserLibrary.h"
#include "repository/Bucket.h"
#include "repository/Commit.h"
#include "repository/DozeImpl.h"
#include "repository/LocalCacheFile.h"
#include "repository/PackSet.h"
#include "groundwork/shared/Try.h"

namespace vog {

namespace {
// Salts confirmed at their destination while a job scope is open, by
// destination, endpoint and computer.
struct Confirmations {
  std::mutex lock;
  int openScopes = 0;
  std::map<std::string, Bytes> confirmed;
};
Confirmations& confirmations() {
  static Confirmations* shared = new Confirmations();  // never destroyed: scopes may close at exit
  return *shared;
}
std::atomic<std::uint64_t> gSaltsPutBack{0};
}  // namespace

std::uint64_t VogSalt::saltsPutBack() { return gSaltsPutBack.load(); }

VogSalt::JobScope::JobScope() {
  Confirmations& c = confirmations();
  std::lock_guard<std::mutex> guard(c.lock);
  if (c.openScopes++ == 0) c.confirmed.clear();
}

VogSalt::JobScope::~JobScope() {
  Confirmations& c = confirmations();
  std::lock_guard<std::mutex> guard(c.lock);
  if (--c.openScopes == 0) c.confirmed.clear();
}

std::string VogSalt::localPath() const {
  return fmt::format("{}/Cache.noindex/{}/{}/salt.dat", UserLibrary::vogUserLibraryPath(), target_.targetUUID(),
                     computerUUID_);
}

std::string VogSalt::confirmationKey() const {
  return fmt::format("{}\n{}\n{}", target_.targetUUID(), target_.endpoint().absoluteString(), computerUUID_);
}

Result<void> VogSalt::checkUUID() const {
  VOG_TRYV(UUIDShape::check(target_.targetUUID(), "destination UUID", errorDomain()));
  return UUIDShape::check(computerUUID_, "computer UUID", errorDomain());
}

Result<Bytes> VogSalt::destinationSalt(TargetConnection& connection, TargetConnectionDelegate* delegate) const {
  return DamagedReadRetry::run(
      fmt::format("salt of computer {}", computerUUID_),
      [&] { return connection.saltDataForComputerUUID(computerUUID_, delegate); },
      [&](Bytes& salt) -> Result<Bytes> {
        if (salt.size() == kSaltLength) return std::move(salt);
        return fail(errorDomain(), ErrorCode::General,
                    fmt::format("the salt at the destination for computer {} could not be read: {} bytes arrived, "
                                "not {}",
                                computerUUID_, salt.size(), kSaltLength));
      },
      delegate);
}

std::string VogSalt::differsText(std::span<const std::uint8_t> remote, std::span<const std::uint8_t> local) const {
  return fmt::format("salt at the destination ({}) differs from the local salt ({}) for computer {}",
                     StringExtra::hexStringWithData(remote), StringExtra::hexStringWithData(local), computerUUID_);
}

Result<void> VogSalt::compareWithDestination(TargetConnection& connection, Bytes remote,
                                             std::span<const std::uint8_t> local,
                                             TargetConnectionDelegate* delegate) const {
  if (std::ranges::equal(remote, local)) return {};
  // One answer damaged on the way must not fail the job with a false reason.
  LogWarn("salt at the destination for computer {} differs from the local one; reading it once more", computerUUID_);
  if (auto again = destinationSalt(connection, delegate)) {
    if (std::ranges::equal(*again, local)) return {};
    remote = std::move(*again);
  }
  const std::string text = differsText(remote, local);
  LogError("{}", text);
  return fail(errorDomain(), ErrorCode::General, text);
}

Result<void> VogSalt::agreeWithDestination(TargetConnection& connection, std::span<const std::uint8_t> local,
                                           TargetConnectionDelegate* delegate) const {
  auto remote = destinationSalt(connection, delegate);
  if (!remote && remote.error().code() == ErrorCode::NotFound) {
    // A proxy, an eventually consistent store or a hiccup can answer 404 for
    // a salt that is there: ask again before believing it.
    LogWarn("no salt at the destination for computer {}; asking once more", computerUUID_);
    remote = destinationSalt(connection, delegate);
  }
  if (remote) return compareWithDestination(connection, std::move(*remote), local, delegate);
  if (remote.error().code() != ErrorCode::NotFound) return std::unexpected(remote.error());

  // Putting a salt there is sound only where nothing is encrypted under
  // another one; the write itself never replaces a salt that is there.
  VOG_TRYV(checkHeadsDecryptUnder(connection, local, delegate));
  LogWarn("no salt at the destination for computer {}; putting the local one there", computerUUID_);
  auto created = connection.setSaltData(local, computerUUID_, delegate);
  if (created) {
    gSaltsPutBack.fetch_add(1);
    return {};
  }
  if (created.error().code() != ErrorCode::AlreadyExists) return std::unexpected(created.error());
  // There after all (another writer, or an earlier attempt of this write).
  VOG_TRY(there, destinationSalt(connection, delegate));
  return compareWithDestination(connection, std::move(there), local, delegate);
}

Result<std::vector<std::string>> VogSalt::headFolderUUIDs(TargetConnection& connection,
                                                          TargetConnectionDelegate* delegate) const {
  const std::string& endpointPath = target_.endpoint().path();
  const std::string bucketData =
      fmt::format("{}/{}/bucketdata/", endpointPath == "/" ? std::string() : endpointPath, computerUUID_);
  constexpr std::string_view kHeadSuffix = "/refs/heads/master";
  VOG_TRY(paths, connection.pathsWithPrefix(bucketData, delegate));
  std::vector<std::string> folders;
  for (const std::string& path : paths) {
    if (!path.starts_with(bucketData) || !path.ends_with(kHeadSuffix)) continue;
    const std::string_view folder =
        std::string_view(path).substr(bucketData.size(), path.size() - bucketData.size() - kHeadSuffix.size());
    if (UUIDShape::isUUID(folder)) folders.emplace_back(folder);
  }
  return folders;
}

Result<void> VogSalt::checkHeadsDecryptUnder(TargetConnection& connection, std::span<const std::uint8_t> salt,
                                             TargetConnectionDelegate* delegate) const {
  VOG_TRY(folders, headFolderUUIDs(connection, delegate));
  if (folders.empty()) return {};
  const std::string hex = StringExtra::hexStringWithData(salt);
  auto refuse = [&](std::string_view folder, std::string_view why) {
    const std::string text = fmt::format(
        "no salt at the destination for computer {}, and the salt to put there ({}) does not decrypt the head "
        "of folder {} ({}); not writing it",
        computerUUID_, hex, folder, why);
    LogError("{}", text);
    return fail(errorDomain(), ErrorCode::General, text);
  };
  auto password = AppKeychain::shared().encryptionPasswordForS3BucketName(
      Bucket::encryptionPasswordNameForTarget(target_), computerUUID_);
  if (!password) return refuse(folders.front(), password.error().description());
  VOG_TRY(key, CryptoKey::createWithPassword(*password, salt));
  VOG_TRY(doze, DozeImpl::create(target_, computerUUID_, nullptr, nullptr, delegate));
  // Every folder's objects are encrypted under the one salt: a commit that
  // decrypts and reads as a commit shows that the local salt is the one.
  for (const std::string& folder : folders) {
    auto head = doze->headBlobKeyForBucketUUID(folder);
    if (!head) return refuse(folder, head.error().description());
    if (!head->stretchEncryptionKey()) continue;  // not encrypted under any salt
    PackSet trees(*doze, StorageType::S3, folder + "-trees", true, false);
    auto ciphertext = trees.dataForSHA1(head->sha1(), true);
    if (!ciphertext) return refuse(folder, ciphertext.error().description());
    auto plaintext = key.decrypt(*ciphertext);
    if (!plaintext) return refuse(folder, plaintext.error().description());
    if (auto commit = Commit::createWithData(*plaintext); !commit) return refuse(folder, commit.error().description());
    return {};
  }
  return {};
}

Result<void> VogSalt::confirmLocalCopy(std::span<const std::uint8_t> local, TargetConnectionDelegate* delegate) {
  const std::string key = confirmationKey();
  Confirmations& c = confirmations();
  {
    std::lock_guard<std::mutex> guard(c.lock);
    auto it = c.confirmed.find(key);
    if (it != c.confirmed.end() && std::ranges::equal(it->second, local)) return {};
  }
  VOG_TRY(connection, target_.newConnection());
  VOG_TRYV(agreeWithDestination(*connection, local, delegate));
  std::lock_guard<std::mutex> guard(c.lock);
  if (c.openScopes > 0) c.confirmed.insert_or_assign(key, Bytes(local.begin(), local.end()));
  return {};
}

Result<Bytes> VogSalt::saltWithTargetConnectionDelegate(TargetConnectionDelegate* delegate) {
  VOG_TRYV(checkUUID());
  const std::string path = localPath();
  auto local = LocalCacheFile::read(path, kSaltLength);
  if (!local) {
    LogError("error reading {}: {}", path, local.error().localizedDescription());
  } else if (*local) {
    if ((*local)->size() == kSaltLength) {
      VOG_TRYV(confirmLocalCopy(**local, delegate));
      return std::move(**local);
    }
    LogWarn("ignoring local salt {} of {} bytes", path, (*local)->size());
  }
  return saltFromTargetWithTargetConnectionDelegate(delegate);
}

Result<Bytes> VogSalt::saltFromTargetWithTargetConnectionDelegate(TargetConnectionDelegate* delegate) {
  VOG_TRYV(checkUUID());
  VOG_TRY(connection, target_.newConnection());
  VOG_TRY(salt, destinationSalt(*connection, delegate));
  const std::string path = localPath();
  if (auto kept = LocalCacheFile::write(path, salt); !kept) {
    LogError("error caching salt data to {}: {}", path, kept.error().localizedDescription());
  }
  Confirmations& c = confirmations();
  std::lock_guard<std::mutex> guard(c.lock);
  if (c.openScopes > 0) c.confirmed.insert_or_assign(confirmationKey(), salt);
  return salt;
}

Result<void> VogSalt::saveSalt(std::span<const std::uint8_t> salt, TargetConnectionDelegate* delegate) {
  VOG_TRYV(checkUUID());
  if (salt.size() != kSaltLength) {
    return fail(errorDomain(), ErrorCode::General, fmt::format("salt must be {} bytes, not {}", kSaltLength, salt.size()));
  }
  VOG_TRY(connection, target_.newConnection());
  VOG_TRYV(agreeWithDestination(*connection, salt, delegate));
  return LocalCacheFile::write(localPath(), salt);
}

Result<Bytes> VogSalt::createRandomSalt() {
  Bytes salt(kSaltLength);
  if (RAND_bytes(salt.data(), static_cast<int>(salt.size())) != 1) {
    return fail(errorDomain(), ErrorCode::General, "failed to make random salt");
  }
  return salt;
}

Result<Bytes> VogSalt::createSaltWithTargetConnectionDelegate(TargetConnectionDelegate* delegate) {
  VOG_TRY(salt, createRandomSalt());
  VOG_TRYV(saveSalt(salt, delegate));
  return salt;
}

Result<void> VogSalt::deleteSalt() {
  VOG_TRYV(checkUUID());
  VOG_TRY(connection, target_.newConnection());
  return connection->deleteSaltDataForComputerUUID(computerUUID_, nullptr);
}

}  // namespace vog
