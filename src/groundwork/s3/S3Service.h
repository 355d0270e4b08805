// The Amazon S3 REST client: bound to one endpoint (scheme, host, optional
// port) and one signing provider, it reads, writes, deletes, copies, lists and
// restores objects on path-style paths ("/<bucket>/<key>") and manages buckets
// and the Glacier lifecycle rule. Every call is synchronous on the calling
// thread; the service is immutable after creation and may be used from
// several threads at once (the providers guard their own state).
#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "groundwork/http/DataTransferDelegate.h"
#include "groundwork/s3/S3AuthorizationProvider.h"
#include "groundwork/remote/ObjectMetadata.h"
#include "groundwork/s3/S3Owner.h"
#include "groundwork/remote/ObjectReceiver.h"
#include "groundwork/remote/TargetConnectionDelegate.h"
#include "groundwork/shared/Bytes.h"
#include "groundwork/shared/Error.h"
#include "groundwork/shared/ProviderErrorDomains.h"

namespace pugi {
class xml_document;
}  // namespace pugi

namespace vog {

class S3Service {
 public:
  static constexpr std::string_view errorDomain() { return kS3ServiceErrorDomain; }
  static constexpr std::int64_t kMalformedPath = -51003;
  // The largest object a read holds in memory. Objects of this system are a
  // few megabytes (chunks and packs of about 5 MB); only records of huge
  // folders grow larger, and none near this.
  static constexpr std::uint64_t kMaximumObjectLength = 256ull * 1024 * 1024;
  static constexpr std::string_view kStandardStorageClass = "STANDARD";
  static constexpr std::string_view kReducedRedundancyStorageClass = "REDUCED_REDUNDANCY";

  // endpoint: "scheme://host[:port]" without a path.
  S3Service(std::shared_ptr<S3AuthorizationProvider> sap, std::string endpoint, bool useAmazonRRS);

  const std::shared_ptr<S3AuthorizationProvider>& s3AuthorizationProvider() const { return sap_; }
  const std::string& endpoint() const { return endpoint_; }
  bool useAmazonRRS() const { return useAmazonRRS_; }
  // "REDUCED_REDUNDANCY" when useAmazonRRS, else "STANDARD".
  std::string storageClass() const;

  // ---- objects (paths are "/<bucket>/<key>") ----

  // true with the size (Content-Length) in *dataSize when asked; false for 404
  // and 405 (dataSize untouched); other failures are errors.
  [[nodiscard]] Result<bool> containsObjectAtPath(std::string_view path, std::uint64_t* dataSize,
                                                  TargetConnectionDelegate* delegate);
  // From the HEAD answer's "x-amz-restore": true when it says ongoing-request="false";
  // without the header, true unless the object's storage class is GLACIER
  // (or DEEP_ARCHIVE), which has no readable copy until restored.
  [[nodiscard]] Result<bool> isObjectRestoredAtPath(std::string_view path, TargetConnectionDelegate* delegate);
  // Starts a restore; the answer says whether the object was already readable
  // or already being restored (200, 409, or 403 InvalidObjectState).
  [[nodiscard]] Result<bool> restoreObjectAtPath(std::string_view path, std::int64_t days,
                                                 TargetConnectionDelegate* delegate);
  [[nodiscard]] Result<Bytes> dataAtPath(std::string_view path, TargetConnectionDelegate* delegate);
  [[nodiscard]] Result<Bytes> dataAtPath(std::string_view path, DataTransferDelegate* dataTransferDelegate,
                                         TargetConnectionDelegate* delegate);
  // What the answer to a read says of the object.
  struct ReadAnswer {
    // The answer's ETag, "" when it had none.
    std::string etag;
    // The object is encrypted with a KMS key or a customer's key: its ETag
    // is no MD5 of its bytes.
    bool encryptedWithOwnKey = false;
  };
  // *answer (when given) is filled from the answer.
  [[nodiscard]] Result<Bytes> dataAtPath(std::string_view path, DataTransferDelegate* dataTransferDelegate,
                                         TargetConnectionDelegate* delegate, ReadAnswer* answer);
  // The same, checked against the answer's ETag where it is the MD5 of the
  // bytes (a single-part object not encrypted with a KMS or customer key):
  // a mismatch is ErrorCode::DigestMismatch. *etagMatched (when given) is
  // set to whether the bytes were checked against such an ETag and have it;
  // *answer (when given) is filled from the answer, also on a mismatch.
  [[nodiscard]] Result<Bytes> checkedDataAtPath(std::string_view path, TargetConnectionDelegate* delegate,
                                                bool* etagMatched = nullptr, ReadAnswer* answer = nullptr);

