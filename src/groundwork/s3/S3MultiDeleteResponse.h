// The failures listed in an S3 multi-object delete result: for every
// DeleteResult/Error element its key mapped to its code (each also logged).
// Filled at creation, read-only afterwards. Nothing in the system makes one yet.
#pragma once
#include <map>
#include <span>
#include <string>

namespace vog {

class S3MultiDeleteResponse {
 public:
  // A document that does not parse is logged; what was read before stays.
  explicit S3MultiDeleteResponse(std::span<const std::uint8_t> data);
  const std::map<std::string, std::string>& errorCodesByPath() const { return errorCodesByPath_; }

 private:
  std::map<std::string, std::string> errorCodesByPath_;
};

}  // namespace vog
