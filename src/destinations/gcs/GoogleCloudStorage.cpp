/*
 * Translates paths of the form "/project/bucket/object" into single JSON API calls and bucket
 * listings. The single-object methods split the path, build a fresh GCSRequest and run it; both
 * upload methods share insert() and give it different query strings. Listings create a GCSLister
 * for one call, because its paging state is not rewound, and feed either the caller's receiver or
 * a local collector. The project part does not go into the request URLs, but the lister puts it
 * back in front of the names it returns.
 */
#include "destinations/gcs/GoogleCloudStorage.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <nlohmann/json.hpp>

#include "destinations/gcs/GCSLister.h"
#include "destinations/gcs/GCSRequest.h"
#include "groundwork/remote/ContentDigest.h"
#include "groundwork/shared/Base64.h"
#include "groundwork/remote/PathReceiver.h"
#include "groundwork/remote/ObjectCollector.h"
#include "groundwork/shared/JSON.h"
#include "groundwork/shared/Log.h"
#include "groundwork/shared/StringExtra.h"
#include "groundwork/shared/Try.h"

namespace vog {

namespace {
std::string escaped(std::string_view text) { return StringExtra::stringByEscapingURLCharacters(text); }
}  // namespace

Result<GoogleCloudStorage::PathParts> GoogleCloudStorage::splitPath(std::string_view path) {
  if (!path.starts_with("/")) return fail(errorDomain(), ErrorCode::General, "path must start with /");
  // For "/123/bkt/a/b" the project ends at index 4 and the bucket at 8, which gives "123", "bkt"
  // and "/a/b".
  const auto projectEnd = path.find('/', 1);
  // A missing project end is carried over as npos, since npos + 1 wraps to 0 and would start the
  // second search at the beginning of the path.
  const auto bucketEnd = projectEnd == std::string_view::npos ? projectEnd : path.find('/', projectEnd + 1);
  // The "/" after the bucket is required even for the bucket's root: "/123/bkt" fails, while
  // "/123/bkt/" passes with the object path "/".
  if (bucketEnd == std::string_view::npos) {
    return fail(errorDomain(), ErrorCode::General,
                "path must contain project number plus bucket name plus object path");
  }
  // The object path keeps its leading "/" and so is never empty, which is what lets callers take
  // substr(1) without a check of their own.
  PathParts parts{std::string(path.substr(1, projectEnd - 1)),
                  std::string(path.substr(projectEnd + 1, bucketEnd - projectEnd - 1)),
                  std::string(path.substr(bucketEnd))};
  LogDebug("thePath={} theProjectNumber={} theBucketName={} theObjectPath={}", path, parts.projectNumber,
           parts.bucketName, parts.objectPath);
  return parts;
}

// The delegate is kept by reference and its address is given to the requests and listers made
// here, so it must outlive this client.
GoogleCloudStorage::GoogleCloudStorage(std::string emailAddress, std::string refreshToken,
                                       GoogleCloudStorageDelegate& delegate)
    : emailAddress_(std::move(emailAddress)), refreshToken_(std::move(refreshToken)), delegate_(delegate) {}

Result<bool> GoogleCloudStorage::containsObjectAtPath(std::string_view path, std::uint64_t* dataSize,
                                                      TargetConnectionDelegate* delegate) {
  VOG_TRY(parts, splitPath(path));
  VOG_TRY(request, GCSRequest::create(emailAddress_, "GET",
                                      fmt::format("/storage/v1/b/{}/o/{}", escaped(parts.bucketName),
                                                  escaped(parts.objectPath.substr(1))),
                                      std::nullopt, refreshToken_, &delegate_, nullptr));
  auto data = request->dataWithTargetConnectionDelegate(delegate);
  if (!data) {
    // A missing object is an answer, not a failure; other errors are passed on, so that a lost
    // connection is not taken for "does not exist".
    if (data.error().isErrorWithDomain(errorDomain(), ErrorCode::NotFound)) return false;
    return fail(data.error());
  }
  // The body is parsed only when a size is wanted, so a malformed answer goes unnoticed by a
  // caller that asks about existence alone.
  if (dataSize != nullptr) {
    const std::string_view text(reinterpret_cast<const char*>(data->data()), data->size());
    nlohmann::json json = nlohmann::json::parse(text, nullptr, false);
    if (json.is_discarded() || !json.is_object()) {
      return fail(errorDomain(), ErrorCode::General, "object metadata answer is not a JSON object");
    }
    std::uint64_t size = 0;
    if (auto s = json.find("size"); s != json.end()) {
      if (s->is_string()) {
        const std::string& t = s->get_ref<const std::string&>();
        auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), size);
        // The size must be digits to the end: an empty text, "12x" or a number above 64 bits is an
        // error here, while GCSLister counts an unreadable size text as 0. An answer with no size
        // field at all gives 0.
        if (ec != std::errc() || end != t.data() + t.size()) {
          return fail(errorDomain(), ErrorCode::General, "object metadata has an invalid size");
        }
      } else if (s->is_number_unsigned()) {
        size = s->get<std::uint64_t>();
      } else {
        return fail(errorDomain(), ErrorCode::General, "object metadata has an invalid size");
      }
    }
    *dataSize = size;
  }
  return true;
}

