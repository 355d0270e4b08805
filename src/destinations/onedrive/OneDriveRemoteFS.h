// Presents a OneDrive destination as a RemoteFS: the OneDrive client is made
// on the first forwarded operation from the destination's keychain secret
// (the OAuth refresh token) with the process-wide OneDriveFactory as its
// token store, and kept for the adapter's life; a missing secret fails that
// operation and the next one tries again. Operations the service has no use
// for answer at once: errorDomain is "RemoteFSErrorDomain", the fingerprint
// update succeeds, and the cold-storage restore operations fail with -1.
// Used by one thread at a time.
#pragma once
#include <memory>

#include "destinations/RemoteFS.h"
#include "destinations/Target.h"
#include "destinations/onedrive/OneDrive.h"

namespace vog {

class OneDriveRemoteFS final : public RemoteFS {
 public:
  static constexpr std::string_view kErrorDomain = "RemoteFSErrorDomain";

  // Nothing is read or sent yet.
  explicit OneDriveRemoteFS(Target target);

  std::string errorDomain() const override;
  Result<void> updateFingerprintWithTargetConnectionDelegate(TargetConnectionDelegate* delegate) override;
  Result<bool> fileExistsAtPathIsDirectory(std::string_view path, bool* isDirectory,
                                           TargetConnectionDelegate* delegate) override;
  Result<bool> fileExistsAtPath(std::string_view path, std::uint64_t* dataSize,
                                TargetConnectionDelegate* delegate) override;
  Result<std::vector<std::string>> contentsOfDirectoryAtPath(std::string_view path,
                                                             TargetConnectionDelegate* delegate) override;
  // Checked against the digest the item's metadata lists.
  Result<Bytes> checkedContentsOfFileAtPath(std::string_view path, TargetConnectionDelegate* delegate,
                                            bool* digestMatched) override;
  Result<Bytes> contentsOfFileAtPath(std::string_view path, DataTransferDelegate* dataTransferDelegate,
                                     TargetConnectionDelegate* delegate) override;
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

  // The client, made on first use (the set-up); tests reach it to tune limits.
  [[nodiscard]] Result<OneDrive*> client();

 protected:
  WriteProof::Steps readBackStepsFor(std::string_view path, TargetConnectionDelegate* delegate) override;

 private:
  Target target_;
  std::unique_ptr<OneDrive> oneDrive_;
};

}  // namespace vog
