// PListNode is the common interface of the typed nodes that make up every
// property-list tree of the system (settings, destination records, reflog
// entries, folder configurations). Nodes are not locked: a tree is built,
// read and written by one thread at a time.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace vog {

// Type codes, fixed by the stored formats' readers.
enum PListNodeType : std::int32_t {
  PLN_INTEGER = 1,
  PLN_STRING = 2,
  PLN_BOOLEAN = 4,
  PLN_REAL = 8,
  PLN_ARRAY = 16,
  PLN_DICT = 32,
};

class PListNode {
 public:
  virtual ~PListNode() = default;

  virtual std::int32_t type() const = 0;
  // Typed comparison: false for a node of another class.
  virtual bool isEqual(const PListNode& other) const = 0;
  virtual std::size_t hash() const = 0;
  // A deep copy: containers copy every node below them.
  virtual std::unique_ptr<PListNode> copy() const = 0;
  virtual std::string description() const = 0;

 protected:
  PListNode() = default;
  PListNode(const PListNode&) = default;
  PListNode& operator=(const PListNode&) = default;
  PListNode(PListNode&&) = default;
  PListNode& operator=(PListNode&&) = default;
};

inline bool operator==(const PListNode& a, const PListNode& b) { return &a == &b || a.isEqual(b); }

}  // namespace vog
