// One level of a folder's entered-path stack during a backup walk: the
// directory entered (left) and the ignored paths set aside while inside it
// (right). A plain value; one thread at a time.
#pragma once
#include <string>
#include <vector>

namespace vog {

class StringArrayPair {
 public:
  StringArrayPair(std::string left, std::vector<std::string> right) : left_(std::move(left)), right_(std::move(right)) {}

  const std::string& left() const { return left_; }
  const std::vector<std::string>& right() const { return right_; }

  bool operator==(const StringArrayPair& other) const = default;

 private:
  std::string left_;
  std::vector<std::string> right_;
};

}  // namespace vog
