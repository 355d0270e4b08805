// VogCommitter is the core of the helper program: it reads one job's
// parameters from standard input, runs the engine on the main thread with
// itself as the engine's CommitterDelegate, turns every delegate call into a
// message on standard output and every answer read back into the call's
// result, and reports the job's end as message 10. It also carries out the
// two permission commands that give the program (and take back) the right
// to read every file. One per process; the delegate methods are called from
// the engine's one thread and never concurrently, so no lock is taken. A
// lost agent ends the process (failed pipe operation or the watchdog).
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/BackupParamSet.h"
#include "engine/CommitterDelegate.h"
#include "groundwork/io/BufferedInputStream.h"
#include "groundwork/io/BufferedOutputStream.h"
#include "groundwork/shared/Error.h"

namespace vog {

class VogCommitter : public CommitterDelegate {
 public:
  static constexpr std::string_view errorDomain() { return "VogCommitterErrorDomain"; }
  // What "setpermissions" gives the program: read and search every file.
  static constexpr std::string_view kReadCapability = "cap_dac_read_search+ep";

  // Streams on descriptors 0 ("stdin") and 1. Also prepares the process:
  // ignores SIGPIPE (a lost agent then shows as a failed write), raises the
  // soft limit of open files to the hard one (a deep folder walk holds many)
  // and starts the parent watchdog. Make it first thing in main.
  VogCommitter();
  ~VogCommitter() override;
  VogCommitter(const VogCommitter&) = delete;
  VogCommitter& operator=(const VogCommitter&) = delete;

  // The entry point's one call: the command (first argument), a path
  // (second argument, for the permission commands) and the rest (unused).
  // Returns, or exits the process with status 1 for an unknown command.
  void execute(const std::string& command, const std::optional<std::string>& path,
               const std::vector<std::string>& args);
  // Runs "commit", "enforce" or "cleanup" and sends message 10. Fails only
  // when the parameters cannot be read; nothing more is sent then.
  [[nodiscard]] Result<void> executeJob(std::string_view command);

  // The steps of a job, for callers that run something else than the engine
  // between them. Reads the parameters and applies them to the process: log
  // level, scheduling priority, owner of cache files.
  [[nodiscard]] Result<BackupParamSet> readParameters();
  // Logs the outcome, sends message 10 and reads the acknowledgement;
  // failures are only logged.
  void sendDidFinish(std::string_view command, const Result<void>& result);

  // The permission commands; both act only on this program's own executable
  // file and need root.
  [[nodiscard]] Result<void> setPermissionsWithPath(const std::string& path);
  [[nodiscard]] Result<void> clearPermissionsWithPath(const std::string& path, std::uint32_t targetUID);

  // CommitterDelegate: each call is one message; calls with a result wait
  // for the agent's reply.
  bool committerShouldRetryOnTransientError(Error& error) override;
  [[nodiscard]] Result<PauseAnswer> committerPauseRequested() override;
  [[nodiscard]] Result<void> committerAddedToTotal(std::uint64_t bytes) override;
  [[nodiscard]] Result<void> committerStatusMessageDidChange(const std::string& message) override;
  [[nodiscard]] Result<void> committerAddedToTransferred(std::uint64_t bytes, bool notifyImmediate,
                                                         std::optional<HTTPThrottle>* httpThrottle) override;
  void committerSubtractedFromTransferred(std::uint64_t bytes) override;
  void headBlobKeyForBucket(const Bucket& bucket, const std::optional<BlobKey>& from, const BlobKey& to,
                            bool rewrite) override;
  void headBlobKeyWasDeletedForBucket(const Bucket& bucket) override;
  void bucketCommitterDidSucceedForBucketUUID(const std::string& bucketUUID) override;
  void bucketCommitterDidFailForBucketUUID(const std::string& bucketUUID, const Error& error) override;
  void bucketCommitterCouldNotBackUpItemsForBucketUUID(const std::string& bucketUUID, std::uint64_t count,
                                                       const std::vector<std::string>& firstPaths,
                                                       const std::vector<std::string>& firstReasons = {}) override;
  void bucketCommitterWillReadAgainForBucketUUID(const std::string& bucketUUID, const FilesReadAgain& files) override;
  void bucketCommitterDidReadAgainForBucketUUID(const std::string& bucketUUID, const FilesReadAgain& files) override;
  void bucketCommitterNoteForBucketUUID(const std::string& bucketUUID, const std::string& note) override;

  // Ends the process after a failed pipe operation, saying whether the
  // agent has gone or the pipe failed under a living agent.
  [[noreturn]] void logAndExit(const Error& error);

 private:
  // The value of a pipe operation, or the end of the process.
  template <class T>
  T orExit(Result<T> result);
  void orExit(Result<void> result);

  void runSetPermissions(const std::string& path);
  void runClearPermissions(const std::string& path);

  BufferedInputStream bis_;
  BufferedOutputStream bos_;
};

}  // namespace vog
