#include "repository/VogSalt.h"

#include <openssl/rand.h>

#include <algorithm>

#include <fmt/format.h>

#include "destinations/TargetConnection.h"
#include "destinations/UUIDShape.h"
#include "groundwork/shared/Log.h"
#include "groundwork/shared/UserLibrary.h"
#include "repository/LocalCacheFile.h"
#include "groundwork/shared/Try.h"

namespace vog {

namespace {
std::string hexOf(std::span<const std::uint8_t> bytes) {
  std::string out;
  for (std::uint8_t b : bytes) out += fmt::format("{:02x}", b);
  return out;
}
}  // namespace

std::string VogSalt::localPath() const {
  return fmt::format("{}/Cache.noindex/{}/{}/salt.dat", UserLibrary::vogUserLibraryPath(), target_.targetUUID(),
                     computerUUID_);
}

Result<void> VogSalt::checkUUID() const {
  VOG_TRYV(UUIDShape::check(target_.targetUUID(), "destination UUID", errorDomain()));
  return UUIDShape::check(computerUUID_, "computer UUID", errorDomain());
}

Result<Bytes> VogSalt::saltWithTargetConnectionDelegate(TargetConnectionDelegate* delegate) {
  VOG_TRYV(checkUUID());
  const std::string path = localPath();
  auto local = LocalCacheFile::read(path, kSaltLength);
  if (!local) {
    LogError("error reading {}: {}", path, local.error().localizedDescription());
  } else if (*local) {
    if ((*local)->size() == kSaltLength) return std::move(**local);
    LogWarn("ignoring local salt {} of {} bytes", path, (*local)->size());
  }
  return saltFromTargetWithTargetConnectionDelegate(delegate);
}

Result<Bytes> VogSalt::saltFromTargetWithTargetConnectionDelegate(TargetConnectionDelegate* delegate) {
  VOG_TRYV(checkUUID());
  VOG_TRY(connection, target_.newConnection());
  VOG_TRY(salt, connection->saltDataForComputerUUID(computerUUID_, delegate));
  if (salt.size() != kSaltLength) {
    return fail(errorDomain(), ErrorCode::General,
                fmt::format("salt at the destination for computer {} is {} bytes, not {}", computerUUID_, salt.size(),
                            kSaltLength));
  }
  const std::string path = localPath();
  if (auto kept = LocalCacheFile::write(path, salt); !kept) {
    LogError("error caching salt data to {}: {}", path, kept.error().localizedDescription());
  }
  return salt;
}

Result<void> VogSalt::saveSalt(std::span<const std::uint8_t> salt, TargetConnectionDelegate* delegate) {
  VOG_TRYV(checkUUID());
  if (salt.size() != kSaltLength) {
    return fail(errorDomain(), ErrorCode::General, fmt::format("salt must be {} bytes, not {}", kSaltLength, salt.size()));
  }
  VOG_TRY(connection, target_.newConnection());
  auto existing = connection->saltDataForComputerUUID(computerUUID_, delegate);
  if (existing) {
    if (std::ranges::equal(*existing, salt)) {
      LogDebug("not replacing salt");
      return {};
    }
    // Replacing it would make every object stored under the old salt unreadable.
    return fail(errorDomain(), ErrorCode::General,
                fmt::format("salt at the destination ({}) differs from the local salt ({}) for computer {}",
                            hexOf(*existing), hexOf(salt), computerUUID_));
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
