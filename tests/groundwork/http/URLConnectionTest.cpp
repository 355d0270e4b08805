// The HTTP transport against a real scripted HTTP server on loopback (plain
// and TLS with a test CA made by openssl), checking what goes on the wire,
// time-outs, transfer codings, redirects, delegate control and error mapping.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <memory>
#include <mutex>
#include <numeric>
#include <set>

#include "groundwork/http/CurlErrorMapping.h"
#include "groundwork/http/HTTPConnectionFactory.h"
#include "groundwork/http/HTTPFormEncoding.h"
#include "groundwork/http/HTTPRedaction.h"
#include "groundwork/http/HTTPTimeoutSetting.h"
#include "groundwork/http/RFC2616DateFormatter.h"
#include "groundwork/http/URLConnection.h"
#include "groundwork/shared/Log.h"
#include "support/PeerProcess.h"
#include "support/PeerTimeouts.h"
#include "support/RefusingPort.h"
#include "support/ResultAssertions.h"
#include "support/TestPaths.h"

namespace vog {
namespace {

using test::PeerProcess;

// Drives HTTP connections against a scripted server process and checks both what the server
// received and what the caller gets back. Most tests build a connection through the shared
// factory, execute it, and inspect the result, the response headers and a delegate that records
// progress and failures. The server is started once per suite and shared, while the time-out, CA
// file and routing overrides are process-wide settings that the fixtures reset after each test. A
// second fixture repeats the setup over TLS with certificates made on the spot. The remaining
// tests need no server: they check error mapping, URL and header helpers, form encoding and
// redaction.
class RecordingDelegate : public DataTransferDelegate {
 public:
  std::vector<std::uint64_t> uploads, downloads;
  int fails = 0;
  std::optional<HTTPThrottle> throttle;
  bool refuseUpload = false, refuseDownload = false;
  // Optional so that a test can clear it and refuse a transfer without giving a reason.
  std::optional<Error> refusal = Error("JobErrorDomain", ErrorCode::AbortRequested, "stop requested");

  bool dataTransferDidUploadBytes(std::uint64_t n, std::optional<HTTPThrottle>& t, std::optional<Error>& e) override {
    uploads.push_back(n);
    // Handed back on each callback; an empty optional gives the transfer no throttle.
    t = throttle;
    if (refuseUpload) e = refusal;
    return !refuseUpload;
  }
  bool dataTransferDidDownloadBytes(std::uint64_t n, std::optional<HTTPThrottle>& t, std::optional<Error>& e) override {
    downloads.push_back(n);
    t = throttle;
    if (refuseDownload) e = refusal;
    return !refuseDownload;
  }
  void dataTransferDidFail() override { ++fails; }
};

// Waits for the server's ready line before returning, so its port is known and requests can start
// at once. A failed start is thrown, because gtest's ASSERT macros cannot be used in a function
// that returns a value.
std::unique_ptr<PeerProcess> startServer(std::vector<std::string> extra = {}) {
  test::PeerOptions o;
  o.argv = {test::stdlibPython3(), (test::supportDir() / "http_test_server.py").string()};
  o.argv.insert(o.argv.end(), extra.begin(), extra.end());
  auto peer = PeerProcess::startWithReadyLine(o);
  if (!peer) throw std::runtime_error(peer.error().description());
  return std::move(*peer);
}

class URLConnectionTest : public ::testing::Test {
 protected:
  // The suite owns the raw pointer; TearDownTestSuite deletes it after the last test.
  static void SetUpTestSuite() { server_ = startServer().release(); }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override { HTTPTimeoutSetting::setOverrideForTesting(test::kPeerHTTPTimeoutSeconds); }
  // Both settings outlive a test, since they belong to the process and to the one shared factory.
  // Without the reset, a short time-out or a rerouted host would leak into the next test.
  void TearDown() override {
    HTTPTimeoutSetting::setOverrideForTesting(std::nullopt);
    HTTPConnectionFactory::theFactory().setConnectToForTesting({});
  }

  static std::string url(const std::string& path) {
    return "http://127.0.0.1:" + std::to_string(server_->port()) + path;
  }
  // The delegate is passed as a plain pointer, so a test must keep it alive until its request has
  // finished.
  static std::unique_ptr<HTTPConnection> conn(const std::string& path, const char* method = "GET",
                                              DataTransferDelegate* d = nullptr) {
    return HTTPConnectionFactory::theFactory().newHTTPConnectionToURL(url(path), method, d);
  }
  // Parses with exceptions off: a body that is not JSON gives a discarded value and a recorded
  // test failure rather than a throw.
  static nlohmann::json echoJSON(const Bytes& body) {
    auto j = nlohmann::json::parse(stringFromBytes(body), nullptr, false);
    EXPECT_FALSE(j.is_discarded());
    return j;
  }
  // The server lists headers as name and value pairs. If a name came twice, the later value would
  // replace the earlier one in this map.
  static std::map<std::string, std::string> headersOf(const nlohmann::json& j) {
    std::map<std::string, std::string> out;
    for (const auto& h : j["headers"]) out[h[0].get<std::string>()] = h[1].get<std::string>();
    return out;
  }
  // Asks the server how many connections it has accepted, or gives -1 when the request fails. The
  // question travels over a connection of its own choosing, so it can raise the count itself.
  static int connectionCount() {
    auto c = conn("/connections");
    auto body = c->executeRequest();
    return body ? std::stoi(stringFromBytes(*body)) : -1;
  }

