/*
 * Funnels the convenience forms of storing an item into the one virtual overload that a concrete
 * keychain implements, and turns status codes into text. A text password becomes bytes first, then
 * gains an empty access list, so an implementation handles a single form.
 */
#include "groundwork/keychain/Keychain.h"

#include <map>

#include <fmt/format.h>

namespace vog {

Result<KeychainItem> Keychain::createOrUpdateItemWithLabel(const std::string& label, const std::string& account,
                                                           std::string_view password) {
  return createOrUpdateItemWithLabel(label, account, bytesFromString(password));
}

Result<KeychainItem> Keychain::createOrUpdateItemWithLabel(const std::string& label, const std::string& account,
                                                           const Bytes& passwordData) {
  // The four-argument overload is virtual, so this call lands in the concrete keychain; the empty
  // list means no trusted application paths are named.
  return createOrUpdateItemWithLabel(label, account, passwordData, {});
}

std::string Keychain::descriptionForOSStatus(std::int32_t status) {
  // Only the codes that a keychain of ours can produce, plus the common ones
  // a reader of old logs may meet.
  static const std::map<std::int32_t, std::string_view> table = {
      {0, "No error."},
      {-4, "Function or operation not implemented."},
      {-50, "One or more parameters passed to a function were not valid."},
      {-108, "Failed to allocate memory."},
      {-25291, "No keychain is available. You may need to restart your computer."},
      {-25292, "This keychain cannot be modified."},
      {-25293, "The user name or passphrase you entered is not correct."},
      {-25294, "The specified keychain could not be found."},
      {-25299, "The specified item already exists in the keychain."},
      {-25300, "The specified item could not be found in the keychain."},
      {-25307, "A default keychain could not be found."},
      {-25308, "User interaction is not allowed."},
      {-25320, "In dark wake, no UI possible"},
  };
  // A code missing from the table still gives usable text: -25300 finds its sentence, while -2 has
  // no entry and becomes "error -2".
  auto it = table.find(status);
  if (it != table.end()) return std::string(it->second);
  return fmt::format("error {}", status);
}

}  // namespace vog
