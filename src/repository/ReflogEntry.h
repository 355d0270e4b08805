// ReflogEntry is the reading side of one reflog entry: when the head of a
// folder moved (the entry's name is whole seconds since 2001-01-01 UTC), from
// which commit to which, and whether the move was to a rewritten chain. Repo
// writes entries with reflogPlist(). Immutable value type; copies may cross
// threads freely.
#pragma once
#include <optional>
#include <string>
#include <string_view>

#include "groundwork/plist/DictNode.h"
#include "groundwork/shared/Date.h"
#include "groundwork/shared/Error.h"
#include "repository/BlobKey.h"

namespace vog {

class ReflogEntry {
 public:
  static constexpr std::string_view errorDomain() { return "ReflogEntryErrorDomain"; }
  // Seconds from 1970-01-01 to 2001-01-01 UTC.
  static constexpr std::int64_t kSecondsFrom1970To2001 = 978307200;

  // From the entry's name and its property list. A name that is not a whole
  // number of seconds fails with -1; a key that cannot be made fails with
  // the key's error.
  [[nodiscard]] static Result<ReflogEntry> create(std::string_view reflogId, const DictNode& plist);

  // The dictionary Repo stores for a head move: "oldHeadSHA1" (only with an
  // old head), "oldHeadStretchKey", "newHeadSHA1", "newHeadStretchKey",
  // "isRewrite", in this order.
  static DictNode reflogPlist(const std::optional<BlobKey>& oldHead, const BlobKey& newHead, bool isRewrite);

  Date createdDate() const { return createdDate_; }
  const std::string& reflogId() const { return reflogId_; }
  const std::optional<BlobKey>& oldHeadBlobKey() const { return oldHeadBlobKey_; }
  const BlobKey& newHeadBlobKey() const { return newHeadBlobKey_; }
  bool isRewrite() const { return isRewrite_; }

 private:
  ReflogEntry(Date createdDate, std::string reflogId, std::optional<BlobKey> oldHead, BlobKey newHead,
              bool isRewrite)
      : createdDate_(createdDate),
        reflogId_(std::move(reflogId)),
        oldHeadBlobKey_(std::move(oldHead)),
        newHeadBlobKey_(std::move(newHead)),
        isRewrite_(isRewrite) {}

  Date createdDate_;
  std::string reflogId_;
  std::optional<BlobKey> oldHeadBlobKey_;
  BlobKey newHeadBlobKey_;
  bool isRewrite_;
};

}  // namespace vog