  // What the answer to a write says of the bytes the server stored.
  struct WriteAnswer {
    // The answer's ETag, "" when it had none.
    std::string etag;
    // The MD5 of the bytes sent: the request's Content-MD5.
    Bytes sentMD5;
    // The answer says the object is encrypted with a KMS key or a
    // customer's key: the ETag of such an object is no MD5 of its bytes,
    // and S3 itself checked the Content-MD5.
    bool encryptedWithOwnKey = false;
  };
  // Every write carries the body's MD5 as Content-MD5, so that a server
  // that checks it refuses a body damaged on the way (400 BadDigest, which
  // the request asks to retry like any passing failure). The body is sent
  // from the caller's buffer, never copied. A successful PUT adds a "PUT"
  // line to the write log; *answer (when given) is filled from the answer.
  [[nodiscard]] Result<void> putData(std::span<const std::uint8_t> data, std::string_view path,
                                     TargetConnectionDelegate* delegate);
  [[nodiscard]] Result<void> putData(std::span<const std::uint8_t> data, std::string_view path,
                                     DataTransferDelegate* dataTransferDelegate, TargetConnectionDelegate* delegate,
                                     WriteAnswer* answer = nullptr);
  // PUT with "If-None-Match: *" (and Content-MD5, as putData): stores the
  // object only where none is. An object already there (412, or 409 while
  // another conditional write of it is under way) is -35
  // (ErrorCode::AlreadyExists), nothing written. A server that refuses the
  // header itself (501, or a 400 other than a time-out or a refused digest)
  // is -36 (ErrorCode::ConditionRefused), nothing written. *answer as for
  // putData.
  [[nodiscard]] Result<void> createData(std::span<const std::uint8_t> data, std::string_view path,
                                        TargetConnectionDelegate* delegate, WriteAnswer* answer = nullptr);
  // PUT with "If-Match: <etag>" (nullopt: "If-None-Match: *"), and
  // Content-MD5 as putData: replaces the object only where the server still
  // holds that version of it (or, for nullopt, none). Another version, or
  // none where one was to be replaced, is -39 (ErrorCode::VersionChanged),
  // nothing written; a server that refuses the header itself is -36
  // (ErrorCode::ConditionRefused). *answer as for putData.
  [[nodiscard]] Result<void> replaceData(std::span<const std::uint8_t> data, std::string_view path,
                                         const std::optional<std::string>& etag, TargetConnectionDelegate* delegate,
                                         WriteAnswer* answer = nullptr);
  // A successful DELETE adds a "DELETE" line to the write log.
  [[nodiscard]] Result<void> deletePath(std::string_view path, TargetConnectionDelegate* delegate);
  // One by one; the first failure ends the loop with that path's error.
  [[nodiscard]] Result<void> deletePaths(std::span<const std::string> paths, TargetConnectionDelegate* delegate);
  [[nodiscard]] Result<void> setStorageClass(std::string_view storageClass, std::string_view path,
                                             TargetConnectionDelegate* delegate);
  [[nodiscard]] Result<void> copy(std::string_view fromPath, std::string_view toPath,
                                  TargetConnectionDelegate* delegate);

  // ---- listings (prefix is "/<bucket>/<key prefix>") ----

  // Object paths, sorted.
  [[nodiscard]] Result<std::vector<std::string>> pathsWithPrefix(std::string_view prefix,
                                                                 TargetConnectionDelegate* delegate);
  // Object paths and common prefixes (without their final delimiter), sorted.
  [[nodiscard]] Result<std::vector<std::string>> pathsWithPrefix(std::string_view prefix,
                                                                 std::optional<std::string_view> delimiter,
                                                                 TargetConnectionDelegate* delegate);
  // The same entries with the prefix cut off the front of each.
  [[nodiscard]] Result<std::vector<std::string>> commonPrefixesForPathPrefix(
      std::string_view prefix, std::optional<std::string_view> delimiter, TargetConnectionDelegate* delegate);
  [[nodiscard]] Result<std::vector<ObjectMetadata>> objectsWithPrefix(std::string_view prefix,
                                                                        TargetConnectionDelegate* delegate);
  [[nodiscard]] Result<void> listObjectsWithPrefix(std::string_view prefix, ObjectReceiver& receiver,
                                                   TargetConnectionDelegate* delegate);

  // ---- buckets (bare bucket names) ----

