// The RemoteFS of an SFTP destination. It opens the SSH connection on the
// first operation from the destination's endpoint and keychain secret (the
// path of an existing local file is a private key file, any other secret a
// password; the passphrase item is optional), keeps it for later operations,
// and retries transient failures over a new connection after asking the
// TargetConnectionDelegate: at most kMaxAttempts per operation and per
// connect, with pauses growing from 0.5 to at most 5 seconds. A connection
// whose transport failed is dropped at once, whatever the delegate says.
// Whole-file writes go to a temporary file in the temporary folder, named
// "<computer UUID>.<random UUID>" when the target lies in a computer's
// folder, are checked by the size the server gives them (WriteProof: a
// server that stored fewer or more bytes than it took has the write made
// again), and replace the target in one atomic rename where the server offers
// one (SFTPServer::replaceItemAtPath); elsewhere the old file is renamed aside
// first and put back by the next read or existence check that misses it, so
// a reader never finds a partial file and a run killed in between loses
// nothing. A job starts with cleanUpForComputer(), which removes the
// computer's temporaries left by runs that ended before their rename. Reads
// are bounded by the size the server gives and by a ceiling per kind of file
// (readCeilingForPath). Used by one thread at a time; takes no locks.
#pragma once
#include <functional>
#include <memory>
#include <string>

#include "destinations/RemoteFS.h"
#include "destinations/Target.h"
#include "destinations/sftp/SFTPServer.h"
#include "groundwork/remote/WriteProof.h"

namespace vog {

class SFTPRemoteFS final : public RemoteFS {
 public:
  static constexpr std::string_view kErrorDomain = "RemoteFSErrorDomain";
  static constexpr int kMaxAttempts = 6;
  static constexpr std::uint64_t kSmallRecordCeiling = 4 * 1024;
  static constexpr std::uint64_t kRecordCeiling = 16 * 1024 * 1024;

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
  // At the start of a job of the computer: removes its temporaries (no other
  // upload of this computer runs then) and takes the group's and others'
  // rights off its folder, which older versions made readable for all.
  [[nodiscard]] Result<void> cleanUpForComputer(std::string_view computerUUID, TargetConnectionDelegate* delegate);
  // The temporary file for an upload to `path`.
  std::string temporaryPathFor(std::string_view path) const;
  // The most bytes a read of the file at `path` may return, by what the
  // layout keeps there: 4 KiB for a salt or a folder's head, 16 MiB for the
  // computer information, folder configurations, reflog entries and the
  // layout marker, SFTPServer::kMaximumReadLength for objects, packs and
  // anything else.
  static std::uint64_t readCeilingForPath(std::string_view path);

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
  Result<void> createData(std::span<const std::uint8_t> data, std::string_view path,
                          TargetConnectionDelegate* delegate) override;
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
  // What the size the server gives a written temporary says, for WriteProof.
  static WriteProof::Answer answerForStoredSize(std::optional<std::uint64_t> storedSize);
  // One connection attempt; a no-op while connected.
  Result<void> connect(bool updateFingerprint);
  void sleepBeforeRetry();
  // The common loop: connect, run the work, retry transient failures.
  // `retryable` (when given) says whether a failed pass may be repeated.
  template <class T>
  Result<T> run(TargetConnectionDelegate* delegate, const std::function<Result<T>(SFTPServer&)>& work,
                const std::function<bool()>& retryable = nullptr);

  Target target_;
  std::string pathPrefix_;  // the endpoint's path, "" for "/"
  std::string tempDir_;
  std::unique_ptr<SFTPServer> sftpServer_;
  double sleepTime_ = 0.5;
  std::function<void(double)> sleeper_;
};

}  // namespace vog
