// SHA1Map maps 20-byte binary SHA-1 values to small fixed-size values for
// tables that hold one entry per stored object (a destination's object
// list): the entries lie side by side in one vector, found through an
// open-addressed table of 32-bit positions. An entry costs its own size plus
// 8 to 11 bytes of table, and loading a million costs two allocations that
// grow, not a million. Iteration is in no particular order; erasing moves
// the last entry into the hole. One thread at a time.
#pragma once
#include <sys/mman.h>

#include <array>
#include <bit>
#include <cstdlib>
#include <new>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <utility>
#include <vector>

namespace vog {

// Large blocks (a table of a million entries) come 2 MiB-aligned and are
// offered to the kernel for huge pages: filling them then costs a fault per
// 2 MiB instead of one per 4 KiB, which is most of a fresh load's time.
template <class T>
struct SHA1MapAllocator {
  using value_type = T;
  static constexpr std::size_t kHugePage = 2 << 20;
  SHA1MapAllocator() = default;
  template <class U>
  SHA1MapAllocator(const SHA1MapAllocator<U>&) {}
  T* allocate(std::size_t n) {
    const std::size_t bytes = n * sizeof(T);
    if (bytes < 2 * kHugePage) return std::allocator<T>().allocate(n);
    const std::size_t rounded = (bytes + kHugePage - 1) / kHugePage * kHugePage;
    void* p = std::aligned_alloc(kHugePage, rounded);
    if (!p) throw std::bad_alloc();
    ::madvise(p, rounded, MADV_HUGEPAGE);
    return static_cast<T*>(p);
  }
  void deallocate(T* p, std::size_t n) {
    if (n * sizeof(T) < 2 * kHugePage) return std::allocator<T>().deallocate(p, n);
    std::free(p);
  }
  template <class U>
  bool operator==(const SHA1MapAllocator<U>&) const {
    return true;
  }
};

template <class V>
class SHA1Map {
 public:
  using Key = std::array<std::uint8_t, 20>;
  struct Item {
    Key key;
    V value;
  };
  using const_iterator = typename std::vector<Item, SHA1MapAllocator<Item>>::const_iterator;

  std::size_t size() const { return items_.size(); }
  bool empty() const { return items_.empty(); }
  const_iterator begin() const { return items_.begin(); }
  const_iterator end() const { return items_.end(); }

  V* find(const Key& key) {
    if (capacity_ == 0) return nullptr;
    const std::size_t slot = slotOf(key);
    return index_[slot] == 0 ? nullptr : &items_[index_[slot] - 1].value;
  }
  const V* find(const Key& key) const { return const_cast<SHA1Map*>(this)->find(key); }

  // The entry of key, added with `value` when there was none; the flag tells
  // whether it was added.
  std::pair<V*, bool> tryEmplace(const Key& key, const V& value) {
    if ((items_.size() + 1) * 4 > capacity() * 3) rehash(capacity() == 0 ? 64 : capacity() * 2);
    const std::size_t slot = slotOf(key);
    if (index_[slot] != 0) return {&items_[index_[slot] - 1].value, false};
    if (items_.size() >= kMaxEntries) throw std::length_error("SHA1Map full");
    if (items_.size() == items_.capacity()) items_.reserve(items_.size() + items_.size() / 4 + 16);
    items_.push_back(Item{key, value});
    index_[slot] = static_cast<std::uint32_t>(items_.size());
    return {&items_.back().value, true};
  }

  bool erase(const Key& key) {
    if (capacity() == 0) return false;
    std::size_t hole = slotOf(key);
    const std::uint32_t position = index_[hole];
    if (position == 0) return false;
    // The last entry moves into the freed place in the vector.
    const std::uint32_t last = static_cast<std::uint32_t>(items_.size());
    if (position != last) {
      index_[slotOf(items_[last - 1].key)] = position;
      items_[position - 1] = std::move(items_[last - 1]);
    }
    items_.pop_back();
    // Backward-shift deletion keeps every probe chain unbroken without
    // tombstones.
    index_[hole] = 0;
    for (std::size_t i = (hole + 1) & mask(); index_[i] != 0; i = (i + 1) & mask()) {
      const std::size_t home = homeOf(items_[index_[i] - 1].key);
      if (((i - home) & mask()) >= ((i - hole) & mask())) {
        index_[hole] = index_[i];
        index_[i] = 0;
        hole = i;
      }
    }
    return true;
  }

  void clear() {
    items_.clear();
    items_.shrink_to_fit();
    index_.clear();
    index_.shrink_to_fit();
    capacity_ = 0;
  }

  // Room for `count` entries without growing.
  void reserve(std::size_t count) {
    if (count > items_.capacity()) items_.reserve(count);
    const std::size_t needed = std::bit_ceil((count * 4 + 2) / 3 + 1);
    if (needed > capacity()) rehash(std::max<std::size_t>(needed, 64));
  }

  // Bytes held by the vector and the table.
  std::size_t memoryUsage() const { return items_.capacity() * sizeof(Item) + capacity() * sizeof(std::uint32_t); }

 private:
  static constexpr std::size_t kMaxEntries = UINT32_MAX - 1;

  std::size_t capacity() const { return capacity_; }
  std::size_t mask() const { return capacity_ - 1; }
  std::size_t homeOf(const Key& key) const {
    // SHA-1 bytes are uniform already; any eight of them make a good hash.
    std::uint64_t h;
    std::memcpy(&h, key.data(), sizeof h);
    return static_cast<std::size_t>(h) & mask();
  }
  // The slot holding key, or the empty slot where it would go (capacity > 0).
  std::size_t slotOf(const Key& key) const {
    for (std::size_t i = homeOf(key);; i = (i + 1) & mask()) {
      const std::uint32_t p = index_[i];
      if (p == 0 || items_[p - 1].key == key) return i;
    }
  }
  void rehash(std::size_t newCapacity) {
    index_.assign(newCapacity, 0);  // all zero: empty
    index_.shrink_to_fit();
    capacity_ = newCapacity;
    for (std::size_t p = 0; p < items_.size(); ++p) {
      std::size_t i = homeOf(items_[p].key);
      while (index_[i] != 0) i = (i + 1) & mask();
      index_[i] = static_cast<std::uint32_t>(p + 1);
    }
  }

  std::vector<Item, SHA1MapAllocator<Item>> items_;
  std::vector<std::uint32_t, SHA1MapAllocator<std::uint32_t>> index_;
  std::size_t capacity_ = 0;  // a power of two, or 0
};

}  // namespace vog
