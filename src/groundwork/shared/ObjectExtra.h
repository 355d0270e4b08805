// Equality that tolerates missing values, for optional fields compared as a
// whole. Stateless; safe on any thread.
#pragma once
#include <optional>

namespace vog {

class ObjectExtra {
 public:
  // true when both are missing, false when exactly one is, else a == b.
  template <class T, class U>
  static bool equalObjects(const std::optional<T>& a, const std::optional<U>& b) {
    if (!a || !b) return !a && !b;
    return *a == *b;
  }
  template <class T, class U>
  static bool equalObjects(const T* a, const U* b) {
    if (!a || !b) return !a && !b;
    return *a == *b;
  }
};

}  // namespace vog
