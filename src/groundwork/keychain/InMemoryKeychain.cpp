/*
 * Keeps keychain items in a list behind one mutex, with label and account together as the key. The
 * keychain operations take the lock and then check for a planted failure before they touch the
 * entries, so a test can make them fail without changing what is stored. Log lines name label and
 * account, never the password.
 */
#include "groundwork/keychain/InMemoryKeychain.h"

#include <algorithm>

#include <fmt/format.h>

#include "groundwork/shared/Log.h"

namespace vog {

InMemoryKeychain::InMemoryKeychain() : store_(std::make_shared<Store>()) {}

// Accounts come back in the order they were added; an unknown label gives an empty list, not an
// error.
Result<std::vector<std::string>> InMemoryKeychain::existingAccountNamesWithLabel(const std::string& label) {
  std::lock_guard lock(store_->mutex);
  if (store_->failure) return fail(*store_->failure);
  std::vector<std::string> accounts;
  for (const Entry& e : store_->entries)
    if (e.label == label) accounts.push_back(e.account);
  return accounts;
}

Result<KeychainItem> InMemoryKeychain::existingItemWithLabel(const std::string& label, const std::string& account) {
  std::lock_guard lock(store_->mutex);
  // The planted error is copied out, not used up, so it keeps coming back until it is cleared.
  if (store_->failure) return fail(*store_->failure);
  for (const Entry& e : store_->entries)
    if (e.label == label && e.account == account) return KeychainItem(label, account, e.passwordData);
  return fail(kKeychainErrorDomain, ErrorCode::NotFound,
              fmt::format("No keychain item found with label {} account {}", label, account));
}

Result<KeychainItem> InMemoryKeychain::createOrUpdateItemWithLabel(const std::string& label,
                                                                   const std::string& account,
                                                                   const Bytes& passwordData,
                                                                   const std::vector<std::string>& trustedAppPaths) {
  std::lock_guard lock(store_->mutex);
  if (store_->failure) return fail(*store_->failure);
  // Searching before adding keeps each label and account pair unique, which is why lookups may
  // stop at the first hit.
  for (Entry& e : store_->entries) {
    if (e.label == label && e.account == account) {
      LogDebug("updating keychain item: label={} account={}", label, account);
      // Replaces the password alone; trustedAppPaths of the first creation stays. A new list takes
      // effect only after the item is destroyed, the order AppKeychain::setEncryptionKeyInKeychain
      // follows.
      e.passwordData = passwordData;
      return KeychainItem(label, account, passwordData);
    }
  }
  LogDebug("adding keychain item: label={} account={}", label, account);
  store_->entries.push_back(Entry{label, account, label, passwordData, trustedAppPaths});
  return KeychainItem(label, account, passwordData);
}

Result<void> InMemoryKeychain::destroyItemForLabel(const std::string& label, const std::string& account) {
  // Logged before the failure check, so attempts that fail show up too.
  LogDebug("destroying keychain item: label={} account={}", label, account);
  std::lock_guard lock(store_->mutex);
  if (store_->failure) return fail(*store_->failure);
  // Removing nothing is a success, so deleting an absent item or deleting twice gives no error.
  std::erase_if(store_->entries, [&](const Entry& e) { return e.label == label && e.account == account; });
  return {};
}

// Passing nullopt restores normal operation; entries are kept throughout.
void InMemoryKeychain::failEveryOperationWith(std::optional<Error> error) {
  std::lock_guard lock(store_->mutex);
  store_->failure = std::move(error);
}

// Ignores the planted failure, so a test can inspect the entries while operations fail. The result
// is a copy taken under the lock.
std::optional<InMemoryKeychain::Entry> InMemoryKeychain::entryForTesting(const std::string& label,
                                                                         const std::string& account) const {
  std::lock_guard lock(store_->mutex);
  for (const Entry& e : store_->entries)
    if (e.label == label && e.account == account) return e;
  return std::nullopt;
}

}  // namespace vog
