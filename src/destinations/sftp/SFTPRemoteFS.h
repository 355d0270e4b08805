// The RemoteFS of an SFTP destination. It opens the SSH connection on the
// first operation from the destination's endpoint and keychain secret (the
// path of an existing local file is a private key file, any other secret a
// password; the passphrase item is optional), keeps it for later operations,
// and retries transient failures over a new connection after asking the
// TargetConnectionDelegate: at most kMaxAttempts per operation and per
// connect, with pauses growing from 0.5 to at most 5 seconds. A connection
// whose transport failed is dropped at once, whatever the delegate says.
// Whole-file writes go to a temporary file in the temporary folder and are
// renamed into place; servers that cannot rename onto an existing file (SFTP
// version 3, OpenSSH included) get the old file removed just before the
// rename, so a reader may briefly find no file, never a partial one. Used by
// one thread at a time; takes no locks.
#pragma once
#include <functional>
#include <memory>
#include <string>

#include "destinations/RemoteFS.h"
#include "destinations/Target.h"
#include "destinations/sftp/SFTPServer.h"

namespace vog {

class SFTPRemoteFS final : public RemoteFS {
 public:
  static constexpr std::string_view kErrorDomain = "RemoteFSErrorDomain";
  static constexpr int kMaxAttempts = 6;

  // Keeps both; nothing remote happens.
  SFTPRemoteFS(Target target, std::string tempDir);
  ~SFTPRemoteFS() override;

  const std::string& tempDir() const { return tempDir_; }
  // The open connection, or nullptr while disconnected.
  SFTPServer* sftpServer() { return sftpServer_.get(); }
  // Tests: how pauses before a retry are slept.
  void setSleeperForTesting(std::function<void(double)> sleeper) { sleeper_ = std::move(sleeper); }

  [[nodiscard]] Result<void> connectWithTargetConnectionDelegate(TargetConnectionDelegate* delegate,
                                                                 bool updateFingerprint = false);
  void disconnect();
  // Moves a file into place: the parent folders are made and an existing
  // target is replaced.
  [[nodiscard]] Result<void> renameObjectAtPath(std::string_view from, std::string_view to,
                                                TargetConnectionDelegate* delegate);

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
  Result<void> writeData(std::span<const std::uint8_t> data, std::string_view path,
                         DataTransferDelegate* dataTransferDelegate, TargetConnectionDelegate* delegate) override;
  Result<void> removeItemAtPath(std::string_view path, TargetConnectionDelegate* delegate) override;
  Result<void> createDirectoryAtPath(std::string_view path, bool withIntermediateDirectories,
                                     TargetConnectionDelegate* delegate) override;
  Result<std::uint64_t> sizeOfItemAtPath(std::string_view path, TargetConnectionDelegate* delegate) override;
  // Streams the records to the receiver; a failure after records were handed
  // over is not retried, so that the receiver never sees one twice.
  Result<void> listObjectsAtPath(std::string_view pathPrefix, ObjectReceiver& receiver,
                                 TargetConnectionDelegate* delegate) override;
  Result<std::vector<std::string>> pathsOfObjectsAtPath(std::string_view pathPrefix,
                                                        TargetConnectionDelegate* delegate) override;
  Result<bool> isObjectRestoredAtPath(std::string_view path, TargetConnectionDelegate* delegate) override;
  Result<void> restoreObjectAtPath(std::string_view path, std::uint64_t days, bool* alreadyRestoredOrRestoring,
                                   TargetConnectionDelegate* delegate) override;
  Result<std::uint64_t> freeBytesAtPath(std::string_view path, TargetConnectionDelegate* delegate) override;

 private:
  // One connection attempt; a no-op while connected.
  Result<void> connect(bool updateFingerprint);
  void sleepBeforeRetry();
  // The common loop: connect, run the work, retry transient failures.
  // `retryable` (when given) says whether a failed pass may be repeated.
  template <class T>
  Result<T> run(TargetConnectionDelegate* delegate, const std::function<Result<T>(SFTPServer&)>& work,
                const std::function<bool()>& retryable = nullptr);

  Target target_;
  std::string tempDir_;
  std::unique_ptr<SFTPServer> sftpServer_;
  double sleepTime_ = 0.5;
  std::function<void(double)> sleeper_;
};

}  // namespace vog
