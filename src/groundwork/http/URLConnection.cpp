#include "groundwork/http/URLConnection.h"

#include <curl/curl.h>
#include <sys/mman.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstring>
#include <mutex>
#include <new>

#include "groundwork/shared/StringExtra.h"
#include "groundwork/http/CurlErrorMapping.h"
#include "groundwork/http/HTTPConnectionFactory.h"
#include "groundwork/http/HTTPRedaction.h"
#include "groundwork/http/HTTPTimeoutSetting.h"
#include "groundwork/http/RFC2616DateFormatter.h"
#include "groundwork/shared/Log.h"

namespace vog {

bool CaseInsensitiveLess::operator()(std::string_view a, std::string_view b) const {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) < std::tolower(static_cast<unsigned char>(y));
  });
}

namespace {

constexpr long kReceiveBufferSize = 512 * 1024;
constexpr long kUploadBufferSize = 2 * 1024 * 1024;
constexpr size_t kHugePageSize = 2u * 1024 * 1024;
// The slowest average, in bytes per second in both directions together, that
// a transfer may keep for a whole time-out period. Far below any usable link
// and any throttle (whose sleeps are not counted), far above a trickle meant
// to hold a request for ever.
constexpr double kMinimumBytesPerSecond = 1024;

// Large bodies fill freshly mapped memory; huge pages cut the page-fault cost
// of that first touch several-fold. Only advice: failure changes nothing.
void adviseHugePages(void* data, size_t length) {
  if (length < 4 * kHugePageSize) return;
  auto start = (reinterpret_cast<std::uintptr_t>(data) + kHugePageSize - 1) & ~(kHugePageSize - 1);
  auto end = (reinterpret_cast<std::uintptr_t>(data) + length) & ~(kHugePageSize - 1);
  if (end > start) (void)::madvise(reinterpret_cast<void*>(start), end - start, MADV_HUGEPAGE);
}

double monotonicSeconds() {
  using namespace std::chrono;
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

// The thread's one libcurl handle. libcurl keeps its connection cache in the
// easy handle, so reusing it per thread lets sequential requests to one host
// share a connection; curl_easy_reset keeps that cache.
class ThreadCurlHandle {
 public:
  ThreadCurlHandle() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    handle_ = curl_easy_init();
  }
  ~ThreadCurlHandle() {
    if (handle_) curl_easy_cleanup(handle_);
  }
  CURL* get() { return handle_; }

 private:
  CURL* handle_ = nullptr;
};

CURL* threadHandle() {
  thread_local ThreadCurlHandle handle;
  return handle.get();
}

struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

bool appendToSlist(Slist& list, const std::string& line) {
  curl_slist* n = curl_slist_append(list.get(), line.c_str());
  if (!n) return false;
  (void)list.release();
  list.reset(n);
  return true;
}

// The scheme of a URL in lower case, or "".
std::string schemeOfURL(std::string_view url) {
  size_t p = url.find("://");
  if (p == std::string_view::npos) return {};
  std::string s(url.substr(0, p));
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Resolves a Location value against the URL it came from.
std::optional<std::string> resolveLocation(const std::string& base, const std::string& location) {
  CURLU* u = curl_url();
  if (!u) return std::nullopt;
  std::optional<std::string> out;
  if (curl_url_set(u, CURLUPART_URL, base.c_str(), 0) == CURLUE_OK &&
      curl_url_set(u, CURLUPART_URL, location.c_str(), 0) == CURLUE_OK) {
    char* s = nullptr;
    if (curl_url_get(u, CURLUPART_URL, &s, 0) == CURLUE_OK && s) {
      out = s;
      curl_free(s);
    }
  }
  curl_url_cleanup(u);
  return out;
}

bool isUnreservedPathChar(unsigned char c) {
  return std::isalnum(c) || std::strchr("-._~!$&'()*+,;=:@/", c) != nullptr;
}

}  // namespace

// The state one exchange shares with libcurl's callbacks.
struct URLConnection::Exchange {
  URLConnection* self = nullptr;
  std::span<const std::uint8_t> body;
  size_t bodyOffset = 0;
  double timeout = 0;
  double lastProgress = 0;
  std::uint64_t maximumLength = 0;
  std::optional<std::uint64_t> tooLong;  // a body length past the limit, announced or reached
  // The speed floor: bytes moved in either direction (headers included), the
  // start of the current speed sample and the byte count then, and since when
  // every sample has been below the floor (negative: the last one was not).
  std::uint64_t moved = 0;
  double sampleStart = 0;
  std::uint64_t sampleMoved = 0;
  double slowSince = -1;
  curl_off_t lastUploaded = 0;
  curl_off_t lastDownloaded = 0;
  bool isHead = false;
  // The blank line that ends the final answer's header block arrived. A
  // connection that closes before it leaves no complete answer, however
  // plausible its status line looked.
  bool headersEnded = false;
  bool timedOut = false;
  bool stopped = false;
  std::optional<Error> stopError;
  std::optional<std::string> unknownTransferEncoding;
  // An exception thrown inside a callback (a failed allocation, a delegate
  // that throws): caught at the boundary, since it must never unwind through
  // libcurl's C frames, and reported as the exchange's failure.
  std::optional<Error> callbackError;
  std::int32_t status = 0;

