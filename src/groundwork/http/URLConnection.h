// The HTTP transport: one HTTP/1.1 exchange over libcurl's easy interface, run
// on the calling thread. It applies the idle time-out ("HTTPTimeoutSeconds")
// and, over the same period, a floor on the average speed, so that neither a
// silent nor a trickling server holds a request for ever; bounds the body it
// holds in memory; reports progress to a DataTransferDelegate and paces each direction with a
// ConnectionSleeper. Each thread keeps one libcurl handle, so sequential
// requests of a thread to one host reuse the connection. A URLConnection
// belongs to the thread that executes it; it takes no locks of its own.
#pragma once
#include <memory>

#include "groundwork/http/ConnectionSleeper.h"
#include "groundwork/http/DataTransferDelegate.h"
#include "groundwork/http/HTTPConnection.h"

namespace vog {

class URLConnection final : public HTTPConnection {
 public:
  // Redirects other than 307/308 are followed for GET and HEAD up to this many hops.
  static constexpr int kMaximumRedirects = 10;
  // The largest body a connection holds unless its caller sets another
  // limit: room for any service answer (listings, error documents).
  static constexpr std::uint64_t kDefaultMaximumResponseLength = 16ull * 1024 * 1024;

  URLConnection(std::string_view url, std::string_view method, DataTransferDelegate* delegate);
  ~URLConnection() override;

  std::string errorDomain() const override { return std::string(kHTTPConnectionErrorDomain); }
  const std::string& URL() const override { return url_; }

  void setRequestHeader(std::string_view value, std::string_view key) override;
  void setRequestHostHeader() override;
  void setRequestContentDispositionHeader(const std::optional<std::string>& downloadName) override;
  void setRFC822DateRequestHeader() override;
  void setDate(Date date) override { date_ = date; }
  void setMaximumResponseLength(std::uint64_t bytes) override { maximumResponseLength_ = bytes; }
  Date date() const override { return date_; }

  const std::string& requestMethod() const override { return method_; }
  std::string requestPathInfo() const override;
  std::optional<std::string> requestQueryString() const override;
  std::vector<std::string> requestHeaderKeys() const override;
  std::optional<std::string> requestHeaderForKey(std::string_view key) const override;

  [[nodiscard]] Result<Bytes> executeRequest() override;
  [[nodiscard]] Result<Bytes> executeRequestWithBody(std::span<const std::uint8_t> body) override;

  std::int32_t responseCode() const override { return responseCode_; }
  const HTTPHeaderMap& responseHeaders() const override { return responseHeaders_; }
  std::optional<std::string> responseHeaderForKey(std::string_view key) const override;
  std::optional<std::string> responseContentType() const override;
  std::optional<std::string> responseDownloadName() const override;
  bool errorOccurred() const override { return errorOccurred_; }
  double createTime() const override { return createTime_; }

  std::string description() const;

  // The host part of a URL (no port, no brackets), or "" when it has none.
  static std::string hostOfURL(std::string_view url);
  // The Host header value for a URL (RFC 9110): the host in lower case, in
  // brackets when it is an IPv6 literal, followed by ":port" when the URL
  // names a port other than its scheme's own. "" when the URL has no host.
  static std::string hostHeaderOfURL(std::string_view url);
  // "scheme://host:port" with the port always written (the scheme's own when
  // the URL names none) and scheme and host in lower case; "" when the URL
  // cannot be read. Two URLs are of the same origin when these are equal.
  static std::string originOfURL(std::string_view url);

 private:
  struct Exchange;
  friend struct Exchange;

  // One request/response over the thread's handle, without redirect handling.
  Result<void> performOnce(const std::string& url, const std::vector<std::pair<std::string, std::string>>& headers,
                           std::span<const std::uint8_t> body, double timeout);
  Result<Bytes> execute(std::span<const std::uint8_t> body);

  std::string url_;
  std::string method_;
  DataTransferDelegate* delegate_;
  // Request headers in the order set; names compared without regard to case.
  std::vector<std::pair<std::string, std::string>> requestHeaders_;
  std::optional<std::string> invalidHeader_;
  Date date_;
  std::uint64_t maximumResponseLength_ = kDefaultMaximumResponseLength;
  double createTime_;
  ConnectionSleeper uploadSleeper_;
  ConnectionSleeper downloadSleeper_;

  std::int32_t responseCode_ = 0;
  HTTPHeaderMap responseHeaders_;
  Bytes responseData_;
  bool errorOccurred_ = false;
};

}  // namespace vog
