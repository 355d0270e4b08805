// The owner of an S3 account as the bucket list names it. An immutable value.
#pragma once
#include <string>

namespace vog {

class S3Owner {
 public:
  S3Owner(std::string displayName, std::string idString)
      : displayName_(std::move(displayName)), idString_(std::move(idString)) {}
  const std::string& displayName() const { return displayName_; }
  const std::string& idString() const { return idString_; }
  bool operator==(const S3Owner&) const = default;

 private:
  std::string displayName_;
  std::string idString_;
};

}  // namespace vog