  static PeerProcess* server_;
};
PeerProcess* URLConnectionTest::server_ = nullptr;

TEST_F(URLConnectionTest, SendsExactlyTheCallersHeaders) {
  struct Case {
    const char* method;
    size_t bodySize;
    std::map<std::string, std::string> expected;
  };
  // The Host header names the port the URL names (RFC 9110).
  const std::string host = "127.0.0.1:" + std::to_string(server_->port());
  // The maps are compared as a whole, so one extra header fails the case. That catches headers
  // libcurl adds by itself, such as Accept, or a form Content-Type on POST. Methods that carry a
  // body must state a length even when it is 0; GET and DELETE must not.
  const Case cases[] = {
      {"GET", 0, {{"Host", host}, {"X-Custom", "v"}, {"X-Empty", ""}}},
      {"DELETE", 0, {{"Host", host}, {"X-Custom", "v"}, {"X-Empty", ""}}},
      {"POST", 0, {{"Host", host}, {"X-Custom", "v"}, {"X-Empty", ""}, {"Content-Length", "0"}}},
      {"PUT", 0, {{"Host", host}, {"X-Custom", "v"}, {"X-Empty", ""}, {"Content-Length", "0"}}},
      // A large upload: no Expect: 100-continue, never chunked.
      {"PUT", 3'000'001, {{"Host", host}, {"X-Custom", "v"}, {"X-Empty", ""}, {"Content-Length", "3000001"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + std::to_string(c.bodySize));
    auto h = conn("/echo", c.method);
    h->setRequestHostHeader();
    // The value comes first and the name second in this call.
    h->setRequestHeader("first", "X-Custom");
    h->setRequestHeader("v", "x-custom");  // replaces, whatever the case
    // libcurl drops a custom header written as a name, a colon and nothing else, so an empty value
    // needs its own handling to reach the wire.
    h->setRequestHeader("", "X-Empty");
    Bytes body(c.bodySize, 0x5a);
    auto answer = h->executeRequestWithBody(body);
    ASSERT_TRUE(answer) << answer.error().description();
    auto j = echoJSON(*answer);
    EXPECT_EQ(j["method"], c.method);
    std::map<std::string, std::string> got = headersOf(j);
    // Header names come back as the server read them; compare case-insensitively.
    std::map<std::string, std::string, CaseInsensitiveLess> expected(c.expected.begin(), c.expected.end());
    std::map<std::string, std::string, CaseInsensitiveLess> actual(got.begin(), got.end());
    EXPECT_EQ(actual, expected);
    EXPECT_EQ(j["body_length"], c.bodySize);
    EXPECT_FALSE(j["chunked_request"].get<bool>());
    EXPECT_EQ(h->responseCode(), 200);
    // The odd capitals check that response headers are looked up without regard to case.
    EXPECT_EQ(h->responseHeaderForKey("content-TYPE"), "application/json");
  }
}

TEST_F(URLConnectionTest, PathGoesOutExactlyAsWrittenWithDotSegments) {
  // A signature covers the path as written: the transport must not fold
  // "/./" or "/../" into another path behind the signer's back.
  for (const char* path : {"/echo/a/../b", "/echo/./x", "/echo/a/%2E%2E/b", "/echo//double"}) {
    auto h = conn(path);
    auto r = h->executeRequest();
    ASSERT_TRUE(r) << r.error().description();
    // Compares with the path the server received. By default libcurl folds dot segments before
    // sending, which would turn /echo/a/../b into /echo/b and break a signature made over the
    // longer form.
    EXPECT_EQ(echoJSON(*r)["path"], path);
  }
}

TEST_F(URLConnectionTest, ErrorStatusesReturnTheirBodyAndHeadReturnsNothing) {
  for (int code : {200, 404, 500, 403}) {
    auto h = conn("/status?code=" + std::to_string(code) + "&body=doc" + std::to_string(code));
    auto body = h->executeRequest();
    VOG_ASSERT_OK(body);
    EXPECT_EQ(stringFromBytes(*body), "doc" + std::to_string(code));
    EXPECT_EQ(h->responseCode(), code);
    // An HTTP error status is still a completed exchange: the caller reads the code and the error
    // document, and no transport error is flagged.
    EXPECT_FALSE(h->errorOccurred());
  }
  for (const char* path : {"/head-with-body", "/bytes?n=10"}) {
    auto h = conn(path, "HEAD");
    auto body = h->executeRequest();
    ASSERT_TRUE(body) << body.error().description();
    // A HEAD answer describes a body without delivering one, so the result is empty while
    // Content-Length stays readable.
    EXPECT_TRUE(body->empty());
    EXPECT_EQ(h->responseCode(), 200);
    EXPECT_TRUE(h->responseHeaderForKey("Content-Length"));
  }
}

TEST_F(URLConnectionTest, TransferCodings) {
  RecordingDelegate d;
  // The third piece is itself "0" and a line end, which looks like the start of a closing chunk.
  // Decoding a second time would damage it; decoded once, the body is 5 + 5 + 3 = 13 bytes.
  auto chunked = conn("/chunked?pieces=hello,world,0%0D%0A", "GET", &d);
  auto body = chunked->executeRequest();
  ASSERT_TRUE(body) << body.error().description();
  EXPECT_EQ(stringFromBytes(*body), "helloworld0\r\n");  // decoded exactly once
  EXPECT_EQ(chunked->responseHeaderForKey("Transfer-Encoding"), "chunked");
  // Progress counts decoded bytes, 13 here, and leaves out the chunk sizes and line ends around
  // them.
  EXPECT_EQ(std::accumulate(d.downloads.begin(), d.downloads.end(), std::uint64_t{0}), body->size());

  // Identity means no coding at all, and the capital letter checks that the name is matched in any
  // case.
  auto identity = conn("/te?value=Identity&body=plain");
  auto raw = identity->executeRequest();
  ASSERT_TRUE(raw) << raw.error().description();
  EXPECT_EQ(stringFromBytes(*raw), "plain");

  RecordingDelegate d2;
  auto gzip = conn("/te?value=gzip", "GET", &d2);
  auto refused = gzip->executeRequest();
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().isErrorWithDomain("StreamErrorDomain", -1));
  EXPECT_EQ(refused.error().description(), "unknown Transfer-Encoding 'gzip'");
  // This refusal reaches the caller through the result alone; the delegate's failure callback is
  // not called, unlike for time-outs or lost connections.
  EXPECT_EQ(d2.fails, 0);

  auto bad = conn("/badchunk");
  auto broken = bad->executeRequest();
  ASSERT_FALSE(broken);
  EXPECT_TRUE(bad->errorOccurred());
}

TEST_F(URLConnectionTest, TimeOutBoundsIdleTimeNotTheWholeTransfer) {
  HTTPTimeoutSetting::setOverrideForTesting(1);
  RecordingDelegate d;
  // The server stays silent for 4 s against a time-out of 1 s. The signature in the query is there
  // to check that the error text, which quotes the URL, leaves it out.
  auto h = conn("/pause?seconds=4&X-Amz-Signature=s3cr3t", "GET", &d);
  const auto start = std::chrono::steady_clock::now();
  auto body = h->executeRequest();
  const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  ASSERT_FALSE(body);
  EXPECT_TRUE(body.error().isErrorWithDomain(kHTTPConnectionErrorDomain, -11));
  EXPECT_TRUE(body.error().description().starts_with("timeout during GET http://127.0.0.1:"));
  EXPECT_EQ(body.error().description().find("s3cr3t"), std::string::npos);
  EXPECT_TRUE(body.error().isTransientError());
  // Less than the server's 4 s pause, so passing shows the client gave up on its own.
  EXPECT_LT(took, 3.5);
  EXPECT_TRUE(h->errorOccurred());
  EXPECT_EQ(d.fails, 1);

  // 2,000 bytes every 0.4 s for 2 s in total: never idle for a whole second,
  // and fast enough.
  auto drip = conn("/drip?count=5&interval=0.4&size=2000");
  auto dripped = drip->executeRequest();
  ASSERT_TRUE(dripped) << dripped.error().description();
  EXPECT_EQ(dripped->size(), 10'000u);
}

TEST_F(URLConnectionTest, ATrickleSlowerThanTheFloorTimesOut) {
  // One byte every 0.2 s is never idle, but it would hold the request for
  // ever: an average below the floor for the whole time-out period fails.
  HTTPTimeoutSetting::setOverrideForTesting(1.5);
  RecordingDelegate d;
  // The full answer would take about 20 s at 5 bytes per second, so finishing within 5 s shows
  // that the average rate ended it.
  auto h = conn("/drip?count=100&interval=0.2", "GET", &d);
  const auto start = std::chrono::steady_clock::now();
  auto body = h->executeRequest();
  const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  ASSERT_FALSE(body);
  EXPECT_TRUE(body.error().isErrorWithDomain(kHTTPConnectionErrorDomain, -11)) << body.error().description();
  EXPECT_TRUE(body.error().description().starts_with("timeout during GET "));
  EXPECT_LT(took, 5.0);
  EXPECT_EQ(d.fails, 1);
}

TEST_F(URLConnectionTest, ResponseBodiesAreBoundedInMemory) {
  struct Case {
    std::string path;
    std::uint64_t limit;
    // When true the body must be exactly as long as the limit, which pins the boundary: equal
    // fits, more does not.
    bool fits;
  } cases[] = {
      {"/bytes?n=3000000", 1'000'000, false},            // announced too long: refused before the body
      {"/bytes?n=3000000&chunked=1", 1'000'000, false},  // unannounced: stopped once past the limit
      {"/liar?length=5000000000", 1'000'000, false},     // a length no memory should be reserved for
      {"/bytes?n=1000000", 1'000'000, true},             // exactly the limit
      {"/bytes?n=1000000&chunked=1", 1'000'000, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    RecordingDelegate d;
    auto h = conn(c.path, "GET", &d);
    h->setMaximumResponseLength(c.limit);
    const auto start = std::chrono::steady_clock::now();
    auto body = h->executeRequest();
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // Bounds the time as well, so that an answer announcing 5,000,000,000 bytes must be refused
    // early and not waited for.
    EXPECT_LT(took, 2.5);
    if (c.fits) {
      ASSERT_TRUE(body) << body.error().description();
      EXPECT_EQ(body->size(), c.limit);
      continue;
    }
    ASSERT_FALSE(body);
    EXPECT_TRUE(body.error().isErrorWithDomain(kHTTPConnectionErrorDomain, -1)) << body.error().description();
    EXPECT_NE(body.error().description().find("exceeds"), std::string::npos) << body.error().description();
    // Asking again would bring the same oversized answer, so the error must not invite a retry.
    EXPECT_FALSE(body.error().isTransientError());
    // Bytes past the limit are not reported as progress, even when the length was not announced.
    EXPECT_LE(std::accumulate(d.downloads.begin(), d.downloads.end(), std::uint64_t{0}), c.limit);
    EXPECT_EQ(d.fails, 1);
  }
  // Unless told otherwise a connection takes a service answer's size, not a
  // whole object's; a HEAD's Content-Length names no body to hold.
  auto big = conn("/bytes?n=" + std::to_string(URLConnection::kDefaultMaximumResponseLength + 1));
  EXPECT_FALSE(big->executeRequest());
  auto head = conn("/bytes?n=5000000000", "HEAD");
  head->setMaximumResponseLength(10);
  VOG_EXPECT_OK(head->executeRequest());
}

TEST_F(URLConnectionTest, TimeOutSettingDefaults) {
  // No override, zero and a negative number all fall back to 90 s, so a bad setting cannot switch
  // the time-out off.
  for (auto v : {std::optional<double>(), std::optional<double>(0), std::optional<double>(-3)}) {
    HTTPTimeoutSetting::setOverrideForTesting(v);
    EXPECT_EQ(HTTPTimeoutSetting::seconds(), 90);
  }
  HTTPTimeoutSetting::setOverrideForTesting(2.5);
  EXPECT_EQ(HTTPTimeoutSetting::seconds(), 2.5);
}

TEST_F(URLConnectionTest, DelegateRefusalStopsTheTransferWithItsError) {
  {
    RecordingDelegate d;
    d.refuseUpload = true;
    auto h = conn("/upload", "PUT", &d);
    Bytes body(1'000'000, 1);
    auto r = h->executeRequestWithBody(body);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().isErrorWithDomain("JobErrorDomain", ErrorCode::AbortRequested));
    // One callback in total: after the refusal the transfer asks no more. The delegate is still
    // told of the failure, exactly once.
    EXPECT_EQ(d.uploads.size(), 1u);
    EXPECT_EQ(d.fails, 1);
  }
  {
    RecordingDelegate d;
    d.refuseDownload = true;
    // With no error supplied, the connection has to provide one of its own, in its own domain with
    // code -1.
    d.refusal.reset();
    auto h = conn("/bytes?n=100000", "GET", &d);
    auto r = h->executeRequest();
    ASSERT_FALSE(r);  // refused without an error is still a failure
    EXPECT_TRUE(r.error().isErrorWithDomain(kHTTPConnectionErrorDomain, -1));
    EXPECT_EQ(d.downloads.size(), 1u);
    EXPECT_EQ(d.fails, 1);
  }
}

// A delegate whose progress handler throws, as a failed allocation would.
class ThrowingDelegate : public RecordingDelegate {
 public:
  // The base class still counts failures, so a test can check that the failure callback runs after
  // the throw.
  bool dataTransferDidUploadBytes(std::uint64_t, std::optional<HTTPThrottle>&, std::optional<Error>&) override {
    throw std::runtime_error("upload handler failed");
  }
  bool dataTransferDidDownloadBytes(std::uint64_t, std::optional<HTTPThrottle>&, std::optional<Error>&) override {
    // Not a runtime_error, so catching only that type inside the callback would not be enough.
    throw std::bad_alloc();
  }
};

// libcurl is C code and calls back into C++ during a transfer. An exception must not unwind
// through its frames, so it has to be caught in the callback and turned into a failed result.
TEST_F(URLConnectionTest, ExceptionsNeverCrossTheTransfersCallbacks) {
  for (const char* method : {"GET", "PUT"}) {
    SCOPED_TRACE(method);
    ThrowingDelegate d;
    auto h = conn(std::string(method) == "GET" ? "/bytes?n=100000" : "/upload", method, &d);
    Bytes body(std::string(method) == "PUT" ? 1'000'000 : 0, 3);
    // Held in an optional so the assignment can sit inside EXPECT_NO_THROW and the result can be
    // examined afterwards.
    std::optional<Result<Bytes>> r;
    EXPECT_NO_THROW(r = h->executeRequestWithBody(body));
    ASSERT_TRUE(r.has_value());
    ASSERT_FALSE(r->has_value());
    EXPECT_TRUE(h->errorOccurred());
    EXPECT_EQ(d.fails, 1);
  }
  // The thread's transfer handle is still good for the next request.
  auto after = conn("/status?body=fine");
  auto fine = after->executeRequest();
  ASSERT_TRUE(fine) << fine.error().description();
  EXPECT_EQ(stringFromBytes(*fine), "fine");
}

TEST_F(URLConnectionTest, NetworkFailuresMapToURLErrors) {
  // The server drops the connection after 1,000 of 100,000 bytes.
  RecordingDelegate d;
  auto dropped = conn("/drop", "GET", &d);
  auto r = dropped->executeRequest();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().domain(), kURLErrorDomain);
  EXPECT_EQ(r.error().code(), -1005);
  EXPECT_TRUE(r.error().isTransientError());
  EXPECT_EQ(d.fails, 1);

  // Nothing listens on the port.
  const test::RefusingPort dead;
  // A refused connection is told apart from a lost one: -1004 here, -1005 for the drop above.
  auto refused = HTTPConnectionFactory::theFactory().newHTTPConnectionToURL(
      "http://127.0.0.1:" + std::to_string(dead.port()) + "/x", "GET", nullptr);
  auto r2 = refused->executeRequest();
  ASSERT_FALSE(r2);
  EXPECT_TRUE(r2.error().isErrorWithDomain(kURLErrorDomain, -1004)) << r2.error().description();

  // Creating the connection succeeds for a foreign scheme; the refusal comes when it is executed.
  // This keeps a URL from reaching local files through libcurl's other protocols.
  for (const char* bad : {"ftp://127.0.0.1/x", "file:///etc/passwd", "gopher://x"}) {
    auto h = HTTPConnectionFactory::theFactory().newHTTPConnectionToURL(bad, "GET", nullptr);
    auto r3 = h->executeRequest();
    ASSERT_FALSE(r3);
    EXPECT_TRUE(r3.error().isErrorWithDomain(kURLErrorDomain, -1002)) << bad;
  }
}

// A connection that closes inside the headers of an answer leaves no answer,
// however good its status line looked: a lost connection, which is
// transient, never a success with an empty body. The same start of an answer
// with its header block ended is a complete, empty answer.
TEST_F(URLConnectionTest, AConnectionClosedInsideTheHeadersIsALostConnection) {
  // Makes a cut fit in a query string by escaping spaces and bars. A bar stands for a line end in
  // the answer the server is to send.
  auto escaped = [](std::string text) {
    std::string out;
    for (char c : text) out += c == ' ' ? std::string("%20") : c == '|' ? std::string("%7C") : std::string(1, c);
    return out;
  };
  const char* cuts[] = {
      "HTTP/1.1 200 OK|",                                      // after the status line
      "HTTP/1.1 200 OK|Content-Type: text/plain|x-amz-id: ab",  // inside a header line
      "HTTP/1.1 200 OK|Content-Length: 8|",                     // after a whole header line
      "HTTP/1.0 200 OK|Content-Type: text/plain|",              // an HTTP/1.0 answer
      "HTTP/1.1 404 Not Found|Content-Type: application/xml|",  // an error status, cut the same way
  };
  for (const char* cut : cuts) {
    SCOPED_TRACE(cut);
    // HEAD is included because an empty body is normal there, so a cut answer could easily pass
    // for a good one. PUT covers the path that sends a body first.
    for (const char* method : {"GET", "HEAD", "PUT"}) {
      SCOPED_TRACE(method);
      RecordingDelegate d;
      auto c = conn("/cut?head=" + escaped(cut), method, &d);
      auto r = std::string(method) == "PUT" ? c->executeRequestWithBody(bytesFromString("x")) : c->executeRequest();
      ASSERT_FALSE(r.has_value()) << "answered " << r->size() << " bytes";
      EXPECT_TRUE(r.error().isErrorWithDomain(kURLErrorDomain, -1005)) << r.error().description();
      EXPECT_TRUE(r.error().isTransientError());
      EXPECT_NE(r.error().description().find("connection was lost"), std::string::npos) << r.error().description();
      EXPECT_TRUE(c->errorOccurred());
      EXPECT_EQ(d.fails, 1);
    }
  }
  // Two bars end the last header line and then the header block, so the same kind of early close
  // now counts as a full answer of 0 bytes.
  auto whole = conn("/cut?head=" + escaped("HTTP/1.1 200 OK|Content-Length: 0||"));
  auto empty = whole->executeRequest();
  ASSERT_TRUE(empty.has_value()) << empty.error().description();
  EXPECT_TRUE(empty->empty());
  EXPECT_EQ(whole->responseCode(), 200);
}

TEST(CurlErrorMappingTest, Table) {
  struct Case {
    CURLcode code;
    long osErrno;
    // The certificate check's result code. It refines CURLE_PEER_FAILED_VERIFICATION: 10, 20 and 9
    // each give their own error, and 0 means the chain was fine and the host name did not match.
    long verify;
    std::string_view domain;
    std::int64_t expected;
    // Rows that leave this out expect a transient error. The two that set it false, a bad scheme
    // and too many redirects, would fail the same way again.
    bool transient = true;
  };
  // The system errno is kept when it says more than the curl code. A failed connect with
  // ENETUNREACH keeps that errno in the Unix domain, while ECONNREFUSED becomes -1004. A receive
  // error without an errno becomes -1005, a lost connection.
  const Case cases[] = {
      {CURLE_COULDNT_RESOLVE_HOST, 0, 0, kURLErrorDomain, -1003},
      {CURLE_COULDNT_CONNECT, ECONNREFUSED, 0, kURLErrorDomain, -1004},
      {CURLE_COULDNT_CONNECT, ENETUNREACH, 0, kUnixErrorDomain, ENETUNREACH},
      {CURLE_OPERATION_TIMEDOUT, 0, 0, kURLErrorDomain, -1001},
      {CURLE_PARTIAL_FILE, 0, 0, kURLErrorDomain, -1005},
      {CURLE_GOT_NOTHING, 0, 0, kURLErrorDomain, -1005},
      {CURLE_RECV_ERROR, ECONNRESET, 0, kUnixErrorDomain, ECONNRESET},
      {CURLE_SEND_ERROR, EPIPE, 0, kUnixErrorDomain, EPIPE},
      {CURLE_RECV_ERROR, 0, 0, kURLErrorDomain, -1005},
      {CURLE_SSL_CONNECT_ERROR, 0, 0, kURLErrorDomain, -1200},
      {CURLE_PEER_FAILED_VERIFICATION, 0, 10 /* expired */, kURLErrorDomain, -1201},
      {CURLE_PEER_FAILED_VERIFICATION, 0, 20 /* unknown issuer */, kURLErrorDomain, -1203},
      {CURLE_PEER_FAILED_VERIFICATION, 0, 0 /* host name */, kURLErrorDomain, -1202},
      {CURLE_PEER_FAILED_VERIFICATION, 0, 9 /* not yet valid */, kURLErrorDomain, -1204},
      {CURLE_SSL_CERTPROBLEM, 0, 0, kURLErrorDomain, -1205},
      {CURLE_UNSUPPORTED_PROTOCOL, 0, 0, kURLErrorDomain, -1002, false},
      {CURLE_TOO_MANY_REDIRECTS, 0, 0, kURLErrorDomain, -1007, false},
  };
  for (const auto& c : cases) {
    Error e = CurlErrorMapping::errorForCurlResult(c.code, "", c.osErrno, c.verify);
    EXPECT_EQ(e.domain(), c.domain) << curl_easy_strerror(c.code);
    EXPECT_EQ(e.code(), c.expected) << curl_easy_strerror(c.code);
    EXPECT_EQ(e.isTransientError(), c.transient) << curl_easy_strerror(c.code);
  }
  Error quoted = CurlErrorMapping::errorForCurlResult(
      CURLE_COULDNT_CONNECT, "Failed to connect to x?AWSAccessKeyId=AKIDSECRET&Signature=abc", 0, 0);
  // The message from libcurl may quote the URL, so the key id and signature must be removed before
  // it becomes a description.
  EXPECT_EQ(quoted.description().find("AKIDSECRET"), std::string::npos);
  EXPECT_EQ(quoted.description().find("=abc"), std::string::npos);
}

TEST_F(URLConnectionTest, Redirects) {
  {  // 307 goes back to the caller, who signs again.
    auto h = conn("/redirect?code=307&to=/echo", "PUT");
    auto r = h->executeRequestWithBody(bytesFromString("data"));
    VOG_ASSERT_OK(r);
    EXPECT_EQ(h->responseCode(), 307);
    EXPECT_EQ(h->responseHeaderForKey("location"), "/echo");
  }
  {  // 302 for GET is followed; for PUT it is returned.
    // The target is percent-encoded so that its own query stays part of the "to" value: the server
    // redirects to /status?code=200&body=landed.
    auto h = conn("/redirect?code=302&to=/status%3Fcode%3D200%26body%3Dlanded");
    auto r = h->executeRequest();
    VOG_ASSERT_OK(r);
    EXPECT_EQ(h->responseCode(), 200);
    EXPECT_EQ(stringFromBytes(*r), "landed");
    auto p = conn("/redirect?code=302&to=/echo", "PUT");
    VOG_ASSERT_OK(p->executeRequestWithBody(bytesFromString("x")));
    // Following a 302 with a PUT would mean sending the body again or changing the method, so the
    // caller gets the answer and decides.
    EXPECT_EQ(p->responseCode(), 302);
  }
  {  // Bounded hops.
    RecordingDelegate d;
    auto h = conn("/loop", "GET", &d);
    auto r = h->executeRequest();
    ASSERT_FALSE(r);
    // The endless loop ends as a URL error instead of handing back the last redirect answer.
    EXPECT_TRUE(r.error().isErrorWithDomain(kURLErrorDomain, -1007));
    EXPECT_EQ(d.fails, 1);
  }
  {  // Credentials never follow a redirect to another host.
    const std::string port = std::to_string(server_->port());
    // libcurl's connect-to form is host, port, then the real host and port. It sends the invented
    // name to the loopback server without any DNS lookup, while the request still names
    // elsewhere.test.
    HTTPConnectionFactory::theFactory().setConnectToForTesting({"elsewhere.test:" + port + ":127.0.0.1:" + port});
    auto h = conn("/redirect?code=301&to=http://elsewhere.test:" + port + "/echo");
    h->setRequestHeader("AWS AKID:sig", "Authorization");
    h->setRequestHeader("kept", "X-Other");
    auto r = h->executeRequest();
    ASSERT_TRUE(r) << r.error().description();
    auto headers = headersOf(echoJSON(*r));
    EXPECT_EQ(headers.count("Authorization"), 0u);
    // Host must follow the new target, whereas ordinary headers such as X-Other are carried over
    // unchanged.
    EXPECT_EQ(headers["Host"], "elsewhere.test:" + port);
    EXPECT_EQ(headers["X-Other"], "kept");
  }
}

TEST_F(URLConnectionTest, AnotherPortIsAnotherOrigin) {
  // The same host on another port may be another server: credentials stay behind.
  auto other = startServer();
  const std::string target = "http://127.0.0.1:" + std::to_string(other->port()) + "/echo";
  auto h = conn("/redirect?code=302&to=" + target);
  h->setRequestHeader("AWS AKID:sig", "Authorization");
  h->setRequestHeader("token", "X-Amz-Security-Token");
  h->setRequestHeader("kept", "X-Other");
  auto r = h->executeRequest();
  ASSERT_TRUE(r) << r.error().description();
  auto headers = headersOf(echoJSON(*r));
  EXPECT_EQ(headers.count("Authorization"), 0u);
  // The session token is a credential too, so removing Authorization alone would not be enough.
  EXPECT_EQ(headers.count("X-Amz-Security-Token"), 0u);
  EXPECT_EQ(headers["X-Other"], "kept");
  EXPECT_EQ(headers["Host"], "127.0.0.1:" + std::to_string(other->port()));

  // The very same origin keeps them.
  auto same = conn("/redirect?code=302&to=" + url("/echo"));
  same->setRequestHeader("AWS AKID:sig", "Authorization");
  auto kept = same->executeRequest();
  ASSERT_TRUE(kept) << kept.error().description();
  // Shows that the stripping depends on the origin and is not applied to every redirect.
  EXPECT_EQ(headersOf(echoJSON(*kept))["Authorization"], "AWS AKID:sig");
}

TEST_F(URLConnectionTest, SequentialRequestsReuseOneConnection) {
  const int before = connectionCount();
  for (int i = 0; i < 20; ++i) {
    auto h = conn("/status?code=200");
    VOG_ASSERT_OK(h->executeRequest());
  }
  // Twenty requests and the second count go out after the first count. The number stays equal only
  // if they all travel over a connection that was already open, even though each uses a new
  // connection object.
  EXPECT_EQ(connectionCount(), before);  // the count request itself reused it too
}

TEST_F(URLConnectionTest, UnsafeHeadersAreRefusedAndSecretsNeverLogged) {
  auto h = conn("/echo");
  // Sent as it stands, the line break in this value would end the header and start a second one
  // chosen by whoever supplied the value.
  h->setRequestHeader("v\r\nX-Injected: 1", "X-Test");
  auto r = h->executeRequest();
  ASSERT_FALSE(r);
  EXPECT_TRUE(h->errorOccurred());
  // A line break, a colon and an empty name each make a header line that cannot be read back as
  // one name and one value.
  for (auto name : {"X\nY", "X: Y", ""}) {
    auto g = conn("/echo");
    g->setRequestHeader("v", name);
    // The setter gives no result, so a bad header shows up as a failed request.
    EXPECT_FALSE(g->executeRequest());
  }

  static std::mutex mutex;
  // Static because the sink lambda captures nothing, so it can reach only variables with static
  // storage.
  static std::string captured;
  setLogSinkForTesting([](const std::string& line) {
    std::lock_guard lock(mutex);
    captured += line + "\n";
  });
  const auto previousLevel = currentLogLevel();
  setLogLevel(LOG_LEVEL_TRACE);
  auto s = conn("/echo?X-Amz-Credential=AKIDEXAMPLE%2F2024&X-Amz-Signature=deadbeefsig&other=visible");
  s->setRequestHeader("AWS4-HMAC-SHA256 Credential=AKIDEXAMPLE, Signature=topsecretsig", "Authorization");
  s->setRequestHeader("sessiontokenvalue", "X-Amz-Security-Token");
  VOG_ASSERT_OK(s->executeRequest());
  // The saved level can be negative but the setter takes an unsigned number, so a negative one is
  // restored as 0.
  setLogLevel(static_cast<std::uint32_t>(previousLevel < 0 ? 0 : previousLevel));
  setLogSinkForTesting(nullptr);
  std::lock_guard lock(mutex);
  // Proves that the sink did receive the URL. Without this check, the search for secrets would
  // also pass on an empty log.
  EXPECT_NE(captured.find("other=visible"), std::string::npos) << captured;
  for (auto secret : {"AKIDEXAMPLE", "deadbeefsig", "topsecretsig", "sessiontokenvalue"}) {
    EXPECT_EQ(captured.find(secret), std::string::npos) << secret << " in\n" << captured;
  }
}

TEST_F(URLConnectionTest, UploadAndDownloadProgressAddUpAndFixedRateHoldsItsPace) {
  // The pauses happen inside the transfer, so this also checks that time spent sleeping for the
  // throttle is not taken for an idle or slow connection.
  HTTPTimeoutSetting::setOverrideForTesting(1);  // the throttle's sleeps are longer than this
  RecordingDelegate d;
  d.throttle = HTTPThrottle(HTTPThrottle::kFixed, 2000);  // 2,000,000 bytes per second
  const size_t size = 6'000'000;
  Bytes body(size, 7);
  auto h = conn("/upload", "PUT", &d);
  const auto start = std::chrono::steady_clock::now();
  auto r = h->executeRequestWithBody(body);
  const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  ASSERT_TRUE(r) << r.error().description();
  EXPECT_EQ(echoJSON(*r)["body_length"], size);
  ASSERT_FALSE(d.uploads.empty());
  EXPECT_EQ(std::accumulate(d.uploads.begin(), d.uploads.end(), std::uint64_t{0}), size);
  // The first callback is never slowed; the rest keeps the rate.
  const double expected = static_cast<double>(size - d.uploads.front()) / 2'000'000.0;
  // If the first callback reported 1,000,000 bytes, the other 5,000,000 would need 2.5 s, and the
  // accepted range would run from 1.75 s to 4.5 s. The margins allow for coarse callbacks and a
  // busy machine.
  EXPECT_GT(took, expected * 0.7) << d.uploads.size() << " callbacks";
  EXPECT_LT(took, expected + 2.0);

  RecordingDelegate dd;
  auto g = conn("/bytes?n=3000000", "GET", &dd);
  auto got = g->executeRequest();
  VOG_ASSERT_OK(got);
  EXPECT_EQ(got->size(), 3'000'000u);
  EXPECT_EQ((*got)[256], 0);
  // The bytes 0 and 1 at offsets 256 and 257 fit a pattern that repeats every 256 bytes, so a
  // shifted or damaged body would show.
  EXPECT_EQ((*got)[257], 1);
  EXPECT_EQ(std::accumulate(dd.downloads.begin(), dd.downloads.end(), std::uint64_t{0}), 3'000'000u);
}

class TLSTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new test::ScratchDir;
    const std::string d = dir_->path().string();
    // New P-256 keys without a passphrase, so neither openssl nor the server has to ask for one.
    const std::string ec = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
    int status = 0;
    test::runCommand("cd " + test::shellQuoted(d) + " && openssl req -x509 " + ec +
                         " -keyout ca.key -out ca.pem -days 2 -subj /CN=VogTestCA 2>&1 && "
                         "openssl req " +
                         ec +
                         " -keyout srv.key -out srv.csr -subj /CN=localhost 2>&1 && "
                         "printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\\n' > san.ext && "
                         "openssl x509 -req -in srv.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out srv.pem "
                         "-days 2 -extfile san.ext 2>&1",
                     &status);
    ASSERT_EQ(status, 0);
    server_ = startServer({"--cert", d + "/srv.pem", "--key", d + "/srv.key"}).release();
  }
  static void TearDownTestSuite() {
    // The server goes first, since its certificate and key files lie in the directory deleted
    // next.
    delete server_;
    delete dir_;
  }
  void SetUp() override { HTTPTimeoutSetting::setOverrideForTesting(test::kPeerHTTPTimeoutSeconds); }
  void TearDown() override {
    // The CA file is set on the shared factory, so later tests would go on using the test CA
    // without this.
    HTTPConnectionFactory::theFactory().setCAFile(std::nullopt);
    HTTPConnectionFactory::theFactory().setConnectToForTesting({});
    HTTPTimeoutSetting::setOverrideForTesting(std::nullopt);
  }
  static std::string port() { return std::to_string(server_->port()); }

