// Glacier: the version 4 signer against the published test-suite vectors and
// botocore, the tree hash against python3 hashlib, the request's retry table
// and errors against a scripted server, and the vault service against moto's
// emulation (behind the AWS_HOST test host).
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "groundwork/aws/AWSRetry.h"
#include "groundwork/glacier/GlacierAuthorization.h"
#include "groundwork/glacier/GlacierError.h"
#include "groundwork/glacier/GlacierRequest.h"
#include "groundwork/glacier/GlacierService.h"
#include "groundwork/glacier/LocalGlacierSigner.h"
#include "groundwork/glacier/SHA256TreeHash.h"
#include "groundwork/http/HTTPConnectionFactory.h"
#include "groundwork/http/RetryEngine.h"
#include "groundwork/shared/ISO8601Date.h"
#include "groundwork/shared/StringExtra.h"
#include "support/AWSTestPeers.h"
#include "support/ResultAssertions.h"

namespace vog {
namespace {

using nlohmann::json;

constexpr const char* kExampleSecret = "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY";

Date dateFromBasic(const char* text) {
  // "20150830T123600Z" -> Date
  std::string iso = fmt::format("{}-{}-{}T{}:{}:{}.000Z", std::string(text, 4), std::string(text + 4, 2),
                                std::string(text + 6, 2), std::string(text + 9, 2), std::string(text + 11, 2),
                                std::string(text + 13, 2));
  return *ISO8601Date::sharedISO8601Date().dateFromString(iso);
}

struct SigningCase {
  const char* name;
  const char* method;
  const char* url;
  const char* host;
  const char* dateTime;
  std::vector<std::pair<std::string, std::string>> headers;
  const char* service;
  const char* accessKey;
  const char* signature;
};

TEST(GlacierSigningTest, MatchesThePublishedVectorsAndBotocore) {
  const SigningCase cases[] = {
      // The AWS signature version 4 test suite.
      {"get-vanilla", "GET", "https://example.amazonaws.com/", "example.amazonaws.com", "20150830T123600Z", {},
       "service", "AKIDEXAMPLE", "5fa00fa31553b73ebf1942676e86291e8372ff2a2260956d9b8aae1d763fbf31"},
      {"get-vanilla-query-order-key-case", "GET", "https://example.amazonaws.com/?Param2=value2&Param1=value1",
       "example.amazonaws.com", "20150830T123600Z", {}, "service", "AKIDEXAMPLE",
       "b97d918cfa904a5beff61c982a1b6f458b799221646efd99d3219ec94cdf2500"},
      // Glacier's create-vault example request, signed by botocore's SigV4Auth.
      {"glacier create vault", "PUT", "https://glacier.us-east-1.amazonaws.com/-/vaults/examplevault",
       "glacier.us-east-1.amazonaws.com", "20120525T002453Z", {{"x-amz-glacier-version", "2012-06-01"}}, "glacier",
       "AKIAIOSFODNN7EXAMPLE", "d49e876aedbb8dca602b7a276ed3ad69ef95156f38977ca2c1e1d62a7144fa0c"},
      // "=" and "&" inside a query value are escaped in the canonical query, as botocore does.
      {"glacier marker with = and &", "GET", "https://glacier.us-east-1.amazonaws.com/-/vaults?marker=a%3Db%26c",
       "glacier.us-east-1.amazonaws.com", "20120525T002453Z", {{"x-amz-glacier-version", "2012-06-01"}}, "glacier",
       "AKIAIOSFODNN7EXAMPLE", "a7f60059102feb0fe19b712d03410ac93c8893c183be067e0cb039f4000eb840"},
  };
  LocalGlacierSigner signer(kExampleSecret);
  for (const auto& c : cases) {
    auto conn = HTTPConnectionFactory::theFactory().newHTTPConnectionToURL(c.url, c.method, nullptr);
    conn->setDate(dateFromBasic(c.dateTime));
    conn->setRequestHeader(c.host, "Host");
    conn->setRequestHeader(c.dateTime, "X-Amz-Date");
    for (const auto& [name, value] : c.headers) conn->setRequestHeader(value, name);
    auto authorization =
        GlacierAuthorization::authorizationForConnection(*conn, std::nullopt, "us-east-1", c.service, c.accessKey, signer);
    VOG_ASSERT_OK(authorization) << c.name;
    std::string expected = fmt::format("AWS4-HMAC-SHA256 Credential={}/{}/us-east-1/{}/aws4_request, SignedHeaders={}, "
                                       "Signature={}",
                                       c.accessKey, std::string(c.dateTime, 8), c.service,
                                       c.headers.empty() ? "host;x-amz-date" : "host;x-amz-date;x-amz-glacier-version",
                                       c.signature);
    EXPECT_EQ(*authorization, expected) << c.name;
  }
}

TEST(SHA256TreeHashTest, MatchesPythonAroundTheChunkBoundaries) {
  constexpr std::size_t MiB = SHA256TreeHash::kChunkSize;
  const std::size_t sizes[] = {0, 1, MiB - 1, MiB, MiB + 1, 2 * MiB, 3 * MiB, 3 * MiB + 1, 4 * MiB + 7};
  test::ScratchDir dir;
  Bytes data(4 * MiB + 7);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>((i * 2654435761u) >> 13);
  {
    std::ofstream out(dir / "data", std::ios::binary);
    out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
  }
  std::string script = R"(
import hashlib, sys
data = open(sys.argv[1], "rb").read()
for n in map(int, sys.argv[2:]):
    part = data[:n]
    level = [hashlib.sha256(part[i:i + 1048576]).digest() for i in range(0, len(part), 1048576)] or [hashlib.sha256(b"").digest()]
    while len(level) > 1:
        level = [hashlib.sha256(level[i] + level[i + 1]).digest() if i + 1 < len(level) else level[i] for i in range(0, len(level), 2)]
    print(level[0].hex())
)";
  {
    std::ofstream out(dir / "treehash.py");
    out << script;
  }
  std::string command =
      fmt::format("{} {} {}", test::stdlibPython3(), test::shellQuoted((dir / "treehash.py").string()),
                  test::shellQuoted((dir / "data").string()));
  for (std::size_t n : sizes) command += " " + std::to_string(n);
  std::istringstream expected(test::runCommand(command));
  for (std::size_t n : sizes) {
    std::string line;
    ASSERT_TRUE(std::getline(expected, line)) << n;
    auto ours = SHA256TreeHash::treeHashOfData(std::span(data).first(n));
    VOG_ASSERT_OK(ours);
    EXPECT_EQ(StringExtra::hexStringWithData(*ours), line) << n << " bytes";
  }
}

class GlacierFaultTest : public ::testing::Test {
 protected:
  void SetUp() override {
    RetryEngine::setSleeperForTesting([this](double seconds) { pauses.push_back(seconds); });
  }
  void TearDown() override { RetryEngine::setSleeperForTesting(nullptr); }

