// Pages through an S3 bucket listing 500 keys at a time and hands each record
// to an ObjectReceiver; with a delimiter it also collects the common prefixes. The
// marker always moves forward (last key, last common prefix or NextMarker), so
// a listing ends even when a truncated page holds prefixes only. A lister is
// used once, on one thread, together with its receiver.
#pragma once
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "groundwork/s3/S3AuthorizationProvider.h"
#include "groundwork/remote/ObjectMetadata.h"
#include "groundwork/remote/ObjectReceiver.h"
#include "groundwork/remote/TargetConnectionDelegate.h"
#include "groundwork/shared/Error.h"

namespace pugi {
class xml_document;
class xml_node;
}  // namespace pugi

namespace vog {

class S3Lister {
 public:
  static constexpr int kMaxKeys = 500;

  // prefix is "/" + bucket + "/" + key prefix; delimiter may be none.
  S3Lister(std::shared_ptr<S3AuthorizationProvider> sap, std::string endpoint, std::string prefix,
           std::optional<std::string> delimiter, ObjectReceiver& receiver);

  // Success when every page was read and every record received. Records
  // handed over before a failure stay with the receiver.
  [[nodiscard]] Result<void> listObjectsWithTargetConnectionDelegate(TargetConnectionDelegate* delegate);

  // Common prefixes found, each "/" + bucket + "/" + prefix without its final
  // delimiter character, in listing order (only with a delimiter).
  const std::vector<std::string>& foundPrefixes() const { return foundPrefixes_; }

  // Reads one ListBucketResult answer of the given bucket: hands its records to
  // the receiver, collects prefixes and moves the marker. Public so that the
  // page parser can be measured on its own.
  [[nodiscard]] Result<void> receivePage(std::string_view bucketName, std::span<const std::uint8_t> body);
  bool isTruncated() const { return isTruncated_; }
  const std::optional<std::string>& marker() const { return marker_; }

 private:
  Result<void> getWithTargetConnectionDelegate(TargetConnectionDelegate* delegate);
  // Parses a page into `doc` and finds its ListBucketResult element.
  static Result<pugi::xml_node> parsePage(pugi::xml_document& doc, std::span<const std::uint8_t> body);
  // The records of a page's entries, in order; the first entry that is not
  // a record (a bad date or size, no key) fails the whole page.
  static Result<std::vector<ObjectMetadata>> recordsOfPage(std::string_view bucketName, const pugi::xml_node& result);
  // Hands the records (those of the page's entries, in order) to the
  // receiver, collects prefixes and moves the marker.
  Result<void> receiveListBucketResult(std::string_view bucketName, const pugi::xml_node& result,
                                       std::vector<ObjectMetadata> records);

  std::shared_ptr<S3AuthorizationProvider> sap_;
  std::string endpoint_;
  bool isTruncated_ = true;
  std::string prefix_;
  std::optional<std::string> delimiter_;
  ObjectReceiver& receiver_;
  std::optional<std::string> marker_;  // "bucket/key"
  std::vector<std::string> foundPrefixes_;
};

}  // namespace vog