  // An Amazon error document is re-coded with the HTTP status as the code.
  [[nodiscard]] Result<std::unique_ptr<pugi::xml_document>> listBucketsWithTargetConnectionDelegate(
      TargetConnectionDelegate* delegate);
  // None (and no error) when the list names no owner.
  [[nodiscard]] Result<std::optional<S3Owner>> s3OwnerWithTargetConnectionDelegate(TargetConnectionDelegate* delegate);
  [[nodiscard]] Result<std::vector<std::string>> s3BucketNamesWithTargetConnectionDelegate(
      TargetConnectionDelegate* delegate);
  [[nodiscard]] Result<bool> s3BucketExists(std::string_view bucketName, TargetConnectionDelegate* delegate);
  // The location constraint ("" for the default region), asked once of this
  // service's own endpoint, without retries. 404 gives -2 "bucket {} not found".
  [[nodiscard]] Result<std::string> locationOfS3Bucket(std::string_view bucketName,
                                                       TargetConnectionDelegate* delegate);
  [[nodiscard]] Result<void> createS3Bucket(std::string_view bucketName,
                                            std::optional<std::string_view> locationConstraint,
                                            TargetConnectionDelegate* delegate);
  [[nodiscard]] Result<void> deleteS3Bucket(std::string_view bucketName, TargetConnectionDelegate* delegate);
  [[nodiscard]] Result<void> createOrDeleteS3Bucket(std::string_view bucketName, std::string_view methodName,
                                                    std::optional<std::span<const std::uint8_t>> requestBody,
                                                    TargetConnectionDelegate* delegate);

  // ---- the Glacier lifecycle rule ----

  // Where a destination's Glacier-class objects lie: the bucket (first
  // component of the endpoint path) and the key prefix "<folder>/glacier/"
  // ("glacier/" when the endpoint names the bucket alone).
  struct GlacierLifecycleTarget {
    std::string bucketName;
    std::string prefix;
    bool operator==(const GlacierLifecycleTarget&) const = default;
  };
  [[nodiscard]] static Result<GlacierLifecycleTarget> glacierLifecycleTargetForEndpointPath(
      std::string_view endpointPath);

  // true when the bucket's configuration holds the rule "<policyId>-0"; with a
  // prefix, when any rule "<policyId>-<n>" covers exactly that prefix. A bucket
  // without a configuration (404) gives false.
  [[nodiscard]] Result<bool> containsLifecyclePolicyWithId(std::string_view policyId, std::string_view bucketName,
                                                           TargetConnectionDelegate* delegate,
                                                           std::optional<std::string_view> prefix = std::nullopt);
  // Reads the configuration, replaces only our rules ("<policyId>" and
  // "<policyId>-<n>") by rules "<policyId>-0", "-1", ... for the given prefixes
  // followed by the prefixes our earlier rules had, keeps every other rule as
  // it was, and puts the merged document.
  [[nodiscard]] Result<void> putGlacierLifecyclePolicyWithId(std::string_view policyId,
                                                             std::span<const std::string> prefixes,
                                                             std::string_view bucketName,
                                                             std::uint64_t transitionDays,
                                                             TargetConnectionDelegate* delegate);
  // The document our rules are written in (other rules' XML is inserted as given).
  static std::string lifecycleDocument(std::string_view policyId, std::span<const std::string> prefixes,
                                       std::uint64_t transitionDays, std::span<const std::string> otherRulesXML,
                                       bool useFilter);

 private:
  [[nodiscard]] Result<Bytes> run(std::string_view method, std::string_view path, std::optional<std::string_view> query,
                                  const std::vector<std::pair<std::string, std::string>>& headers,
                                  std::optional<std::span<const std::uint8_t>> body,
                                  DataTransferDelegate* dataTransferDelegate, TargetConnectionDelegate* delegate,
                                  std::int32_t* status = nullptr, WriteAnswer* answer = nullptr);
  // PUT of a body with its Content-MD5; fills *answer as putData says.
  [[nodiscard]] Result<void> putWithDigest(std::string_view path,
                                           std::vector<std::pair<std::string, std::string>> headers,
                                           std::span<const std::uint8_t> data,
                                           DataTransferDelegate* dataTransferDelegate,
                                           TargetConnectionDelegate* delegate, WriteAnswer* answer);
  // What a refused conditional PUT of `path` is: -36 where the server does
  // not take the header, else the error as it is.
  static Error conditionRefused(const Error& e, std::string_view path, std::string_view writes);
  [[nodiscard]] Result<std::optional<Bytes>> lifecycleData(std::string_view bucketName,
                                                           TargetConnectionDelegate* delegate);

  std::shared_ptr<S3AuthorizationProvider> sap_;
  std::string endpoint_;
  bool useAmazonRRS_;
};

}  // namespace vog
