// MissingRRSObjectFinder deletes, under one computer's folder of an S3
// bucket, the reduced-redundancy objects that Amazon S3 lists but can no
// longer serve (lost objects answer 404 or 405): a maintenance tool with no
// caller in the agent. It lists every object below "/<bucket>/<computer>/",
// asks its delegate about pauses before each, checks only the
// REDUCED_REDUNDANCY ones, and deletes only those whose check says plainly
// that they are gone. One thread at a time.
#pragma once
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "groundwork/aws/AWSRegion.h"
#include "groundwork/remote/ObjectReceiver.h"
#include "groundwork/remote/TargetConnectionDelegate.h"
#include "groundwork/shared/Error.h"

namespace vog {

class MissingRRSObjectFinderDelegate;
class S3Service;

class MissingRRSObjectFinder : public ObjectReceiver, public TargetConnectionDelegate {
 public:
  static constexpr std::string_view errorDomain() { return "MissingRRSObjectFinderErrorDomain"; }

  // An S3 client for the region's S3 endpoint over SSL, reduced redundancy off.
  MissingRRSObjectFinder(const AWSRegion& awsRegion, std::string s3BucketName, std::string computerUUID,
                         std::string accessKeyID, std::string secretAccessKey,
                         MissingRRSObjectFinderDelegate& delegate);
  // The same against the given S3 endpoint URL (tests and tools).
  MissingRRSObjectFinder(std::string s3Endpoint, std::string s3BucketName, std::string computerUUID,
                         std::string accessKeyID, std::string secretAccessKey,
                         MissingRRSObjectFinderDelegate& delegate);
  ~MissingRRSObjectFinder() override;

  [[nodiscard]] Result<void> deleteMissingObjects();

  // ---- ObjectReceiver
  [[nodiscard]] Result<void> receiveObjectMetadata(const ObjectMetadata& metadata) override;
  // ---- TargetConnectionDelegate
  bool targetConnectionShouldRetryOnTransientError(Error& error) override;

  // The pause's sleep (tests).
  void setSleeperForTesting(std::function<void(double)> sleep) { sleep_ = std::move(sleep); }

 private:
  [[nodiscard]] Result<void> pauseIfNecessary();
  std::string prefix() const;

  std::string s3BucketName_;
  std::string computerUUID_;
  std::string accessKeyID_;
  std::string secretAccessKey_;
  MissingRRSObjectFinderDelegate& delegate_;
  std::unique_ptr<S3Service> mutableS3_;
  std::function<void(double)> sleep_;
};

}  // namespace vog
