// A property-list dictionary: a map from string keys to nodes that it owns,
// with a key order (insertion order; putting an existing key moves it to the
// end). The XML writer writes entries in key order, and equality compares
// the order too. Also the load and save shortcuts for XML property-list
// files. Changed in place; copies are deep. Not locked: one thread at a time.
#pragma once
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "groundwork/plist/PListNode.h"
#include "groundwork/shared/Bytes.h"
#include "groundwork/shared/Error.h"

namespace vog {

class ArrayNode;
class BooleanNode;
class IntegerNode;
class RealNode;
class StringNode;

inline constexpr std::string_view kDictNodeErrorDomain = "DictNodeErrorDomain";

class DictNode final : public PListNode {
 public:
  struct KeyHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  using Map = std::unordered_map<std::string, std::unique_ptr<PListNode>, KeyHash, std::equal_to<>>;

  DictNode() = default;
  // Adopts both containers as they are; they must satisfy the invariant
  // (orderedKeys holds every key of dict exactly once), else std::logic_error.
  DictNode(Map dict, std::vector<std::string> orderedKeys);
  // The dictionary that putting each entry in turn would give (a repeated
  // key keeps its last value and moves to its last place), in linear time:
  // readers of outside data must not search the key list per repeat.
  using Entries = std::vector<std::pair<std::string, std::unique_ptr<PListNode>>>;
  static DictNode dictNodeWithEntries(Entries entries);
  DictNode(const DictNode& other);  // deep
  DictNode& operator=(const DictNode& other);
  DictNode(DictNode&&) noexcept = default;
  DictNode& operator=(DictNode&&) noexcept = default;

  std::int32_t size() const { return static_cast<std::int32_t>(orderedKeys_.size()); }
  bool containsKey(std::string_view key) const { return dict_.find(key) != dict_.end(); }
  // The keys in key order (the node's own list).
  const std::vector<std::string>& orderedKeySet() const { return orderedKeys_; }
  // Keys and nodes in no defined order.
  std::vector<std::string> keySet() const;
  std::vector<const PListNode*> values() const;

  // nullptr when the key is missing. The typed getters also answer nullptr
  // when the node under the key is of another type.
  PListNode* nodeForKey(std::string_view key);
  const PListNode* nodeForKey(std::string_view key) const;
  // The entry's type code, or 0 when the key is missing.
  std::int32_t nodeTypeForKey(std::string_view key) const;
  ArrayNode* arrayNodeForKey(std::string_view key);
  const ArrayNode* arrayNodeForKey(std::string_view key) const;
  DictNode* dictNodeForKey(std::string_view key);
  const DictNode* dictNodeForKey(std::string_view key) const;
  const BooleanNode* booleanNodeForKey(std::string_view key) const;
  const IntegerNode* integerNodeForKey(std::string_view key) const;
  const RealNode* realNodeForKey(std::string_view key) const;
  const StringNode* stringNodeForKey(std::string_view key) const;

  // Values read the way callers rely on: a missing key (or one of another
  // type) reads as 0, NO, 0.0 or no string.
  std::int64_t longlongValueForKey(std::string_view key) const;
  std::int32_t intValueForKey(std::string_view key) const { return static_cast<std::int32_t>(longlongValueForKey(key)); }
  bool booleanValueForKey(std::string_view key) const;
  double doubleValueForKey(std::string_view key) const;
  std::optional<std::string> stringValueForKey(std::string_view key) const;

  // Stores the node under the key, replacing what was there, and moves the
  // key to the end of the key order. A null node is a programming error.
  void put(std::unique_ptr<PListNode> node, std::string_view key);
  void putString(std::optional<std::string> value, std::string_view key);  // nullopt: a nil string entry
  void putInt(std::int32_t value, std::string_view key);                   // stored sign-extended
  void putLongLong(std::int64_t value, std::string_view key);
  void putBoolean(bool value, std::string_view key);
  void putDouble(double value, std::string_view key);
  void removeKey(std::string_view key);
  void removeAllObjects();

  Map& dict() { return dict_; }
  const Map& dict() const { return dict_; }

  // Same keys in the same order, and equal nodes.
  bool isEqualToDictNode(const DictNode& other) const;
  bool operator==(const DictNode& other) const { return isEqualToDictNode(other); }

  std::int32_t type() const override { return PLN_DICT; }
  bool isEqual(const PListNode& other) const override;
  std::size_t hash() const override;
  std::unique_ptr<PListNode> copy() const override;
  std::string description() const override;

  // The dictionary as the bytes of an XML property list.
  Bytes XMLData() const;
  // Writes the XML property list atomically to the path (mode 0600) and gives
  // it to the user and group. The folder must exist.
  [[nodiscard]] Result<void> writeXMLToFile(const std::string& path, uid_t targetUID, gid_t targetGID) const;
  [[nodiscard]] static Result<DictNode> dictNodeWithXMLData(const Bytes& data);
  [[nodiscard]] static Result<DictNode> dictNodeWithXMLData(std::string_view data);
  // A file that cannot be read gives the file system's error; text that does
  // not parse gives "DictNodeErrorDomain" -1 "error parsing {}: {}".
  [[nodiscard]] static Result<DictNode> dictNodeWithContentsOfXMLFile(const std::string& path);

 private:
  Map dict_;
  std::vector<std::string> orderedKeys_;
};

}  // namespace vog
