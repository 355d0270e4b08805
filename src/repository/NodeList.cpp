/*
 * Keeps named nodes in a vector whose sorting may be postponed. Additions either keep the order or
 * set unsorted_, and lookups, removals, copies and comparisons call settle() first, because binary
 * search and element-wise comparison need sorted, unique names.
 */
#include "repository/NodeList.h"

#include <algorithm>

namespace vog {

namespace {

bool nameLess(const NodeList::value_type& item, std::string_view name) { return item.first < name; }

}  // namespace

NodeList::NodeList(const NodeList& other) {
  other.settle();
  items_ = other.items_;
}

// The target may have had additions pending, so its flag is reset along with the items.
NodeList& NodeList::operator=(const NodeList& other) {
  if (this != &other) {
    other.settle();
    items_ = other.items_;
    unsorted_ = false;
  }
  return *this;
}

NodeList::const_iterator NodeList::find(std::string_view name) const {
  settle();
  auto it = std::lower_bound(items_.cbegin(), items_.cend(), name, nameLess);
  return it != items_.cend() && it->first == name ? it : items_.cend();
}

// With b and d held, e is appended in order, d is replaced in place, and c is appended with
// unsorted_ set. From then on names are appended without a lookup, duplicates included, until the
// next settle.
void NodeList::insert_or_assign(std::string name, Node&& node) {
  if (!unsorted_) {
    if (items_.empty() || items_.back().first < name) {
      items_.emplace_back(std::move(name), std::move(node));
      return;
    }
    // The last name is not less than name here, so the search cannot return end().
    auto it = std::lower_bound(items_.begin(), items_.end(), name, nameLess);
    if (it->first == name) {
      it->second = std::move(node);
      return;
    }
  }
  items_.emplace_back(std::move(name), std::move(node));
  unsorted_ = true;
}

void NodeList::emplace(std::string name, const Node& node) {
  if (contains(name)) return;
  insert_or_assign(std::move(name), node);
}

bool NodeList::erase(std::string_view name) {
  settle();
  auto it = std::lower_bound(items_.begin(), items_.end(), name, nameLess);
  if (it == items_.end() || it->first != name) return false;
  items_.erase(it);
  return true;
}

bool NodeList::operator==(const NodeList& other) const {
  settle();
  other.settle();
  return items_ == other.items_;
}

void NodeList::sortPending() const {
  // Stable, so that of equal names the one added last stays last and wins.
  std::stable_sort(items_.begin(), items_.end(),
                   [](const value_type& a, const value_type& b) { return a.first < b.first; });
  std::size_t kept = 0;
  for (std::size_t i = 0; i < items_.size(); ++i) {
    // Skips all but the last of equal names: a, b1, b2, c becomes a, b2, c with kept at 3.
    if (i + 1 < items_.size() && items_[i + 1].first == items_[i].first) continue;
    if (kept != i) items_[kept] = std::move(items_[i]);
    ++kept;
  }
  items_.erase(items_.begin() + static_cast<std::ptrdiff_t>(kept), items_.end());
  unsorted_ = false;
}

}  // namespace vog
