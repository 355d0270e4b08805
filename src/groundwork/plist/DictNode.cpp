/*
 * Keeps two containers in step: a hash map that owns the nodes and a vector that holds the key
 * order. Lookups go to the map alone, while put, removeKey and removeAllObjects change both, and
 * writing, equality and hashing depend on the order as well. The typed getters build on
 * nodeForKey, and the value getters build on those, so a missing key ends in a default instead of
 * an error. Loading and saving hand the text to the XML reader and writer and add the file access
 * around them.
 */
#include "groundwork/plist/DictNode.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

#include <fmt/format.h>

#include "groundwork/shared/FileContents.h"
#include "groundwork/io/Streams.h"
#include "groundwork/plist/ArrayNode.h"
#include "groundwork/plist/BooleanNode.h"
#include "groundwork/plist/IntegerNode.h"
#include "groundwork/plist/RealNode.h"
#include "groundwork/plist/StringNode.h"
#include "groundwork/plist/XMLPListReader.h"
#include "groundwork/plist/XMLPListWriter.h"
#include "groundwork/shared/Log.h"
#include "groundwork/shared/Try.h"

namespace vog {

namespace {

// Turns a failed step and its errno into an error that names the call, such as "open(path)" or
// "read(path)".
Result<Bytes> readWholeFile(const std::string& path) {
  auto text = FileContents::readFile(path);
  if (!text) {
    const bool opening = text.error().step == FileContents::Step::Open;
    return fail(unixError(text.error().err, path, fmt::format("{}({})", opening ? "open" : "read", path)));
  }
  return Bytes(text->begin(), text->end());
}

// dynamic_cast of a null pointer gives null, so a missing key and a node of another type both come
// out as nullptr without a separate test.
template <class T, class N>
T* typed(N* node) {
  return dynamic_cast<T*>(node);
}

}  // namespace

// Three checks together prove that the order holds each map key exactly once: equal sizes, every
// ordered key in the map, and no repeats. The last is needed because a map of a and b with the
// order a, a passes the first two.
DictNode::DictNode(Map dict, std::vector<std::string> orderedKeys)
    : dict_(std::move(dict)), orderedKeys_(std::move(orderedKeys)) {
  bool ok = dict_.size() == orderedKeys_.size();
  for (std::size_t i = 0; ok && i < orderedKeys_.size(); ++i) ok = dict_.count(orderedKeys_[i]) == 1;
  if (ok) {
    // Sorts views, so the strings are not copied and orderedKeys_ keeps its order.
    std::vector<std::string_view> sorted(orderedKeys_.begin(), orderedKeys_.end());
    std::sort(sorted.begin(), sorted.end());
    ok = std::adjacent_find(sorted.begin(), sorted.end()) == sorted.end();
  }
  // Copying, hashing and comparing dereference each node unchecked, so a null one is refused here.
  for (const auto& [k, v] : dict_) ok = ok && v != nullptr;
  if (!ok) throw std::logic_error("DictNode: key order does not match the map");
}

// Walks backwards, keeps the first sight of each key, then reverses the order. For a=1, b=2, a=3
// it takes a=3 and b=2, skips a=1, and turns the order a, b into b, a, just as three calls of put
// would.
DictNode DictNode::dictNodeWithEntries(Entries entries) {
  DictNode d;
  d.dict_.reserve(entries.size());
  // From the end: the first time a key is seen is its last put.
  for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
    // Tested before the repeat check, so a null node throws even where a later entry replaces it.
    if (!it->second) throw std::logic_error(fmt::format("DictNode: attempt to put a null node for key '{}'", it->first));
    if (d.dict_.contains(it->first)) continue;
    // The map copies the key here; only after that may the next line move the string into the
    // order.
    d.dict_.emplace(it->first, std::move(it->second));
    d.orderedKeys_.push_back(std::move(it->first));
  }
  std::reverse(d.orderedKeys_.begin(), d.orderedKeys_.end());
  return d;
}

DictNode::DictNode(const DictNode& other) : PListNode(other), orderedKeys_(other.orderedKeys_) {
  dict_.reserve(other.dict_.size());
  for (const auto& [k, v] : other.dict_) dict_.emplace(k, v->copy());
}

