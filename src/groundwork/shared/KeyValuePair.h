// An immutable pair of a key and a value. A plain value type: copies are
// independent and may cross threads.
#pragma once
#include <utility>

namespace vog {

template <class K, class V>
class KeyValuePair {
 public:
  KeyValuePair(K key, V value) : key_(std::move(key)), value_(std::move(value)) {}
  const K& key() const { return key_; }
  const V& value() const { return value_; }
  bool operator==(const KeyValuePair&) const = default;

 private:
  K key_;
  V value_;
};

}  // namespace vog
