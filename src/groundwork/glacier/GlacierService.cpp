/*
 * Turns vault, archive and job operations into blocking HTTP exchanges with the region's Glacier
 * endpoint. Operations on one vault take their address from vaultURL, which builds on
 * endpointForRegion, then send a GlacierRequest and read the result from the JSON body or a
 * response header; the two listings are handed to VaultLister and GlacierJobLister. Job output
 * takes two steps: an initiate call returns a job identifier, and dataForVaultName later downloads
 * the output under that identifier once Glacier has finished the job.
 */
#include "groundwork/glacier/GlacierService.h"

#include <algorithm>
#include <cctype>

#include <fmt/format.h>

#include "groundwork/aws/AWSQueryURL.h"
#include "groundwork/crypto/SHA256Hash.h"
#include "groundwork/glacier/GlacierJobLister.h"
#include "groundwork/glacier/GlacierRequest.h"
#include "groundwork/glacier/SHA256TreeHash.h"
#include "groundwork/glacier/VaultLister.h"
#include "groundwork/http/RetryEngine.h"
#include "groundwork/shared/Bytes.h"
#include "groundwork/shared/JSON.h"
#include "groundwork/shared/Log.h"
#include "groundwork/shared/StringExtra.h"
#include "groundwork/shared/Try.h"