  // Starts the scripted server and points AWS_HOST at it.
  bool serve(const json& answers) {
    server = test::AWSFaultServer::start(answers);
    if (!server) return false;
    // The old setting is restored first, so that the new one is not undone by it.
    host.reset();
    host = std::make_unique<test::ScopedAWSHost>(server->baseURL());
    return true;
  }
  Result<GlacierResponse> get(bool retry) {
    return GlacierRequest("GET", server->baseURL() + "/aws/glacier/-/vaults", AWSRegion::usEast1(), gap, retry, nullptr)
        .execute();
  }

  std::shared_ptr<const GlacierAuthorizationProvider> gap =
      std::make_shared<GlacierAuthorizationProvider>("AKIAIOSFODNN7EXAMPLE", kExampleSecret);
  std::unique_ptr<test::AWSFaultServer> server;
  std::unique_ptr<test::ScopedAWSHost> host;
  std::vector<double> pauses;
};

json answer(int status, const json& body = nullptr, const json& headers = json::object()) {
  return {{"status", status}, {"body", body.is_null() ? std::string() : body.is_string() ? body.get<std::string>() : body.dump()},
          {"headers", headers}};
}

TEST_F(GlacierFaultTest, TheRetryTableWithAndWithoutTheFlag) {
  json ok = answer(200, json{{"VaultList", json::array()}});
  json timeout = answer(408, json{{"code", "RequestTimeoutException"}, {"message", "slow"}});
  json internal = answer(500, json{{"code", "InternalFailure"}});
  struct Case {
    const char* name;
    json answers;
    bool flag;
    bool succeeds;
    std::size_t requests;
    std::vector<double> pauses;
  } cases[] = {
      {"not found", json::array({answer(404), ok}), true, false, 1, {}},
      {"503 without flag", json::array({answer(503), ok}), false, false, 1, {}},
      {"503 with flag", json::array({answer(503), answer(503), ok}), true, true, 3, {0.5, 0.75}},
      {"500 without flag", json::array({internal, internal, internal, ok}), false, true, 4, {0.5, 0.75, 1.125}},
      {"request time-out with flag: at once", json::array({timeout, timeout, ok}), true, true, 3, {}},
      {"request time-out without flag", json::array({timeout, ok}), false, false, 1, {}},
      {"throttling with flag", json::array({answer(400, json{{"code", "ThrottlingException"}}), ok}), true, true, 2, {0.5}},
      {"other error with flag", json::array({answer(400, json{{"code", "InvalidParameterValueException"}}), ok}), true, false, 1, {}},
      {"reset without flag", json::array({{{"reset", true}}, ok}), false, true, 2, {0.5}},
      {"500 for ever is bounded", json::array({internal}), false, false, AWSRetry::kMaximumAttempts,
       {0.5, 0.75, 1.125, 1.6875, 2.53125, 3.796875, 5.0}},
      {"signature mismatch is bounded", json::array({answer(403, json{{"code", "InvalidSignatureException"}, {"message", "The request signature we calculated does not match the signature you provided. Check your key."}})}),
       true, false, 1 + GlacierRequest::kMaximumSignatureMismatchRetries, {0.5, 0.75}},
  };
  for (const auto& c : cases) {
    pauses.clear();
    ASSERT_TRUE(serve(c.answers)) << c.name;
    auto result = get(c.flag);
    EXPECT_EQ(result.has_value(), c.succeeds) << c.name;
    EXPECT_EQ(server->requests().size(), c.requests) << c.name;
    EXPECT_EQ(pauses, c.pauses) << c.name;
  }
}

TEST_F(GlacierFaultTest, ErrorsCarryTheServicesDetails) {
  ASSERT_TRUE(serve(json::array({answer(404)})));
  auto notFound = get(true);
  ASSERT_FALSE(notFound.has_value());
  EXPECT_TRUE(notFound.error().isErrorWithDomain("GlacierRequestErrorDomain", -2));
  EXPECT_EQ(notFound.error().localizedDescription(), server->baseURL() + "/aws/glacier/-/vaults not found");

  ASSERT_TRUE(serve(json::array({answer(403, json{{"code", "SubscriptionRequiredException"}, {"message", "sign up"}})})));
  auto subscription = get(false);
  ASSERT_FALSE(subscription.has_value());
  EXPECT_EQ(subscription.error().code(), -51002);
  EXPECT_EQ(subscription.error().localizedDescription(), GlacierError::kSubscriptionRequiredText);
  EXPECT_EQ(subscription.error().userInfoString("AmazonMessage"), "sign up");
  EXPECT_EQ(subscription.error().userInfoInt("HTTPStatusCode"), 403);

  ASSERT_TRUE(serve(json::array({answer(400, "<html>not json</html>")})));
  auto notJSON = get(false);
  ASSERT_FALSE(notJSON.has_value());
  EXPECT_EQ(notJSON.error().localizedDescription(), "Glacier error 400");
  EXPECT_FALSE(notJSON.error().userInfoString("AmazonCode").has_value());

  ASSERT_TRUE(serve(json::array({answer(405)})));
  auto notAllowed = get(false);
  ASSERT_FALSE(notAllowed.has_value());
  EXPECT_TRUE(notAllowed.error().isErrorWithDomain("GlacierRequestErrorDomain", -17));
}

TEST_F(GlacierFaultTest, TheDateHeaderAndTheSignatureShareOneInstantAndHeadersAreFoundInAnyCase) {
  ASSERT_TRUE(serve(json::array({answer(201, nullptr, json{{"X-Amz-Archive-Id", "archive-1"}})})));
  auto response = get(false);
  VOG_ASSERT_OK(response);
  EXPECT_EQ(response->headerForKey("x-amz-archive-id"), "archive-1");
  EXPECT_EQ(response->headerForKey("X-AMZ-ARCHIVE-ID"), "archive-1");
  auto request = server->requests().at(0);
  std::string date = request["headers"]["x-amz-date"];
  std::string authorization = request["headers"]["authorization"];
  EXPECT_NE(authorization.find(fmt::format("/{}/us-east-1/glacier/aws4_request", date.substr(0, 8))), std::string::npos);
  EXPECT_EQ(request["headers"]["x-amz-glacier-version"], "2012-06-01");
  EXPECT_EQ(request["headers"]["host"], server->baseURL().substr(7));
}

TEST_F(GlacierFaultTest, ListingsPageWithMarkersAndFailWhole) {
  json page1 = answer(200, json{{"Marker", "job/2=a&b"}, {"JobList", json::array({json{{"JobId", "j1"}}})}});
  json page2 = answer(200, json{{"Marker", nullptr}, {"JobList", json::array({json{{"JobId", "j2"}, {"Action", "InventoryRetrieval"}}})}});
  ASSERT_TRUE(serve(json::array({page1, page2})));
  GlacierService service(gap, AWSRegion::usEast1(), true, true);
  auto jobs = service.jobsForVaultName("v");
  ASSERT_TRUE(jobs.has_value()) << jobs.error().localizedDescription();
  ASSERT_EQ(jobs->size(), 2u);
  EXPECT_EQ((*jobs)[0].jobId(), "j1");
  EXPECT_EQ((*jobs)[1].jobId(), "j2");
  EXPECT_EQ((*jobs)[1].action(), "InventoryRetrieval");
  EXPECT_EQ((*jobs)[1].vaultName(), "v");
  auto requests = server->requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0]["path"], "/aws/glacier/-/vaults/v/jobs");
  EXPECT_EQ(requests[1]["path"], "/aws/glacier/-/vaults/v/jobs?marker=job%2F2%3Da%26b");

  // A failing second page, or one that is not JSON, fails the whole listing.
  for (const json& bad : {answer(403, json{{"code", "AccessDeniedException"}}), answer(200, "<html>proxy</html>")}) {
    ASSERT_TRUE(serve(json::array({answer(200, json{{"Marker", "m"}, {"VaultList", json::array({json{{"VaultName", "a"}}})}}), bad})));
    auto vaults = service.vaults();
    EXPECT_FALSE(vaults.has_value()) << bad.dump();
  }
}