Result<Bytes> GoogleCloudStorage::dataAtPath(std::string_view path, DataTransferDelegate* dataTransferDelegate,
                                             TargetConnectionDelegate* delegate, bool checked, bool* digestMatched) {
  // Cleared first, so that an early return cannot leave a true from an earlier call.
  if (digestMatched != nullptr) *digestMatched = false;
  VOG_TRY(parts, splitPath(path));
  // Downloads report progress like uploads, so that they can be throttled and stopped.
  VOG_TRY(request, GCSRequest::create(emailAddress_, "GET",
                                      fmt::format("/storage/v1/b/{}/o/{}", escaped(parts.bucketName),
                                                  escaped(parts.objectPath.substr(1))),
                                      std::string("alt=media"), refreshToken_, &delegate_, dataTransferDelegate));
  // The limit has to be set before the request runs to apply to this download.
  request->setMaximumResponseLength(kMaximumObjectLength);
  auto data = request->dataWithTargetConnectionDelegate(delegate);
  if (!data && data.error().isErrorWithDomain(errorDomain(), ErrorCode::NotFound)) {
    // The error is made anew so that its text names the caller's path instead of the escaped URL
    // path.
    return fail(errorDomain(), ErrorCode::NotFound, fmt::format("{} not found", path));
  }
  if (data && checked) {
    // Only a digest that is present and differs is an error. When the header is missing or no
    // digest can be read from it, the data is returned and digestMatched stays false.
    if (auto header = request->responseHeaderForKey("x-goog-hash")) {
      if (auto digest = ContentDigest::fromGoogHashHeader(*header)) {
        VOG_TRYV(digest->check(*data, path));
        if (digestMatched != nullptr) *digestMatched = true;
      }
    }
  }
  return data;
}

Result<void> GoogleCloudStorage::putData(std::span<const std::uint8_t> data, std::string_view path,
                                         DataTransferDelegate* dataTransferDelegate, TargetConnectionDelegate* delegate,
                                         std::optional<ContentDigest>* storedDigest, std::optional<Bytes> md5) {
  LogDetail("putting {} bytes at {}", data.size(), path);
  return insert(data, path, "uploadType=multipart", dataTransferDelegate, delegate, storedDigest, std::move(md5));
}

Result<void> GoogleCloudStorage::createData(std::span<const std::uint8_t> data, std::string_view path,
                                            TargetConnectionDelegate* delegate,
                                            std::optional<ContentDigest>* storedDigest, std::optional<Bytes> md5) {
  LogDetail("creating {} bytes at {}", data.size(), path);
  // Generation 0 stands for "no live object", so the service itself refuses the upload when the
  // name is taken. Asking for existence beforehand would leave a gap in which another writer could
  // create the object.
  auto created =
      insert(data, path, "uploadType=multipart&ifGenerationMatch=0", nullptr, delegate, storedDigest, std::move(md5));
  // 412 is the status of the failed generation condition; it becomes AlreadyExists so that callers
  // need not know the HTTP code, with the service's own error kept underneath.
  if (!created && created.error().domain() == errorDomain() && created.error().code() == 412) {
    return fail(Error(errorDomain(), ErrorCode::AlreadyExists, fmt::format("{} already exists", path))
                    .withUnderlyingError(created.error()));
  }
  return created;
}

