/*
 * Offers the S3 operations on objects, listings, buckets and lifecycle rules, and turns the
 * answers into plain values or errors with a settled meaning. Operations go through run or make an
 * S3Request themselves, which signs, follows redirects and retries; listings go through S3Lister,
 * and locationOfS3Bucket uses a connection directly. Writes with a body of object data meet in
 * putWithDigest, and conditionRefused sorts the failures of the conditional ones. putData,
 * createData, replaceData and deletePath note the path in the shared S3WriteLog, and only after
 * the server has accepted the change.
 */
#include "groundwork/s3/S3Service.h"

#include <algorithm>
#include <charconv>

#include <fmt/format.h>
#include <pugixml.hpp>

#include "groundwork/crypto/Digest.h"
#include "groundwork/crypto/MD5Hash.h"
#include "groundwork/crypto/SHA256Hash.h"
#include "groundwork/http/HTTPConnectionFactory.h"
#include "groundwork/http/HTTPRedaction.h"
#include "groundwork/s3/LifecycleConfiguration.h"
#include "groundwork/remote/ContentDigest.h"
#include "groundwork/remote/PathReceiver.h"
#include "groundwork/s3/S3ErrorResult.h"
#include "groundwork/s3/S3Lister.h"
#include "groundwork/remote/ObjectCollector.h"
#include "groundwork/s3/S3Request.h"
#include "groundwork/s3/S3WriteLog.h"
#include "groundwork/shared/Base64.h"
#include "groundwork/shared/Bytes.h"
#include "groundwork/shared/ISO8601Date.h"
#include "groundwork/shared/Log.h"
#include "groundwork/shared/StringExtra.h"
#include "groundwork/shared/Try.h"
#include "groundwork/shared/XMLNodeExtra.h"

namespace vog {

namespace {

// The text values of every element at the given local-name path below the
// document, whatever namespace the document declares.
std::vector<std::string> valuesAtPath(const pugi::xml_document& doc, std::initializer_list<std::string_view> path) {
  // The path must have at least one step, because steps[0] is read without a check.
  std::vector<std::string> out;
  std::vector<std::string_view> steps(path);
  // "//First/..." may start anywhere in the document.
  std::vector<pugi::xml_node> level;
  // The predicate returns false to keep pugixml walking, so the whole tree is searched and all
  // matches are collected, not just the first.
  doc.find_node([&](const pugi::xml_node& n) {
    if (n.type() == pugi::node_element && XMLNodeExtra::localName(n) == steps[0]) level.push_back(n);
    return false;
  });
  // Each round replaces the current elements by those of their children that bear the next name.
  // For Buckets, Bucket, Name the level goes from the list to its buckets and then to their names.
  // A step without a match leaves the level empty, and so the result.
  for (std::size_t i = 1; i < steps.size(); ++i) {
    std::vector<pugi::xml_node> next;
    for (const auto& node : level)
      for (pugi::xml_node child = node.first_child(); child; child = child.next_sibling())
        if (child.type() == pugi::node_element && XMLNodeExtra::localName(child) == steps[i]) next.push_back(child);
    level = std::move(next);
  }
  // child_value gives an empty string for an element without text, so an empty element still adds
  // an entry.
  for (const auto& node : level) out.emplace_back(node.child_value());
  return out;
}

// Each input character is looked at once, so the "&" of an inserted entity is not escaped again.
// Both kinds of quote are covered, which makes the result fit for attribute values as well as
// text.
std::string xmlEscaped(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      default: out += c;
    }
  }
  return out;
}

