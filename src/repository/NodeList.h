// NodeList holds a tree's named children in one flat vector sorted by the
// names' bytes: what reading a tree fills (names arrive sorted, so each is
// appended), and what walks iterate. It behaves as the ordered map it
// replaces: insert_or_assign replaces a child of the same name, iteration is
// in name order, find is a binary search.
//
// A name that belongs before the last one is appended and the list sorted on
// its next read, so that adding many children out of order costs one sort
// rather than a shift per child. Reads therefore may sort: a list with such
// additions pending must not be read from two threads at once. Copies are
// always sorted, so a copied list (and a finished tree) may be read from any
// number of threads.
#pragma once
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "repository/Node.h"

namespace vog {

class NodeList {
 public:
  using value_type = std::pair<std::string, Node>;
  using const_iterator = std::vector<value_type>::const_iterator;

  NodeList() = default;
  NodeList(const NodeList& other);
  NodeList& operator=(const NodeList& other);
  NodeList(NodeList&&) noexcept = default;
  NodeList& operator=(NodeList&&) noexcept = default;

  const_iterator begin() const {
    settle();
    return items_.begin();
  }
  const_iterator end() const {
    settle();
    return items_.end();
  }
  std::size_t size() const {
    settle();
    return items_.size();
  }
  bool empty() const { return items_.empty(); }
  const_iterator find(std::string_view name) const;
  bool contains(std::string_view name) const { return find(name) != end(); }

  // Adds the child, or replaces the one of the same name. (By reference, so
  // that a MutableNode passed in is not first copied into a Node on the
  // caller's stack: recursive folder walks call this at every level.)
  void insert_or_assign(std::string name, Node&& node);
  void insert_or_assign(std::string name, const Node& node) { insert_or_assign(std::move(name), Node(node)); }
  // Adds the child unless one of the same name is there.
  void emplace(std::string name, const Node& node);
  // Removes the child of that name; false when there is none.
  bool erase(std::string_view name);
  void clear() { items_.clear(), unsorted_ = false; }
  void reserve(std::size_t count) { items_.reserve(count); }

  bool operator==(const NodeList& other) const;

 private:
  // Sorts appended children into place; of equal names the last added wins.
  void settle() const {
    if (unsorted_) sortPending();
  }
  void sortPending() const;

  mutable std::vector<value_type> items_;
  mutable bool unsorted_ = false;
};

}  // namespace vog
