// The client of the Google Cloud Storage JSON API v1 for one Google account.
// It presents buckets as a tree of paths "/<project number>/<bucket>/<object
// name>": existence with size, download, upload (one multipart request per
// object), deletion and listings under a prefix. Made by
// GoogleCloudStorageFactory, which is also its token store. Its fields never
// change, so it may be used from several threads, each operation running its
// requests on the calling thread.
#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "destinations/oauth/GoogleCloudStorageDelegate.h"
#include "groundwork/remote/ContentDigest.h"
#include "groundwork/http/DataTransferDelegate.h"
#include "groundwork/remote/ObjectMetadata.h"
#include "groundwork/remote/ObjectReceiver.h"
#include "groundwork/remote/TargetConnectionDelegate.h"
#include "groundwork/shared/Bytes.h"
#include "groundwork/shared/Error.h"

namespace vog {

class GoogleCloudStorage {
 public:
  static constexpr std::string_view errorDomain() { return "GoogleCloudStorageErrorDomain"; }
  static constexpr std::string_view oauthScope() { return "https://www.googleapis.com/auth/devstorage.full_control"; }
  // The largest object a download accepts.
  static constexpr std::uint64_t kMaximumObjectLength = 1ull << 31;

  struct PathParts {
    std::string projectNumber;
    std::string bucketName;
    std::string objectPath;  // begins with "/"
  };
  [[nodiscard]] static Result<PathParts> splitPath(std::string_view path);

  GoogleCloudStorage(std::string emailAddress, std::string refreshToken, GoogleCloudStorageDelegate& delegate);

  // Yes or no; the size when `dataSize` is given.
  [[nodiscard]] Result<bool> containsObjectAtPath(std::string_view path, std::uint64_t* dataSize,
                                                  TargetConnectionDelegate* delegate);
  // `checked`: the bytes must match the MD5 of the answer's "x-goog-hash"
  // where it gives one (a composite object gives none), else
  // ErrorCode::DigestMismatch; *digestMatched (when given) whether it gave
  // one and the bytes have it.
  [[nodiscard]] Result<Bytes> dataAtPath(std::string_view path, DataTransferDelegate* dataTransferDelegate,
                                         TargetConnectionDelegate* delegate, bool checked = false,
                                         bool* digestMatched = nullptr);
  // The upload carries the bytes' MD5 (`md5`, made here when not given) in
  // its metadata, which the service checks: a body damaged on the way is
  // refused and sent again. *storedDigest (when given) is the md5Hash the
  // answer lists: the service's MD5 of what it stored; none when it lists
  // none.
  [[nodiscard]] Result<void> putData(std::span<const std::uint8_t> data, std::string_view path,
                                     DataTransferDelegate* dataTransferDelegate, TargetConnectionDelegate* delegate,
                                     std::optional<ContentDigest>* storedDigest = nullptr,
                                     std::optional<Bytes> md5 = std::nullopt);
  // The same only where no object is (ifGenerationMatch=0): one already
  // there answers -35 (ErrorCode::AlreadyExists).
  [[nodiscard]] Result<void> createData(std::span<const std::uint8_t> data, std::string_view path,
                                        TargetConnectionDelegate* delegate,
                                        std::optional<ContentDigest>* storedDigest = nullptr,
                                        std::optional<Bytes> md5 = std::nullopt);
  [[nodiscard]] Result<void> deletePath(std::string_view path, TargetConnectionDelegate* delegate);
  // Every object under the prefix, in the service's order.
  [[nodiscard]] Result<std::vector<ObjectMetadata>> objectsWithPrefix(std::string_view prefix,
                                                                        TargetConnectionDelegate* delegate);
  // The same, handed to `receiver` page by page as the listing goes.
  [[nodiscard]] Result<void> listObjectsWithPrefix(std::string_view prefix, ObjectReceiver& receiver,
                                                   TargetConnectionDelegate* delegate);
  // Object paths and found prefixes, sorted.
  [[nodiscard]] Result<std::vector<std::string>> pathsWithPrefix(std::string_view prefix,
                                                                 const std::optional<std::string>& delimiter,
                                                                 TargetConnectionDelegate* delegate);
  // The same with the given prefix cut off every entry.
  [[nodiscard]] Result<std::vector<std::string>> commonPrefixesForPathPrefix(std::string_view prefix,
                                                                             const std::optional<std::string>& delimiter,
                                                                             TargetConnectionDelegate* delegate);

  const std::string& emailAddress() const { return emailAddress_; }

 private:
  // One multipart insert with the given query.
  Result<void> insert(std::span<const std::uint8_t> data, std::string_view path, std::string_view queryString,
                      DataTransferDelegate* dataTransferDelegate, TargetConnectionDelegate* delegate,
                      std::optional<ContentDigest>* storedDigest, std::optional<Bytes> md5);

  std::string emailAddress_;
  std::string refreshToken_;
  GoogleCloudStorageDelegate& delegate_;
};

}  // namespace vog
