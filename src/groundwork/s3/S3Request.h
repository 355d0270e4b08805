// One S3 REST request (method, URL, optional body and extra headers) run to
// completion on the calling thread: each attempt makes a fresh HTTPConnection,
// sets the date, length and content-hash headers, has the provider sign it and
// maps the answer to data or an "S3ServiceErrorDomain" error. Around the
// attempts it follows bounded 307 redirects within the same service and
// retries transient failures with a growing pause after asking the caller's
// TargetConnectionDelegate, through the one RetryEngine and within a bound
// on attempts. A request belongs to one thread.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "groundwork/http/DataTransferDelegate.h"
#include "groundwork/http/HTTPConnection.h"
#include "groundwork/s3/S3AuthorizationProvider.h"
#include "groundwork/remote/TargetConnectionDelegate.h"
#include "groundwork/shared/Bytes.h"
#include "groundwork/shared/Error.h"

namespace vog {

class S3Request {
 public:
  // Redirects followed within one call; more fail with -1.
  static constexpr int kMaximumRedirects = 5;
  // HTTP 500 answers retried without asking the delegate; later ones are
  // retried only when the delegate agrees, so a stop request always gets in.
  static constexpr int kMaximumUnaskedInternalErrorRetries = 5;
  static constexpr double kInitialRetryPause = 0.5;
  static constexpr double kRetryPauseGrowth = 1.5;
  static constexpr double kMaximumRetryPause = 5.0;
  // Attempts of one call, the first included (redirects are not counted),
  // even while the delegate keeps agreeing: the same bound as the other AWS
  // requests, which with the pauses above is about 15 seconds of back-off
  // and leaves room for the unasked 500 retries and two asked ones.
  static constexpr int kMaximumAttempts = 8;
  // SHA-256 of the empty text: the payload hash of every request without a body.
  static constexpr std::string_view kEmptyPayloadHash =
      "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

  // `path` begins with "/" and is not escaped (the request escapes it); `query`
  // is already escaped and must not begin with "?". Fails with -1 for a query
  // beginning with "?" or a URL that cannot be made.
  [[nodiscard]] static Result<S3Request> create(std::string_view method, std::string_view endpoint,
                                                std::string_view path, std::optional<std::string_view> query,
                                                std::shared_ptr<S3AuthorizationProvider> sap,
                                                DataTransferDelegate* dataTransferDelegate = nullptr);

  // The body is borrowed, not copied: the caller's buffer must stay valid and
  // unchanged until the last run of this request has returned.
  void setRequestBody(std::span<const std::uint8_t> body);
  // Overrides the headers the request sets itself.
  void setRequestHeader(std::string_view value, std::string_view key);
  // The longest answer body a success may have (the transport's default,
  // meant for service answers, unless set); error documents keep that default.
  void setMaximumResponseLength(std::uint64_t bytes) { maximumResponseLength_ = bytes; }
  // A check of every 2xx body: one that fails it is taken for an answer
  // damaged on its way (a server never sends a listing that does not parse)
  // and is asked for again like any transient failure; when the attempts
  // are used up, the check's error ends the request.
  using ResponseCheck = std::function<Result<void>(std::span<const std::uint8_t> body)>;
  void setResponseCheck(ResponseCheck check) { responseCheck_ = std::move(check); }

  // The body of a 2xx answer. May be called again on the same request.
  [[nodiscard]] Result<Bytes> dataWithTargetConnectionDelegate(TargetConnectionDelegate* delegate);

  std::int32_t httpResponseCode() const { return httpResponseCode_; }
  std::optional<std::string> responseHeaderForKey(std::string_view key) const;
  const std::string& url() const { return url_; }
  const std::string& method() const { return method_; }

  // The user-information key that marks an answer that arrived damaged.
  static constexpr std::string_view kDamagedAnswerKey = "damagedAnswer";

  // "/a b/$c" -> "/a%20b/%24c": every byte but the unreserved characters and "/".
  static std::string escapedPath(std::string_view path);

  // Whether a 307 from one URL to another is followed (signed anew for the
  // new URL): within the same origin (scheme, host and port) always; to
  // another host only when both are Amazon S3 hosts of the AWS domain with
  // the same scheme and port. Another S3-compatible server never moves a
  // request, and credentials, to a host the destination did not name.
  static bool isAcceptableRedirect(std::string_view from, std::string_view to);

  // A body refused because it does not match the digest the request gave
  // for it (Content-MD5: BadDigest; the signed payload hash:
  // XAmzContentSHA256Mismatch): damaged on the way, and asked for again
  // like any passing failure.
  static bool isRefusedDigest(std::string_view amazonCode);

  // Fails with -51003 unless the path begins with "/" and has no "." or ".."
  // segment and no empty segment but a final one ("/bucket/", "/"): such a
  // path would name another object once a server or proxy folds it.
  [[nodiscard]] static Result<void> checkPath(std::string_view path);

 private:
  S3Request() = default;
  Result<Bytes> dataOnce();
  // dataOnce, following redirects; `refused` is set when a redirect is not followed.
  Result<Bytes> dataFollowingRedirects(int& redirects, bool& refused);
  Result<void> followRedirect(const Error& error, int& redirects);
  // A 404 whose error document says NoSuchBucket.
  Error noSuchBucketError(const Error& documentError) const;

  std::string method_;
  std::string url_;
  std::shared_ptr<S3AuthorizationProvider> sap_;
  DataTransferDelegate* dataTransferDelegate_ = nullptr;
  std::optional<std::span<const std::uint8_t>> requestBody_;
  std::optional<std::string> payloadHash_;  // of requestBody_, made once
  std::vector<std::pair<std::string, std::string>> extraRequestHeaders_;
  std::optional<std::uint64_t> maximumResponseLength_;
  ResponseCheck responseCheck_;
  std::int32_t httpResponseCode_ = 0;
  HTTPHeaderMap responseHeaders_;
};

}  // namespace vog