  static test::ScratchDir* dir_;
  static PeerProcess* server_;
};
test::ScratchDir* TLSTest::dir_ = nullptr;
PeerProcess* TLSTest::server_ = nullptr;

TEST_F(TLSTest, VerifiesTheServerAgainstTheConfiguredCA) {
  auto& f = HTTPConnectionFactory::theFactory();
  {  // Unknown CA: refused.
    // Runs before the CA file is set, so the server's certificate leads to an issuer nobody knows.
    // Moving it below setCAFile would make the request succeed.
    auto h = f.newHTTPConnectionToURL("https://localhost:" + port() + "/echo", "GET", nullptr);
    auto r = h->executeRequest();
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().isSSLError()) << r.error().domain() << " " << r.error().code() << " " << r.error().description();
  }
  f.setCAFile((dir_->path() / "ca.pem").string());
  // One host matches the certificate's DNS entry and the other its IP entry, which are checked in
  // different ways.
  for (const char* host : {"localhost", "127.0.0.1"}) {
    auto h = f.newHTTPConnectionToURL(std::string("https://") + host + ":" + port() + "/status?body=secure", "GET",
                                      nullptr);
    auto r = h->executeRequest();
    ASSERT_TRUE(r) << r.error().description();
    EXPECT_EQ(stringFromBytes(*r), "secure");
  }
  {  // A name the certificate does not carry, routed to the same server.
    // The CA is accepted by now, so the name is the only thing left to fail, and the code must be
    // -1202 rather than an unknown issuer.
    f.setConnectToForTesting({"bucket.s3.example.test:443:127.0.0.1:" + port()});
    auto h = f.newHTTPConnectionToURL("https://bucket.s3.example.test/echo", "GET", nullptr);
    auto r = h->executeRequest();
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().isErrorWithDomain(kURLErrorDomain, -1202)) << r.error().description();
  }
  {  // Never from https down to http.
    auto h = f.newHTTPConnectionToURL(
        "https://localhost:" + port() + "/redirect?code=302&to=http://127.0.0.1:" + port() + "/echo", "GET", nullptr);
    auto r = h->executeRequest();
    VOG_ASSERT_OK(r);
    // The redirect is handed back like any other answer; declining to follow it is not an error.
    EXPECT_EQ(h->responseCode(), 302);
  }
}

