// The RemoteFS of Amazon S3 and S3-compatible destinations, over one
// S3Service made on first use from the Target (its secret is read from the
// keychain then, once per object; a failed set-up is tried again by the next
// operation). Paths are "/<bucket>/<key>"; folders are key prefixes ending in
// "/". Removing or sizing a path covers the object with exactly that key and
// every object below "<path>/", never sibling keys that merely share the
// text. Every write goes through WriteProof: it is stored only once its
// answer shows the bytes whole (its ETag, weak or not, is their MD5; S3
// says it checked the Content-MD5 of an object under a KMS or customer
// key), or the object read back holds them; a write read back whole under
// the same ETag that is no MD5, or any answer that says its object is
// encrypted with a KMS or customer key, shows that the server's ETags are
// no digests (DigestTrust): its listings are then judged by size, and its
// readers check what they read by other means. Not locked: one thread at
// a time, like the connection that owns it.
#pragma once
#include <memory>

#include "destinations/RemoteFS.h"
#include "destinations/Target.h"
#include "groundwork/remote/WriteProof.h"
#include "groundwork/s3/S3Service.h"

namespace vog {

class S3RemoteFS final : public RemoteFS {
 public:
  static constexpr std::string_view kErrorDomain = "RemoteFSErrorDomain";

  // Keeps the record; nothing remote happens.
  explicit S3RemoteFS(Target target);
  ~S3RemoteFS() override;

  // Makes the service unless it exists: the secret (code -25 when its
  // keychain item is missing), the signing provider, the service URL.
  [[nodiscard]] Result<void> setUp();
  // The service once set up, else nullptr.
  S3Service* s3() { return s3_.get(); }

  std::string errorDomain() const override { return std::string(kErrorDomain); }
  Result<void> updateFingerprintWithTargetConnectionDelegate(TargetConnectionDelegate* delegate) override;
  Result<bool> fileExistsAtPathIsDirectory(std::string_view path, bool* isDirectory,
                                           TargetConnectionDelegate* delegate) override;
  Result<bool> fileExistsAtPath(std::string_view path, std::uint64_t* dataSize,
                                TargetConnectionDelegate* delegate) override;
  Result<std::vector<std::string>> contentsOfDirectoryAtPath(std::string_view path,
                                                             TargetConnectionDelegate* delegate) override;
  // Checked against the ETag of a single-part object (its MD5) that is not
  // encrypted with a KMS or customer key; whether the destination's ETags
  // are MD5s at all (DigestTrust) is the caller's to judge.
  Result<Bytes> checkedContentsOfFileAtPath(std::string_view path, TargetConnectionDelegate* delegate,
                                            bool* digestMatched) override;
  Result<VersionedBytes> contentsOfFileAtPathWithVersion(std::string_view path,
                                                         TargetConnectionDelegate* delegate) override;
  Result<VersionedWrite> replaceDataIfVersion(std::span<const std::uint8_t> data, std::string_view path,
                                              const std::optional<std::string>& version,
                                              TargetConnectionDelegate* delegate) override;
  // The MD5 of the bytes, where this server's ETags are digests of them.
  std::optional<std::string> versionOfBytes(std::span<const std::uint8_t> data) const override;
  Result<Bytes> contentsOfFileAtPath(std::string_view path, DataTransferDelegate* dataTransferDelegate,
                                     TargetConnectionDelegate* delegate) override;
  Result<void> writeData(std::span<const std::uint8_t> data, std::string_view path,
                         DataTransferDelegate* dataTransferDelegate, TargetConnectionDelegate* delegate) override;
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
  // Lists every object at or below the path as a folder and hands each to fn.
  template <class Fn>
  Result<void> forEachObjectAtOrBelow(std::string_view path, TargetConnectionDelegate* delegate, Fn fn);
  // What a write's answer says of the bytes stored, for WriteProof.
  WriteProof::Answer answerOf(const S3Service::WriteAnswer& written, std::size_t size) const;
  // The version an ETag names, in the form in which two answers compare
  // ("" for none).
  static std::string versionOf(std::string_view etag);
  // The read-back of a write to the path.
  WriteProof::Steps proofSteps(std::string_view path, TargetConnectionDelegate* delegate);
  // Notes that the server's ETags are no MD5s where an answer for the path
  // says its object is encrypted with a KMS or customer key.
  void noteOwnKey(bool encryptedWithOwnKey, std::string_view path) const;
  // What a stored write shows of the server's ETags: one that is the MD5 of
  // the bytes lets the note that they are none lapse; a write read back
  // whole under the same ETag that is no MD5 makes it (DigestTrust).
  void noteWhatTheProofShows(const WriteProof::Stored& stored, const S3Service::WriteAnswer& written, std::size_t size,
                             std::string_view path) const;

  Target target_;
  std::unique_ptr<S3Service> s3_;
};

}  // namespace vog