namespace vog {

namespace {

constexpr std::string_view kJSONContentType = "application/x-amz-json-1.0";

// Joins the headers for a log line; an empty `out` marks the first one, so two headers read "A: 1;
// B: 2" with no leading separator.
std::string headersText(const GlacierResponse& response) {
  std::string out;
  for (const auto& [name, value] : response.headers()) out += fmt::format("{}{}: {}", out.empty() ? "" : "; ", name, value);
  return out;
}

}  // namespace

GlacierService::GlacierService(std::shared_ptr<const GlacierAuthorizationProvider> gap, AWSRegion awsRegion,
                               bool useSSL, bool retryOnTransientError)
    : gap_(std::move(gap)), awsRegion_(std::move(awsRegion)), useSSL_(useSSL), retryOnTransientError_(retryOnTransientError) {}

Result<std::string> GlacierService::endpointForRegion(const AWSRegion& awsRegion, bool useSSL) {
  auto endpoint = awsRegion.glacierEndpointWithSSL(useSSL);
  if (!endpoint)
    return fail(errorDomain(), -1, fmt::format("Glacier is not available in {}", awsRegion.regionName()));
  // The parentheses are needed: + binds tighter than ?:, so without them the https case would
  // yield the bare scheme and lose the host.
  if (endpoint->find("://") == std::string::npos) return (useSSL ? "https://" : "http://") + *endpoint;
  return *endpoint;
}

// Vault "photos" with suffix "/jobs" gives "<endpoint>/-/vaults/photos/jobs"; the "-" tells
// Glacier to use the account of the signing credentials. The suffix is appended as it stands, so a
// caller must escape any variable part of it first.
Result<std::string> GlacierService::vaultURL(std::string_view vaultName, std::string_view suffix) const {
  VOG_TRY(endpoint, endpointForRegion(awsRegion_, useSSL_));
  // Escaped, so that no name can reach another path or add a query.
  return fmt::format("{}/-/vaults/{}{}", endpoint, AWSQueryURL::escaped(vaultName), suffix);
}

Result<std::vector<Vault>> GlacierService::vaults() {
  return VaultLister(gap_, awsRegion_, useSSL_, retryOnTransientError_).vaults();
}

Result<Vault> GlacierService::vaultWithName(std::string_view vaultName) {
  VOG_TRY(url, vaultURL(vaultName));
  GlacierRequest request("GET", url, awsRegion_, gap_, retryOnTransientError_, nullptr);
  request.setHeader("application/json", "Accept");
  request.setHeader(kJSONContentType, "Content-Type");
  request.setHeader("Glacier.DescribeVault", "x-amz-target");
  VOG_TRY(response, request.execute());
  const Bytes& body = response.body();
  // The view borrows the body's bytes and carries their length, so the body needs no terminating
  // null but must outlive the parse.
  VOG_TRY(json, JSON::JSONValue(std::string_view(reinterpret_cast<const char*>(body.data()), body.size())));
  return Vault(awsRegion_, json);
}

Result<void> GlacierService::createVaultWithName(std::string_view vaultName) {
  VOG_TRY(url, vaultURL(vaultName));
  // A request without a body still declares a payload hash, and that is the SHA-256 of zero bytes,
  // not an empty text.
  VOG_TRY(emptyHash, SHA256Hash::hashData({}));
  GlacierRequest request("PUT", url, awsRegion_, gap_, retryOnTransientError_, nullptr);
  request.setHeader("0", "Content-Length");
  request.setHeader("application/json", "Accept");
  request.setHeader(kJSONContentType, "Content-Type");
  request.setHeader("Glacier.CreateVault", "x-amz-target");
  request.setHeader(StringExtra::hexStringWithData(emptyHash), "x-amz-content-sha256");
  request.setRequestData({});
  VOG_TRYV(request.execute());
  return {};
}

Result<void> GlacierService::deleteVaultWithName(std::string_view vaultName) {
  VOG_TRY(url, vaultURL(vaultName));
  GlacierRequest request("DELETE", url, awsRegion_, gap_, retryOnTransientError_, nullptr);
  request.setHeader("application/json", "Accept");
  request.setHeader(kJSONContentType, "Content-Type");
  request.setHeader("Glacier.DeleteVault", "x-amz-target");
  // Kept as a Result instead of going through VOG_TRY, because the error has to be examined before
  // it is returned.
  auto response = request.execute();
  if (response) return {};
  const Error& error = response.error();
  // The domain is checked first because a code number has meaning only within its domain.
  // InvalidParameterValueException covers other bad parameters too, so the start of the message
  // decides, compared in lower case. A missing message becomes an empty text, fails the test, and
  // the original error is returned.
  if (error.isErrorWithDomain(GlacierRequest::errorDomain(), static_cast<std::int32_t>(ErrorCode::AmazonError)) &&
      error.userInfoString("AmazonCode") == "InvalidParameterValueException" &&
      StringExtra::lowerCased(error.userInfoString("AmazonMessage").value_or("")).starts_with("vault not empty")) {
    // The error returned below replaces Amazon's own text, so the log is where that text is kept.
    LogError("{}", error.localizedDescription());
    return fail(errorDomain(), kVaultNotEmpty,
                "Failed to delete the Glacier vault. Please wait 24 hours, select 'Legacy Glacier Vaults', and try "
                "again.");
  }
  return fail(error);
}

// Sends two digests: the plain SHA-256 of the whole body and the tree hash built from its 1 MiB
// chunks. For an archive of at most 1 MiB the two are equal, since the tree then has a single
// leaf.
Result<std::string> GlacierService::uploadArchive(std::span<const std::uint8_t> archive, std::string_view vaultName,
                                                  DataTransferDelegate* dataTransferDelegate) {
  VOG_TRY(url, vaultURL(vaultName, "/archives"));
  VOG_TRY(sha256, SHA256Hash::hashData(archive));
  VOG_TRY(treeHash, SHA256TreeHash::treeHashOfData(archive));
  GlacierRequest request("POST", url, awsRegion_, gap_, retryOnTransientError_, dataTransferDelegate);
  request.setHeader(StringExtra::hexStringWithData(sha256), "x-amz-content-sha256");
  request.setHeader(std::to_string(archive.size()), "Content-Length");
  request.setHeader(StringExtra::hexStringWithData(treeHash), "x-amz-sha256-tree-hash");
  request.setRequestData(archive);
  VOG_TRY(response, request.execute());
  auto archiveId = response.headerForKey("x-amz-archive-id");
  // An answer without the identifier counts as a failure although the request succeeded, because
  // the caller could not name the archive afterwards to retrieve or delete it.
  if (!archiveId) {
    LogError("missing x-amz-archive-id header in glacier response headers {}", headersText(response));
    return fail(GlacierRequest::errorDomain(), -1, "missing x-amz-archive-id header in glacier response");
  }
  return *archiveId;
}

Result<void> GlacierService::deleteArchive(std::string_view archiveId, std::string_view vaultName) {
  VOG_TRY(url, vaultURL(vaultName, "/archives/" + AWSQueryURL::escaped(archiveId)));
  VOG_TRYV(GlacierRequest("DELETE", url, awsRegion_, gap_, retryOnTransientError_, nullptr).execute());
  return {};
}

// Common tail of both initiate methods: posts the job description as JSON and returns the
// identifier from the response header. It does not wait for the job to run.
Result<std::string> GlacierService::initiateJob(std::string_view vaultName, const nlohmann::json& body) {
  VOG_TRY(url, vaultURL(vaultName, "/jobs"));
  VOG_TRY(text, JSON::JSONRepresentation(body));
  GlacierRequest request("POST", url, awsRegion_, gap_, retryOnTransientError_, nullptr);
  // The length is that of the serialized text in bytes, so it must be taken from the same `text`
  // that is sent.
  request.setHeader(std::to_string(text.size()), "Content-Length");
  request.setRequestData(asBytes(text));
  VOG_TRY(response, request.execute());
  auto jobId = response.headerForKey("x-amz-job-id");
  if (!jobId) return fail(errorDomain(), -1, "missing x-amz-job-id header in response");
  return *jobId;
}

Result<std::string> GlacierService::initiateRetrievalJobForVaultName(std::string_view vaultName,
                                                                     std::string_view archiveId,
                                                                     std::string_view snsTopicArn) {
  // Glacier announces the end of the job on the SNS topic; the archive's bytes are then fetched
  // with dataForVaultName.
  nlohmann::json body = {{"Type", "archive-retrieval"},
                         {"ArchiveId", archiveId},
                         {"Description", fmt::format("Retrieve archive {}", archiveId)},
                         {"SNSTopic", snsTopicArn}};
  return initiateJob(vaultName, body);
}

Result<std::string> GlacierService::initiateInventoryJobForVaultName(std::string_view vaultName,
                                                                     std::string_view snsTopicArn) {
  nlohmann::json body = {{"Type", "inventory-retrieval"},
                         {"Description", fmt::format("Inventory vault {}", vaultName)},
                         {"Format", "JSON"},
                         {"SNSTopic", snsTopicArn}};
  return initiateJob(vaultName, body);
}

Result<std::vector<GlacierJob>> GlacierService::jobsForVaultName(std::string_view vaultName) {
  return GlacierJobLister(gap_, std::string(vaultName), awsRegion_, useSSL_, retryOnTransientError_).jobs();
}

Result<Bytes> GlacierService::dataForVaultName(std::string_view vaultName, std::string_view jobId, int retries) {
  // Built once, before the loop, so a region without Glacier fails at once instead of using up
  // attempts and pauses.
  VOG_TRY(url, vaultURL(vaultName, "/jobs/" + AWSQueryURL::escaped(jobId) + "/output"));
  std::optional<Error> lastError;
  // A `retries` of 0 or less still gives one attempt. Each pass either returns or sets lastError,
  // which is why it can be dereferenced after the loop. With 3 retries and no success there are
  // three attempts and 15 s of pauses.
  for (int attempt = 0; attempt < std::max(retries, 1); ++attempt) {
    // Each attempt gets a new request, so nothing from a failed exchange carries over into the
    // next.
    GlacierRequest request("GET", url, awsRegion_, gap_, retryOnTransientError_, nullptr);
    request.setHeader(GlacierRequest::kGlacierVersion, "x-amz-glacier-version");
    // The whole output is held in memory, so its length is bounded before the request runs.
    request.setMaximumResponseLength(kMaximumJobOutputLength);
    auto response = request.execute();
    if (response) return std::move(*response).body();
    LogError("failed to get data for {} job {} (retrying): {}", vaultName, jobId, response.error().localizedDescription());
    lastError = response.error();
    RetryEngine::sleep(kJobOutputRetryPause);
  }
  return fail(*lastError);
}

}  // namespace vog
