/*
 * Walks one computer's S3 folder in a single listing, with this object acting as both the
 * listing's receiver and the retry delegate of the S3 calls. deleteMissingObjects checks the two
 * strings that make up the prefix, then starts the listing, which hands objects back to
 * receiveObjectMetadata. There an object passes the pause, storage class, prefix and existence
 * checks, in that order, before it is deleted.
 */
#include "engine/MissingRRSObjectFinder.h"

#include <fmt/format.h>

#include <chrono>
#include <thread>

#include "destinations/UUIDShape.h"
#include "engine/MissingRRSObjectFinderDelegate.h"
#include "groundwork/s3/S3AuthorizationProviderFactory.h"
#include "groundwork/remote/ObjectMetadata.h"
#include "groundwork/s3/S3Service.h"
#include "groundwork/shared/Log.h"
#include "groundwork/shared/Try.h"

namespace vog {

MissingRRSObjectFinder::MissingRRSObjectFinder(const AWSRegion& awsRegion, std::string s3BucketName,
                                               std::string computerUUID, std::string accessKeyID,
                                               std::string secretAccessKey, MissingRRSObjectFinderDelegate& delegate)
    : MissingRRSObjectFinder(awsRegion.s3EndpointWithSSL(true), std::move(s3BucketName), std::move(computerUUID),
                             std::move(accessKeyID), std::move(secretAccessKey), delegate) {}

MissingRRSObjectFinder::MissingRRSObjectFinder(std::string s3Endpoint, std::string s3BucketName,
                                               std::string computerUUID, std::string accessKeyID,
                                               std::string secretAccessKey, MissingRRSObjectFinderDelegate& delegate)
    : s3BucketName_(std::move(s3BucketName)),
      computerUUID_(std::move(computerUUID)),
      accessKeyID_(std::move(accessKeyID)),
      secretAccessKey_(std::move(secretAccessKey)),
      delegate_(delegate),
      sleep_([](double seconds) { std::this_thread::sleep_for(std::chrono::duration<double>(seconds)); }) {
  // Reads the key members because the parameters were already moved from; s3Endpoint is still
  // whole here and is given away only on the next line.
  auto sap = S3AuthorizationProviderFactory::shared().providerForEndpoint(s3Endpoint, accessKeyID_, secretAccessKey_);
  mutableS3_ = std::make_unique<S3Service>(std::move(sap), std::move(s3Endpoint), false);
}

// Defined here, where S3Service is a complete type, as the unique_ptr member needs for its
// deletion.
MissingRRSObjectFinder::~MissingRRSObjectFinder() = default;

// The closing slash keeps out longer names: bucket "b" and computer "c" give "/b/c/", which
// "/b/cd/x" does not start with.
std::string MissingRRSObjectFinder::prefix() const { return fmt::format("/{}/{}/", s3BucketName_, computerUUID_); }

Result<void> MissingRRSObjectFinder::deleteMissingObjects() {
  // The lambda gathers every early return, so one log line below covers them all.
  auto searched = [&]() -> Result<void> {
    // The listing and every deletion stay inside this computer's folder.
    VOG_TRYV(UUIDShape::check(computerUUID_, "computer UUID", errorDomain()));
    // A slash would shift the path's parts: "a/b" would give "/a/b/<computer>/", which starts at
    // bucket "a".
    if (s3BucketName_.empty() || s3BucketName_.find('/') != std::string::npos) {
      return fail(errorDomain(), ErrorCode::General, fmt::format("invalid S3 bucket name '{}'", s3BucketName_));
    }
    LogDetail("searching for bad RRS objects with prefix {}", prefix());
    VOG_TRYV(mutableS3_->listObjectsWithPrefix(prefix(), *this, this));
    LogDetail("completed search for bad RRS objects");
    return {};
  }();
  if (!searched) LogError("error finding/deleting missing RRS objects: {}", searched.error().description());
  return searched;
}

Result<void> MissingRRSObjectFinder::receiveObjectMetadata(const ObjectMetadata& metadata) {
  const std::string& path = metadata.path();
  LogDebug("checking for 405 error on {}", path);
  VOG_TRYV(pauseIfNecessary());
  if (metadata.storageClass() != "REDUCED_REDUNDANCY") return {};
  if (!path.starts_with(prefix())) {
    LogWarn("not checking {}: outside {}", path, prefix());
    return {};
  }
  // Only a plain "not there" (404 or 405) counts as lost; any other failure
  // ends the search rather than deleting on a guess.
  VOG_TRY(found, mutableS3_->containsObjectAtPath(path, nullptr, this));
  if (found) return {};
  LogWarn("deleting 405 (missing RRS) S3 object: {}", path);
  // A failed deletion is logged but not returned, so the search goes on and can succeed with the
  // object still there.
  if (auto deleted = mutableS3_->deletePath(path, this); !deleted) {
    LogError("error deleting 405 object {}: {}", path, deleted.error().description());
  }
  return {};
}

// Three paused answers in a row cost three one-second sleeps but log one paused and one resuming
// line. A delegate error leaves at once, without the resuming line.
Result<void> MissingRRSObjectFinder::pauseIfNecessary() {
  bool reported = false;
  for (;;) {
    VOG_TRY(paused, delegate_.missingRRSObjectFinderPauseRequested());
    if (!paused) break;
    if (!reported) {
      LogInfo("Missing RRS Object Finder paused");
      reported = true;
    }
    sleep_(1.0);
  }
  if (reported) LogInfo("Missing RRS Object Finder resuming");
  return {};
}

// Agrees to every retry without looking at the error, so no limit is set here.
bool MissingRRSObjectFinder::targetConnectionShouldRetryOnTransientError(Error&) { return true; }

}  // namespace vog