// Copies into a temporary first: if that throws, this dictionary is unchanged, and a source nested
// inside this dictionary is copied before its owner's old nodes are destroyed.
DictNode& DictNode::operator=(const DictNode& other) {
  if (this != &other) {
    DictNode tmp(other);
    *this = std::move(tmp);
  }
  return *this;
}

std::vector<std::string> DictNode::keySet() const {
  std::vector<std::string> keys;
  keys.reserve(dict_.size());
  for (const auto& [k, v] : dict_) keys.push_back(k);
  return keys;
}

std::vector<const PListNode*> DictNode::values() const {
  std::vector<const PListNode*> out;
  out.reserve(dict_.size());
  for (const auto& [k, v] : dict_) out.push_back(v.get());
  return out;
}

// The map's transparent hash and comparison let find take the view without building a std::string.
PListNode* DictNode::nodeForKey(std::string_view key) {
  auto it = dict_.find(key);
  return it == dict_.end() ? nullptr : it->second.get();
}

const PListNode* DictNode::nodeForKey(std::string_view key) const {
  auto it = dict_.find(key);
  return it == dict_.end() ? nullptr : it->second.get();
}

std::int32_t DictNode::nodeTypeForKey(std::string_view key) const {
  const PListNode* n = nodeForKey(key);
  // No type code is 0, so 0 can only mean a missing key.
  return n ? n->type() : 0;
}

ArrayNode* DictNode::arrayNodeForKey(std::string_view key) { return typed<ArrayNode>(nodeForKey(key)); }
const ArrayNode* DictNode::arrayNodeForKey(std::string_view key) const {
  return typed<const ArrayNode>(nodeForKey(key));
}
DictNode* DictNode::dictNodeForKey(std::string_view key) { return typed<DictNode>(nodeForKey(key)); }
const DictNode* DictNode::dictNodeForKey(std::string_view key) const { return typed<const DictNode>(nodeForKey(key)); }
const BooleanNode* DictNode::booleanNodeForKey(std::string_view key) const {
  return typed<const BooleanNode>(nodeForKey(key));
}
const IntegerNode* DictNode::integerNodeForKey(std::string_view key) const {
  return typed<const IntegerNode>(nodeForKey(key));
}
const RealNode* DictNode::realNodeForKey(std::string_view key) const { return typed<const RealNode>(nodeForKey(key)); }
const StringNode* DictNode::stringNodeForKey(std::string_view key) const {
  return typed<const StringNode>(nodeForKey(key));
}

// Nothing is converted: a real or a string under the key reads as 0, and so does a stored zero.
// Callers that must tell these apart need integerNodeForKey.
std::int64_t DictNode::longlongValueForKey(std::string_view key) const {
  const IntegerNode* n = integerNodeForKey(key);
  return n ? n->longlongValue() : 0;
}

bool DictNode::booleanValueForKey(std::string_view key) const {
  const BooleanNode* n = booleanNodeForKey(key);
  return n && n->booleanValue();
}

double DictNode::doubleValueForKey(std::string_view key) const {
  const RealNode* n = realNodeForKey(key);
  return n ? n->doubleValue() : 0.0;
}

// No string can mean a missing key, a node of another type, or a string node that holds none.
std::optional<std::string> DictNode::stringValueForKey(std::string_view key) const {
  const StringNode* n = stringNodeForKey(key);
  return n ? n->stringValue() : std::nullopt;
}

// The null check comes before any change, so a refused call leaves the dictionary as it was.
void DictNode::put(std::unique_ptr<PListNode> node, std::string_view key) {
  if (!node) throw std::logic_error(fmt::format("DictNode: attempt to put a null node for key '{}'", key));
  auto it = dict_.find(key);
  if (it == dict_.end()) {
    dict_.emplace(std::string(key), std::move(node));
  } else {
    it->second = std::move(node);
    // Only a key already present needs the search, so building a dictionary
    // of distinct keys stays linear.
    auto pos = std::find(orderedKeys_.begin(), orderedKeys_.end(), key);
    if (pos != orderedKeys_.end()) orderedKeys_.erase(pos);
  }
  // Reached for new and replaced keys alike; the old position was erased above, so the key stays
  // in the order once.
  orderedKeys_.emplace_back(key);
}

