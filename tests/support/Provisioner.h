// Sets up what the main application would have made before a backup can
// run, for tests and the demo: the destination record in the user library,
// the destination secret and the encryption password in the keychain, the
// computer's salt at the destination, and folder configurations stored
// encrypted there. Built only on the system's own classes. One thread at a
// time.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "destinations/Target.h"
#include "groundwork/shared/Error.h"
#include "repository/Bucket.h"

namespace vog::test {

class Provisioner {
 public:
  struct FolderSpec {
    std::string localPath;                  // absolute, normalised
    std::optional<std::string> bucketUUID;  // a new random one when none
    std::optional<std::string> bucketName;  // the last path component when none
    StorageType storageType = StorageType::S3;
    std::vector<std::string> ignoredRelativePaths;
    std::vector<BucketExclude> excludes;
  };

  Provisioner(Target target, std::string computerUUID)
      : target_(std::move(target)), computerUUID_(std::move(computerUUID)) {}

  // "<targetsDir>/<UUID>.target", the file the destination registry reads.
  [[nodiscard]] Result<std::string> writeTargetRecord() const;
  // The destination's own secret (for the S3 family the secret access key).
  [[nodiscard]] Result<void> storeTargetSecret(std::string_view secret) const;
  // The encryption password item of this computer at this destination.
  [[nodiscard]] Result<void> storeEncryptionPassword(std::string_view password) const;
  // The salt already at the destination, or a new random one stored there.
  [[nodiscard]] Result<Bytes> ensureSalt() const;
  // A destination ready for jobs: its secret, the encryption password and the salt.
  [[nodiscard]] Result<void> prepareDestination(std::string_view secret, std::string_view password) const;
  // The same for an S3 destination whose bucket does not exist yet: the
  // bucket is made once the secret is stored.
  [[nodiscard]] Result<void> prepareS3Destination(const std::string& s3Bucket, std::string_view secret,
                                                  std::string_view password) const;
  // A folder configuration stored encrypted under the password.
  [[nodiscard]] Result<Bucket> createFolder(const FolderSpec& spec, std::string_view password) const;

 private:
  Target target_;
  std::string computerUUID_;
};

}  // namespace vog::test
