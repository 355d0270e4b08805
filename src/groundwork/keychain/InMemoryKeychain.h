// A keychain held in memory, for tests of the code above the keychain: the
// same identification by label and account, the same codes and messages as
// the Secret Service keychain. Copies share one store; every call locks it,
// so copies may be used from different threads.
#pragma once
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "groundwork/keychain/Keychain.h"

namespace vog {

class InMemoryKeychain : public Keychain {
 public:
  // What the store keeps of one item.
  struct Entry {
    std::string label;
    std::string account;
    std::string service;  // the label, set when the item is created
    Bytes passwordData;
    std::vector<std::string> trustedAppPaths;  // the access list given at creation
  };

  InMemoryKeychain();

  using Keychain::createOrUpdateItemWithLabel;
  Result<std::vector<std::string>> existingAccountNamesWithLabel(const std::string& label) override;
  Result<KeychainItem> existingItemWithLabel(const std::string& label, const std::string& account) override;
  Result<KeychainItem> createOrUpdateItemWithLabel(const std::string& label, const std::string& account,
                                                   const Bytes& passwordData,
                                                   const std::vector<std::string>& trustedAppPaths) override;
  Result<void> destroyItemForLabel(const std::string& label, const std::string& account) override;

  // Fault injection: while set, every operation fails with this error.
  void failEveryOperationWith(std::optional<Error> error);
  std::optional<Entry> entryForTesting(const std::string& label, const std::string& account) const;

 private:
  struct Store {
    mutable std::mutex mutex;
    std::vector<Entry> entries;  // in order of creation
    std::optional<Error> failure;
  };
  std::shared_ptr<Store> store_;
};

}  // namespace vog
