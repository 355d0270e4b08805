#include "repository/VogSalt.h"

#include <openssl/rand.h>

#include <algorithm>
#include <map>
#include <mutex>

#include <fmt/format.h>

#include "destinations/TargetConnection.h"
#include "destinations/UUIDShape.h"
#include "groundwork/remote/DamagedReadRetry.h"
#include "groundwork/shared/Log.h"
#include "groundwork/shared/StringExtra.h"
#include "groundwork/shared/UserLibrary.h"
#include "repository/LocalCacheFile.h"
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
}  // namespace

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

Result<void> VogSalt::confirmLocalCopy(std::span<const std::uint8_t> local, TargetConnectionDelegate* delegate) {
  const std::string key = confirmationKey();
  Confirmations& c = confirmations();
  {
    std::lock_guard<std::mutex> guard(c.lock);
    auto it = c.confirmed.find(key);
    if (it != c.confirmed.end() && std::ranges::equal(it->second, local)) return {};
  }
  VOG_TRY(connection, target_.newConnection());
  auto remote = destinationSalt(*connection, delegate);
  if (!remote) {
    if (remote.error().code() != ErrorCode::NotFound) return std::unexpected(remote.error());
    // Deleted at the destination while the local copy kept it: put it back,
    // so that what is encrypted under it stays readable from there.
    LogWarn("no salt at the destination for computer {}; putting back the local copy", computerUUID_);
    VOG_TRYV(connection->setSaltData(local, computerUUID_, delegate));
  } else if (!std::ranges::equal(*remote, local)) {
    const std::string text =
        fmt::format("salt at the destination ({}) differs from the local salt ({}) for computer {}",
                    StringExtra::hexStringWithData(*remote), StringExtra::hexStringWithData(local), computerUUID_);
    LogError("{}", text);
    return fail(errorDomain(), ErrorCode::General, text);
  }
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
  auto existing = destinationSalt(*connection, delegate);
  if (existing) {
    if (std::ranges::equal(*existing, salt)) {
      LogDebug("not replacing salt");
      return {};
    }
    // Replacing it would make every object stored under the old salt unreadable.
    return fail(
        errorDomain(), ErrorCode::General,
        fmt::format("salt at the destination ({}) differs from the local salt ({}) for computer {}",
                    StringExtra::hexStringWithData(*existing), StringExtra::hexStringWithData(salt), computerUUID_));
  }
  if (existing.error().code() != ErrorCode::NotFound) return std::unexpected(existing.error());
  VOG_TRYV(connection->setSaltData(salt, computerUUID_, delegate));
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
