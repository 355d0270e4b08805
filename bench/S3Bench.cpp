// Costs of the S3 client: signing one request (both signature versions),
// parsing one 500-key listing page, and an upload through the S3 request layer
// in paired rounds beside the bare transport (the body is sent from the
// caller's buffer; the difference is the payload hash).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <stdexcept>
#include <string>

#include <fmt/format.h>

#include "PairedRounds.h"
#include "groundwork/crypto/SHA256Hash.h"
#include "groundwork/http/HTTPConnectionFactory.h"
#include "groundwork/http/URLConnection.h"
#include "groundwork/s3/S3Lister.h"
#include "groundwork/s3/S3Request.h"
#include "groundwork/s3/S3SignatureV1AuthorizationProvider.h"
#include "groundwork/s3/S3SignatureV4AuthorizationProvider.h"
#include "groundwork/shared/ISO8601Date.h"

extern char** environ;

namespace {

using namespace vog;

constexpr const char* kEmptyHash = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

void prepare(HTTPConnection& c, bool v4, Date now) {
  c.setRequestHostHeader();
  if (v4) {
    c.setRequestHeader(ISO8601Date::sharedISO8601Date().basicDateTimeStringFromDate(now), "x-amz-date");
    c.setRequestHeader(kEmptyHash, "x-amz-content-sha256");
  } else {
    c.setRFC822DateRequestHeader();
  }
  c.setRequestHeader("1048576", "Content-Length");
  c.setRequestHeader("REDUCED_REDUNDANCY", "x-amz-storage-class");
}

void BM_SignVersion4(benchmark::State& state) {
  S3SignatureV4AuthorizationProvider provider("AKIAIOSFODNN7EXAMPLE", "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY",
                                              AWSRegion::euWest1());
  Date now = Date::now();
  URLConnection c("https://s3-eu-west-1.amazonaws.com/bucket/folder/9A2B/objects/0f/3c8e1d2b4a5f6e7d8c9b0a1f2e3d4c5b6a7f",
                  "PUT", nullptr);
  prepare(c, true, now);
  for (auto _ : state) {
    auto ok = provider.setAuthorizationOnHTTPConnection(c, kEmptyHash, now);
    benchmark::DoNotOptimize(ok);
  }
}
BENCHMARK(BM_SignVersion4);

void BM_SignVersion4ListingQuery(benchmark::State& state) {
  S3SignatureV4AuthorizationProvider provider("AKIAIOSFODNN7EXAMPLE", "secret", AWSRegion::euWest1());
  Date now = Date::now();
  URLConnection c("https://s3-eu-west-1.amazonaws.com/bucket/?prefix=folder%2F9A2B%2Fobjects%2F&delimiter=%2F&"
                  "marker=folder%2F9A2B%2Fobjects%2F0f%2F3c8e&max-keys=500",
                  "GET", nullptr);
  prepare(c, true, now);
  for (auto _ : state) {
    auto ok = provider.setAuthorizationOnHTTPConnection(c, kEmptyHash, now);
    benchmark::DoNotOptimize(ok);
  }
}
BENCHMARK(BM_SignVersion4ListingQuery);

void BM_SignVersion1(benchmark::State& state) {
  S3SignatureV1AuthorizationProvider provider("AKIAIOSFODNN7EXAMPLE", "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY");
  Date now = Date::now();
  URLConnection c("https://storage.example.com/bucket/folder/9A2B/objects/0f/3c8e1d2b4a5f6e7d8c9b0a1f2e3d4c5b6a7f", "PUT",
                  nullptr);
  prepare(c, false, now);
  for (auto _ : state) {
    auto ok = provider.setAuthorizationOnHTTPConnection(c, kEmptyHash, now);
    benchmark::DoNotOptimize(ok);
  }
}
BENCHMARK(BM_SignVersion1);

class CountingReceiver : public ObjectReceiver {
 public:
  Result<void> receiveObjectMetadata(const ObjectMetadata& m) override {
    bytes += m.size();
    return {};
  }
  std::int64_t bytes = 0;
};

void BM_ParseListingPage500(benchmark::State& state) {
  std::string page =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<ListBucketResult xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\">"
      "<Name>bucket</Name><Prefix>folder/9A2B/objects/</Prefix><Marker></Marker><MaxKeys>500</MaxKeys>"
      "<IsTruncated>false</IsTruncated>";
  for (int i = 0; i < 500; ++i) {
    page += fmt::format(
        "<Contents><Key>folder/9A2B/objects/{:02x}/{:038x}</Key><LastModified>2024-03-0{}T12:34:56.000Z</LastModified>"
        "<ETag>&quot;d41d8cd98f00b204e9800998ecf8427e&quot;</ETag><Size>{}</Size><Owner><ID>75aa57f09aa0c8caeab4f8c24e99"
        "d10f8e7faeebf76c078efc7c6caea54ba06a</ID><DisplayName>webfile</DisplayName></Owner>"
        "<StorageClass>STANDARD</StorageClass></Contents>",
        i % 256, i * 7919, 1 + i % 9, 1000 + i * 37);
  }
  page += "</ListBucketResult>";
  CountingReceiver receiver;
  S3Lister lister(std::make_shared<S3SignatureV1AuthorizationProvider>("a", "s"), "http://127.0.0.1:1",
                  "/bucket/folder/9A2B/objects/", std::nullopt, receiver);
  std::span<const std::uint8_t> body(reinterpret_cast<const std::uint8_t*>(page.data()), page.size());
  for (auto _ : state) {
    auto ok = lister.receivePage("bucket", body);
    if (!ok) state.SkipWithError("parse failed");
  }
  state.SetItemsProcessed(state.iterations() * 500);
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(page.size()));
}
BENCHMARK(BM_ParseListingPage500)->Unit(benchmark::kMicrosecond);

