/*
 * Stores values by linear probing: a search starts at the slot taken from the hash and walks on,
 * wrapping around, until it meets the value or an empty slot. Nothing is ever removed singly, so
 * probe chains stay unbroken, and insert grows the table early enough that an empty slot always
 * ends the walk.
 */
#include "repository/SHA1Set.h"

#include <cstring>

#include "repository/BinarySHA1.h"

namespace vog {

bool SHA1Set::isZero(const Value& v) {
  for (std::uint8_t b : v) {
    if (b != 0) return false;
  }
  return true;
}

std::size_t SHA1Set::slotOf(const Value& v) const {
  // SHA-1 bytes are uniform already; any eight of them make a good hash.
  std::uint64_t h;
  std::memcpy(&h, v.data(), sizeof h);
  // The mask equals a modulo only because the capacity is a power of two; callers must rule out
  // capacity 0 first.
  return static_cast<std::size_t>(h) & (capacity_ - 1);
}

bool SHA1Set::contains(const Value& sha1) const {
  if (isZero(sha1)) return hasZero_;
  if (capacity_ == 0) return false;
  for (std::size_t i = slotOf(sha1);; i = (i + 1) & (capacity_ - 1)) {
    const Value& slot = slots_[i];
    if (slot == sha1) return true;
    if (isZero(slot)) return false;
  }
}

bool SHA1Set::insert(const Value& sha1) {
  if (isZero(sha1)) {
    if (hasZero_) return false;
    hasZero_ = true;
    ++size_;
    return true;
  }
  // Grow before the table passes three quarters full.
  if ((size_ + 1) * 4 > capacity_ * 3) rehash(capacity_ == 0 ? 64 : capacity_ * 2);
  for (std::size_t i = slotOf(sha1);; i = (i + 1) & (capacity_ - 1)) {
    Value& slot = slots_[i];
    if (slot == sha1) return false;
    if (isZero(slot)) {
      slot = sha1;
      ++size_;
      return true;
    }
  }
}

bool SHA1Set::insert(std::string_view sha1Text) {
  Value v;
  return BinarySHA1::parse(sha1Text, v) && insert(v);
}

bool SHA1Set::contains(std::string_view sha1Text) const {
  Value v;
  return BinarySHA1::parse(sha1Text, v) && contains(v);
}

void SHA1Set::rehash(std::size_t newCapacity) {
  std::unique_ptr<Value[]> old = std::move(slots_);
  const std::size_t oldCapacity = capacity_;
  slots_ = std::make_unique<Value[]>(newCapacity);  // value-initialised: all zero
  capacity_ = newCapacity;
  for (std::size_t i = 0; i < oldCapacity; ++i) {
    const Value& v = old[i];
    if (isZero(v)) continue;
    for (std::size_t j = slotOf(v);; j = (j + 1) & (capacity_ - 1)) {
      if (isZero(slots_[j])) {
        slots_[j] = v;
        break;
      }
    }
  }
}

}  // namespace vog
