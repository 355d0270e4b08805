// The RemoteFS of Amazon Drive destinations: forwards each operation to an
// AmazonDrive client made on first use from the destination's keychain
// secret (the OAuth refresh token) through the shared AmazonDriveFactory. A
// failed set-up fails the operation and is tried again by the next one. The
// restore operations, which the service has no use for, are refused. Not
// locked: one thread at a time, like the connection that owns it.
#pragma once
#include <memory>

#include "destinations/RemoteFS.h"
#include "destinations/Target.h"
#include "destinations/amazondrive/AmazonDrive.h"

namespace vog {

class AmazonDriveRemoteFS final : public RemoteFS {
 public:
  static constexpr std::string_view kErrorDomain = "RemoteFSErrorDomain";

  // Keeps the record; nothing is read or sent.
  explicit AmazonDriveRemoteFS(Target target);

  std::string errorDomain() const override;
  Result<void> updateFingerprintWithTargetConnectionDelegate(TargetConnectionDelegate* delegate) override;
  // One trailing "/" is removed from the path first.
  Result<bool> fileExistsAtPathIsDirectory(std::string_view path, bool* isDirectory,
                                           TargetConnectionDelegate* delegate) override;
  Result<bool> fileExistsAtPath(std::string_view path, std::uint64_t* dataSize,
                                TargetConnectionDelegate* delegate) override;
  Result<std::vector<std::string>> contentsOfDirectoryAtPath(std::string_view path,
                                                             TargetConnectionDelegate* delegate) override;
  // Checked against the node's listed MD5.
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
  // Refused: -1 "isObjectRestoredAtPath is not supported by AmazonDriveRemoteFS".
  Result<bool> isObjectRestoredAtPath(std::string_view path, TargetConnectionDelegate* delegate) override;
  // Refused: -1 "restoreObjectAtPath is not supported by AmazonDriveRemoteFS".
  Result<void> restoreObjectAtPath(std::string_view path, std::uint64_t days, bool* alreadyRestoredOrRestoring,
                                   TargetConnectionDelegate* delegate) override;
  Result<std::uint64_t> freeBytesAtPath(std::string_view path, TargetConnectionDelegate* delegate) override;

  // Gives the object the folder of `toPath` (both without one trailing "/").
  [[nodiscard]] Result<void> moveObjectAtPath(std::string_view path, std::string_view toPath,
                                              TargetConnectionDelegate* delegate);

  // The client once set up, else nullptr.
  AmazonDrive* amazonDrive() { return amazonDrive_.get(); }

 protected:
  WriteProof::Steps readBackStepsFor(std::string_view path, TargetConnectionDelegate* delegate) override;

 private:
  [[nodiscard]] Result<void> setUp();

  Target target_;
  std::unique_ptr<AmazonDrive> amazonDrive_;
};

}  // namespace vog
