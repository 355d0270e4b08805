// A point in time as whole milliseconds since 1970-01-01 00:00:00 UTC: the
// precision every stored record keeps. Comparable and cheap to copy.
#pragma once
#include <chrono>
#include <compare>
#include <cstdint>

namespace vog {

class Date {
 public:
  constexpr Date() = default;
  static constexpr Date fromMillis(std::int64_t ms) { return Date(ms); }
  // Seconds since 1970, truncated toward zero to whole milliseconds.
  static constexpr Date fromSeconds(double seconds) { return Date(static_cast<std::int64_t>(seconds * 1000.0)); }
  static Date now() {
    using namespace std::chrono;
    return Date(duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count());
  }

  constexpr std::int64_t millisSince1970() const { return ms_; }
  constexpr double timeIntervalSince1970() const { return static_cast<double>(ms_) / 1000.0; }
  constexpr Date addingSeconds(double seconds) const {
    return Date(ms_ + static_cast<std::int64_t>(seconds * 1000.0));
  }

  constexpr auto operator<=>(const Date&) const = default;

 private:
  constexpr explicit Date(std::int64_t ms) : ms_(ms) {}
  std::int64_t ms_ = 0;
};

}  // namespace vog
