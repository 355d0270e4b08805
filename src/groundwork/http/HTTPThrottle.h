// The pace a transfer should keep, as answered by a DataTransferDelegate with
// each progress report: none, automatic (back off while other programs use the
// network) or a fixed rate. An immutable value, safe to copy between threads.
#pragma once
#include <cstdint>

namespace vog {

class HTTPThrottle {
 public:
  static constexpr std::int32_t kNone = 0;
  static constexpr std::int32_t kAutomatic = 1;
  static constexpr std::int32_t kFixed = 2;

  HTTPThrottle() = default;
  HTTPThrottle(std::int32_t type, std::uint64_t kbps) : throttleType_(type), throttleKBPS_(kbps) {}

  std::int32_t throttleType() const { return throttleType_; }
  // For a fixed throttle, kilobytes of 1,000 bytes per second; 0 means no limit.
  std::uint64_t throttleKBPS() const { return throttleKBPS_; }

  bool operator==(const HTTPThrottle&) const = default;

 private:
  std::int32_t throttleType_ = kNone;
  std::uint64_t throttleKBPS_ = 0;
};

}  // namespace vog
