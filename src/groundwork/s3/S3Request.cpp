/*
 * Builds one S3 request, sends it signed, and turns the answer into body bytes or an error that
 * tells whether another try makes sense. Three layers are stacked: dataOnce makes a single
 * exchange, dataFollowingRedirects repeats it while the answer is a 307, and
 * dataWithTargetConnectionDelegate hands that to RetryEngine with a classify rule. The layers talk
 * through the error's code and user information, so a change to what dataOnce reports also changes
 * what is retried. Body, headers and limits are set before a run; the status and headers kept
 * afterwards belong to the last exchange.
 */
#include "groundwork/s3/S3Request.h"

#include <algorithm>

#include <curl/curl.h>
#include <fmt/format.h>

#include "groundwork/aws/AWSRegion.h"
#include "groundwork/crypto/SHA256Hash.h"
#include "groundwork/http/CurlErrorMapping.h"
#include "groundwork/http/HTTPConnectionFactory.h"
#include "groundwork/http/HTTPRedaction.h"
#include "groundwork/http/RetryEngine.h"
#include "groundwork/http/URLConnection.h"
#include "groundwork/s3/S3ErrorResult.h"
#include "groundwork/shared/ISO8601Date.h"
#include "groundwork/shared/Log.h"
#include "groundwork/shared/ProviderErrorDomains.h"
#include "groundwork/shared/StringExtra.h"

