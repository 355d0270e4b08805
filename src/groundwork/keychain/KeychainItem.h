// One secret as the keychain hands it out: the label and account that identify
// it and the secret bytes (text secrets are their UTF-8 bytes). A plain
// read-only value; copies may be passed between threads freely.
#pragma once
#include <string>
#include <string_view>

#include "groundwork/shared/Bytes.h"

namespace vog {

class KeychainItem {
 public:
  KeychainItem(std::string label, std::string account, Bytes passwordData);
  // The password is kept as its UTF-8 bytes.
  KeychainItem(std::string label, std::string account, std::string_view password);

  const std::string& label() const { return label_; }
  const std::string& account() const { return account_; }
  const Bytes& passwordData() const { return passwordData_; }

  bool operator==(const KeychainItem& other) const = default;

 private:
  std::string label_;
  std::string account_;
  Bytes passwordData_;
};

}  // namespace vog
