/*
 * Builds one label from bucket name and computer UUID and uses it both as key of the memory table
 * and to find the keychain item. The two setters for encryption keys work apart: neither updates
 * the other's store. Since a lookup stops at the memory table when it has the label, a key set
 * there hides the one in the keychain for the life of the object. The email password bypasses the
 * table.
 */
#include "groundwork/keychain/AppKeychain.h"

#include <fmt/format.h>

#include "groundwork/shared/Try.h"

namespace vog {

namespace {
constexpr const char* kEmailLabel = "Vog Email";
constexpr const char* kEmailAccount = "Vog";
}  // namespace

AppKeychain& AppKeychain::shared() {
  // Initialised once even when threads race. The pointer is never deleted, so the store stays
  // usable while other statics are destroyed at exit.
  static AppKeychain* store = new AppKeychain([] { return KeychainFactory::keychain(); });
  return *store;
}

AppKeychain::AppKeychain(KeychainFactory::Maker makeKeychain) : makeKeychain_(std::move(makeKeychain)) {}

// Bucket "b1" and computer "U1" give "Vog Encryption:b1:U1". A change to this format would leave
// stored items unfound.
std::string AppKeychain::encryptionPasswordLabelForS3BucketName(const std::string& s3BucketName,
                                                                const std::string& computerUUID) {
  return fmt::format("{} Encryption:{}:{}", "Vog", s3BucketName, computerUUID);
}

Result<std::string> AppKeychain::encryptionPasswordForS3BucketName(const std::string& s3BucketName,
                                                                   const std::string& computerUUID) {
  // Empty names get the same code as a missing secret, before any label is built or keychain
  // opened.
  if (s3BucketName.empty()) return fail(kAppKeychainErrorDomain, ErrorCode::NotFound, "No S3 bucket name given");
  if (computerUUID.empty()) return fail(kAppKeychainErrorDomain, ErrorCode::NotFound, "No computerUUID given");
  const std::string label = encryptionPasswordLabelForS3BucketName(s3BucketName, computerUUID);
  {
    // The lock covers just the table and is released before the keychain call, so a slow lookup
    // does not hold up other threads.
    std::lock_guard lock(encryptionKeysLock_);
    if (auto it = encryptionKeysByLabel_.find(label); it != encryptionKeysByLabel_.end()) return it->second;
  }
  // What is found here is not put into the table, so the next call asks the keychain again.
  auto item = makeKeychain_()->existingItemWithLabel(label, computerUUID);
  if (!item) {
    if (item.error().code() == ErrorCode::NotFound)
      return fail(kAppKeychainErrorDomain, ErrorCode::NotFound,
                  fmt::format("Encryption password not found in keychain for S3 bucket {} and computer {}",
                              s3BucketName, computerUUID));
    return fail(item.error());
  }
  return stringFromBytes(item->passwordData());
}

void AppKeychain::setEncryptionKeyInMemory(const std::string& encryptionKey, const std::string& s3BucketName,
                                           const std::string& computerUUID) {
  std::lock_guard lock(encryptionKeysLock_);
  // Overwrites an earlier key for the same pair.
  encryptionKeysByLabel_[encryptionPasswordLabelForS3BucketName(s3BucketName, computerUUID)] = encryptionKey;
}

Result<void> AppKeychain::setEncryptionKeyInKeychain(const std::string& encryptionKey, const std::string& s3BucketName,
                                                     const std::string& computerUUID,
                                                     const std::vector<std::string>& trustedAppPaths) {
  const std::string label = encryptionPasswordLabelForS3BucketName(s3BucketName, computerUUID);
  auto keychain = makeKeychain_();
  // Made afresh so that the new access list applies; a failed deletion shows in the creation.
  (void)keychain->destroyItemForLabel(label, computerUUID);
  // Passes on a failure and drops the returned item, as callers need only success or error.
  VOG_TRYV(keychain->createOrUpdateItemWithLabel(label, computerUUID, bytesFromString(encryptionKey), trustedAppPaths));
  return {};
}

// Asks the keychain on each call and rewords a missing item into this class's own error domain.
Result<std::string> AppKeychain::emailPassword() {
  auto item = makeKeychain_()->existingItemWithLabel(kEmailLabel, kEmailAccount);
  if (!item) {
    if (item.error().code() == ErrorCode::NotFound)
      return fail(kAppKeychainErrorDomain, ErrorCode::NotFound, "Email password not found");
    return fail(item.error());
  }
  return stringFromBytes(item->passwordData());
}

Result<void> AppKeychain::setEmailPassword(const std::string& password,
                                           const std::vector<std::string>& trustedAppPaths) {
  auto keychain = makeKeychain_();
  // Returns here so that no item with an empty password is created; trustedAppPaths plays no part
  // in this case.
  if (password.empty()) return keychain->destroyItemForLabel(kEmailLabel, kEmailAccount);
  VOG_TRYV(
      keychain->createOrUpdateItemWithLabel(kEmailLabel, kEmailAccount, bytesFromString(password), trustedAppPaths));
  return {};
}

}  // namespace vog
