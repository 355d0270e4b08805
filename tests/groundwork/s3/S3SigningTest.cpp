// Request signing against the published AWS examples and against botocore's
// own signers (python3) on requests of our own.
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "groundwork/http/URLConnection.h"
#include "groundwork/s3/S3AuthorizationProviderFactory.h"
#include "groundwork/s3/S3Request.h"
#include "groundwork/s3/S3SignatureV1AuthorizationProvider.h"
#include "groundwork/s3/S3SignatureV4AuthorizationProvider.h"
#include "groundwork/shared/ISO8601Date.h"
#include "support/ResultAssertions.h"
#include "support/TestPaths.h"

namespace vog {
namespace {

constexpr const char* kAccessKey = "AKIAIOSFODNN7EXAMPLE";
constexpr const char* kSecretKey = "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY";
constexpr const char* kEmptyHash = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
// 2013-05-24 00:00:00 UTC, the time of the published version 4 examples.
const Date kExampleDate = Date::fromSeconds(1369353600);

std::string signedAuthorization(S3AuthorizationProvider& provider, const std::string& url, const std::string& method,
                                const std::vector<std::pair<std::string, std::string>>& headers,
                                const std::string& payloadHash, Date now) {
  URLConnection connection(url, method, nullptr);
  connection.setRequestHostHeader();
  for (const auto& [key, value] : headers) connection.setRequestHeader(value, key);
  auto ok = provider.setAuthorizationOnHTTPConnection(connection, payloadHash, now);
  VOG_EXPECT_OK(ok);
  return connection.requestHeaderForKey("Authorization").value_or("");
}

TEST(S3SigningTest, PublishedAWSExamples) {
  S3SignatureV4AuthorizationProvider v4(kAccessKey, kSecretKey, AWSRegion::usEast1());
  S3SignatureV1AuthorizationProvider v1(kAccessKey, kSecretKey);
  const std::string credential = std::string("AWS4-HMAC-SHA256 Credential=") + kAccessKey +
                                 "/20130524/us-east-1/s3/aws4_request,SignedHeaders=";
  struct Vector {
    const char* name;
    S3AuthorizationProvider* provider;
    std::string method;
    std::string url;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string payloadHash;
    std::string expected;
  } vectors[] = {
      {"GET object with Range", &v4, "GET", "https://examplebucket.s3.amazonaws.com/test.txt",
       {{"Range", "bytes=0-9"}, {"x-amz-content-sha256", kEmptyHash}, {"x-amz-date", "20130524T000000Z"}},
       kEmptyHash,
       credential + "host;range;x-amz-content-sha256;x-amz-date,"
                    "Signature=f0e8bdb87c964420e857bd35b5d6ed310bd44f0170aba48dd91039c6036bdb41"},
      {"PUT object whose name holds $", &v4, "PUT", "https://examplebucket.s3.amazonaws.com/test$file.text",
       {{"Date", "Fri, 24 May 2013 00:00:00 GMT"},
        {"x-amz-date", "20130524T000000Z"},
        {"x-amz-storage-class", "REDUCED_REDUNDANCY"},
        {"x-amz-content-sha256", "44ce7dd67c959e0d3524ffac1771dfbba87d2b6b4b4e99e42034a8b803f8b072"}},
       "44ce7dd67c959e0d3524ffac1771dfbba87d2b6b4b4e99e42034a8b803f8b072",
       credential + "date;host;x-amz-content-sha256;x-amz-date;x-amz-storage-class,"
                    "Signature=98ad721746da40c64f1a55b78f14c238d841ea1380cd77a1b5971af0ece108bd"},
      {"the same PUT with the $ already escaped", &v4, "PUT",
       "https://examplebucket.s3.amazonaws.com/test%24file.text",
       {{"Date", "Fri, 24 May 2013 00:00:00 GMT"},
        {"x-amz-date", "20130524T000000Z"},
        {"x-amz-storage-class", "REDUCED_REDUNDANCY"},
        {"x-amz-content-sha256", "44ce7dd67c959e0d3524ffac1771dfbba87d2b6b4b4e99e42034a8b803f8b072"}},
       "44ce7dd67c959e0d3524ffac1771dfbba87d2b6b4b4e99e42034a8b803f8b072",
       credential + "date;host;x-amz-content-sha256;x-amz-date;x-amz-storage-class,"
                    "Signature=98ad721746da40c64f1a55b78f14c238d841ea1380cd77a1b5971af0ece108bd"},
      {"GET ?lifecycle", &v4, "GET", "https://examplebucket.s3.amazonaws.com/?lifecycle",
       {{"x-amz-date", "20130524T000000Z"}, {"x-amz-content-sha256", kEmptyHash}},
       kEmptyHash,
       credential + "host;x-amz-content-sha256;x-amz-date,"
                    "Signature=fea454ca298b7da1c68078a5d1bdbfbbe0d65c699e0f91ac7a200a0136783543"},
      {"GET ?max-keys=2&prefix=J", &v4, "GET", "https://examplebucket.s3.amazonaws.com/?max-keys=2&prefix=J",
       {{"x-amz-date", "20130524T000000Z"}, {"x-amz-content-sha256", kEmptyHash}},
       kEmptyHash,
       credential + "host;x-amz-content-sha256;x-amz-date,"
                    "Signature=34b48302e7b5fa45bde8084f4b7868a86f0a534bc59db6670ed5711ef69dc6f7"},
      {"older signature: GET puppy.jpg", &v1, "GET", "https://s3.amazonaws.com/johnsmith/photos/puppy.jpg",
       {{"Date", "Tue, 27 Mar 2007 19:36:42 +0000"}},
       kEmptyHash,
       "AWS AKIAIOSFODNN7EXAMPLE:bWq2s1WEIj+Ydj0vQ697zp+IXMU="},
  };
  for (const auto& v : vectors) {
    EXPECT_EQ(signedAuthorization(*v.provider, v.url, v.method, v.headers, v.payloadHash, kExampleDate), v.expected)
        << v.name;
  }
}

TEST(S3SigningTest, FactoryChoosesTheSignatureByHost) {
  auto& factory = S3AuthorizationProviderFactory::shared();
  EXPECT_EQ(factory.providerForEndpoint("https://s3-eu-west-1." + std::string(kAWSDomain), "a", "s")->signatureVersion(),
            4);
  EXPECT_EQ(factory.providerForEndpoint("https://s3." + std::string(kAWSDomain) + ":443", "a", "s")->signatureVersion(),
            4);
  EXPECT_EQ(factory.providerForEndpoint("http://127.0.0.1:9000", "a", "s")->signatureVersion(), 1);
  EXPECT_EQ(factory.providerForEndpoint("https://storage.example.com", "a", "s")->signatureVersion(), 1);
  EXPECT_EQ(&S3AuthorizationProviderFactory::shared(), &factory);
}

TEST(S3SigningTest, OlderSignatureStringToSign) {
  auto stringToSign = [](const std::string& url, const std::string& method,
                         const std::vector<std::pair<std::string, std::string>>& headers) {
    URLConnection connection(url, method, nullptr);
    for (const auto& [key, value] : headers) connection.setRequestHeader(value, key);
    return S3SignatureV1AuthorizationProvider::stringToSignForConnection(connection);
  };
  const std::string date = "Tue, 27 Mar 2007 19:36:42 +0000";
  EXPECT_EQ(stringToSign("http://h/bucket/key", "GET", {{"Date", date}}), "GET\n\n\n" + date + "\n/bucket/key");
  EXPECT_EQ(stringToSign("http://h/bucket/key", "PUT",
                         {{"Date", date},
                          {"X-Amz-Storage-Class", "REDUCED_REDUNDANCY"},
                          {"x-amz-COPY-source", "/bucket/other"},
                          {"Content-Type", "application/xml"},
                          {"Content-MD5", "1B2M2Y8AsgTpgAmY7PhCfg=="}}),
            "PUT\n1B2M2Y8AsgTpgAmY7PhCfg==\napplication/xml\n" + date +
                "\nx-amz-copy-source:/bucket/other\nx-amz-storage-class:REDUCED_REDUNDANCY\n/bucket/key");
  EXPECT_EQ(stringToSign("http://h/bucket/?location", "GET", {{"Date", date}}),
            "GET\n\n\n" + date + "\n/bucket/?location");
  EXPECT_EQ(stringToSign("http://h/bucket/?prefix=a&max-keys=500", "GET", {{"Date", date}}),
            "GET\n\n\n" + date + "\n/bucket/");
  EXPECT_EQ(stringToSign("http://h/bucket/a%20b?restore", "POST", {{"Date", date}}),
            "POST\n\n\n" + date + "\n/bucket/a%20b?restore");
}

TEST(S3SigningTest, Version4CanonicalForms) {
  using P = S3SignatureV4AuthorizationProvider;
  struct Case {
    std::string query, canonical;
  } queries[] = {
      {"delimiter=/", "delimiter=%2F"},
      {"acl", "acl="},
      {"prefix=J&max-keys=2", "max-keys=2&prefix=J"},
      {"prefix=a%20b&delimiter=%2F", "delimiter=%2F&prefix=a%20b"},
      {"prefix=a+b", "prefix=a%2Bb"},
      {"marker=x=y", "marker=x%3Dy"},
      {"b=2&a=1&b=1", "a=1&b=1&b=2"},
      {"prefix=%C3%BC", "prefix=%C3%BC"},
      {"prefix=%c3%bc", "prefix=%C3%BC"},
      {"", ""},
  };
  for (const auto& c : queries) EXPECT_EQ(P::canonicalQueryString(c.query), c.canonical) << c.query;

  struct PathCase {
    std::string path, canonical;
  } paths[] = {
      {"/bucket/test$file.text", "/bucket/test%24file.text"},
      {"/bucket/test%24file.text", "/bucket/test%24file.text"},
      {"/my folder/a b", "/my%20folder/a%20b"},
      {"/my%20folder/", "/my%20folder/"},
      {"/b/~tilde_-.", "/b/~tilde_-."},
      {"/b/a+b=c&d", "/b/a%2Bb%3Dc%26d"},
      {"", "/"},
  };
  for (const auto& c : paths) EXPECT_EQ(P::canonicalURIForPath(c.path), c.canonical) << c.path;

  URLConnection connection("https://s3.example/bucket/key", "PUT", nullptr);
  connection.setRequestHostHeader();
  connection.setRequestHeader("20130524T000000Z", "x-amz-date");
  connection.setRequestHeader(kEmptyHash, "x-amz-content-sha256");
  connection.setRequestHeader("0", "Content-Length");
  std::string signedHeaders;
  std::string canonical = P::canonicalRequestForConnection(connection, kEmptyHash, signedHeaders);
  EXPECT_EQ(signedHeaders, "content-length;host;x-amz-content-sha256;x-amz-date");
  EXPECT_EQ(canonical, std::string("PUT\n/bucket/key\n\ncontent-length:0\nhost:s3.example\nx-amz-content-sha256:") +
                           kEmptyHash + "\nx-amz-date:20130524T000000Z\n\n" + signedHeaders + "\n" + kEmptyHash);
}

TEST(S3SigningTest, Version4UsesTheUTCDayAndCachesOneKeyPerDay) {
  const char* oldTZ = std::getenv("TZ");
  std::string saved = oldTZ ? oldTZ : "";
  setenv("TZ", "America/Los_Angeles", 1);
  tzset();
  // 2015-01-02 07:30 UTC is 23:30 on January 1st in Los Angeles.
  Date lateEvening = Date::fromSeconds(1420183800);
  S3SignatureV4AuthorizationProvider provider(kAccessKey, kSecretKey, AWSRegion::euWest1());
  EXPECT_EQ(ISO8601Date::sharedISO8601Date().basicDateTimeStringFromDate(lateEvening), "20150102T073000Z");
  std::string first = signedAuthorization(provider, "https://s3.example/b/k", "GET",
                                          {{"x-amz-date", "20150102T073000Z"}}, kEmptyHash, lateEvening);
  EXPECT_NE(first.find("/20150102/eu-west-1/s3/aws4_request"), std::string::npos) << first;
  (void)signedAuthorization(provider, "https://s3.example/b/k2", "GET", {}, kEmptyHash, lateEvening.addingSeconds(60));
  EXPECT_EQ(provider.signingKeyCount(), 1u);
  (void)signedAuthorization(provider, "https://s3.example/b/k3", "GET", {}, kEmptyHash,
                            lateEvening.addingSeconds(86400));
  EXPECT_EQ(provider.signingKeyCount(), 2u);
  if (oldTZ) setenv("TZ", saved.c_str(), 1); else unsetenv("TZ");
  tzset();
}

// Our requests, signed by us and by botocore: raw paths and queries that need
// every escaping rule, through the path escaping S3Request uses on the wire.
TEST(S3SigningTest, AgreesWithBotocoreOnOurOwnRequests) {
  struct Case {
    int version;
    std::string method;
    std::string path;                                  // raw, as S3Service callers give it
    std::string query;                                 // as our request layer writes it
    std::vector<std::pair<std::string, std::optional<std::string>>> queryPairs;  // the same, unescaped
    std::vector<std::pair<std::string, std::string>> headers;
  } cases[] = {
      {4, "GET", "/bucket/a b/c", "", {}, {}},
      {4, "PUT", "/bucket/test$file.text", "", {}, {{"x-amz-storage-class", "  REDUCED_REDUNDANCY "}, {"Content-Length", "21"}}},
      {4, "GET", "/bucket/\xC3\xBCn\xC3\xAF/\xC3\xA7\xC3\xB8" "d\xC3\xA9", "", {}, {}},
      {4, "DELETE", "/bucket/100%/x+y=z&w;v@u:t!", "", {}, {}},
      {4, "GET", "/bucket/", "prefix=my%20folder%2F&delimiter=/&max-keys=500",
       {{"prefix", "my folder/"}, {"delimiter", "/"}, {"max-keys", "500"}}, {}},
      {4, "GET", "/bucket/", "prefix=a%26b%3Dc&marker=a%26b%3Dc%2Fz%2Bq&max-keys=500",
       {{"prefix", "a&b=c"}, {"marker", "a&b=c/z+q"}, {"max-keys", "500"}}, {}},
      {4, "GET", "/bucket/", "lifecycle", {{"lifecycle", std::nullopt}}, {}},
      {4, "POST", "/bucket/cold obj", "restore", {{"restore", std::nullopt}},
       {{"Content-MD5", "1B2M2Y8AsgTpgAmY7PhCfg=="}, {"Content-Type", "application/xml"}}},
      {4, "PUT", "/bucket/copy", "", {}, {{"x-amz-copy-source", "/bucket/source with space"}}},
      {1, "GET", "/bucket/a b/$c", "", {}, {}},
      {1, "PUT", "/bucket/key", "", {}, {{"X-Amz-Storage-Class", "REDUCED_REDUNDANCY"}, {"x-amz-copy-source", "/bucket/o"}}},
      {1, "GET", "/bucket/", "location", {}, {}},
      {1, "POST", "/bucket/k", "restore", {}, {{"Content-Type", "application/xml"}, {"Content-MD5", "abc=="}}},
      {1, "GET", "/bucket/", "prefix=x&max-keys=500", {}, {}},
  };
  // The first cases run against endpoints with ports and IPv6 literals, with
  // the Host header derived by botocore from the URL, not copied from ours.
  const std::string endpoints[] = {"https://s3-eu-west-1." + std::string(kAWSDomain), "http://127.0.0.1:9000",
                                   "http://[::1]:9000", "https://S3-EU-WEST-1." + std::string(kAWSDomain) + ":443",
                                   "https://minio.example.com:8443"};
  const Date now = Date::fromSeconds(1700000000);
  const std::string dateTime = ISO8601Date::sharedISO8601Date().basicDateTimeStringFromDate(now);
  const std::string payloadHash = "44ce7dd67c959e0d3524ffac1771dfbba87d2b6b4b4e99e42034a8b803f8b072";
  S3SignatureV4AuthorizationProvider v4("AKIDEXAMPLE", "secret/with+chars", AWSRegion::euWest1());
  S3SignatureV1AuthorizationProvider v1("AKIDEXAMPLE", "secret/with+chars");

  test::ScratchDir scratch;
  std::ofstream input(scratch / "requests.jsonl");
  std::vector<std::string> ours;
  std::vector<std::string> labels;
  for (std::size_t i = 0; i < std::size(cases) + std::size(endpoints) - 1; ++i) {
    const bool other = i >= std::size(cases);
    const Case& c = other ? cases[0] : cases[i];
    const std::string& endpoint = other ? endpoints[i - std::size(cases) + 1] : endpoints[0];
    labels.push_back(c.method + " " + endpoint + c.path);
    std::string url = endpoint + S3Request::escapedPath(c.path) + (c.query.empty() ? "" : "?" + c.query);
    URLConnection connection(url, c.method, nullptr);
    connection.setRequestHostHeader();
    if (c.version == 4) {
      connection.setRequestHeader(dateTime, "x-amz-date");
      connection.setRequestHeader(payloadHash, "x-amz-content-sha256");
    } else {
      connection.setRequestHeader("Tue, 14 Nov 2023 22:13:20 GMT", "Date");
    }
    for (const auto& [key, value] : c.headers) connection.setRequestHeader(value, key);
    S3AuthorizationProvider& provider = c.version == 4 ? static_cast<S3AuthorizationProvider&>(v4) : v1;
    VOG_ASSERT_OK(provider.setAuthorizationOnHTTPConnection(connection, payloadHash, now));
    ours.push_back(connection.requestHeaderForKey("Authorization").value_or(""));

    nlohmann::json headers = nlohmann::json::array();
    for (const auto& key : connection.requestHeaderKeys())
      if (key != "Authorization") headers.push_back({key, *connection.requestHeaderForKey(key)});
    nlohmann::json request = {{"version", c.version}, {"method", c.method}, {"headers", headers},
                              {"region", "eu-west-1"}, {"access_key", "AKIDEXAMPLE"},
                              {"secret_key", "secret/with+chars"}, {"timestamp", dateTime}};
    if (c.version == 4) {
      // botocore expects the URL escaped as AWS wants it: built independently here.
      nlohmann::json pairs = nlohmann::json::array();
      for (const auto& [k, v] : c.queryPairs) pairs.push_back(v ? nlohmann::json{k, *v} : nlohmann::json{k});
      request["raw_path"] = c.path;
      request["raw_query"] = pairs;
      request["endpoint"] = endpoint;
      request["derive_host"] = true;
    }
    request["url"] = url;
    input << request.dump() << "\n";
  }
  input.close();
  int status = 0;
  std::string output =
      test::runCommand("python3 " + test::shellQuoted((test::supportDir() / "s3_sign_oracle.py").string()) + " < " +
                           test::shellQuoted((scratch / "requests.jsonl").string()),
                       &status);
  ASSERT_EQ(status, 0) << output;
  std::istringstream lines(output);
  for (std::size_t i = 0; i < ours.size(); ++i) {
    std::string theirs;
    std::getline(lines, theirs);
    EXPECT_EQ(ours[i], theirs) << "case " << i << ": " << labels[i];
  }
}

}  // namespace
}  // namespace vog
