// A client of the Amazon Glacier vault interface: lists, describes, creates
// and deletes vaults, uploads and deletes archives, starts archive-retrieval
// and inventory jobs, lists jobs and downloads a job's output. Every operation
// is one or more GlacierRequests on the region's Glacier endpoint (or the test
// host of AWS_HOST). The fields never change after creation; each call blocks
// the calling thread. No lock: use one service per thread or share it for
// calls that do not overlap.
#pragma once
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "groundwork/aws/AWSRegion.h"
#include "groundwork/glacier/GlacierAuthorizationProvider.h"
#include "groundwork/glacier/GlacierJob.h"
#include "groundwork/glacier/Vault.h"
#include "groundwork/http/DataTransferDelegate.h"
#include "groundwork/shared/Bytes.h"
#include "groundwork/shared/Error.h"

namespace vog {

class GlacierService {
 public:
  static constexpr std::string_view errorDomain() { return "GlacierServiceErrorDomain"; }
  static constexpr std::int64_t kVaultNotEmpty = -21;
  static constexpr double kJobOutputRetryPause = 5.0;
  // The largest job output (an archive or an inventory) held in memory.
  static constexpr std::uint64_t kMaximumJobOutputLength = 256ull * 1024 * 1024;

  GlacierService(std::shared_ptr<const GlacierAuthorizationProvider> gap, AWSRegion awsRegion, bool useSSL,
                 bool retryOnTransientError);

  // The region's Glacier endpoint; a test host without a scheme gets https
  // (http when useSSL is off). -1 when the region has no Glacier.
  [[nodiscard]] static Result<std::string> endpointForRegion(const AWSRegion& awsRegion, bool useSSL);

  [[nodiscard]] Result<std::vector<Vault>> vaults();
  [[nodiscard]] Result<Vault> vaultWithName(std::string_view vaultName);
  [[nodiscard]] Result<void> createVaultWithName(std::string_view vaultName);
  // -21 when the vault still holds archives.
  [[nodiscard]] Result<void> deleteVaultWithName(std::string_view vaultName);
  // The archive identifier; the archive goes in one request.
  [[nodiscard]] Result<std::string> uploadArchive(std::span<const std::uint8_t> archive, std::string_view vaultName,
                                                  DataTransferDelegate* dataTransferDelegate = nullptr);
  [[nodiscard]] Result<void> deleteArchive(std::string_view archiveId, std::string_view vaultName);
  // The job identifier.
  [[nodiscard]] Result<std::string> initiateRetrievalJobForVaultName(std::string_view vaultName,
                                                                     std::string_view archiveId,
                                                                     std::string_view snsTopicArn);
  [[nodiscard]] Result<std::string> initiateInventoryJobForVaultName(std::string_view vaultName,
                                                                     std::string_view snsTopicArn);
  [[nodiscard]] Result<std::vector<GlacierJob>> jobsForVaultName(std::string_view vaultName);
  // Up to `retries` attempts (at least one), pausing 5 s after each failure.
  [[nodiscard]] Result<Bytes> dataForVaultName(std::string_view vaultName, std::string_view jobId, int retries);

 private:
  Result<std::string> vaultURL(std::string_view vaultName, std::string_view suffix = {}) const;
  Result<std::string> initiateJob(std::string_view vaultName, const nlohmann::json& body);

  std::shared_ptr<const GlacierAuthorizationProvider> gap_;
  AWSRegion awsRegion_;
  bool useSSL_;
  bool retryOnTransientError_;
};

}  // namespace vog