namespace vog {

namespace {

// Internal signal from dataOnce to dataFollowingRedirects that a 307 came back; the target travels
// in the error's "location" user information.
constexpr std::int64_t kRedirectCode = -16;
constexpr std::int64_t kMalformedPath = -51003;

// Parses with libcurl and no flags, so a URL without a scheme is refused, as is one whose scheme
// this libcurl does not support. A failed allocation counts as invalid.
bool isValidURL(const std::string& url) {
  CURLU* handle = curl_url();
  if (handle == nullptr) return false;
  CURLUcode rc = curl_url_set(handle, CURLUPART_URL, url.c_str(), 0);
  curl_url_cleanup(handle);
  return rc == CURLUE_OK;
}

// Gives an empty view when there is no "://", which then matches neither "http" nor "https" in
// followRedirect. The view points into url and must not outlive that text.
std::string_view schemeOf(std::string_view url) {
  auto sep = url.find("://");
  return sep == std::string_view::npos ? std::string_view() : url.substr(0, sep);
}

bool isIPLiteral(std::string_view host) {
  if (host.find(':') != std::string_view::npos) return true;  // IPv6
  return !host.empty() && std::all_of(host.begin(), host.end(), [](char c) { return (c >= '0' && c <= '9') || c == '.'; });
}

// An Amazon S3 host: a name under the AWS domain one of whose labels is "s3"
// or begins with "s3-" ("s3.", "s3-eu-west-1.", "bucket.s3.eu-central-1.").
bool isAmazonS3Host(std::string_view host) {
  if (isIPLiteral(host)) return false;
  // The leading dot makes the suffix match whole labels, so a name that merely ends in the same
  // letters does not pass. The host must already be in lower case, as isAcceptableRedirect makes
  // it.
  const std::string suffix = "." + StringExtra::lowerCased(kAWSDomain);
  if (host.size() <= suffix.size() || !host.ends_with(suffix)) return false;
  std::string_view labels = host.substr(0, host.size() - suffix.size());
  // Takes one label at a time from the left. For "bucket.s3.eu-central-1" it passes over "bucket"
  // and stops at "s3"; "mys3.eu" finds nothing, because a label has to equal "s3" or begin with
  // "s3-".
  while (!labels.empty()) {
    std::size_t dot = labels.find('.');
    std::string_view label = labels.substr(0, dot);
    if (label == "s3" || label.starts_with("s3-")) return true;
    if (dot == std::string_view::npos) break;
    labels.remove_prefix(dot + 1);
  }
  return false;
}

// Line breaks are dropped so that an error document of several lines stays on one log line.
std::string bodyTextForLog(const Bytes& body) {
  std::string text(body.begin(), body.end());
  std::erase(text, '\n');
  std::erase(text, '\r');
  return text;
}

}  // namespace

bool S3Request::isAcceptableRedirect(std::string_view from, std::string_view to) {
  const std::string fromOrigin = URLConnection::originOfURL(from);
  const std::string toOrigin = URLConnection::originOfURL(to);
  // Without this test two origins that could not be worked out would compare equal on the next
  // line and be accepted.
  if (fromOrigin.empty() || toOrigin.empty()) return false;
  if (fromOrigin == toOrigin) return true;
  // Another host: the same scheme and port, and both hosts Amazon S3's own.
  auto schemeAndPort = [](const std::string& origin) {
    return origin.substr(0, origin.find("://")) + origin.substr(origin.rfind(':'));
  };
  if (schemeAndPort(fromOrigin) != schemeAndPort(toOrigin)) return false;
  return isAmazonS3Host(StringExtra::lowerCased(URLConnection::hostOfURL(from))) &&
         isAmazonS3Host(StringExtra::lowerCased(URLConnection::hostOfURL(to)));
}

std::string S3Request::escapedPath(std::string_view path) {
  // Every byte but the unreserved characters and "/" is escaped, as AWS's own
  // clients do: servers disagree about sub-delimiters such as ";" in paths.
  std::string out;
  out.reserve(path.size() + 16);
  std::size_t start = 0;
  while (true) {
    std::size_t slash = path.find('/', start);
    // When no slash is left, npos minus start is still at least the length that remains, and
    // substr stops at the end of the path.
    out += StringExtra::stringByEscapingURLCharacters(path.substr(start, slash - start));
    if (slash == std::string_view::npos) break;
    out += '/';
    start = slash + 1;
  }
  return out;
}

bool S3Request::isRefusedDigest(std::string_view amazonCode) {
  return amazonCode == "BadDigest" || amazonCode == "XAmzContentSHA256Mismatch";
}

// Walks the segments behind the leading slash. "/b/k" passes, "/b//k" fails on its empty middle
// segment, and "/b/" passes because the loop ends once start reaches the end of the path.
Result<void> S3Request::checkPath(std::string_view path) {
  auto refuse = [&](std::string_view why) -> Result<void> {
    LogError("refusing S3 path {}: {}", path, why);
    return fail(kS3ServiceErrorDomain, kMalformedPath, fmt::format("invalid S3 path '{}': {}", path, why));
  };
  if (!path.starts_with('/')) return refuse("it does not begin with /");
  std::size_t start = 1;
  while (start < path.size()) {
    std::size_t slash = path.find('/', start);
    std::string_view segment = path.substr(start, slash == std::string_view::npos ? slash : slash - start);
    if (segment.empty()) return refuse("it has an empty segment");
    if (segment == "." || segment == "..") return refuse("it has a dot segment");
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return {};
}

Result<S3Request> S3Request::create(std::string_view method, std::string_view endpoint, std::string_view path,
                                    std::optional<std::string_view> query,
                                    std::shared_ptr<S3AuthorizationProvider> sap,
                                    DataTransferDelegate* dataTransferDelegate) {
  if (query && query->starts_with('?'))
    return fail(kS3ServiceErrorDomain, -1, "query string may not begin with a ?");
  if (auto checked = checkPath(path); !checked) return fail(checked.error());
  S3Request request;
  request.method_ = std::string(method);
  std::string base(endpoint);
  while (base.ends_with('/')) base.pop_back();
  request.url_ = base + escapedPath(path);
  if (query) {
    request.url_ += '?';
    request.url_ += *query;
  }
  if (!isValidURL(request.url_)) return fail(kS3ServiceErrorDomain, -1, fmt::format("invalid URL: {}", HTTPRedaction::redactedURL(request.url_)));
  request.sap_ = std::move(sap);
  request.dataTransferDelegate_ = dataTransferDelegate;
  return request;
}

void S3Request::setRequestBody(std::span<const std::uint8_t> body) {
  requestBody_ = body;
  // The stored hash belongs to the earlier body; if it were kept, dataOnce would sign the new body
  // with the old digest.
  payloadHash_.reset();
}

// A name already set gets the new value whatever its letter case, and keeps its first spelling and
// place. Two names are equal when neither sorts before the other, so "content-type" after
// "Content-Type" leaves one header.
void S3Request::setRequestHeader(std::string_view value, std::string_view key) {
  CaseInsensitiveLess less;
  for (auto& [name, existing] : extraRequestHeaders_) {
    if (!less(name, key) && !less(key, name)) {
      existing = std::string(value);
      return;
    }
  }
  extraRequestHeaders_.emplace_back(std::string(key), std::string(value));
}

std::optional<std::string> S3Request::responseHeaderForKey(std::string_view key) const {
  auto it = responseHeaders_.find(key);
  if (it == responseHeaders_.end()) return std::nullopt;
  return it->second;
}

// One exchange on a new connection: headers, signature, sending, then sorting the answer. Date and
// signature are made afresh each time, so a retry after a pause carries no old date and a
// redirected request is signed for the new url_.
Result<Bytes> S3Request::dataOnce() {
  auto connection = HTTPConnectionFactory::theFactory().newHTTPConnectionToURL(url_, method_, dataTransferDelegate_);
  connection->setRequestHostHeader();
  if (maximumResponseLength_) connection->setMaximumResponseLength(*maximumResponseLength_);

  // Read once, because the date header and the signature must agree on the same moment.
  Date now = Date::now();
  std::string_view payloadHash = kEmptyPayloadHash;
  // A body that was set but is empty still comes this way and sends a Content-Length of 0.
  if (requestBody_) {
    connection->setRequestHeader(fmt::format("{}", requestBody_->size()), "Content-Length");
    // Hashed at the first attempt and reused by later ones, which is why the borrowed body must
    // not change in between.
    if (!payloadHash_) {
      auto hash = SHA256Hash::hashData(*requestBody_);
      if (!hash) return fail(hash.error());
      payloadHash_ = StringExtra::hexStringWithData(*hash);
    }
    payloadHash = *payloadHash_;
  }
  // Version 4 signing takes its time from x-amz-date and its body digest from
  // x-amz-content-sha256; the other branch dates the request with the Date header.
  if (sap_->signatureVersion() == 4) {
    connection->setRequestHeader(ISO8601Date::sharedISO8601Date().basicDateTimeStringFromDate(now), "x-amz-date");
    connection->setRequestHeader(payloadHash, "x-amz-content-sha256");
  } else {
    connection->setRFC822DateRequestHeader();
  }
  // Placed after the request's own headers so that the caller's values win, and before signing so
  // that the signature can cover them.
  for (const auto& [key, value] : extraRequestHeaders_) connection->setRequestHeader(value, key);

  if (auto signed_ = sap_->setAuthorizationOnHTTPConnection(*connection, payloadHash, now); !signed_)
    return fail(signed_.error());

  LogDebug("{} {}", method_, HTTPRedaction::redactedURL(url_));
  auto response = requestBody_ ? connection->executeRequestWithBody(*requestBody_) : connection->executeRequest();
  // Stored before the error check, so that the status and headers can be read after a failure too,
  // as S3Service::run does.
  httpResponseCode_ = connection->responseCode();
  responseHeaders_ = connection->responseHeaders();
  if (!response) return fail(response.error());

  if (httpResponseCode_ >= 200 && httpResponseCode_ <= 299) {
    // S3 frames every body with a length or chunked coding: without either,
    // the body ran to the connection's close, and a cut one looks complete.
    if (method_ != "HEAD" && httpResponseCode_ != 204 && !responseHeaderForKey("Content-Length") &&
        !responseHeaderForKey("Transfer-Encoding")) {
      return fail(Error(kURLErrorDomain, URLErrorCode::NetworkConnectionLost,
                        fmt::format("The network connection was lost (the HTTP {} answer to {} {} had neither a "
                                    "length nor chunked coding; {} bytes arrived before the connection closed).",
                                    httpResponseCode_, method_, HTTPRedaction::redactedURL(url_), response->size())));
    }
    if (responseCheck_) {
      if (auto checked = responseCheck_(*response); !checked) {
        LogWarn("damaged answer to {} {}: {}", method_, HTTPRedaction::redactedURL(url_),
                checked.error().localizedDescription());
        // The added key is what classify looks for to have the body asked for again.
        return fail(checked.error().withUserInfo(kDamagedAnswerKey, std::int64_t{1}));
      }
    }
    LogDebug("HTTP {}; returning response length={}", httpResponseCode_, response->size());
    return std::move(*response);
  }

  // What comes this far is a refusal or a redirect. 405, 404 and 307 get errors of their own
  // because callers and the retry rule tell them apart; the rest is left to S3ErrorResult.
  LogDebug("http response body: {}", bodyTextForLog(*response));
  const std::string shownURL = HTTPRedaction::redactedURL(url_);
  std::string action = fmt::format("{} {}", method_, shownURL);
  if (httpResponseCode_ == 405) {
    LogError("{} 405 error", shownURL);
    return fail(kS3ServiceErrorDomain, ErrorCode::HTTP405, fmt::format("{} 405 error", shownURL));
  }
  if (httpResponseCode_ == 404) {
    Error notFound(kS3ServiceErrorDomain, ErrorCode::NotFound, fmt::format("{} not found", shownURL));
    // A HEAD answer never has a body, and a missing object is an everyday
    // answer: only a body is worth reading (and its failure worth a log line).
    if (!response->empty()) {
      Error documentError = S3ErrorResult(action, *response, httpResponseCode_).error();
      if (documentError.userInfoString("AmazonCode") == "NoSuchBucket") return fail(noSuchBucketError(documentError));
      // The error keeps its NotFound code and only gains the details from the document.
      for (const auto& [key, value] : documentError.userInfo()) notFound = notFound.withUserInfo(key, value);
    }
    return fail(std::move(notFound));
  }
  if (httpResponseCode_ == 307) {
    LogDebug("returning moved-temporarily error");
    Error moved(kS3ServiceErrorDomain, kRedirectCode, "moved temporarily");
    // Without a Location header the key is left out, and followRedirect then refuses the redirect.
    if (auto location = connection->responseHeaderForKey("Location")) moved = moved.withUserInfo("location", *location);
    return fail(std::move(moved));
  }
  Error amazonError = S3ErrorResult(action, *response, httpResponseCode_).error();
  LogDebug("{} error: {}", action, amazonError.localizedDescription());
  if (amazonError.userInfoString("AmazonCode") == "MalformedHeaderValue") {
    LogDebug("request headers:");
    for (const auto& key : connection->requestHeaderKeys())
      LogDebug("header: {} = {}", key,
               HTTPRedaction::redactedHeaderValue(key, connection->requestHeaderForKey(key).value_or("")));
  }
  return fail(std::move(amazonError));
}

Error S3Request::noSuchBucketError(const Error& documentError) const {
  // The bucket, not the object, is what is missing: callers read -2 as "no
  // such object" and would go on as if a head or salt were merely absent.
  std::string bucketName = documentError.userInfoString("AmazonBucketName").value_or("");
  if (bucketName.empty()) {
    std::string_view rest = url_;
    if (auto scheme = rest.find("://"); scheme != std::string_view::npos) rest.remove_prefix(scheme + 3);
    rest = rest.substr(std::min(rest.size(), rest.find('/')));
    if (!rest.empty()) rest.remove_prefix(1);
    bucketName = std::string(rest.substr(0, rest.find_first_of("/?")));
  }
  LogError("S3 bucket {} does not exist", bucketName);
  Error error(kS3ServiceErrorDomain, ErrorCode::AmazonError,
              fmt::format("S3 bucket {} does not exist (or is not reachable with these credentials)", bucketName));
  for (const auto& [key, value] : documentError.userInfo()) error = error.withUserInfo(key, value);
  return error;
}

// Tests the target and makes it url_, which the next dataOnce uses. The new URL stays for later
// attempts and for later runs of the same request.
Result<void> S3Request::followRedirect(const Error& error, int& redirects) {
  auto location = error.userInfoString("location");
  // libcurl may also accept schemes such as ftp, hence the separate test for http and https.
  if (!location || !isValidURL(*location) ||
      (StringExtra::lowerCased(schemeOf(*location)) != "https" && StringExtra::lowerCased(schemeOf(*location)) != "http")) {
    std::string text = location.value_or("(null)");
    LogError("invalid redirect URL {}", text);
    return fail(kS3ServiceErrorDomain, -1, fmt::format("invalid redirect URL {}", text));
  }
  if (!isAcceptableRedirect(url_, *location)) {
    LogError("refusing redirect of {} to {}", HTTPRedaction::redactedURL(url_), HTTPRedaction::redactedURL(*location));
    return fail(kS3ServiceErrorDomain, -1,
                fmt::format("refusing redirect to another host: {}", HTTPRedaction::redactedURL(*location)));
  }
  // The counter lives for the whole call, so retries do not reset it: five redirects are followed
  // and the sixth fails.
  if (++redirects > kMaximumRedirects) {
    LogError("too many redirects for {} {}", method_, HTTPRedaction::redactedURL(url_));
    return fail(kS3ServiceErrorDomain, -1, fmt::format("too many redirects for {}", HTTPRedaction::redactedURL(url_)));
  }
  LogDebug("redirecting {} to {}", HTTPRedaction::redactedURL(url_), HTTPRedaction::redactedURL(*location));
  url_ = *location;
  return {};
}

Result<Bytes> S3Request::dataFollowingRedirects(int& redirects, bool& refused) {
  while (true) {
    auto data = dataOnce();
    if (data) return data;
    LogDebug("S3Request dataOnce failed; {}", data.error().localizedDescription());
    if (!data.error().isErrorWithDomain(kS3ServiceErrorDomain, kRedirectCode)) return data;
    // A redirect is no failure: it is followed without a question, so that
    // the internal -16 never reaches a caller that has no delegate.
    if (auto followed = followRedirect(data.error(), redirects); !followed) {
      // Tells classify to give up without looking at the error itself.
      refused = true;
      return fail(followed.error());
    }
  }
}

Result<Bytes> S3Request::dataWithTargetConnectionDelegate(TargetConnectionDelegate* delegate) {
  // These count over the whole call, not over one attempt; the lambdas below hold references to
  // them.
  int redirects = 0;
  bool redirectRefused = false;
  int unaskedInternalErrorRetries = 0;

  RetryPolicy policy;
  policy.maximumAttempts = kMaximumAttempts;
  // No failure is counted by domain: the attempt bound alone ends the retries.
  policy.maximumCountedFailures = kMaximumAttempts + 1;
  // With a growth of 1.5 the pauses run 0.5, 0.75, 1.125, 1.6875, about 2.53 and about 3.80
  // seconds; the next would be about 5.70 and is held at 5.0.
  policy.initialPause = kInitialRetryPause;
  policy.pauseGrowth = kRetryPauseGrowth;
  policy.maximumPause = kMaximumRetryPause;
  policy.pauseJitter = 0;
  policy.classify = [&](const Error& error) -> RetryDecision {
    constexpr bool kPause = true;
    constexpr bool kAtOnce = false;
    if (redirectRefused) return RetryAction::Fail;
    if (error.domain() == kS3ServiceErrorDomain && error.code() == ErrorCode::NotFound) return RetryAction::Fail;
    if (error.domain() == kS3ServiceErrorDomain && error.code() == ErrorCode::AmazonError) {
      // Both values may be absent; an absent one equals nothing below, so an error without them
      // ends at Fail. The code is tested before the status, since the code alone marks a timeout
      // that is worth repeating.
      auto amazonCode = error.userInfoString("AmazonCode");
      auto status = error.userInfoInt("HTTPStatusCode");
      if (amazonCode == "RequestTimeout" || amazonCode == "RequestTimeoutException")
        return {RetryAction::AskDelegate, kAtOnce};
      if (status == 503) return {RetryAction::AskDelegate, kPause};
      if (amazonCode && isRefusedDigest(*amazonCode)) return {RetryAction::AskDelegate, kPause};
      if (status == 500) {
        // Unasked a few times; later the delegate decides, so a stop request always gets in.
        if (unaskedInternalErrorRetries >= kMaximumUnaskedInternalErrorRetries) return {RetryAction::AskDelegate, kPause};
        ++unaskedInternalErrorRetries;
        return {RetryAction::RetryWithoutAsking, kPause};
      }
      if (status == 409 && amazonCode == "OperationAborted") return {RetryAction::AskDelegate, kPause};
      return RetryAction::Fail;
    }
    if (error.domain() == kS3ServiceErrorDomain && error.code() == ErrorCode::HTTP405) return RetryAction::Fail;
    if (error.userInfoInt(kDamagedAnswerKey)) return {RetryAction::AskDelegate, kPause};
    // Tested before the general transient case because the first match decides whether there is a
    // pause.
    if (error.isConnectionResetError()) return {RetryAction::AskDelegate, kAtOnce};
    if (error.isTransientError()) return {RetryAction::AskDelegate, kPause};
    return RetryAction::Fail;
  };

  // The label is made before the first attempt, so it names the URL the call began with even after
  // a redirect.
  return RetryEngine::run(
      policy, fmt::format("{} {}", method_, HTTPRedaction::redactedURL(url_)),
      [&](RetryAttemptInfo&) { return dataFollowingRedirects(redirects, redirectRefused); }, {}, delegate);
}

}  // namespace vog