void DictNode::putString(std::optional<std::string> value, std::string_view key) {
  put(std::make_unique<StringNode>(std::move(value)), key);
}
void DictNode::putInt(std::int32_t value, std::string_view key) { put(std::make_unique<IntegerNode>(value), key); }
void DictNode::putLongLong(std::int64_t value, std::string_view key) {
  put(std::make_unique<IntegerNode>(value), key);
}
void DictNode::putBoolean(bool value, std::string_view key) { put(std::make_unique<BooleanNode>(value), key); }
void DictNode::putDouble(double value, std::string_view key) { put(std::make_unique<RealNode>(value), key); }

// A missing key is ignored. Otherwise the key must leave both containers, as code that walks the
// order expects a node for each key; finding it there is a linear search.
void DictNode::removeKey(std::string_view key) {
  auto it = dict_.find(key);
  if (it == dict_.end()) return;
  dict_.erase(it);
  auto pos = std::find(orderedKeys_.begin(), orderedKeys_.end(), key);
  if (pos != orderedKeys_.end()) orderedKeys_.erase(pos);
}

void DictNode::removeAllObjects() {
  dict_.clear();
  orderedKeys_.clear();
}

bool DictNode::isEqualToDictNode(const DictNode& other) const {
  if (this == &other) return true;
  // Comparing the orders first settles differing key sets cheaply, before any recursion into the
  // nodes.
  if (orderedKeys_ != other.orderedKeys_ || dict_.size() != other.dict_.size()) return false;
  for (const auto& [k, v] : dict_) {
    auto it = other.dict_.find(k);
    if (it == other.dict_.end() || !v->isEqual(*it->second)) return false;
  }
  return true;
}

bool DictNode::isEqual(const PListNode& other) const {
  auto* o = dynamic_cast<const DictNode*>(&other);
  return o && isEqualToDictNode(*o);
}

// The map part is a sum because unordered iteration may differ between equal dictionaries, and a
// sum does not depend on it. The key part does depend on order, as equality does: for keys a, b it
// is 961 + 31*h(a) + h(b). Overflow wraps, being unsigned.
std::size_t DictNode::hash() const {
  std::size_t mapHash = 0;
  for (const auto& [k, v] : dict_) mapHash += std::hash<std::string>{}(k) ^ v->hash();
  std::size_t keysHash = 1;
  for (const auto& k : orderedKeys_) keysHash = 31 * keysHash + std::hash<std::string>{}(k);
  return 31 * mapHash + keysHash + 961;
}

std::unique_ptr<PListNode> DictNode::copy() const { return std::make_unique<DictNode>(*this); }

// Follows the key order, giving for example "<DictNode {a = <IntegerNode 1>; b = <BooleanNode
// YES>}>".
std::string DictNode::description() const {
  std::string s = "<DictNode {";
  for (std::size_t i = 0; i < orderedKeys_.size(); ++i) {
    s += i ? "; " : "";
    s += orderedKeys_[i];
    s += " = ";
    s += dict_.find(orderedKeys_[i])->second->description();
  }
  s += "}>";
  return s;
}

Bytes DictNode::XMLData() const {
  Bytes out;
  XMLPListWriter writer(out);
  writer.write(*this);
  return out;
}

Result<void> DictNode::writeXMLToFile(const std::string& path, uid_t targetUID, gid_t targetGID) const {
  // The owner is set on the open temporary before it takes the name; never
  // by path, which a link swapped in after the rename could redirect.
  return Streams::writeData(XMLData(), path, targetUID, targetGID);
}

Result<DictNode> DictNode::dictNodeWithXMLData(const Bytes& data) {
  // The parser reads the bytes through a view, without a copy, so data must stay unchanged during
  // the call.
  return XMLPListReader(std::string_view(reinterpret_cast<const char*>(data.data()), data.size())).read();
}

Result<DictNode> DictNode::dictNodeWithXMLData(std::string_view data) { return XMLPListReader(data).read(); }

Result<DictNode> DictNode::dictNodeWithContentsOfXMLFile(const std::string& path) {
  VOG_TRY(data, readWholeFile(path));
  auto dict = dictNodeWithXMLData(data);
  if (!dict) {
    // The parser sees only text, so the path is added to its message here.
    return fail(kDictNodeErrorDomain, -1,
                fmt::format("error parsing {}: {}", path, dict.error().localizedDescription()));
  }
  return dict;
}

}  // namespace vog
