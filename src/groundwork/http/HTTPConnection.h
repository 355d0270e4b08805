// One synchronous HTTP exchange: the caller makes a connection for a URL and a
// method (through HTTPConnectionFactory), sets request headers, executes it
// with an optional body on its own thread, then reads status, headers and
// body. Any completed exchange returns its body whatever the status; only
// transport failures, time-outs and a delegate's refusal are errors. A
// connection belongs to the thread that executes it.
#pragma once
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "groundwork/shared/Bytes.h"
#include "groundwork/shared/Date.h"
#include "groundwork/shared/Error.h"

namespace vog {

inline constexpr std::string_view kHTTPConnectionErrorDomain = "HTTPConnectionErrorDomain";

// Orders header names without regard to letter case (RFC 2616).
struct CaseInsensitiveLess {
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const;
};
using HTTPHeaderMap = std::map<std::string, std::string, CaseInsensitiveLess>;

class HTTPConnection {
 public:
  virtual ~HTTPConnection() = default;

  virtual std::string errorDomain() const = 0;
  virtual const std::string& URL() const = 0;

  // Sets (replaces) one request header. A name or value holding CR, LF or NUL
  // (or a name holding a colon or blank) is refused: the next execute fails.
  virtual void setRequestHeader(std::string_view value, std::string_view key) = 0;
  // "Host" = the URL's host, with ":port" when the URL names a port other
  // than its scheme's own, IPv6 literals in brackets (RFC 9110).
  virtual void setRequestHostHeader() = 0;
  virtual void setRequestContentDispositionHeader(const std::optional<std::string>& downloadName) = 0;
  // "Date" = now, in the RFC 2616 form.
  virtual void setRFC822DateRequestHeader() = 0;
  // The longest body this exchange may hold in memory; a longer one ends the
  // exchange with an error ("HTTPConnectionErrorDomain" -1), an announced
  // length before any of the body is read. Applies to 2xx answers; any other
  // answer is held to the default, which suits service answers. Bodies
  // known to be large (objects) set their own.
  virtual void setMaximumResponseLength(std::uint64_t bytes) = 0;
  // A date kept for a signer to read back; the transport never reads it.
  virtual void setDate(Date date) = 0;
  virtual Date date() const = 0;

  virtual const std::string& requestMethod() const = 0;
  // The URL's path, percent-escaped as UTF-8 ("/" stays); a trailing slash survives.
  virtual std::string requestPathInfo() const = 0;
  // The query exactly as written in the URL; nullopt when there is no "?".
  virtual std::optional<std::string> requestQueryString() const = 0;
  virtual std::vector<std::string> requestHeaderKeys() const = 0;
  virtual std::optional<std::string> requestHeaderForKey(std::string_view key) const = 0;

  // Runs the exchange with no body.
  [[nodiscard]] virtual Result<Bytes> executeRequest() = 0;
  // Runs the exchange. PUT and POST always send a Content-Length (0 for an
  // empty body); other methods send a body only when it is not empty. The body
  // must stay valid until the call returns.
  [[nodiscard]] virtual Result<Bytes> executeRequestWithBody(std::span<const std::uint8_t> body) = 0;

  virtual std::int32_t responseCode() const = 0;
  virtual const HTTPHeaderMap& responseHeaders() const = 0;
  virtual std::optional<std::string> responseHeaderForKey(std::string_view key) const = 0;
  virtual std::optional<std::string> responseContentType() const = 0;
  virtual std::optional<std::string> responseDownloadName() const = 0;
  virtual bool errorOccurred() const = 0;
  // Seconds since 2001-01-01 when the connection was made.
  virtual double createTime() const = 0;
};

}  // namespace vog