TEST(HTTPConnectionRequestTest, PathQueryAndHeaderHelpers) {
  struct Case {
    const char* url;
    const char* path;
    std::optional<std::string> query;
  };
  // Existing escapes stay as written, so %2F is not decoded and %20 is not escaped twice, while a
  // raw space becomes %20. A missing path reads as "/". A bare "?" gives an empty query, which
  // differs from having none.
  const Case cases[] = {
      {"https://s3.amazonaws.com/bucket/", "/bucket/", std::nullopt},
      {"https://s3.amazonaws.com/bucket/?prefix=a%2Fb&delimiter=/", "/bucket/", "prefix=a%2Fb&delimiter=/"},
      {"https://h/a%20b/c d?x", "/a%20b/c%20d", "x"},
      {"https://h/caf%C3%A9+x", "/caf%C3%A9+x", std::nullopt},
      {"https://h/q%3Fmark%23hash", "/q%3Fmark%23hash", std::nullopt},
      {"https://h", "/", std::nullopt},
      {"https://h/p?", "/p", ""},
  };
  for (const auto& c : cases) {
    // No request is executed here, so the invented hosts are never contacted.
    URLConnection h(c.url, "GET", nullptr);
    EXPECT_EQ(h.requestPathInfo(), c.path) << c.url;
    EXPECT_EQ(h.requestQueryString(), c.query) << c.url;
  }
  const std::pair<const char*, const char*> hosts[] = {
      {"https://bucket.s3.amazonaws.com:8443/x", "bucket.s3.amazonaws.com:8443"},
      {"https://h.example:443/x", "h.example"},  // the scheme's own port is left out
      {"http://h.example:80/", "h.example"},
      {"http://h.example:443/", "h.example:443"},
      {"http://[::1]:9000/b/k", "[::1]:9000"},
      {"https://[2001:db8::7]/b", "[2001:db8::7]"},
      {"https://S3.Example.COM/x", "s3.example.com"},
      {"http://user:pw@h.example:81/p?q", "h.example:81"},
  };
  // The port is dropped only when it is the default of the URL's own scheme: 443 goes for https
  // but stays for http. IPv6 brackets stay, letters are lowered, and a user name and password must
  // not appear in Host.
  for (const auto& [url, expected] : hosts) {
    URLConnection c(url, "GET", nullptr);
    c.setRequestHostHeader();
    EXPECT_EQ(c.requestHeaderForKey("Host"), expected) << url;
  }
  URLConnection h("https://bucket.s3.amazonaws.com:8443/x", "PUT", nullptr);
  h.setRequestHostHeader();
  EXPECT_EQ(h.requestHeaderForKey("host"), "bucket.s3.amazonaws.com:8443");
  // The line break in the name must leave as a backslash and an n, because a real one would end
  // the header.
  h.setRequestContentDispositionHeader(std::string("a \"b\"\nc"));
  EXPECT_EQ(h.requestHeaderForKey("Content-Disposition"), "attachment;filename=\"a \\\\\"b\\\\\"\\nc\"");
  // Passing no name does not remove the header, as the key list below still contains it.
  h.setRequestContentDispositionHeader(std::nullopt);
  h.setRFC822DateRequestHeader();
  EXPECT_TRUE(h.requestHeaderForKey("Date")->ends_with(" GMT"));
  // Keys come back in the order they were first set; sorted by name, Host would be last.
  EXPECT_EQ(h.requestHeaderKeys(), (std::vector<std::string>{"Host", "Content-Disposition", "Date"}));
  EXPECT_EQ(h.requestMethod(), "PUT");
  EXPECT_EQ(h.errorDomain(), "HTTPConnectionErrorDomain");
  EXPECT_EQ(h.description(), "<URLConnection: PUT https://bucket.s3.amazonaws.com:8443/x>");
}

