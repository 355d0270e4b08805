/*
 * Builds the item from bytes or text; both constructors end in the same byte form, so equality
 * doesn't depend on which was used.
 */
#include "groundwork/keychain/KeychainItem.h"

#include <utility>

namespace vog {

KeychainItem::KeychainItem(std::string label, std::string account, Bytes passwordData)
    : label_(std::move(label)), account_(std::move(account)), passwordData_(std::move(passwordData)) {}

KeychainItem::KeychainItem(std::string label, std::string account, std::string_view password)
    : label_(std::move(label)), account_(std::move(account)), passwordData_(bytesFromString(password)) {}

}  // namespace vog
