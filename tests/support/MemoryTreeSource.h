// An in-memory TreeSource for engine tests and benchmarks: trees stored
// under made-up keys, and a snapshot of a folder on disk as a backup of it
// would have recorded it (one tree per directory, file nodes from lstat), so
// that change calculation can be run against a "previous commit" without a
// repository. Header-only so benchmarks can use it too. One thread.
#pragma once
#include <dirent.h>
#include <sys/stat.h>

#include <cstring>
#include <functional>
#include <map>
#include <set>
#include <string>

#include "engine/TreeSource.h"
#include "groundwork/shared/FileAttributes.h"
#include "repository/MutableNode.h"
#include "repository/MutableTree.h"

namespace vog::test {

class MemoryTreeSource : public TreeSource {
 public:
  // Called for each directory's tree before it is stored; may replace it.
  using TreeTransform = std::function<Tree(const std::string& path, const Tree& tree)>;

  BlobKey newKey() {
    BlobKey::SHA1Bytes sha{};
    std::uint64_t n = ++counter_;
    for (int i = 19; i >= 12; --i, n >>= 8) sha[i] = static_cast<std::uint8_t>(n);
    return BlobKey(StorageType::S3, std::nullopt, 0, std::nullopt, sha, true, true);
  }

  BlobKey put(const Tree& tree) {
    BlobKey key = newKey();
    trees_.insert_or_assign(key.sha1Bytes(), tree);
    return key;
  }

  Result<Tree> treeForBlobKey(const BlobKey& key) override {
    ++treeLoads;
    auto it = trees_.find(key.sha1Bytes());
    if (it == trees_.end()) return fail("RepoErrorDomain", ErrorCode::NotFound, "tree " + key.sha1() + " not found");
    return it->second;
  }

  Result<bool> containsBlobForBlobKey(const BlobKey& key) override {
    if (failingBlobs.contains(key.sha1())) return fail("RepoErrorDomain", -1, "lookup failed");
    return !missingBlobs.contains(key.sha1());
  }

  // The tree key of the folder (or of the tree holding a single item as ".").
  BlobKey snapshot(const std::string& path, const TreeTransform& transform = {}) {
    struct stat st;
    ::lstat(path.c_str(), &st);
    if (!S_ISDIR(st.st_mode)) {
      Tree::NodeMap nodes;
      nodes.insert_or_assign(".", fileNode(st));
      return put(MutableTree(false, std::nullopt, 0, false, std::nullopt, st, FileAttributes(), nodes));
    }
    return snapshotDir(path, st, transform);
  }

  MutableNode fileNode(const struct stat& st) {
    std::vector<BlobKey> data;
    if (S_ISREG(st.st_mode)) data.push_back(newKey());
    return MutableNode(data, static_cast<std::uint64_t>(st.st_size), std::nullopt, 0, std::nullopt, st, 0, 0,
                       std::nullopt, std::nullopt, 0, 0, false);
  }

  int treeLoads = 0;
  std::set<std::string> missingBlobs;
  std::set<std::string> failingBlobs;

 private:
  BlobKey snapshotDir(const std::string& path, const struct stat& st, const TreeTransform& transform) {
    Tree::NodeMap nodes;
    DIR* d = ::opendir(path.c_str());
    while (const dirent* e = d ? ::readdir(d) : nullptr) {
      if (!std::strcmp(e->d_name, ".") || !std::strcmp(e->d_name, "..")) continue;
      const std::string child = path + "/" + e->d_name;
      struct stat cst;
      if (::lstat(child.c_str(), &cst) != 0) continue;
      if (S_ISDIR(cst.st_mode)) {
        nodes.insert_or_assign(e->d_name, MutableNode(snapshotDir(child, cst, transform), false, 0));
      } else {
        nodes.insert_or_assign(e->d_name, fileNode(cst));
      }
    }
    if (d) ::closedir(d);
    Tree tree = MutableTree(false, std::nullopt, 0, false, std::nullopt, st, FileAttributes(), nodes);
    return put(transform ? transform(path, tree) : tree);
  }

  std::uint64_t counter_ = 0;
  std::map<BlobKey::SHA1Bytes, Tree> trees_;
};

}  // namespace vog::test
