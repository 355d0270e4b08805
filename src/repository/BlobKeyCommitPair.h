// BlobKeyCommitPair is one link of a loaded commit chain: a commit together
// with the key it was read under. Immutable value type; copies may cross
// threads freely.
#pragma once
#include <string>

#include "repository/BlobKey.h"
#include "repository/Commit.h"

namespace vog {

class BlobKeyCommitPair {
 public:
  BlobKeyCommitPair(BlobKey blobKey, Commit commit) : blobKey_(std::move(blobKey)), commit_(std::move(commit)) {}

  const BlobKey& blobKey() const { return blobKey_; }
  const Commit& commit() const { return commit_; }
  // "<BlobKeyCommitPair: blobKey={} commit={}>"
  std::string description() const;

 private:
  BlobKey blobKey_;
  Commit commit_;
};

}  // namespace vog