  // Runs a callback's body; an exception ends the transfer with `onFailure`.
  template <class T, class Body>
  static T guarded(void* userp, T onFailure, Body&& body) noexcept {
    auto* ex = static_cast<Exchange*>(userp);
    try {
      return body(ex);
    } catch (const std::bad_alloc&) {
      ex->noteCallbackError(unixError(ENOMEM, "out of memory during an HTTP transfer"));
    } catch (const std::exception& e) {
      ex->noteCallbackError(Error(kHTTPConnectionErrorDomain, ErrorCode::General,
                                  fmt::format("HTTP transfer failed: {}", e.what())));
    } catch (...) {
      ex->noteCallbackError(Error(kHTTPConnectionErrorDomain, ErrorCode::General, "HTTP transfer failed"));
    }
    return onFailure;
  }
  void noteCallbackError(Error e) noexcept {
    try {
      if (!callbackError) callbackError = std::move(e);
    } catch (...) {
      // Keeping the error failed too; the transfer still ends as failed.
    }
  }

  // Asks the delegate about `count` bytes and applies the throttle it answers.
  bool report(bool upload, std::uint64_t count) {
    DataTransferDelegate* d = self->delegate_;
    if (!d || count == 0) return true;
    std::optional<HTTPThrottle> throttle;
    std::optional<Error> error;
    bool goOn = upload ? d->dataTransferDidUploadBytes(count, throttle, error)
                       : d->dataTransferDidDownloadBytes(count, throttle, error);
    if (!goOn) {
      stopped = true;
      stopError = std::move(error);
      return false;
    }
    if (throttle) {
      const double before = monotonicSeconds();
      (upload ? self->uploadSleeper_ : self->downloadSleeper_).sleepWithBytesTransmittedThisTime(count, *throttle);
      // Time spent sleeping for the throttle is neither idle time of the
      // connection nor time that counts against its speed.
      lastProgress = monotonicSeconds();
      const double slept = lastProgress - before;
      sampleStart += slept;
      if (slowSince >= 0) slowSince += slept;
    }
    return true;
  }

  // The largest body this answer may have: the caller's limit for a success,
  // and no more than a service answer for any other status (an error document).
  std::uint64_t limitForStatus() const {
    if (status >= 200 && status <= 299) return maximumLength;
    return std::min<std::uint64_t>(maximumLength, kDefaultMaximumResponseLength);
  }

  // Closes a speed sample once it is long enough and tells whether the
  // average has stayed below the floor for the whole time-out period.
  bool tooSlow(double now) {
    const double sampleLength = std::clamp(timeout / 6, 0.25, 5.0);
    if (now - sampleStart >= sampleLength) {
      const double speed = static_cast<double>(moved - sampleMoved) / (now - sampleStart);
      if (speed >= kMinimumBytesPerSecond) {
        slowSince = -1;
      } else if (slowSince < 0) {
        slowSince = sampleStart;
      }
      sampleStart = now;
      sampleMoved = moved;
    }
    return slowSince >= 0 && now - slowSince >= timeout;
  }

