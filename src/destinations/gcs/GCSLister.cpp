/*
 * Walks a bucket listing by asking for one page at a time, parsing its JSON and passing the named
 * items to the receiver before the next page is requested. The paging state lives in the object:
 * the token for the next page, the tokens already met and the flag that keeps the loop going,
 * which a page updates only after its items have been delivered. Found prefixes gather across
 * pages, so they are complete only once the loop has ended without an error.
 */
#include "destinations/gcs/GCSLister.h"

#include <fmt/format.h>

#include <charconv>
#include <nlohmann/json.hpp>

#include "destinations/ProviderJSON.h"
#include "destinations/gcs/GCSRequest.h"
#include "destinations/gcs/GoogleCloudStorage.h"
#include "groundwork/http/HTTPFormEncoding.h"
#include "groundwork/shared/ISO8601Date.h"
#include "groundwork/shared/ProviderErrorDomains.h"
#include "groundwork/shared/Try.h"

namespace vog {

GCSLister::GCSLister(std::optional<std::string> emailAddress, std::string refreshToken,
                     GoogleCloudStorageDelegate* googleCloudStorageDelegate, std::string prefix,
                     std::optional<std::string> delimiter, ObjectReceiver& receiver)
    : emailAddress_(std::move(emailAddress)),
      refreshToken_(std::move(refreshToken)),
      googleCloudStorageDelegate_(googleCloudStorageDelegate),
      prefix_(std::move(prefix)),
      delimiter_(std::move(delimiter)),
      receiver_(receiver) {}

Result<void> GCSLister::listObjectsWithTargetConnectionDelegate(TargetConnectionDelegate* delegate) {
  // The flag starts true, so the first call asks for a page; after a full listing another call
  // returns at once and delivers nothing.
  while (isTruncated_) {
    VOG_TRYV(getWithTargetConnectionDelegate(delegate));
  }
  return {};
}

Result<void> GCSLister::getWithTargetConnectionDelegate(TargetConnectionDelegate* delegate) {
  VOG_TRY(parts, GoogleCloudStorage::splitPath(prefix_));
  // splitPath() leaves the leading "/" on the object path, which is not part of the object's name:
  // "/123/bkt/a/b" gives the prefix "a/b", and "/123/bkt/" gives an empty one that matches the
  // whole bucket.
  const std::string objectPrefix = parts.objectPath.substr(1);

  // Every value is escaped in full, so that a name holding "&" or "=" cannot
  // add parameters of its own.
  std::string query = "prefix=" + HTTPFormEncoding::percentEscaped(objectPrefix);
  if (delimiter_) query += "&delimiter=" + HTTPFormEncoding::percentEscaped(*delimiter_);
  if (pageToken_) query += fmt::format("&pageToken={}", HTTPFormEncoding::percentEscaped(*pageToken_));
  query += fmt::format("&maxResults={}", kMaxResults);

  VOG_TRY(request,
          GCSRequest::create(emailAddress_, "GET",
                             fmt::format("/storage/v1/b/{}/o", HTTPFormEncoding::percentEscaped(parts.bucketName)),
                             query, refreshToken_, googleCloudStorageDelegate_, nullptr));
  auto data = request->dataWithTargetConnectionDelegate(delegate);
  if (!data) return fail(data.error());

  const std::string_view text(reinterpret_cast<const char*>(data->data()), data->size());
  // Exceptions are switched off, so a malformed body comes back as a discarded value and is
  // reported through the Result.
  nlohmann::json json = nlohmann::json::parse(text, nullptr, false);
  if (json.is_discarded() || !json.is_object()) {
    return fail(kGoogleCloudStorageErrorDomain, ErrorCode::General, "response JSON for list-objects request is invalid");
  }
  const std::string base = fmt::format("/{}/{}/", parts.projectNumber, parts.bucketName);
  if (auto prefixes = json.find("prefixes"); prefixes != json.end() && prefixes->is_array()) {
    for (const auto& p : *prefixes) {
      if (!p.is_string()) continue;
      std::string name = p.get<std::string>();
      if (name.ends_with("/")) name.pop_back();
      foundPrefixes_.push_back(base + name);
    }
  }
  if (auto items = json.find("items"); items != json.end() && items->is_array()) {
    for (const auto& item : *items) {
      if (!item.is_object()) continue;
      auto name = item.find("name");
      if (name == item.end() || !name->is_string()) continue;
      Date updated;
      if (auto u = item.find("updated"); u != item.end() && u->is_string()) {
        updated = ISO8601Date::parseExtendedISO8601(u->get_ref<const std::string&>()).value_or(Date());
      }
      std::int64_t size = 0;
      if (auto s = item.find("size"); s != item.end()) {
        if (s->is_string()) {
          const std::string& t = s->get_ref<const std::string&>();
          std::int64_t v = 0;
          auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
          // The whole text must be a non-negative number: "12x" stops before its end and leaves
          // the size at 0 rather than failing the listing.
          if (ec == std::errc() && end == t.data() + t.size() && v >= 0) size = v;
        } else if (s->is_number_integer()) {
          size = s->get<std::int64_t>();
        }
      }
      std::optional<std::string> itemId;
      if (auto id = item.find("id"); id != item.end() && id->is_string()) itemId = id->get<std::string>();
      // The MD5 of the bytes; a composite object lists none.
      ObjectMetadata metadata(
          base + name->get<std::string>(), updated, size, "STANDARD", itemId,
          ContentDigest::fromBase64(ContentDigest::Kind::MD5, ProviderJSON::stringOrEmpty(item, "md5Hash"), "md5Hash"));
      // An error from the receiver returns here, before the token moves on, so calling again would
      // fetch this same page and deliver its earlier items twice.
      VOG_TRYV(receiver_.receiveObjectMetadata(metadata));
    }
  }
  pageToken_.reset();
  if (auto token = json.find("nextPageToken"); token != json.end() && token->is_string() &&
                                               !token->get_ref<const std::string&>().empty()) {
    // insert() reports false for a token already in the set, which catches longer cycles such as
    // A, B, A as well as an immediate repeat.
    if (!seenPageTokens_.insert(token->get<std::string>()).second) {
      return fail(kGoogleCloudStorageErrorDomain, ErrorCode::General, "list-objects answer repeated a page token");
    }
    pageToken_ = token->get<std::string>();
  }
  isTruncated_ = pageToken_.has_value();
  return {};
}

}  // namespace vog