// "<policyId>" itself or "<policyId>-<digits>": the rules this system owns.
bool isOurRuleId(std::string_view id, std::string_view policyId) {
  // With the policy ID "p", the IDs "p" and "p-12" are ours. "p-" has no digits, "p-x1" has a
  // letter and "px" has no dash, so these count as rules of others and
  // putGlacierLifecyclePolicyWithId keeps them.
  if (!id.starts_with(policyId)) return false;
  std::string_view rest = id.substr(policyId.size());
  if (rest.empty()) return true;
  if (rest.size() < 2 || rest[0] != '-') return false;
  return std::all_of(rest.begin() + 1, rest.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool containsText(std::string_view haystack, std::string_view needle) {
  return haystack.find(needle) != std::string_view::npos;
}

// Compares the code and the HTTP status but not the domain. An error without a status matches no
// number.
bool isAmazonError(const Error& e, std::int64_t status) {
  return e.code() == ErrorCode::AmazonError && e.userInfoInt("HTTPStatusCode") == status;
}

// The ETag of an object encrypted with a KMS key or a customer's key is
// not the MD5 of its bytes (that of one encrypted with S3's own key is).
bool isEncryptedWithOwnKey(const S3Request& request) {
  // The prefix test also takes in longer forms such as "aws:kms:dsse", while "AES256", which
  // stands for S3's own key, does not match.
  return request.responseHeaderForKey("x-amz-server-side-encryption").value_or("").starts_with("aws:kms") ||
         request.responseHeaderForKey("x-amz-server-side-encryption-customer-algorithm").has_value();
}

}  // namespace

S3Service::S3Service(std::shared_ptr<S3AuthorizationProvider> sap, std::string endpoint, bool useAmazonRRS)
    : sap_(std::move(sap)), endpoint_(std::move(endpoint)), useAmazonRRS_(useAmazonRRS) {}

std::string S3Service::storageClass() const {
  return std::string(useAmazonRRS_ ? kReducedRedundancyStorageClass : kStandardStorageClass);
}

// Makes, runs and drops one request. status and answer are filled whether it succeeded or not and
// describe the last exchange; when create refuses the path or query, both are left as they were.
// The body is only borrowed, and since the request ends with this call, the caller's buffer has to
// last no longer than that.
Result<Bytes> S3Service::run(std::string_view method, std::string_view path, std::optional<std::string_view> query,
                             const std::vector<std::pair<std::string, std::string>>& headers,
                             std::optional<std::span<const std::uint8_t>> body,
                             DataTransferDelegate* dataTransferDelegate, TargetConnectionDelegate* delegate,
                             std::int32_t* status, WriteAnswer* answer) {
  VOG_TRY(request, S3Request::create(method, endpoint_, path, query, sap_, dataTransferDelegate));
  for (const auto& [key, value] : headers) request.setRequestHeader(value, key);
  if (body) request.setRequestBody(*body);
  auto data = request.dataWithTargetConnectionDelegate(delegate);
  if (status != nullptr) *status = request.httpResponseCode();
  if (answer != nullptr) {
    // A missing ETag is handed on as an empty string.
    answer->etag = request.responseHeaderForKey("ETag").value_or("");
    answer->encryptedWithOwnKey = isEncryptedWithOwnKey(request);
  }
  return data;
}

// ---- objects ----

Result<bool> S3Service::containsObjectAtPath(std::string_view path, std::uint64_t* dataSize,
                                             TargetConnectionDelegate* delegate) {
  // HEAD asks for the headers alone. The result is false only when the server answered 404 or 405;
  // other failures stay errors, so that a lost connection is not taken for an absent object.
  VOG_TRY(request, S3Request::create("HEAD", endpoint_, path, std::nullopt, sap_));
  auto data = request.dataWithTargetConnectionDelegate(delegate);
  if (!data) {
    if (data.error().code() == ErrorCode::NotFound) {
      LogDebug("S3 path {} does NOT exist", path);
      return false;
    }
    if (data.error().code() == ErrorCode::HTTP405) {
      LogDebug("S3 path {} returns 405 error", path);
      return false;
    }
    LogDebug("error getting HEAD for {}: {}", path, data.error().localizedDescription());
    return fail(data.error());
  }
  LogTrace("S3 path {} exists", path);
  // dataSize is written only after the whole header has been read as a number of zero or more.
  // "12x", "-1" and an absent header fail the call even though the object exists.
  if (dataSize != nullptr) {
    std::string length = request.responseHeaderForKey("Content-Length").value_or("");
    std::int64_t size = 0;
    auto [end, ec] = std::from_chars(length.data(), length.data() + length.size(), size);
    if (ec != std::errc() || end != length.data() + length.size() || size < 0)
      return fail(kS3ServiceErrorDomain, -1, fmt::format("invalid Content-Length '{}' for {}", length, path));
    *dataSize = static_cast<std::uint64_t>(size);
  }
  return true;
}

// Tells whether the object's bytes can be read now. A missing object is an error here, not false,
// because the request's NotFound is passed on.
Result<bool> S3Service::isObjectRestoredAtPath(std::string_view path, TargetConnectionDelegate* delegate) {
  VOG_TRY(request, S3Request::create("HEAD", endpoint_, path, std::nullopt, sap_));
  VOG_TRYV(request.dataWithTargetConnectionDelegate(delegate));
  auto restore = request.responseHeaderForKey("x-amz-restore");
  if (!restore) {
    // Without a restore header an object of a cold storage class has no
    // readable copy; any other object is readable as it is.
    std::string storageClass = request.responseHeaderForKey("x-amz-storage-class").value_or("");
    return storageClass != "GLACIER" && storageClass != "DEEP_ARCHIVE";
  }
  LogDebug("S3 path {}: x-amz-restore={}", path, *restore);
  // The header says "true" in this place while the restore is still running, and "false" once the
  // temporary copy can be read.
  return containsText(*restore, "ongoing-request=\"false\"");
}

// Returns true when no new restore had to be started: 200 for a copy that is already there, 409
// for a conflict such as a restore under way, and 403 InvalidObjectState for a storage class that
// needs none. The 202 with which S3 accepts a new restore gives false.
Result<bool> S3Service::restoreObjectAtPath(std::string_view path, std::int64_t days,
                                            TargetConnectionDelegate* delegate) {
  std::string body = fmt::format("<RestoreRequest><Days>{}</Days></RestoreRequest>", days);
  // S3 compares this digest with the body it received; a mismatch comes back as BadDigest, which
  // the request's retry rule knows.
  VOG_TRY(md5, MD5Hash::hashDataBase64Encode(asBytes(body)));
  std::int32_t status = 0;
  auto data = run("POST", path, "restore", {{"Content-MD5", md5}, {"Content-Type", "application/xml"}}, asBytes(body),
                  nullptr, delegate, &status);
  if (!data) {
    const Error& e = data.error();
    if (isAmazonError(e, 409) || (isAmazonError(e, 403) && e.userInfoString("AmazonCode") == "InvalidObjectState"))
      return true;
    return fail(e);
  }
  return status == 200;
}

Result<Bytes> S3Service::dataAtPath(std::string_view path, TargetConnectionDelegate* delegate) {
  return dataAtPath(path, nullptr, delegate);
}

Result<Bytes> S3Service::dataAtPath(std::string_view path, DataTransferDelegate* dataTransferDelegate,
                                    TargetConnectionDelegate* delegate) {
  return dataAtPath(path, dataTransferDelegate, delegate, nullptr);
}

// The other two overloads end here, with a null answer.
Result<Bytes> S3Service::dataAtPath(std::string_view path, DataTransferDelegate* dataTransferDelegate,
                                    TargetConnectionDelegate* delegate, ReadAnswer* answer) {
  VOG_TRY(request, S3Request::create("GET", endpoint_, path, std::nullopt, sap_, dataTransferDelegate));
  // An object may be much longer than the service answers for which the transport's default limit
  // is meant.
  request.setMaximumResponseLength(kMaximumObjectLength);
  auto data = request.dataWithTargetConnectionDelegate(delegate);
  // Filled after a failure too, then with the headers of the last exchange, so the result has to
  // be looked at before these values are used.
  if (answer != nullptr) {
    answer->etag = request.responseHeaderForKey("ETag").value_or("");
    answer->encryptedWithOwnKey = isEncryptedWithOwnKey(request);
  }
  return data;
}

// Reads the object and compares its bytes with the ETag where that is possible. etagMatched tells
// two kinds of success apart: true after a comparison, false when there was nothing to compare
// with. Unlike dataAtPath, answer is filled only once the read has succeeded.
Result<Bytes> S3Service::checkedDataAtPath(std::string_view path, TargetConnectionDelegate* delegate, bool* etagMatched,
                                           ReadAnswer* answer) {
  if (etagMatched != nullptr) *etagMatched = false;
  VOG_TRY(request, S3Request::create("GET", endpoint_, path, std::nullopt, sap_, nullptr));
  request.setMaximumResponseLength(kMaximumObjectLength);
  VOG_TRY(data, request.dataWithTargetConnectionDelegate(delegate));
  const std::optional<std::string> etag = request.responseHeaderForKey("ETag");
  const bool ownKey = isEncryptedWithOwnKey(request);
  if (answer != nullptr) {
    answer->etag = etag.value_or("");
    answer->encryptedWithOwnKey = ownKey;
  }
  // With an owner's key the ETag is no digest of these bytes, and a comparison would refuse intact
  // data.
  if (!etag || ownKey) return data;
  // An ETag that yields no digest leaves the data unchecked as well. A mismatch fails the call
  // here, outside the request's retry loop, so the object is not fetched again.
  if (auto digest = ContentDigest::fromS3ETag(*etag)) {
    VOG_TRYV(digest->check(data, path));
    if (etagMatched != nullptr) *etagMatched = true;
  }
  return data;
}

Result<void> S3Service::putData(std::span<const std::uint8_t> data, std::string_view path,
                                TargetConnectionDelegate* delegate) {
  return putData(data, path, nullptr, delegate);
}

// putData, createData and replaceData meet here. The headers arrive with the caller's condition,
// if there is one, and gain the digest and, where chosen, the reduced-redundancy class.
Result<void> S3Service::putWithDigest(std::string_view path, std::vector<std::pair<std::string, std::string>> headers,
                                      std::span<const std::uint8_t> data, DataTransferDelegate* dataTransferDelegate,
                                      TargetConnectionDelegate* delegate, WriteAnswer* answer) {
  // Computed once and used twice: encoded in the header, so that S3 can test the body it received,
  // and raw in sentMD5, so that the caller can compare it with what is stored. The encoding has to
  // come before the move below.
  VOG_TRY(md5, Digest::digest(Digest::Algorithm::MD5, data, kS3ServiceErrorDomain));
  headers.emplace_back("Content-MD5", Base64::encodeBase64(md5));
  if (useAmazonRRS_) headers.emplace_back("x-amz-storage-class", std::string(kReducedRedundancyStorageClass));
  WriteAnswer written;
  auto put = run("PUT", path, std::nullopt, headers, data, dataTransferDelegate, delegate, nullptr, &written);
  written.sentMD5 = std::move(md5);
  // Handed over before the error check, so that after a failed write the caller still learns which
  // digest was sent.
  if (answer != nullptr) *answer = std::move(written);
  if (!put) return fail(put.error());
  return {};
}

Result<void> S3Service::putData(std::span<const std::uint8_t> data, std::string_view path,
                                DataTransferDelegate* dataTransferDelegate, TargetConnectionDelegate* delegate,
                                WriteAnswer* answer) {
  if (!path.starts_with('/')) return fail(kS3ServiceErrorDomain, kMalformedPath, "path must begin with '/'");
  LogDebug("putting {} bytes in S3 at {}", data.size(), path);
  // A failure returns from this line, so the write log below sees only writes the server
  // confirmed.
  VOG_TRYV(putWithDigest(path, {}, data, dataTransferDelegate, delegate, answer));
  S3WriteLog::sharedS3WriteLog().didPutPath(path);
  return {};
}

// The header "If-None-Match: *" lets S3 store the object only where none exists. AlreadyExists
// tells that an object is there, not that somebody else put it: the request may be sent more than
// once, and a first try may have stored the object before its answer was lost.
Result<void> S3Service::createData(std::span<const std::uint8_t> data, std::string_view path,
                                   TargetConnectionDelegate* delegate, WriteAnswer* answer) {
  if (!path.starts_with('/')) return fail(kS3ServiceErrorDomain, kMalformedPath, "path must begin with '/'");
  LogDebug("creating {} bytes in S3 at {}", data.size(), path);
  auto put = putWithDigest(path, {{"If-None-Match", "*"}}, data, nullptr, delegate, answer);
  if (!put) {
    // 412 means the condition failed. A 409 counts only as ConditionalRequestConflict, that is,
    // another conditional write of this key under way; other conflicts, such as OperationAborted,
    // keep their own error.
    const Error& e = put.error();
    if (isAmazonError(e, 412) ||
        (isAmazonError(e, 409) && e.userInfoString("AmazonCode") == "ConditionalRequestConflict")) {
      return fail(Error(kS3ServiceErrorDomain, ErrorCode::AlreadyExists, fmt::format("{} already exists", path))
                      .withUnderlyingError(e));
    }
    return fail(conditionRefused(e, path, "create-only writes"));
  }
  S3WriteLog::sharedS3WriteLog().didPutPath(path);
  return {};
}

// Separates a server that does not know the condition header from a write that failed for another
// reason. Only the first becomes ConditionRefused, with the server's error beneath it; any other
// error comes back unchanged. The argument writes is only the wording for the message.
Error S3Service::conditionRefused(const Error& e, std::string_view path, std::string_view writes) {
  // Servers from before conditional writes answer the header with 501
  // NotImplemented, some with a 400 of their own; S3's RequestTimeout is a
  // 400 too but says nothing about the header, and neither does a body
  // refused for its digest (damaged on the way every time it was sent).
  const std::string amazonCode = e.userInfoString("AmazonCode").value_or("");
  if (isAmazonError(e, 501) ||
      (isAmazonError(e, 400) && amazonCode != "RequestTimeout" && !S3Request::isRefusedDigest(amazonCode))) {
    return Error(kS3ServiceErrorDomain, ErrorCode::ConditionRefused,
                 fmt::format("the destination does not take {} of {} ({})", writes, path, e.localizedDescription()))
        .withUnderlyingError(e);
  }
  return e;
}

// Replaces the object only while it is still the version the caller read or, without an etag,
// while there is none. After VersionChanged nothing of this call's condition holds any longer, so
// the caller has to read the object again before a new try.
Result<void> S3Service::replaceData(std::span<const std::uint8_t> data, std::string_view path,
                                    const std::optional<std::string>& etag, TargetConnectionDelegate* delegate,
                                    WriteAnswer* answer) {
  if (!path.starts_with('/')) return fail(kS3ServiceErrorDomain, kMalformedPath, "path must begin with '/'");
  LogDebug("replacing {} in S3 at {} where it is still {}", data.size(), path, etag ? *etag : std::string("absent"));
  std::vector<std::pair<std::string, std::string>> headers;
  if (etag) {
    // The quotes belong to the header's form and are added here, so the etag must be passed
    // without them.
    headers.emplace_back("If-Match", fmt::format("\"{}\"", *etag));
  } else {
    headers.emplace_back("If-None-Match", "*");
  }
  auto put = putWithDigest(path, std::move(headers), data, nullptr, delegate, answer);
  if (!put) {
    const Error& e = put.error();
    // 412: another version; 409: another conditional write of it under
    // way; 404 to If-Match: nothing there any more (a 404 reaches here as
    // the request's not-found error, a missing bucket as its own).
    if (isAmazonError(e, 412) ||
        (isAmazonError(e, 409) && e.userInfoString("AmazonCode") == "ConditionalRequestConflict") ||
        (etag && (isAmazonError(e, 404) || e.isErrorWithDomain(kS3ServiceErrorDomain, ErrorCode::NotFound)))) {
      // A 404 counts as a changed version only when an etag was given; without one the caller
      // expected nothing there, and a 404 must have another cause.
      return fail(Error(kS3ServiceErrorDomain, ErrorCode::VersionChanged,
                        fmt::format("{} is no longer the version {}", path, etag ? *etag : std::string("absent")))
                      .withUnderlyingError(e));
    }
    return fail(conditionRefused(e, path, "conditional writes"));
  }
  S3WriteLog::sharedS3WriteLog().didPutPath(path);
  return {};
}

Result<void> S3Service::deletePath(std::string_view path, TargetConnectionDelegate* delegate) {
  if (!path.starts_with('/')) {
    LogError("invalid path {}", path);
    return fail(kS3ServiceErrorDomain, kMalformedPath, "path must begin with /");
  }
  if (path.find('/', 1) == std::string_view::npos)
    return fail(kS3ServiceErrorDomain, kMalformedPath, "path must be of the format /<bucket name>/path");
  LogDebug("deleting {}", path);
  // S3 also answers the delete of an absent key with success, so deleting a path twice is no error
  // there. The log entry follows only an accepted delete.
  VOG_TRYV(run("DELETE", path, std::nullopt, {}, std::nullopt, nullptr, delegate));
  S3WriteLog::sharedS3WriteLog().didDeletePath(path);
  return {};
}

// An empty list is logged and counts as success.
Result<void> S3Service::deletePaths(std::span<const std::string> paths, TargetConnectionDelegate* delegate) {
  if (paths.empty()) {
    LogWarn("0 paths to delete");
    return {};
  }
  // One request for each path, in order. The first failure ends the call: the paths before it stay
  // deleted and those after it are not touched.
  for (const auto& path : paths) VOG_TRYV(deletePath(path, delegate));
  return {};
}

// The class is changed by copying the object onto itself with the new class in a header. The
// source needs no check of its own, since it is the same path that S3Request::create checks as the
// target.
Result<void> S3Service::setStorageClass(std::string_view storageClass, std::string_view path,
                                        TargetConnectionDelegate* delegate) {
  if (!path.starts_with('/')) return fail(kS3ServiceErrorDomain, kMalformedPath, "path must begin with '/'");
  LogTrace("setting storage class to {} for {}", storageClass, path);
  VOG_TRYV(
      run("PUT", path, std::nullopt,
          {{"x-amz-storage-class", std::string(storageClass)}, {"x-amz-copy-source", S3Request::escapedPath(path)}},
          std::nullopt, nullptr, delegate));
  return {};
}

// The copy source is URL-escaped as S3 expects it: a raw "+", "%" or "?" in a
// key would name another object.
Result<void> S3Service::copy(std::string_view fromPath, std::string_view toPath, TargetConnectionDelegate* delegate) {
  // S3Request::create checks only the target path. The source travels in a header and would go out
  // without a check for dot or empty segments.
  VOG_TRYV(S3Request::checkPath(fromPath));
  VOG_TRY(response, run("PUT", toPath, std::nullopt, {{"x-amz-copy-source", S3Request::escapedPath(fromPath)}},
                        std::nullopt, nullptr, delegate));
  if (!response.empty())
    LogTrace("s3 copy response: {}", std::string_view(reinterpret_cast<const char*>(response.data()), response.size()));
  return {};
}

// ---- listings ----

Result<std::vector<std::string>> S3Service::pathsWithPrefix(std::string_view prefix,
                                                            TargetConnectionDelegate* delegate) {
  return pathsWithPrefix(prefix, std::nullopt, delegate);
}

// Without a delimiter S3 lists all keys below the prefix; with one, keys that go on beyond the
// delimiter are folded into common prefixes. The result holds both kinds together.
Result<std::vector<std::string>> S3Service::pathsWithPrefix(std::string_view prefix,
                                                            std::optional<std::string_view> delimiter,
                                                            TargetConnectionDelegate* delegate) {
  PathReceiver receiver;
  S3Lister lister(sap_, endpoint_, std::string(prefix),
                  delimiter ? std::optional<std::string>(std::string(*delimiter)) : std::nullopt, receiver);
  VOG_TRYV(lister.listObjectsWithTargetConnectionDelegate(delegate));
  std::vector<std::string> paths = receiver.takePaths();
  // The prefixes are kept by the lister, apart from the received keys, and can be read once the
  // listing is done. They are added behind the keys, so the sort is needed to give one order over
  // both.
  paths.insert(paths.end(), lister.foundPrefixes().begin(), lister.foundPrefixes().end());
  std::sort(paths.begin(), paths.end());
  return paths;
}

// Cuts the prefix off each path: with "/b/x/" the path "/b/x/y/" becomes "y/". Keys that lie
// beside the common prefixes are in the result too, because pathsWithPrefix joins them. The cut
// goes by length alone, and the min keeps it inside a shorter path.
Result<std::vector<std::string>> S3Service::commonPrefixesForPathPrefix(std::string_view prefix,
                                                                        std::optional<std::string_view> delimiter,
                                                                        TargetConnectionDelegate* delegate) {
  auto paths = pathsWithPrefix(prefix, delimiter, delegate);
  if (!paths) return paths;
  for (auto& path : *paths) path.erase(0, std::min(path.size(), prefix.size()));
  return paths;
}

// Holds the whole listing in memory; with listObjectsWithPrefix the caller's receiver decides what
// is kept.
Result<std::vector<ObjectMetadata>> S3Service::objectsWithPrefix(std::string_view prefix,
                                                                   TargetConnectionDelegate* delegate) {
  ObjectCollector receiver;
  VOG_TRYV(listObjectsWithPrefix(prefix, receiver, delegate));
  return receiver.takeObjects();
}

Result<void> S3Service::listObjectsWithPrefix(std::string_view prefix, ObjectReceiver& receiver,
                                              TargetConnectionDelegate* delegate) {
  // No delimiter is given, so the objects are reported at all depths below the prefix.
  S3Lister lister(sap_, endpoint_, std::string(prefix), std::nullopt, receiver);
  return lister.listObjectsWithTargetConnectionDelegate(delegate);
}

// ---- buckets ----

Result<std::unique_ptr<pugi::xml_document>> S3Service::listBucketsWithTargetConnectionDelegate(
    TargetConnectionDelegate* delegate) {
  // The path "/" names the service itself, and a GET of it answers with the list of buckets.
  auto data = run("GET", "/", std::nullopt, {}, std::nullopt, nullptr, delegate);
  if (!data) {
    const Error& e = data.error();
    if (e.code() == ErrorCode::AmazonError) {
      // The HTTP status takes the place of the AmazonError code, so a refused listing comes back
      // with the code 403, for example. isAmazonError no longer matches such an error, but its
      // user information is carried over. Without a status the old code stays.
      Error recoded(kS3ServiceErrorDomain, e.userInfoInt("HTTPStatusCode").value_or(ErrorCode::AmazonError),
                    e.localizedDescription());
      for (const auto& [key, value] : e.userInfo()) recoded = recoded.withUserInfo(key, value);
      return fail(std::move(recoded));
    }
    return fail(e);
  }
  // Returned by pointer because a pugixml document cannot be copied. load_buffer works on its own
  // copy of the bytes, so the document stays valid after data is gone.
  auto doc = std::make_unique<pugi::xml_document>();
  pugi::xml_parse_result parsed = doc->load_buffer(data->data(), data->size(), pugi::parse_default);
  if (!parsed) {
    LogDebug("error parsing List Buckets result XML {}",
             std::string_view(reinterpret_cast<const char*>(data->data()), data->size()));
    // The code here is pugixml's parse status, not one of ErrorCode's values.
    return fail(kS3ServiceErrorDomain, static_cast<std::int64_t>(parsed.status),
                fmt::format("error parsing S3 List Buckets result XML: {}", parsed.description()));
  }
  return doc;
}

// An answer without an ID or a display name gives an empty optional and a log line. An error means
// that the bucket list itself could not be had or parsed.
Result<std::optional<S3Owner>> S3Service::s3OwnerWithTargetConnectionDelegate(TargetConnectionDelegate* delegate) {
  VOG_TRY(doc, listBucketsWithTargetConnectionDelegate(delegate));
  auto ids = valuesAtPath(*doc, {"ListAllMyBucketsResult", "Owner", "ID"});
  auto names = valuesAtPath(*doc, {"ListAllMyBucketsResult", "Owner", "DisplayName"});
  if (ids.empty()) {
    LogError("ListAllMyBucketsResult/Owner/ID node not found");
    return std::optional<S3Owner>();
  }
  if (names.empty()) {
    LogError("ListAllMyBucketsResult/Owner/DisplayName not found");
    return std::optional<S3Owner>();
  }
  // S3Owner takes the display name first; both arguments are strings, so swapping them would still
  // compile.
  return std::optional<S3Owner>(S3Owner(names.front(), ids.front()));
}

Result<std::vector<std::string>> S3Service::s3BucketNamesWithTargetConnectionDelegate(
    TargetConnectionDelegate* delegate) {
  VOG_TRY(doc, listBucketsWithTargetConnectionDelegate(delegate));
  // The Bucket step widens the search to all listed buckets, so the names come back in the order
  // of the document.
  return valuesAtPath(*doc, {"ListAllMyBucketsResult", "Buckets", "Bucket", "Name"});
}

// Searches the list of buckets the account owns, so a bucket of another account gives false even
// where it exists and can be read.
Result<bool> S3Service::s3BucketExists(std::string_view bucketName, TargetConnectionDelegate* delegate) {
  auto names = s3BucketNamesWithTargetConnectionDelegate(delegate);
  if (!names) {
    LogDebug("error getting S3 bucket names");
    return fail(names.error());
  }
  return std::find(names->begin(), names->end(), bucketName) != names->end();
}

// Sends a single request without S3Request: nothing is retried, a redirect becomes an error
// instead of being followed, and the delegate is not asked. The headers and the signing after them
// repeat the order in S3Request::dataOnce, so a change to signing there concerns this method as
// well.
Result<std::string> S3Service::locationOfS3Bucket(std::string_view bucketName, TargetConnectionDelegate*) {
  // Asked of this service's own endpoint: a request for the destination's
  // bucket never goes to a host the destination did not name.
  const std::string bucketPath = fmt::format("/{}/", bucketName);
  // An empty bucket name makes "//", which fails here on its empty segment.
  VOG_TRYV(S3Request::checkPath(bucketPath));
  std::string url = fmt::format("{}{}?location", endpoint_, S3Request::escapedPath(bucketPath));
  auto connection = HTTPConnectionFactory::theFactory().newHTTPConnectionToURL(url, "GET", nullptr);
  connection->setRequestHostHeader();
  Date now = Date::now();
  // As the request has no body, the hash of the empty text is both sent and signed.
  if (sap_->signatureVersion() == 4) {
    connection->setRequestHeader(ISO8601Date::sharedISO8601Date().basicDateTimeStringFromDate(now), "x-amz-date");
    connection->setRequestHeader(S3Request::kEmptyPayloadHash, "x-amz-content-sha256");
  } else {
    connection->setRFC822DateRequestHeader();
  }
  VOG_TRYV(sap_->setAuthorizationOnHTTPConnection(*connection, S3Request::kEmptyPayloadHash, now));
  LogDebug("GET {}", HTTPRedaction::redactedURL(url));
  auto data = connection->executeRequest();
  if (!data) return fail(data.error());
  std::int32_t status = connection->responseCode();
  if (status == 200) {
    pugi::xml_document doc;
    pugi::xml_parse_result parsed = doc.load_buffer(data->data(), data->size(), pugi::parse_default);
    if (!parsed) {
      LogDebug("list Objects XML data: {}", std::string_view(reinterpret_cast<const char*>(data->data()), data->size()));
      return fail(kS3ServiceErrorDomain, static_cast<std::int64_t>(parsed.status),
                  fmt::format("error parsing List Objects XML response: {}", parsed.description()));
    }
    // An element without text counts as present and gives an empty name, which is how S3 reports a
    // bucket in us-east-1. Only an absent element is an error.
    auto values = valuesAtPath(doc, {"LocationConstraint"});
    if (values.empty()) return fail(kS3ServiceErrorDomain, -1, "missing LocationConstraint in response data");
    return values.front();
  }
  // The 404's document is not read here, so a missing bucket comes back as NotFound, whereas
  // S3Request reports NoSuchBucket as an AmazonError.
  if (status == 404) return fail(kS3ServiceErrorDomain, ErrorCode::NotFound, fmt::format("bucket {} not found", bucketName));
  return fail(S3ErrorResult(fmt::format("GET {}", HTTPRedaction::redactedURL(url)), *data, status).error());
}

Result<void> S3Service::createS3Bucket(std::string_view bucketName, std::optional<std::string_view> locationConstraint,
                                       TargetConnectionDelegate* delegate) {
  // Without a constraint the PUT carries no body, and the choice of region is left to the service.
  if (!locationConstraint) return createOrDeleteS3Bucket(bucketName, "PUT", std::nullopt, delegate);
  std::string body = fmt::format(
      "<CreateBucketConfiguration xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\"><LocationConstraint>{}"
      "</LocationConstraint></CreateBucketConfiguration>",
      xmlEscaped(*locationConstraint));
  // The request only borrows these bytes. body lives until this call returns, and by then the
  // request has finished with all its retries.
  return createOrDeleteS3Bucket(bucketName, "PUT", asBytes(body), delegate);
}

Result<void> S3Service::deleteS3Bucket(std::string_view bucketName, TargetConnectionDelegate* delegate) {
  return createOrDeleteS3Bucket(bucketName, "DELETE", std::nullopt, delegate);
}

Result<void> S3Service::createOrDeleteS3Bucket(std::string_view bucketName, std::string_view methodName,
                                               std::optional<std::span<const std::uint8_t>> requestBody,
                                               TargetConnectionDelegate* delegate) {
  // The closing slash makes an empty last segment, the one place where checkPath allows it.
  VOG_TRYV(run(methodName, fmt::format("/{}/", bucketName), std::nullopt, {}, requestBody, nullptr, delegate));
  return {};
}

// ---- lifecycle ----

Result<S3Service::GlacierLifecycleTarget> S3Service::glacierLifecycleTargetForEndpointPath(
    std::string_view endpointPath) {
  // Slashes at both ends are dropped first. "/bucket/folder/" then gives the bucket "bucket" and
  // the prefix "folder/glacier/", while "/bucket" gives "glacier/". The prefix has neither bucket
  // nor leading slash because lifecycle rules are matched against keys.
  std::string_view rest = endpointPath;
  while (rest.starts_with('/')) rest.remove_prefix(1);
  while (rest.ends_with('/')) rest.remove_suffix(1);
  // Reached by an empty path and by one made of slashes alone.
  if (rest.empty()) return fail(kS3ServiceErrorDomain, kMalformedPath, "endpoint path names no S3 bucket");
  std::size_t slash = rest.find('/');
  GlacierLifecycleTarget target;
  target.bucketName = std::string(rest.substr(0, slash));
  target.prefix = slash == std::string_view::npos ? std::string("glacier/")
                                                  : fmt::format("{}/glacier/", rest.substr(slash + 1));
  return target;
}

Result<std::optional<Bytes>> S3Service::lifecycleData(std::string_view bucketName, TargetConnectionDelegate* delegate) {
  auto data = run("GET", fmt::format("/{}/", bucketName), "lifecycle", {}, std::nullopt, nullptr, delegate);
  if (!data) {
    // S3 answers 404 for a bucket that has no lifecycle configuration, which is an ordinary state
    // and gives an empty optional. A bucket that does not exist arrives as an AmazonError when the
    // answer names it so, and stays a failure.
    if (data.error().code() == ErrorCode::NotFound) return std::optional<Bytes>();
    return fail(data.error());
  }
  return std::optional<Bytes>(std::move(*data));
}

Result<bool> S3Service::containsLifecyclePolicyWithId(std::string_view policyId, std::string_view bucketName,
                                                      TargetConnectionDelegate* delegate,
                                                      std::optional<std::string_view> prefix) {
  VOG_TRY(data, lifecycleData(bucketName, delegate));
  if (!data) return false;
  VOG_TRY(configuration, LifecycleConfiguration::createWithData(*data));
  // Without a prefix it is enough to look for number 0, since lifecycleDocument starts its
  // numbering there.
  if (!prefix) return configuration.containsRuleWithId(fmt::format("{}-{}", policyId, 0));
  // With a prefix any numbered rule of ours will do, because the number a prefix gets can change
  // from one put to the next. A rule with the bare policy ID does not count, even if its prefix is
  // the same.
  for (const auto& rule : configuration.rules())
    if (rule.id != policyId && isOurRuleId(rule.id, policyId) && rule.prefix == *prefix) return true;
  return false;
}

// Writes the whole configuration: first the rules of others, then one rule for each of our
// prefixes, all with the same number of days.
std::string S3Service::lifecycleDocument(std::string_view policyId, std::span<const std::string> prefixes,
                                         std::uint64_t transitionDays, std::span<const std::string> otherRulesXML,
                                         bool useFilter) {
  std::string doc = "<LifecycleConfiguration>";
  // These are pieces of XML already and go in as they are; escaping them would turn the rules into
  // text.
  for (const auto& xml : otherRulesXML) doc += xml;
  for (std::size_t i = 0; i < prefixes.size(); ++i) {
    doc += "<Rule>";
    // Numbers start at 0 in each document, so the policy ID "p" with two prefixes gives "p-0" and
    // "p-1". The ID and the prefixes are plain text and have to be escaped.
    doc += fmt::format("<ID>{}</ID>", xmlEscaped(fmt::format("{}-{}", policyId, i)));
    if (useFilter)
      doc += fmt::format("<Filter><Prefix>{}</Prefix></Filter>", xmlEscaped(prefixes[i]));
    else
      doc += fmt::format("<Prefix>{}</Prefix>", xmlEscaped(prefixes[i]));
    doc += "<Status>Enabled</Status>";
    doc += fmt::format("<Transition><Days>{}</Days><StorageClass>GLACIER</StorageClass></Transition>", transitionDays);
    doc += "</Rule>";
  }
  doc += "</LifecycleConfiguration>";
  return doc;
}

Result<void> S3Service::putGlacierLifecyclePolicyWithId(std::string_view policyId,
                                                        std::span<const std::string> prefixes,
                                                        std::string_view bucketName, std::uint64_t transitionDays,
                                                        TargetConnectionDelegate* delegate) {
  // The put replaces the bucket's whole configuration, so the rules others
  // made are read first and written back unchanged.
  VOG_TRY(existing, lifecycleData(bucketName, delegate));
  // The caller's prefixes come first, and those of our rules already in the bucket follow unless
  // they are listed. If "p-0" holds "a/glacier/" and the call asks for "b/glacier/", the new
  // document has "p-0" for "b/glacier/" and "p-1" for "a/glacier/". Both get this call's
  // transitionDays.
  std::vector<std::string> ourPrefixes(prefixes.begin(), prefixes.end());
  std::vector<std::string> otherRules;
  bool othersUseFilter = false;
  if (existing) {
    // A configuration that cannot be read ends the call before the put, which would otherwise wipe
    // out the rules in it.
    VOG_TRY(configuration, LifecycleConfiguration::createWithData(*existing));
    for (const auto& rule : configuration.rules()) {
      if (isOurRuleId(rule.id, policyId)) {
        // Our indexed rules keep their prefixes (another folder of the same
        // bucket); the bare policy ID is an old form that is replaced.
        if (rule.id != policyId && rule.prefix &&
            std::find(ourPrefixes.begin(), ourPrefixes.end(), *rule.prefix) == ourPrefixes.end())
          ourPrefixes.push_back(*rule.prefix);
      } else {
        otherRules.push_back(rule.xml);
        // One rule of others that uses a Filter is enough to have ours written in that form.
        othersUseFilter = othersUseFilter || rule.usesFilter;
      }
    }
  }
  // S3 refuses a configuration that mixes the two rule forms.
  std::string body = lifecycleDocument(policyId, ourPrefixes, transitionDays, otherRules, othersUseFilter);
  // Taken from the finished text, since any later change to the body would make S3 refuse it for a
  // wrong digest.
  VOG_TRY(md5, MD5Hash::hashDataBase64Encode(asBytes(body)));
  VOG_TRYV(run("PUT", fmt::format("/{}/", bucketName), "lifecycle", {{"Content-MD5", md5}}, asBytes(body), nullptr,
               delegate));
  return {};
}

}  // namespace vog