  static size_t onHeader(char* data, size_t size, size_t nitems, void* userp) {
    return guarded<size_t>(userp, 0, [&](Exchange* ex) { return ex->headerLine(data, size * nitems); });
  }
  size_t headerLine(char* data, size_t n) {
    lastProgress = monotonicSeconds();
    moved += n;
    std::string_view line(data, n);
    if (line.starts_with("HTTP/")) {
      // A new response (an interim 100 or the final one) replaces the last.
      self->responseHeaders_.clear();
      self->responseData_.clear();
      size_t sp = line.find(' ');
      status = sp == std::string_view::npos ? 0 : std::atoi(std::string(line.substr(sp + 1, 3)).c_str());
      return n;
    }
    if (StringExtra::trimmed(line).empty()) {
      // End of a header block. A transfer coding other than chunked or
      // identity is refused before any of its body is read or decoded.
      if (status >= 200) headersEnded = true;
      if (isHead || status < 200) return n;
      auto te = self->responseHeaderForKey("Transfer-Encoding");
      if (te && !StringExtra::equalsIgnoringCase(*te, "chunked") && !StringExtra::equalsIgnoringCase(*te, "identity")) {
        unknownTransferEncoding = *te;
        return 0;
      }
      // A body announced longer than may be held is refused before any of it is read.
      if (auto length = self->responseHeaderForKey("Content-Length")) {
        const unsigned long long announced = std::strtoull(length->c_str(), nullptr, 10);
        if (announced > limitForStatus()) {
          tooLong = announced;
          return 0;
        }
      }
      return n;
    }
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) return n;
    std::string name(StringExtra::trimmed(line.substr(0, colon)));
    std::string value(StringExtra::trimmed(line.substr(colon + 1)));
    if (name.empty()) return n;
    auto& headers = self->responseHeaders_;
    auto it = headers.find(name);
    if (it == headers.end()) {
      headers.emplace(std::move(name), std::move(value));
    } else {
      it->second += ", " + value;
    }
    return n;
  }

  static size_t onWrite(char* data, size_t size, size_t nmemb, void* userp) {
    return guarded<size_t>(userp, CURL_WRITEFUNC_ERROR,
                           [&](Exchange* ex) { return ex->bodyBytes(data, size * nmemb); });
  }
  size_t bodyBytes(char* data, size_t n) {
    lastProgress = monotonicSeconds();
    moved += n;
    if (n == 0 || isHead) return n;
    auto& buf = self->responseData_;
    const std::uint64_t limit = limitForStatus();
    if (buf.size() + n > limit) {
      tooLong = buf.size() + n;
      return CURL_WRITEFUNC_ERROR;
    }
    if (buf.empty() && buf.capacity() == 0) {
      // Reserving only claims address space; pages are touched as bytes
      // arrive. The length was checked against the limit at the headers.
      if (auto it = self->responseHeaders_.find("Content-Length"); it != self->responseHeaders_.end()) {
        const unsigned long long len = std::strtoull(it->second.c_str(), nullptr, 10);
        try {
          buf.reserve(static_cast<size_t>(std::min<unsigned long long>(len, limit)));
          adviseHugePages(buf.data(), buf.capacity());
        } catch (const std::bad_alloc&) {
          // No room for the whole body at once: grow as the bytes come instead.
        }
      }
    }
    buf.insert(buf.end(), reinterpret_cast<const std::uint8_t*>(data), reinterpret_cast<const std::uint8_t*>(data) + n);
    lastDownloaded += static_cast<curl_off_t>(n);
    if (!report(false, n)) return CURL_WRITEFUNC_ERROR;
    return n;
  }

  static size_t onRead(char* buffer, size_t size, size_t nitems, void* userp) {
    return guarded<size_t>(userp, CURL_READFUNC_ABORT,
                           [&](Exchange* ex) { return ex->uploadBytes(buffer, size * nitems); });
  }
  size_t uploadBytes(char* buffer, size_t room) {
    const size_t n = std::min(room, body.size() - bodyOffset);
    if (n > 0) std::memcpy(buffer, body.data() + bodyOffset, n);
    bodyOffset += n;
    return n;
  }

