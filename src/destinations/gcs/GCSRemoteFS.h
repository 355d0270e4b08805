// The RemoteFS of Google Cloud Storage destinations, over one
// GoogleCloudStorage client made on first use from the destination (its
// keychain secret is the refresh token, the endpoint's user part the account;
// a failed set-up is tried again by the next operation). Paths are
// "/<project>/<bucket>/<object name>"; there are no folders, only name
// prefixes ending in "/". Not locked: one thread at a time, like the
// connection that owns it.
#pragma once
#include <memory>

#include "destinations/RemoteFS.h"
#include "destinations/Target.h"

namespace vog {

class GoogleCloudStorage;

class GCSRemoteFS final : public RemoteFS {
 public:
  static constexpr std::string_view kErrorDomain = "RemoteFSErrorDomain";

  explicit GCSRemoteFS(Target target);
  ~GCSRemoteFS() override;

  [[nodiscard]] Result<void> setUp();
  GoogleCloudStorage* gcs() { return gcs_.get(); }

  std::string errorDomain() const override { return std::string(kErrorDomain); }
  Result<void> updateFingerprintWithTargetConnectionDelegate(TargetConnectionDelegate* delegate) override;
  Result<bool> fileExistsAtPathIsDirectory(std::string_view path, bool* isDirectory,
                                           TargetConnectionDelegate* delegate) override;
  Result<bool> fileExistsAtPath(std::string_view path, std::uint64_t* dataSize,
                                TargetConnectionDelegate* delegate) override;
  Result<std::vector<std::string>> contentsOfDirectoryAtPath(std::string_view path,
                                                             TargetConnectionDelegate* delegate) override;
  Result<Bytes> contentsOfFileAtPath(std::string_view path, DataTransferDelegate* dataTransferDelegate,
                                     TargetConnectionDelegate* delegate) override;
  // Checked against the MD5 the download's "x-goog-hash" gives.
  Result<Bytes> checkedContentsOfFileAtPath(std::string_view path, TargetConnectionDelegate* delegate,
                                            bool* digestMatched) override;
  Result<void> writeData(std::span<const std::uint8_t> data, std::string_view path,
                         DataTransferDelegate* dataTransferDelegate, TargetConnectionDelegate* delegate) override;
  // Create-only; see RemoteFS.
  Result<void> createData(std::span<const std::uint8_t> data, std::string_view path,
                          TargetConnectionDelegate* delegate) override;
  Result<void> removeItemAtPath(std::string_view path, TargetConnectionDelegate* delegate) override;
  Result<void> createDirectoryAtPath(std::string_view path, bool withIntermediateDirectories,
                                     TargetConnectionDelegate* delegate) override;
  Result<std::uint64_t> sizeOfItemAtPath(std::string_view path, TargetConnectionDelegate* delegate) override;
  Result<void> listObjectsAtPath(std::string_view pathPrefix, ObjectReceiver& receiver,
                                 TargetConnectionDelegate* delegate) override;
  Result<std::vector<std::string>> pathsOfObjectsAtPath(std::string_view pathPrefix,
                                                        TargetConnectionDelegate* delegate) override;
  Result<bool> isObjectRestoredAtPath(std::string_view path, TargetConnectionDelegate* delegate) override;
  Result<void> restoreObjectAtPath(std::string_view path, std::uint64_t days, bool* alreadyRestoredOrRestoring,
                                   TargetConnectionDelegate* delegate) override;
  Result<std::uint64_t> freeBytesAtPath(std::string_view path, TargetConnectionDelegate* delegate) override;

 protected:
  WriteProof::Steps readBackStepsFor(std::string_view path, TargetConnectionDelegate* delegate) override;

 private:
  Target target_;
  std::unique_ptr<GoogleCloudStorage> gcs_;
};

}  // namespace vog
