#include "groundwork/s3/S3Lister.h"

#include <fmt/format.h>
#include <pugixml.hpp>

#include "groundwork/s3/S3ListingEntry.h"
#include "groundwork/s3/S3Request.h"
#include "groundwork/shared/Log.h"
#include "groundwork/shared/ProviderErrorDomains.h"
#include "groundwork/shared/StringExtra.h"
#include "groundwork/shared/Try.h"
#include "groundwork/shared/XMLNodeExtra.h"

namespace vog {

namespace {

pugi::xml_node findListBucketResult(const pugi::xml_document& doc) {
  pugi::xml_node root = doc.document_element();
  if (root && XMLNodeExtra::localName(root) == "ListBucketResult") return root;
  return doc.find_node([](const pugi::xml_node& n) {
    return n.type() == pugi::node_element && XMLNodeExtra::localName(n) == "ListBucketResult";
  });
}

std::string_view bodyText(std::span<const std::uint8_t> body) {
  return std::string_view(reinterpret_cast<const char*>(body.data()), body.size());
}

}  // namespace

S3Lister::S3Lister(std::shared_ptr<S3AuthorizationProvider> sap, std::string endpoint, std::string prefix,
                   std::optional<std::string> delimiter, ObjectReceiver& receiver)
    : sap_(std::move(sap)),
      endpoint_(std::move(endpoint)),
      prefix_(std::move(prefix)),
      delimiter_(std::move(delimiter)),
      receiver_(receiver) {}

Result<void> S3Lister::listObjectsWithTargetConnectionDelegate(TargetConnectionDelegate* delegate) {
  while (isTruncated_) {
    VOG_TRYV(getWithTargetConnectionDelegate(delegate));
  }
  return {};
}

Result<void> S3Lister::getWithTargetConnectionDelegate(TargetConnectionDelegate* delegate) {
  if (!prefix_.starts_with('/')) return fail(kS3ServiceErrorDomain, -51003, "path must start with /");
  std::string_view rest = std::string_view(prefix_).substr(1);
  std::size_t slash = rest.find('/');
  if (slash == std::string_view::npos)
    return fail(kS3ServiceErrorDomain, -51003, "path must contain S3 bucket name plus path");
  std::string bucketName(rest.substr(0, slash));
  std::string_view keyPrefix = rest.substr(slash + 1);

  // Every value is escaped whole: a prefix holding "&", "=" or "+" must not
  // change the query's meaning.
  std::string query = "prefix=" + StringExtra::stringByEscapingURLCharacters(keyPrefix);
  if (delimiter_) query += "&delimiter=" + StringExtra::stringByEscapingURLCharacters(*delimiter_);
  if (marker_) {
    std::string_view markerKey = *marker_;
    markerKey.remove_prefix(std::min(markerKey.size(), bucketName.size() + 1));
    query += "&marker=" + StringExtra::stringByEscapingURLCharacters(markerKey);
  }
  query += fmt::format("&max-keys={}", kMaxKeys);

  VOG_TRY(request, S3Request::create("GET", endpoint_, "/" + bucketName + "/", query, sap_));
  // A page that does not parse, or one of whose entries is not a record (a
  // date or size damaged on the way: a server lists none such), arrived
  // damaged: it is read again, and none of it reaches the receiver.
  pugi::xml_document doc;
  pugi::xml_node result;
  std::vector<ObjectMetadata> records;
  request.setResponseCheck([&](std::span<const std::uint8_t> body) -> Result<void> {
    VOG_TRY(found, parsePage(doc, body));
    VOG_TRY(read, recordsOfPage(bucketName, found));
    result = found;
    records = std::move(read);
    return {};
  });
  VOG_TRYV(request.dataWithTargetConnectionDelegate(delegate));
  return receiveListBucketResult(bucketName, result, std::move(records));
}

Result<pugi::xml_node> S3Lister::parsePage(pugi::xml_document& doc, std::span<const std::uint8_t> body) {
  // Default options: DOCTYPE skipped, no entity beyond the predefined ones is
  // expanded, nothing external is ever loaded.
  pugi::xml_parse_result parsed =
      doc.load_buffer(body.data(), body.size(), pugi::parse_default & ~pugi::parse_eol, pugi::encoding_utf8);
  if (!parsed) {
    LogDebug("list Objects XML data: {}", bodyText(body));
    return fail(kS3ServiceErrorDomain, static_cast<std::int64_t>(parsed.status),
                fmt::format("error parsing List Objects XML response: {}", parsed.description()));
  }
  pugi::xml_node result = findListBucketResult(doc);
  if (!result) {
    LogDebug("response was {}", bodyText(body));
    LogError("error getting //ListBucketResult/Contents nodes: {}", "no ListBucketResult element");
    return fail(kS3ServiceErrorDomain, -1, "Failed to parse ListBucketResult XML response");
  }
  return result;
}

Result<void> S3Lister::receivePage(std::string_view bucketName, std::span<const std::uint8_t> body) {
  pugi::xml_document doc;
  VOG_TRY(result, parsePage(doc, body));
  VOG_TRY(records, recordsOfPage(bucketName, result));
  return receiveListBucketResult(bucketName, result, std::move(records));
}

Result<std::vector<ObjectMetadata>> S3Lister::recordsOfPage(std::string_view bucketName, const pugi::xml_node& result) {
  std::vector<ObjectMetadata> records;
  for (pugi::xml_node child = result.first_child(); child; child = child.next_sibling()) {
    if (child.type() != pugi::node_element || XMLNodeExtra::localName(child) != "Contents") continue;
    VOG_TRY(metadata, S3ListingEntry::objectMetadataWithS3BucketName(bucketName, child));
    records.push_back(std::move(metadata));
  }
  return records;
}

Result<void> S3Lister::receiveListBucketResult(std::string_view bucketName, const pugi::xml_node& result,
                                               std::vector<ObjectMetadata> records) {
  std::size_t nextRecord = 0;
  bool truncated = false;
  std::optional<std::string> nextMarker;
  std::optional<std::string> lastEntry;  // "bucket/<prefix>" of the greatest common prefix
  std::string_view lastKey;              // of the last record, its path without the leading "/"
  bool sawTruncationFlag = false;
  std::optional<ObjectMetadata> lastKeyHolder;
  for (pugi::xml_node child = result.first_child(); child; child = child.next_sibling()) {
    if (child.type() != pugi::node_element) continue;
    std::string_view name = XMLNodeExtra::localName(child);
    if (name == "IsTruncated") {
      if (!sawTruncationFlag) truncated = std::string_view(child.child_value()) == "true";
      sawTruncationFlag = true;
    } else if (name == "NextMarker") {
      if (*child.child_value() != '\0') nextMarker = fmt::format("{}/{}", bucketName, child.child_value());
    } else if (name == "CommonPrefixes") {
      if (!delimiter_) continue;
      for (pugi::xml_node p = child.first_child(); p; p = p.next_sibling()) {
        if (p.type() != pugi::node_element || XMLNodeExtra::localName(p) != "Prefix") continue;
        std::string_view text = p.child_value();
        std::string entry = fmt::format("{}/{}", bucketName, text);
        if (!lastEntry || entry > *lastEntry) lastEntry = entry;
        if (!text.empty()) text.remove_suffix(1);
        foundPrefixes_.push_back(fmt::format("/{}/{}", bucketName, text));
      }
    } else if (name == "Contents") {
      if (nextRecord >= records.size()) return fail(kS3ServiceErrorDomain, -1, "listing page changed while read");
      ObjectMetadata metadata = std::move(records[nextRecord++]);
      if (auto received = receiver_.receiveObjectMetadata(metadata); !received) {
        LogError("error receiving object metadata: {}", received.error().localizedDescription());
        return fail(received.error());
      }
      lastKeyHolder = std::move(metadata);
      lastKey = std::string_view(lastKeyHolder->path()).substr(1);
    }
  }
  // Keys arrive in order; the next page starts after the greater of the last
  // key and the last common prefix (which S3 lists after all the keys).
  if (!lastKey.empty() && (!lastEntry || lastKey > *lastEntry)) lastEntry = std::string(lastKey);

  isTruncated_ = truncated;
  // The last key or common prefix of the page is where the next page starts;
  // NextMarker (which some servers send as an opaque token) only when the page
  // named no entry at all.
  std::optional<std::string> newMarker = lastEntry ? lastEntry : nextMarker;
  if (newMarker) {
    if (truncated && marker_ && *newMarker == *marker_) {
      return fail(kS3ServiceErrorDomain, -1,
                  fmt::format("listing of {} did not advance past marker {}", prefix_, *marker_));
    }
    marker_ = std::move(newMarker);
  } else if (truncated) {
    return fail(kS3ServiceErrorDomain, -1, fmt::format("truncated listing of {} gave no marker", prefix_));
  }
  return {};
}

}  // namespace vog