TEST_F(GlacierFaultTest, ServiceFailuresOfItsOwn) {
  GlacierService service(gap, AWSRegion::usEast1(), true, false);
  ASSERT_TRUE(serve(json::array({answer(400, json{{"code", "InvalidParameterValueException"},
                                                  {"message", "Vault not empty or recently written to: arn:x"}})})));
  auto deleted = service.deleteVaultWithName("full");
  ASSERT_FALSE(deleted.has_value());
  EXPECT_TRUE(deleted.error().isErrorWithDomain("GlacierServiceErrorDomain", -21));
  EXPECT_EQ(deleted.error().localizedDescription(),
            "Failed to delete the Glacier vault. Please wait 24 hours, select 'Legacy Glacier Vaults', and try again.");

  ASSERT_TRUE(serve(json::array({answer(201)})));
  Bytes archive(10, 7);
  auto uploaded = service.uploadArchive(archive, "v");
  ASSERT_FALSE(uploaded.has_value());
  EXPECT_TRUE(uploaded.error().isErrorWithDomain("GlacierRequestErrorDomain", -1));
  EXPECT_EQ(server->requests().size(), 1u);

  ASSERT_TRUE(serve(json::array({answer(202)})));
  auto job = service.initiateInventoryJobForVaultName("v", "arn:aws:sns:us-east-1:1:t");
  ASSERT_FALSE(job.has_value());
  EXPECT_TRUE(job.error().isErrorWithDomain("GlacierServiceErrorDomain", -1));
  auto body = json::parse(std::string(server->requests().at(0)["body"]));
  EXPECT_EQ(body["Type"], "inventory-retrieval");
  EXPECT_EQ(body["Description"], "Inventory vault v");
  EXPECT_EQ(body["SNSTopic"], "arn:aws:sns:us-east-1:1:t");

  ASSERT_TRUE(serve(json::array({answer(403, json{{"message", "first"}}), answer(403, json{{"message", "second"}}),
                                 answer(403, json{{"message", "third"}})})));
  pauses.clear();
  auto output = service.dataForVaultName("v", "job", 3);
  ASSERT_FALSE(output.has_value());
  EXPECT_EQ(output.error().localizedDescription(), "third");
  EXPECT_EQ(pauses, (std::vector<double>{5.0, 5.0, 5.0}));
}

class GlacierMotoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (test::sharedMotoAWSServices() == nullptr) VOG_SKIP_FOR_MISSING_PEER("moto_aws_services.py did not start");
    host = std::make_unique<test::ScopedAWSHost>(test::motoAWSServicesBaseURL());
  }
  std::unique_ptr<test::ScopedAWSHost> host;
  GlacierService service{std::make_shared<GlacierAuthorizationProvider>("AKIAIOSFODNN7EXAMPLE", kExampleSecret),
                         AWSRegion::usEast1(), true, true};
};

TEST_F(GlacierMotoTest, VaultsArchivesAndJobs) {
  VOG_ASSERT_OK(service.createVaultWithName("vog-vault"));
  auto vault = service.vaultWithName("vog-vault");
  ASSERT_TRUE(vault.has_value()) << vault.error().localizedDescription();
  EXPECT_EQ(vault->vaultName(), "vog-vault");
  EXPECT_TRUE(vault->vaultARN().ends_with(":vaults/vog-vault")) << vault->vaultARN();
  EXPECT_TRUE(vault->creationDate().has_value());

  auto vaults = service.vaults();
  ASSERT_TRUE(vaults.has_value()) << vaults.error().localizedDescription();
  EXPECT_TRUE(std::any_of(vaults->begin(), vaults->end(), [](const Vault& v) { return v.vaultName() == "vog-vault"; }));

  Bytes archive(SHA256TreeHash::kChunkSize + 5);
  for (std::size_t i = 0; i < archive.size(); ++i) archive[i] = static_cast<std::uint8_t>(i % 251);
  auto archiveId = service.uploadArchive(archive, "vog-vault");
  ASSERT_TRUE(archiveId.has_value()) << archiveId.error().localizedDescription();
  EXPECT_FALSE(archiveId->empty());

  std::string topic = "arn:aws:sns:us-east-1:123456789012:vog-jobs";
  auto retrieval = service.initiateRetrievalJobForVaultName("vog-vault", *archiveId, topic);
  ASSERT_TRUE(retrieval.has_value()) << retrieval.error().localizedDescription();
  auto inventory = service.initiateInventoryJobForVaultName("vog-vault", topic);
  ASSERT_TRUE(inventory.has_value()) << inventory.error().localizedDescription();

  auto jobs = service.jobsForVaultName("vog-vault");
  ASSERT_TRUE(jobs.has_value()) << jobs.error().localizedDescription();
  ASSERT_EQ(jobs->size(), 2u);
  EXPECT_EQ((*jobs)[0].jobId(), *retrieval);
  EXPECT_EQ((*jobs)[0].archiveId(), *archiveId);
  EXPECT_EQ((*jobs)[1].jobId(), *inventory);

  // The emulation finishes jobs after a few seconds; until then the output is not there.
  RetryEngine::setSleeperForTesting([](double) {});
  auto early = service.dataForVaultName("vog-vault", *retrieval, 1);
  RetryEngine::setSleeperForTesting(nullptr);
  ASSERT_FALSE(early.has_value());
  EXPECT_TRUE(early.error().isErrorWithDomain("GlacierRequestErrorDomain", -2));

  VOG_ASSERT_OK(service.deleteArchive(*archiveId, "vog-vault"));
  VOG_ASSERT_OK(service.deleteVaultWithName("vog-vault"));
  auto gone = service.vaultWithName("vog-vault");
  EXPECT_FALSE(gone.has_value());
}

}  // namespace
}  // namespace vog