  // libcurl rewinds the body when it sends the request again on a new
  // connection (a kept-alive one that the server had closed): without this
  // such an upload would fail instead of going out again.
  static int onSeek(void* userp, curl_off_t offset, int origin) {
    return guarded<int>(userp, CURL_SEEKFUNC_FAIL, [&](Exchange* ex) { return ex->seekBody(offset, origin); });
  }
  int seekBody(curl_off_t offset, int origin) {
    if (origin != SEEK_SET || offset < 0 || static_cast<std::uint64_t>(offset) > body.size())
      return CURL_SEEKFUNC_CANTSEEK;
    bodyOffset = static_cast<size_t>(offset);
    return CURL_SEEKFUNC_OK;
  }

  static int onProgress(void* userp, curl_off_t /*dltotal*/, curl_off_t /*dlnow*/, curl_off_t /*ultotal*/,
                        curl_off_t ulnow) {
    return guarded<int>(userp, 1, [&](Exchange* ex) { return ex->progress(ulnow); });
  }
  int progress(curl_off_t ulnow) {
    if (ulnow > lastUploaded) {
      const auto sent = static_cast<std::uint64_t>(ulnow - lastUploaded);
      lastUploaded = ulnow;
      lastProgress = monotonicSeconds();
      moved += sent;
      if (!report(true, sent)) return 1;
    }
    const double now = monotonicSeconds();
    if (now - lastProgress > timeout || tooSlow(now)) {
      timedOut = true;
      return 1;
    }
    return 0;
  }
};

URLConnection::URLConnection(std::string_view url, std::string_view method, DataTransferDelegate* delegate)
    : url_(url), method_(method), delegate_(delegate), createTime_(timeIntervalSinceReferenceDate()) {
  LogDebugObj(this, "{} {}", method_, HTTPRedaction::redactedURL(url_));
}

URLConnection::~URLConnection() = default;

std::string URLConnection::description() const {
  return fmt::format("<URLConnection: {} {}>", method_, HTTPRedaction::redactedURL(url_));
}

void URLConnection::setRequestHeader(std::string_view value, std::string_view key) {
  auto unsafe = [](std::string_view s) { return s.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos; };
  if (key.empty() || unsafe(key) || unsafe(value) || key.find_first_of(": \t") != std::string_view::npos) {
    LogError("refusing request header {} with a line break or an invalid name",
             HTTPRedaction::redactedText(std::string(key)));
    if (!invalidHeader_) invalidHeader_ = std::string(key);
    return;
  }
  LogTraceObj(this, "request header {} = {}", key, HTTPRedaction::redactedHeaderValue(key, value));
  for (auto& [k, v] : requestHeaders_) {
    if (StringExtra::equalsIgnoringCase(k, key)) {
      v = std::string(value);
      return;
    }
  }
  requestHeaders_.emplace_back(std::string(key), std::string(value));
}

