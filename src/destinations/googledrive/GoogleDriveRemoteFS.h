// The RemoteFS of Google Drive destinations, over one GoogleDrive client
// made on first use from the destination (its keychain secret is the refresh
// token, the endpoint's user part the account; a failed set-up is tried again
// by the next operation). Paths are Drive paths of titles from the root.
// Not locked: one thread at a time, like the connection that owns it.
#pragma once
#include <memory>

#include "destinations/RemoteFS.h"
#include "destinations/Target.h"

namespace vog {

// A forward declaration is enough for the pointer below and keeps the client's header out of this
// one.
class GoogleDrive;

class GoogleDriveRemoteFS final : public RemoteFS {
 public:
  // Used for the errors this class makes itself and as the domain given to WriteProof. Errors from
  // the client come back as the client made them.
  static constexpr std::string_view kErrorDomain = "RemoteFSErrorDomain";

  // Only stores the destination. The secret is not read here, so a missing one shows up as an
  // error of the first operation that needs it.
  explicit GoogleDriveRemoteFS(Target target);
  // Defined in the .cpp file, where GoogleDrive is a complete type; unique_ptr cannot delete an
  // incomplete one.
  ~GoogleDriveRemoteFS() override;

  // May be called repeatedly; once a client exists, later calls do nothing.
  [[nodiscard]] Result<void> setUp();
  // Null until setUp has succeeded. The pointer stays owned by this object and must not be deleted
  // or kept beyond its life.
  GoogleDrive* googleDrive() { return googleDrive_.get(); }

  std::string errorDomain() const override { return std::string(kErrorDomain); }
  Result<void> updateFingerprintWithTargetConnectionDelegate(TargetConnectionDelegate* delegate) override;
  // Accepts a path with one trailing slash, unlike the other look-ups, which pass the path on as
  // given.
  Result<bool> fileExistsAtPathIsDirectory(std::string_view path, bool* isDirectory,
                                           TargetConnectionDelegate* delegate) override;
  // Gives false for a folder, so use fileExistsAtPathIsDirectory to find out whether a path is
  // taken at all.
  Result<bool> fileExistsAtPath(std::string_view path, std::uint64_t* dataSize,
                                TargetConnectionDelegate* delegate) override;
  Result<std::vector<std::string>> contentsOfDirectoryAtPath(std::string_view path,
                                                             TargetConnectionDelegate* delegate) override;
  Result<Bytes> contentsOfFileAtPath(std::string_view path, DataTransferDelegate* dataTransferDelegate,
                                     TargetConnectionDelegate* delegate) override;
  // Checked against the listing's md5Checksum.
  Result<Bytes> checkedContentsOfFileAtPath(std::string_view path, TargetConnectionDelegate* delegate,
                                            bool* digestMatched) override;
  Result<std::vector<Bytes>> contentsOfEveryCopyOfFileAtPath(std::string_view path,
                                                             TargetConnectionDelegate* delegate) override;
  Result<void> removeOtherCopiesOfFileAtPath(std::string_view path, std::span<const std::uint8_t> confirmed,
                                             TargetConnectionDelegate* delegate) override;
  // The upload runs as one step of WriteProof, so a result comes back only after that process
  // ends.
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
  // Both restore operations report failure for every path.
  Result<bool> isObjectRestoredAtPath(std::string_view path, TargetConnectionDelegate* delegate) override;
  Result<void> restoreObjectAtPath(std::string_view path, std::uint64_t days, bool* alreadyRestoredOrRestoring,
                                   TargetConnectionDelegate* delegate) override;
  Result<std::uint64_t> freeBytesAtPath(std::string_view path, TargetConnectionDelegate* delegate) override;

 protected:
  // Does not call setUp itself; writeData and createData do so before asking for the steps.
  WriteProof::Steps readBackStepsFor(std::string_view path, TargetConnectionDelegate* delegate) override;

 private:
  // Kept for the whole life of the object, because the secret is read at set-up and the digest
  // rule is looked up for each write.
  Target target_;
  // Filled once by setUp and not replaced afterwards.
  std::unique_ptr<GoogleDrive> googleDrive_;
};

}  // namespace vog