TEST(HTTPUtilitiesTest, DateFormFormAndRedaction) {
  ::setenv("TZ", "Pacific/Auckland", 1);
  // The time zone is set far from GMT first, so a formatter that used local time would give
  // another hour and possibly another day.
  EXPECT_EQ(RFC2616DateFormatter::sharedRFC2616DateFormatter().rfc2616StringFromDate(Date::fromSeconds(784111777)),
            "Sun, 06 Nov 1994 08:49:37 GMT");
  ::unsetenv("TZ");
  EXPECT_EQ(HTTPFormEncoding::wwwFormURLEncodedString({{"a", std::string("x&y")}, {"n", std::int64_t{3}}}),
            "a=x%26y&n=3");
  // A space becomes %20 and not a plus sign, a real plus becomes %2B, and é is escaped as its two
  // UTF-8 bytes. Names are escaped like values.
  EXPECT_EQ(HTTPFormEncoding::wwwFormURLEncodedString({{"q?", std::string("1+1=2 é")}}), "q%3F=1%2B1%3D2%20%C3%A9");
  EXPECT_EQ(HTTPFormEncoding::wwwFormURLEncodedString({}), "");

  // The user name and password go as one piece, and the key id and signature lose their values but
  // keep their names. Expires stays readable, so the log line is still useful.
  EXPECT_EQ(HTTPRedaction::redactedURL("https://u:pw@h/p?AWSAccessKeyId=AK&Expires=5&Signature=x%2By"),
            "https://<redacted>@h/p?AWSAccessKeyId=<redacted>&Expires=5&Signature=<redacted>");
  // The header name is matched in any case, so an unusual spelling does not expose the credential.
  EXPECT_EQ(HTTPRedaction::redactedHeaderValue("AUTHORIZATION", "AWS a:b"), "<redacted>");
  EXPECT_EQ(HTTPRedaction::redactedHeaderValue("Content-Type", "text/plain"), "text/plain");
}

}  // namespace
}  // namespace vog
