// The keychain on Linux: items of the freedesktop Secret Service (for example
// gnome-keyring) with the attributes "label" and "account" (and "service" set
// to the label when we create one), reached through libsecret's synchronous
// calls over the process's session bus, with a service object per operation. Every operation is
// bounded by a time-out, so a missing or hung daemon is an error, never a
// hang; a locked collection is reported as such and never as a missing item,
// and nothing ever asks the user to unlock. Objects hold no connection between
// calls; one object belongs to one thread at a time, separate objects may be
// used on separate threads.
#pragma once
#include <chrono>
#include <string>

#include "groundwork/keychain/Keychain.h"

namespace vog {

class SecretServiceKeychain : public Keychain {
 public:
  static constexpr std::chrono::milliseconds kDefaultTimeout{10'000};

  explicit SecretServiceKeychain(std::chrono::milliseconds timeout = kDefaultTimeout);

  using Keychain::createOrUpdateItemWithLabel;
  Result<std::vector<std::string>> existingAccountNamesWithLabel(const std::string& label) override;
  Result<KeychainItem> existingItemWithLabel(const std::string& label, const std::string& account) override;
  // The Secret Service has no per-application access list: any program of
  // the user's session may read an unlocked item, so trustedAppPaths is not
  // stored.
  Result<KeychainItem> createOrUpdateItemWithLabel(const std::string& label, const std::string& account,
                                                   const Bytes& passwordData,
                                                   const std::vector<std::string>& trustedAppPaths) override;
  Result<void> destroyItemForLabel(const std::string& label, const std::string& account) override;

 private:
  std::chrono::milliseconds timeout_;
};

}  // namespace vog
