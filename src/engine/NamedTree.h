// NamedTree is one frame of commit generation's stack of directories being
// built: the directory's last path component and the tree being filled for
// it. The tree belongs to the walk's frame that fills it; the stack only
// points at it, so a checkpoint sees every entry processed so far. Used on
// the engine thread only.
#pragma once
#include <string>
#include <utility>

#include "repository/MutableTree.h"

namespace vog {

class NamedTree {
 public:
  NamedTree(std::string name, MutableTree& tree) : name_(std::move(name)), tree_(&tree) {}

  const std::string& name() const { return name_; }
  void setName(std::string name) { name_ = std::move(name); }
  MutableTree& tree() const { return *tree_; }
  void setTree(MutableTree& tree) { tree_ = &tree; }

 private:
  std::string name_;
  MutableTree* tree_;
};

}  // namespace vog
