// SHA1Set is a set of 20-byte binary SHA-1 values in one flat open-addressed
// table, for sets that grow with the size of a backup (the marks of the
// cleanup job: every commit, tree and blob a computer's backups reach). It
// keeps 20 bytes a slot and at most 4 slots in 3 used, so a set costs under
// 30 bytes an object between growths and under 80 while one is under way;
// a set of std::string keys costs several times that. One thread at a time.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

namespace vog {

class SHA1Set {
 public:
  using Value = std::array<std::uint8_t, 20>;

  SHA1Set() = default;
  SHA1Set(SHA1Set&&) noexcept = default;
  SHA1Set& operator=(SHA1Set&&) noexcept = default;
  SHA1Set(const SHA1Set&) = delete;
  SHA1Set& operator=(const SHA1Set&) = delete;

  // true when the value was not there before.
  bool insert(const Value& sha1);
  bool contains(const Value& sha1) const;
  // The 40-digit lower-case text form; false (and nothing inserted or found)
  // for anything else.
  bool insert(std::string_view sha1Text);
  bool contains(std::string_view sha1Text) const;

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  // Bytes held by the table.
  std::size_t memoryUsage() const { return capacity_ * sizeof(Value); }

 private:
  // The all-zero value marks an empty slot; the set keeps that one value
  // aside in a flag.
  static bool isZero(const Value& v);
  std::size_t slotOf(const Value& v) const;
  void rehash(std::size_t newCapacity);

  std::unique_ptr<Value[]> slots_;
  std::size_t capacity_ = 0;  // a power of two, or 0
  std::size_t size_ = 0;      // values in slots_, plus the zero value when held
  bool hasZero_ = false;
};

}  // namespace vog
