// Lists the objects of one Cloud Storage bucket under a prefix, page by page
// (1000 entries a page, the most the service gives), handing one
// ObjectMetadata per object to its receiver and collecting the "directories"
// found at the delimiter. A page token met twice ends the listing with an
// error rather than loop for ever. Belongs to one operation on one thread.
#pragma once
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "destinations/oauth/GoogleCloudStorageDelegate.h"
#include "groundwork/remote/ObjectReceiver.h"
#include "groundwork/remote/TargetConnectionDelegate.h"
#include "groundwork/shared/Error.h"

namespace vog {

class GCSLister {
 public:
  static constexpr int kMaxResults = 1000;

  // `prefix` is "/<project>/<bucket>/<object prefix>"; `receiver` must outlive the lister.
  GCSLister(std::optional<std::string> emailAddress, std::string refreshToken,
            GoogleCloudStorageDelegate* googleCloudStorageDelegate, std::string prefix,
            std::optional<std::string> delimiter, ObjectReceiver& receiver);

  // Every page; the first failing page ends the listing with its error.
  [[nodiscard]] Result<void> listObjectsWithTargetConnectionDelegate(TargetConnectionDelegate* delegate);
  // One page.
  [[nodiscard]] Result<void> getWithTargetConnectionDelegate(TargetConnectionDelegate* delegate);
  // Found prefixes, as full paths without a trailing "/".
  const std::vector<std::string>& foundPrefixes() const { return foundPrefixes_; }

 private:
  std::optional<std::string> emailAddress_;
  std::string refreshToken_;
  GoogleCloudStorageDelegate* googleCloudStorageDelegate_;
  std::string prefix_;
  std::optional<std::string> delimiter_;
  ObjectReceiver& receiver_;
  bool isTruncated_ = true;
  std::optional<std::string> pageToken_;
  std::set<std::string> seenPageTokens_;
  std::vector<std::string> foundPrefixes_;
};

}  // namespace vog