Result<void> GoogleCloudStorage::insert(std::span<const std::uint8_t> data, std::string_view path,
                                        std::string_view queryString, DataTransferDelegate* dataTransferDelegate,
                                        TargetConnectionDelegate* delegate, std::optional<ContentDigest>* storedDigest,
                                        std::optional<Bytes> md5) {
  // Emptied before anything can fail, so a digest left from an earlier upload is not taken for
  // this one's.
  if (storedDigest != nullptr) storedDigest->reset();
  VOG_TRY(parts, splitPath(path));
  // A caller's digest is used as it is and must belong to exactly these bytes, or the service
  // refuses the upload.
  if (!md5) {
    VOG_TRY(made, ContentDigest::digestOf(ContentDigest::Kind::MD5, data));
    md5 = std::move(made);
  }
  VOG_TRY(request,
          GCSRequest::create(emailAddress_, "POST", fmt::format("/upload/storage/v1/b/{}/o", escaped(parts.bucketName)),
                             std::string(queryString), refreshToken_, &delegate_, dataTransferDelegate));
  // The service checks the bytes that arrive against this MD5.
  VOG_TRY(metadata, JSON::JSONRepresentation(
                        nlohmann::json{{"name", parts.objectPath.substr(1)}, {"md5Hash", Base64::encodeBase64(*md5)}}));
  // The boundary must not occur in the data, which is arbitrary bytes, so a fresh random UUID is
  // used. The header, head and tail have to carry the same one.
  const std::string boundary = StringExtra::stringWithRandomUUID();
  request->setRequestHeader(fmt::format("multipart/related; boundary=\"{}\"", boundary), "Content-Type");
  // CRLF line ends (RFC 2046): the line break before a delimiter belongs to
  // the delimiter, so data that ends in CR keeps its last byte.
  const std::string head = fmt::format(
      "--{0}\r\nContent-Type: application/json; charset=UTF-8\r\n\r\n{1}\r\n--{0}\r\n"
      "Content-Type: binary/octet-stream\r\n\r\n",
      boundary, metadata);
  const std::string tail = fmt::format("\r\n--{}--\r\n", boundary);
  Bytes body;
  // Reserving the exact total lets the three parts be appended without the buffer growing and
  // copying the data again.
  body.reserve(head.size() + data.size() + tail.size());
  body.insert(body.end(), head.begin(), head.end());
  body.insert(body.end(), data.begin(), data.end());
  body.insert(body.end(), tail.begin(), tail.end());
  request->setRequestBody(std::move(body));
  VOG_TRY(answer, request->dataWithTargetConnectionDelegate(delegate));
  if (storedDigest != nullptr) {
    // The new object's resource: its md5Hash is the service's MD5 of what it stored.
    const nlohmann::json resource = nlohmann::json::parse(answer.begin(), answer.end(), nullptr, false);
    // The object is stored by now, so an unreadable answer is no error: a discarded parse is not
    // an object, and storedDigest just stays empty.
    if (resource.is_object()) {
      if (auto md5Hash = resource.find("md5Hash"); md5Hash != resource.end() && md5Hash->is_string())
        *storedDigest = ContentDigest::fromBase64(ContentDigest::Kind::MD5, md5Hash->get<std::string>(), "md5Hash");
    }
  }
  return {};
}

Result<void> GoogleCloudStorage::deletePath(std::string_view path, TargetConnectionDelegate* delegate) {
  VOG_TRY(parts, splitPath(path));
  VOG_TRY(request, GCSRequest::create(emailAddress_, "DELETE",
                                      fmt::format("/storage/v1/b/{}/o/{}", escaped(parts.bucketName),
                                                  escaped(parts.objectPath.substr(1))),
                                      std::nullopt, refreshToken_, &delegate_, nullptr));
  // The answer's body is dropped. Deleting a missing object comes back as NotFound, which
  // GCSRemoteFS::removeItemAtPath() accepts.
  VOG_TRYV(request->dataWithTargetConnectionDelegate(delegate));
  return {};
}

Result<std::vector<ObjectMetadata>> GoogleCloudStorage::objectsWithPrefix(std::string_view prefix,
                                                                            TargetConnectionDelegate* delegate) {
  ObjectCollector receiver;
  GCSLister lister(emailAddress_, refreshToken_, &delegate_, std::string(prefix), std::nullopt, receiver);
  // On a failing page the objects collected so far are discarded, so a caller gets the full list
  // or an error.
  VOG_TRYV(lister.listObjectsWithTargetConnectionDelegate(delegate));
  return receiver.takeObjects();
}

Result<void> GoogleCloudStorage::listObjectsWithPrefix(std::string_view prefix, ObjectReceiver& receiver,
                                                      TargetConnectionDelegate* delegate) {
  GCSLister lister(emailAddress_, refreshToken_, &delegate_, std::string(prefix), std::nullopt, receiver);
  // Objects reach the receiver page by page, so after an error it may already hold part of the
  // listing.
  return lister.listObjectsWithTargetConnectionDelegate(delegate);
}

Result<std::vector<std::string>> GoogleCloudStorage::pathsWithPrefix(std::string_view prefix,
                                                                     const std::optional<std::string>& delimiter,
                                                                     TargetConnectionDelegate* delegate) {
  PathReceiver receiver;
  GCSLister lister(emailAddress_, refreshToken_, &delegate_, std::string(prefix), delimiter, receiver);
  VOG_TRYV(lister.listObjectsWithTargetConnectionDelegate(delegate));
  std::vector<std::string> paths = receiver.takePaths();
  // With a delimiter, names below it appear only as found prefixes, so they are merged in and the
  // list is sorted again. Duplicates stay: an object "a" beside an object "a/x" gives the path of
  // "a" twice when listed at "/".
  paths.insert(paths.end(), lister.foundPrefixes().begin(), lister.foundPrefixes().end());
  std::sort(paths.begin(), paths.end());
  return paths;
}

Result<std::vector<std::string>> GoogleCloudStorage::commonPrefixesForPathPrefix(
    std::string_view prefix, const std::optional<std::string>& delimiter, TargetConnectionDelegate* delegate) {
  auto paths = pathsWithPrefix(prefix, delimiter, delegate);
  if (!paths) return paths;
  // With the prefix "/123/bkt/a/" the path "/123/bkt/a/b" becomes "b", and an object named "a/"
  // itself becomes an empty string. The length test is needed because substr() throws when its
  // start lies beyond the end.
  for (auto& p : *paths) p = p.size() >= prefix.size() ? p.substr(prefix.size()) : std::string();
  return paths;
}

}  // namespace vog
