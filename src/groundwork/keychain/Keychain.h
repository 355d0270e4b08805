// The system's whole view of the user's secret store: generic-password items,
// each found by a label and an account. Implementations keep no state between
// calls that callers could observe; a keychain object belongs to the thread
// that uses it (make one per use through KeychainFactory).
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "groundwork/keychain/KeychainItem.h"
#include "groundwork/shared/Bytes.h"
#include "groundwork/shared/Error.h"

namespace vog {

inline constexpr std::string_view kKeychainErrorDomain = "KeychainErrorDomain";

// Status codes of the keychain's error domain that callers may test.
namespace KeychainStatus {
inline constexpr std::int32_t Success = 0;
inline constexpr std::int32_t Unimplemented = -4;
inline constexpr std::int32_t Param = -50;
inline constexpr std::int32_t NotAvailable = -25291;      // no secret store reachable, or it did not answer
inline constexpr std::int32_t AuthFailed = -25293;
inline constexpr std::int32_t NoSuchKeychain = -25294;
inline constexpr std::int32_t DuplicateItem = -25299;
inline constexpr std::int32_t ItemNotFound = -25300;
inline constexpr std::int32_t NoDefaultKeychain = -25307;
inline constexpr std::int32_t InteractionNotAllowed = -25308;  // the store is locked and we never prompt
}  // namespace KeychainStatus

class Keychain {
 public:
  virtual ~Keychain() = default;

  virtual std::string errorDomain() const { return std::string(kKeychainErrorDomain); }

  // The accounts of all items with this label, in the store's order; empty
  // when there are none.
  [[nodiscard]] virtual Result<std::vector<std::string>> existingAccountNamesWithLabel(const std::string& label) = 0;

  // The item with its secret. A missing item is code -2 ("No keychain item
  // found with label {} account {}"); any other failure carries a status code.
  [[nodiscard]] virtual Result<KeychainItem> existingItemWithLabel(const std::string& label,
                                                                  const std::string& account) = 0;

  // Creates the item or replaces the secret of the existing one (which keeps
  // its other attributes and its access list).
  [[nodiscard]] Result<KeychainItem> createOrUpdateItemWithLabel(const std::string& label, const std::string& account,
                                                                 std::string_view password);
  [[nodiscard]] Result<KeychainItem> createOrUpdateItemWithLabel(const std::string& label, const std::string& account,
                                                                 const Bytes& passwordData);
  [[nodiscard]] virtual Result<KeychainItem> createOrUpdateItemWithLabel(
      const std::string& label, const std::string& account, const Bytes& passwordData,
      const std::vector<std::string>& trustedAppPaths) = 0;

  // Succeeds when no such item exists afterwards (a missing item included).
  [[nodiscard]] virtual Result<void> destroyItemForLabel(const std::string& label, const std::string& account) = 0;

  // The text for a keychain status code; "error <code>" for codes without one.
  static std::string descriptionForOSStatus(std::int32_t status);
};

}  // namespace vog
