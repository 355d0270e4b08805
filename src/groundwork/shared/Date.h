// A point in time as whole milliseconds since 1970-01-01 00:00:00 UTC: the
// precision every stored record keeps. Comparable and cheap to copy.
#pragma once
#include <chrono>
#include <compare>
#include <cstdint>
#include <optional>

namespace vog {

class Date {
 public:
  constexpr Date() = default;
  static constexpr Date fromMillis(std::int64_t ms) { return Date(ms); }
  // Seconds since 1970, truncated toward zero to whole milliseconds.
  static constexpr Date fromSeconds(double seconds) { return Date(static_cast<std::int64_t>(seconds * 1000.0)); }
  // Seconds since 1970 from outside data: nullopt for NaN, infinities and
  // anything outside the years 1 to 9999, which no record or reader expects.
  static std::optional<Date> fromSecondsIfValid(double seconds) {
    constexpr double kYear1 = -62135596800.0;      // 0001-01-01 00:00:00 UTC
    constexpr double kYear10000 = 253402300800.0;  // 10000-01-01 00:00:00 UTC
    if (!(seconds >= kYear1 && seconds < kYear10000)) return std::nullopt;  // NaN fails both
    return fromSeconds(seconds);
  }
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