std::string URLConnection::hostOfURL(std::string_view url) {
  CURLU* u = curl_url();
  if (!u) return {};
  std::string host;
  std::string text(url);
  if (curl_url_set(u, CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK) {
    char* h = nullptr;
    if (curl_url_get(u, CURLUPART_HOST, &h, 0) == CURLUE_OK && h) {
      host = h;
      curl_free(h);
    }
  }
  curl_url_cleanup(u);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return host;
}

namespace {

// The parts of a URL that make its origin, read by libcurl's own parser so
// that they agree with where the request really goes.
struct URLOrigin {
  std::string scheme;
  std::string host;  // lower case, without brackets
  std::optional<std::string> port;  // as written
  std::string effectivePort;       // as written, or the scheme's own
};

std::optional<URLOrigin> originParts(std::string_view url) {
  CURLU* u = curl_url();
  if (!u) return std::nullopt;
  std::optional<URLOrigin> out;
  std::string text(url);
  auto part = [&](CURLUPart which, unsigned flags) -> std::optional<std::string> {
    char* value = nullptr;
    if (curl_url_get(u, which, &value, flags) != CURLUE_OK || !value) return std::nullopt;
    std::string s(value);
    curl_free(value);
    return s;
  };
  if (curl_url_set(u, CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK) {
    auto scheme = part(CURLUPART_SCHEME, 0);
    auto host = part(CURLUPART_HOST, 0);
    if (scheme && host && !host->empty()) {
      URLOrigin o;
      o.scheme = StringExtra::lowerCased(*scheme);
      o.host = StringExtra::lowerCased(*host);
      if (o.host.size() >= 2 && o.host.front() == '[' && o.host.back() == ']')
        o.host = o.host.substr(1, o.host.size() - 2);
      o.port = part(CURLUPART_PORT, 0);
      o.effectivePort = part(CURLUPART_PORT, CURLU_DEFAULT_PORT).value_or("");
      out = std::move(o);
    }
  }
  curl_url_cleanup(u);
  return out;
}

}  // namespace

std::string URLConnection::hostHeaderOfURL(std::string_view url) {
  auto o = originParts(url);
  if (!o) return {};
  std::string value = o->host.find(':') != std::string::npos ? "[" + o->host + "]" : o->host;
  const std::string_view ownPort = o->scheme == "https" ? "443" : o->scheme == "http" ? "80" : "";
  if (o->port && *o->port != ownPort) value += ":" + *o->port;
  return value;
}

std::string URLConnection::originOfURL(std::string_view url) {
  auto o = originParts(url);
  if (!o) return {};
  std::string host = o->host.find(':') != std::string::npos ? "[" + o->host + "]" : o->host;
  return o->scheme + "://" + host + ":" + o->effectivePort;
}

void URLConnection::setRequestHostHeader() { setRequestHeader(hostHeaderOfURL(url_), "Host"); }

void URLConnection::setRequestContentDispositionHeader(const std::optional<std::string>& downloadName) {
  if (!downloadName) return;
  std::string escaped;
  for (char c : *downloadName) {
    if (c == '"') escaped += "\\\\";
    escaped += c;
  }
  std::string quoted = "\"" + escaped + "\"";
  std::string text;
  for (char c : quoted) {
    if (c == '\n') {
      text += "\\n";
    } else {
      text += c;
    }
  }
  setRequestHeader("attachment;filename=" + text, "Content-Disposition");
}

void URLConnection::setRFC822DateRequestHeader() {
  setRequestHeader(RFC2616DateFormatter::sharedRFC2616DateFormatter().rfc2616StringFromDate(Date::now()), "Date");
}

std::string URLConnection::requestPathInfo() const {
  // The raw path: after "scheme://authority", before "?" or "#".
  std::string_view u = url_;
  size_t end = u.find_first_of("?#");
  std::string_view beforeQuery = u.substr(0, end);
  size_t schemeEnd = beforeQuery.find("://");
  size_t pathStart = schemeEnd == std::string_view::npos ? 0 : beforeQuery.find('/', schemeEnd + 3);
  std::string_view rawPath = pathStart == std::string_view::npos ? std::string_view{} : beforeQuery.substr(pathStart);
  // Decode, then escape what may not stand in a path, so that every caller
  // sees one canonical form whatever escaping the URL text used.
  std::string decoded;
  for (size_t i = 0; i < rawPath.size(); ++i) {
    if (rawPath[i] == '%' && i + 2 < rawPath.size() + 0 && StringExtra::hexValue(rawPath[i + 1]) >= 0 && StringExtra::hexValue(rawPath[i + 2]) >= 0) {
      decoded += static_cast<char>(StringExtra::hexValue(rawPath[i + 1]) * 16 + StringExtra::hexValue(rawPath[i + 2]));
      i += 2;
    } else {
      decoded += rawPath[i];
    }
  }
  std::string out;
  for (unsigned char c : decoded) {
    if (isUnreservedPathChar(c)) {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  if (out.empty()) out = "/";
  if (beforeQuery.ends_with('/') && !out.ends_with('/')) out += '/';
  return out;
}

std::optional<std::string> URLConnection::requestQueryString() const {
  size_t q = url_.find('?');
  if (q == std::string::npos) return std::nullopt;
  size_t hash = url_.find('#', q);
  return url_.substr(q + 1, hash == std::string::npos ? std::string::npos : hash - q - 1);
}

std::vector<std::string> URLConnection::requestHeaderKeys() const {
  std::vector<std::string> keys;
  keys.reserve(requestHeaders_.size());
  for (const auto& [k, v] : requestHeaders_) keys.push_back(k);
  return keys;
}

std::optional<std::string> URLConnection::requestHeaderForKey(std::string_view key) const {
  for (const auto& [k, v] : requestHeaders_) {
    if (StringExtra::equalsIgnoringCase(k, key)) return v;
  }
  return std::nullopt;
}

std::optional<std::string> URLConnection::responseHeaderForKey(std::string_view key) const {
  auto it = responseHeaders_.find(key);
  if (it == responseHeaders_.end()) return std::nullopt;
  return it->second;
}

std::optional<std::string> URLConnection::responseContentType() const { return responseHeaderForKey("Content-Type"); }

std::optional<std::string> URLConnection::responseDownloadName() const {
  auto cd = responseHeaderForKey("Content-Disposition");
  if (!cd) return std::nullopt;
  constexpr std::string_view kPrefix = "attachment;filename=";
  size_t p = cd->find(kPrefix);
  if (p == std::string::npos || p + kPrefix.size() >= cd->size()) return std::nullopt;
  return cd->substr(p + kPrefix.size());
}

Result<Bytes> URLConnection::executeRequest() { return execute({}); }

Result<Bytes> URLConnection::executeRequestWithBody(std::span<const std::uint8_t> body) { return execute(body); }

Result<void> URLConnection::performOnce(const std::string& url,
                                        const std::vector<std::pair<std::string, std::string>>& headers,
                                        std::span<const std::uint8_t> body, double timeout) {
  CURL* h = threadHandle();
  if (!h) return fail(unixError(ENOMEM, "curl_easy_init"));
  curl_easy_reset(h);
  responseHeaders_.clear();
  responseData_.clear();
  responseCode_ = 0;

  Exchange ex;
  ex.self = this;
  ex.body = body;
  ex.timeout = timeout;
  ex.lastProgress = monotonicSeconds();
  ex.sampleStart = ex.lastProgress;
  ex.maximumLength = maximumResponseLength_;
  ex.isHead = method_ == "HEAD";
  char errbuf[CURL_ERROR_SIZE] = {0};

  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  // The path goes out exactly as written: a signer covered these bytes, and
  // folding "/../" here would send the signed request to another object.
  curl_easy_setopt(h, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(h, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  curl_easy_setopt(h, CURLOPT_BUFFERSIZE, kReceiveBufferSize);
  curl_easy_setopt(h, CURLOPT_UPLOAD_BUFFERSIZE, kUploadBufferSize);
  curl_easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
  auto& factory = HTTPConnectionFactory::theFactory();
  const auto caFile = factory.caFile();
  if (caFile) curl_easy_setopt(h, CURLOPT_CAINFO, caFile->c_str());
  Slist connectTo;
  for (const auto& entry : factory.connectToForTesting()) {
    if (!appendToSlist(connectTo, entry)) return fail(unixError(ENOMEM, "curl_slist_append"));
  }
  if (connectTo) curl_easy_setopt(h, CURLOPT_CONNECT_TO, connectTo.get());

  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &Exchange::onHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &ex);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &Exchange::onWrite);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &ex);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &Exchange::onProgress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &ex);
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);

  const bool sendsBody = !body.empty() || method_ == "PUT" || method_ == "POST";
  if (method_ == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else if (sendsBody) {
    // An upload with a known size goes out with Content-Length, never chunked.
    curl_easy_setopt(h, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(h, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(h, CURLOPT_READFUNCTION, &Exchange::onRead);
    curl_easy_setopt(h, CURLOPT_READDATA, &ex);
    curl_easy_setopt(h, CURLOPT_SEEKFUNCTION, &Exchange::onSeek);
    curl_easy_setopt(h, CURLOPT_SEEKDATA, &ex);
    if (method_ != "PUT") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method_.c_str());
  } else if (method_ == "GET") {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method_.c_str());
  }

  // Exactly the caller's headers: an empty value is sent as such ("Name;"),
  // and libcurl's own Accept, Expect and Content-Type are suppressed unless
  // the caller set them, since a signature may cover the header set.
  Slist list;
  auto has = [&](std::string_view name) {
    return std::any_of(headers.begin(), headers.end(), [&](const auto& p) { return StringExtra::equalsIgnoringCase(p.first, name); });
  };
  for (const auto& [k, v] : headers) {
    if (!appendToSlist(list, v.empty() ? k + ";" : k + ": " + v)) return fail(unixError(ENOMEM, "curl_slist_append"));
  }
  for (const char* name : {"Accept", "Expect", "Content-Type", "Transfer-Encoding"}) {
    if (!has(name) && !appendToSlist(list, std::string(name) + ":")) return fail(unixError(ENOMEM, "curl_slist_append"));
  }
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, list.get());

  if (!body.empty()) {
    LogDebugObj(this, "NSURLConnection started with request body ({} bytes)", body.size());
  } else {
    LogDebugObj(this, "NSURLConnection started with no request body");
  }
  if (currentLogLevel() >= LOG_LEVEL_TRACE) {
    for (const auto& [k, v] : headers) LogTraceObj(this, "{}: {}", k, HTTPRedaction::redactedHeaderValue(k, v));
  }

  const CURLcode rc = curl_easy_perform(h);
  long code = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code);
  responseCode_ = static_cast<std::int32_t>(code);
  // Unset the pointers to this frame's data before the handle outlives it.
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(h, CURLOPT_CONNECT_TO, nullptr);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);

  if (ex.callbackError) {
    LogDebugObj(this, "connection didFailWithError: {}", ex.callbackError->description());
    return fail(std::move(*ex.callbackError));
  }
  if (ex.tooLong) {
    Error e(kHTTPConnectionErrorDomain, ErrorCode::General,
            fmt::format("response of {} {} exceeds the limit of {} bytes ({} bytes)", method_,
                        HTTPRedaction::redactedURL(url), ex.limitForStatus(), *ex.tooLong));
    LogError("{}", e.description());
    return fail(std::move(e));
  }
  if (ex.timedOut) {
    LogWarn("exceeded timeout of {:0.3f} seconds during {} {}", timeout, method_, HTTPRedaction::redactedURL(url));
    return fail(kHTTPConnectionErrorDomain, ErrorCode::Timeout,
                fmt::format("timeout during {} {}", method_, HTTPRedaction::redactedURL(url)));
  }
  if (ex.unknownTransferEncoding) {
    return fail("StreamErrorDomain", -1, fmt::format("unknown Transfer-Encoding '{}'", *ex.unknownTransferEncoding));
  }
  if (ex.stopped) {
    if (ex.stopError) return fail(*ex.stopError);
    return fail(kHTTPConnectionErrorDomain, ErrorCode::General, "transfer stopped by its delegate");
  }
  if (rc != CURLE_OK) {
    long osErrno = 0;
    long verify = 0;
    curl_easy_getinfo(h, CURLINFO_OS_ERRNO, &osErrno);
    curl_easy_getinfo(h, CURLINFO_SSL_VERIFYRESULT, &verify);
    Error e = CurlErrorMapping::errorForCurlResult(rc, errbuf, osErrno, verify);
    LogDebugObj(this, "connection didFailWithError: {}", e.description());
    return fail(std::move(e));
  }
  if (responseCode_ == 0) {
    return fail(kURLErrorDomain, URLErrorCode::BadServerResponse, "The server returned no HTTP response.");
  }
  if (!ex.headersEnded) {
    // libcurl takes a close inside the headers for the end of an answer
    // without a body; it is a lost connection, and as transient as one.
    Error e(kURLErrorDomain, URLErrorCode::NetworkConnectionLost,
            fmt::format("The network connection was lost (the connection closed inside the headers of the "
                        "HTTP {} answer to {} {}).",
                        responseCode_, method_, HTTPRedaction::redactedURL(url)));
    LogDebugObj(this, "connection didFailWithError: {}", e.description());
    return fail(std::move(e));
  }
  return {};
}