// The transport's scripted test server, started once for the run.
class S3BenchServer {
 public:
  S3BenchServer() {
    const std::string script =
        (std::filesystem::path(__FILE__).parent_path().parent_path() / "tests/support/http_test_server.py").string();
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe2");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
    const char* python = access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3";
    char* argv[] = {const_cast<char*>(python), const_cast<char*>(script.c_str()), nullptr};
    if (posix_spawnp(&pid_, python, &actions, &attr, argv, environ) != 0) throw std::runtime_error("spawn");
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    close(fds[1]);
    std::string line;
    char c;
    while (read(fds[0], &c, 1) == 1 && c != '\n') line += c;
    close(fds[0]);
    if (!line.starts_with("PORT ")) throw std::runtime_error("server did not start: " + line);
    port_ = std::stoi(line.substr(5));
  }
  ~S3BenchServer() {
    kill(-pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
  std::string endpoint() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  pid_t pid_ = -1;
  int port_ = 0;
};

S3BenchServer& s3Server() {
  static S3BenchServer s;
  return s;
}

void BM_UploadThroughS3RequestBesideBareTransport(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  Bytes body(n, 0x42);
  auto sap = std::make_shared<S3SignatureV1AuthorizationProvider>("a", "s");
  vogbench::PairedRounds rounds;
  for (auto _ : state) {
    rounds.round(
        [&] {
          auto request = S3Request::create("PUT", s3Server().endpoint(), "/upload", std::nullopt, sap);
          request->setRequestBody(body);
          if (!request->dataWithTargetConnectionDelegate(nullptr)) state.SkipWithError("upload failed");
        },
        [&] {
          auto c =
              HTTPConnectionFactory::theFactory().newHTTPConnectionToURL(s3Server().endpoint() + "/upload", "PUT", nullptr);
          if (!c->executeRequestWithBody(body)) state.SkipWithError("upload failed");
        });
  }
  rounds.report(state, "bare", static_cast<double>(n));
}
BENCHMARK(BM_UploadThroughS3RequestBesideBareTransport)
    ->Arg(16 << 20)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(11)
    ->UseRealTime();

void BM_PayloadHash(benchmark::State& state) {
  Bytes body(static_cast<std::size_t>(state.range(0)), 0x42);
  for (auto _ : state) benchmark::DoNotOptimize(SHA256Hash::hashData(body));
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_PayloadHash)->Arg(16 << 20)->Unit(benchmark::kMillisecond);

}  // namespace