Result<Bytes> URLConnection::execute(std::span<const std::uint8_t> body) {
  errorOccurred_ = false;
  if (invalidHeader_) {
    errorOccurred_ = true;
    return fail(kHTTPConnectionErrorDomain, ErrorCode::General,
                fmt::format("invalid request header '{}'", HTTPRedaction::redactedText(*invalidHeader_)));
  }
  auto failed = [&](Error e) -> Result<Bytes> {
    errorOccurred_ = true;
    if (delegate_) delegate_->dataTransferDidFail();
    return fail(std::move(e));
  };

  const double timeout = HTTPTimeoutSetting::seconds();
  std::string url = url_;
  std::string scheme = schemeOfURL(url);
  if (scheme != "http" && scheme != "https") {
    return failed(Error(kURLErrorDomain, URLErrorCode::UnsupportedURL,
                        fmt::format("unsupported URL {}", HTTPRedaction::redactedURL(url))));
  }
  auto headers = requestHeaders_;
  for (int hops = 0;; ++hops) {
    if (auto r = performOnce(url, headers, body, timeout); !r) {
      if (r.error().isErrorWithDomain("StreamErrorDomain", -1)) return fail(r.error());
      return failed(r.error());
    }
    const int status = responseCode_;
    const bool followable = (status == 301 || status == 302 || status == 303) && (method_ == "GET" || method_ == "HEAD");
    auto location = responseHeaderForKey("Location");
    if (!followable || !location) break;
    auto next = resolveLocation(url, *location);
    if (!next) break;
    const std::string nextScheme = schemeOfURL(*next);
    if ((nextScheme != "http" && nextScheme != "https") || (scheme == "https" && nextScheme == "http")) {
      LogWarn("not following redirect from {} to {}", HTTPRedaction::redactedURL(url),
              HTTPRedaction::redactedURL(*next));
      break;
    }
    if (hops + 1 > kMaximumRedirects) {
      return failed(Error(kURLErrorDomain, URLErrorCode::HTTPTooManyRedirects,
                          fmt::format("too many HTTP redirects for {}", HTTPRedaction::redactedURL(url_))));
    }
    LogDebugObj(this, "following {} redirect to {}", status, HTTPRedaction::redactedURL(*next));
    // The port is part of the origin: another port of the same host may be another server.
    const std::string origin = originOfURL(url);
    const bool sameOrigin = !origin.empty() && originOfURL(*next) == origin;
    std::erase_if(headers, [&](const auto& p) {
      return StringExtra::equalsIgnoringCase(p.first, "Host") || (!sameOrigin && HTTPRedaction::isSecretHeader(p.first));
    });
    url = *next;
    scheme = nextScheme;
  }

  if (method_ == "HEAD") {
    LogTraceObj(this, "{}: empty response body", description());
    return Bytes{};
  }
  auto contentLength = responseHeaderForKey("Content-Length");
  auto transferEncoding = responseHeaderForKey("Transfer-Encoding");
  LogDebugObj(this, "response: status = {}, Content-Length = {}, Transfer-Encoding = {}", responseCode_,
              contentLength.value_or("(null)"), transferEncoding.value_or("(null)"));
  if (!transferEncoding || StringExtra::equalsIgnoringCase(*transferEncoding, "Identity")) {
    LogDebugObj(this, "response body with no Transfer-Encoding; responseData is {} bytes", responseData_.size());
    return std::move(responseData_);
  }
  if (StringExtra::equalsIgnoringCase(*transferEncoding, "chunked")) {
    // libcurl has already taken the chunked coding off the body.
    return std::move(responseData_);
  }
  return fail("StreamErrorDomain", -1, fmt::format("unknown Transfer-Encoding '{}'", *transferEncoding));
}

}  // namespace vog
