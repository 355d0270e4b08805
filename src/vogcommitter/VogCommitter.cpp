/*
 * Runs one command of the helper program over two pipes, standard input and standard output. A job
 * reads its parameters, applies them to the process, runs the engine and closes with a finish
 * message that the other side acknowledges; a permission command instead changes the executable's
 * rights and writes a short reply. While a job runs, the engine calls back into this object: each
 * callback writes to the output stream, and those that expect an answer read it before they
 * return, so request and reply stay in step. A failed pipe operation in a callback ends the
 * process, whereas one in a closing reply is only logged.
 */
#include "vogcommitter/VogCommitter.h"

#include <signal.h>
#include <sys/resource.h>
#include <syslog.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include <fmt/format.h>

#include "engine/CommitterMessages.h"
#include "engine/Committer.h"
#include "groundwork/io/BooleanIO.h"
#include "groundwork/io/FDInputStream.h"
#include "groundwork/io/IntegerIO.h"
#include "groundwork/io/StringIO.h"
#include "groundwork/shared/CacheOwnership.h"
#include "groundwork/shared/DescriptorLimit.h"
#include "groundwork/shared/Log.h"
#include "groundwork/shared/LowPriority.h"
#include "groundwork/shared/Try.h"
#include "repository/Bucket.h"
#include "vogcommitter/ExecutablePermissions.h"
#include "vogcommitter/ParentWatchdog.h"

namespace vog {

namespace {

// Lines that are written whatever the log level.
template <class... Args>
void plainLine(fmt::format_string<Args...> format, Args&&... args) {
  const std::string line = fmt::format(format, std::forward<Args>(args)...);
  // The finished text goes through "%s" here and in syslog, because it may hold percent signs from
  // an error description or a command name, which would otherwise be taken as conversions.
  std::fprintf(stderr, "%s\n", line.c_str());
  syslog(LOG_USER | LOG_NOTICE, "%s", line.c_str());
}

// A failure here is only reported: the program goes on with the soft limit it already has.
void raiseOpenFileLimit() {
  if (auto raised = DescriptorLimit::raiseSoftLimitToHardLimit(); !raised) {
    plainLine("{}", raised.error().description());
  }
}

std::string describe(const std::optional<Error>& e) { return e ? e->description() : std::string("(null)"); }

// A name added here also needs its own branch in executeJob, whose last branch treats every name
// other than "commit" and "enforce" as a cleanup.
bool isJobCommand(std::string_view command) {
  return command == "commit" || command == "enforce" || command == "cleanup";
}

// The permission commands' reply: Bool success, String domain, Int32 code,
// String description (absent, 0 and absent on success).
Result<void> writePermissionResult(const Result<void>& result, BufferedOutputStream& os) {
  std::optional<std::string> domain;
  std::optional<std::string> description;
  std::int32_t code = 0;
  if (!result) {
    domain = result.error().domain();
    description = result.error().description();
    code = static_cast<std::int32_t>(result.error().code());
  }
  // The reader takes the four fields by position, so their order and widths are fixed, and all
  // four are written on success too. Nothing is flushed here; both callers do that once their
  // reply is complete.
  VOG_TRYV(BooleanIO::write(result.has_value(), os));
  VOG_TRYV(StringIO::write(domain, os));
  VOG_TRYV(IntegerIO::writeInt32(code, os));
  return StringIO::write(description, os);
}

}  // namespace

VogCommitter::VogCommitter()
    : bis_(std::make_unique<FDInputStream>(STDIN_FILENO, "stdin")), bos_(STDOUT_FILENO) {
  ::signal(SIGPIPE, SIG_IGN);
  raiseOpenFileLimit();
  // No thread may exist before this call. A thread made earlier would not have the parent-death
  // signal blocked, and the default action of a real-time signal ends the process, even when only
  // the parent's spawning thread had ended and the watchdog would have carried on.
  ParentWatchdog::start();
}

VogCommitter::~VogCommitter() = default;

void VogCommitter::execute(const std::string& command, const std::optional<std::string>& path,
                           const std::vector<std::string>& args) {
  (void)args;  // passed on by the entry point, never read
  if (isJobCommand(command)) {
    (void)executeJob(command);
  } else if (command == "setpermissions") {
    runSetPermissions(path.value_or(""));
  } else if (command == "clearpermissions") {
    runClearPermissions(path.value_or(""));
  } else {
    plainLine("unknown command '{}'; exiting", command);
    // _exit runs no destructors and flushes no stdio buffers, so stderr is flushed by hand.
    std::fflush(stderr);
    ::_exit(1);
  }
}

Result<BackupParamSet> VogCommitter::readParameters() {
  VOG_TRY(bps, BackupParamSet::createWithBufferedInputStream(bis_));
  // Set before the lines below, so that the rest of the job logs at the level the agent asked for
  // until a reply brings another one.
  setLogLevel(static_cast<std::uint32_t>(bps.logLevel()));
  if (LowPriority::keptForTests()) {
    plainLine("keeping process priority {} (VOG_TEST_KEEP_PRIORITY)", ::getpriority(PRIO_PROCESS, 0));
  } else {
    plainLine("setting process priority to {}", bps.processPriority());
    if (::setpriority(PRIO_PROCESS, 0, bps.processPriority()) != 0) {
      // errno is copied first, because the logging calls may overwrite it. A refused priority does
      // not stop the job, which then runs at the one it has.
      const int e = errno;
      LogError("setpriority({}) error {}: {}", bps.processPriority(), e, std::strerror(e));
    }
  }
  // Has to happen before the engine runs, so that the owner is known when cache files are made.
  CacheOwnership::shared().setUID(bps.targetUID(), bps.targetGID());
  return bps;
}

Result<void> VogCommitter::executeJob(std::string_view command) {
  VOG_TRY(bps, readParameters());
  Result<void> result;
  {
    // The inner block ends the engine's life before the finish message is sent: whatever its
    // destructor does is over by then, and no callback can follow that message.
    Committer committer(std::move(bps), *this);
    if (command == "commit") {
      result = committer.commit();
    } else if (command == "enforce") {
      result = committer.enforce();
    } else {
      result = committer.removeUnreferencedObjects();
    }
  }
  // The engine's failure travels in this message and not in the return value, which reports only
  // unreadable parameters.
  sendDidFinish(command, result);
  return {};
}

void VogCommitter::sendDidFinish(std::string_view command, const Result<void>& result) {
  std::optional<Error> error;
  if (result) {
    LogDetail("{} succeeded", command);
  } else {
    error = result.error();
    LogError("{} failed: {}", command, result.error().description());
  }
  LogDebug("writing return values to pipe: ret={}, myError={}", result ? "YES" : "NO", describe(error));
  auto sent = CommitterMessages::writeDidFinish(result.has_value(), error, bos_);
  // The acknowledgement is awaited only when the message went out; after a failed write none would
  // come. The job is over at this point, so a broken pipe is logged instead of passed to
  // logAndExit.
  if (sent) sent = CommitterMessages::readAcknowledgement(bis_);
  if (!sent) LogError("error sending didFinish message: {}", sent.error().description());
}

// ---- Permission commands

Result<void> VogCommitter::setPermissionsWithPath(const std::string& path) {
  return ExecutablePermissions::grantReadAccess(path);
}

Result<void> VogCommitter::clearPermissionsWithPath(const std::string& path, std::uint32_t targetUID) {
  return ExecutablePermissions::revokeReadAccess(path, targetUID);
}

void VogCommitter::runSetPermissions(const std::string& path) {
  const Result<void> result = setPermissionsWithPath(path);
  // The process id precedes the result, unlike in the reply of runClearPermissions, and it is sent
  // whether or not the change succeeded.
  Result<void> written = IntegerIO::writeInt32(static_cast<std::int32_t>(::getpid()), bos_);
  if (written) written = writePermissionResult(result, bos_);
  if (written) written = bos_.flush();
  if (!written) LogError("error writing return values to pipe: {}", written.error().description());
  // No acknowledgement is read for this command; the process just stays alive for two seconds
  // after the flush, or after a failed write.
  std::this_thread::sleep_for(std::chrono::seconds(2));
}

void VogCommitter::runClearPermissions(const std::string& path) {
  // The user id comes from the pipe and not from the arguments. If it cannot be read, the file is
  // left untouched and no reply is written.
  auto targetUID = IntegerIO::readUInt32(bis_);
  if (!targetUID) {
    LogError("error reading targetUID from pipe: {}", targetUID.error().description());
    return;
  }
  const Result<void> result = clearPermissionsWithPath(path, *targetUID);
  Result<void> written = writePermissionResult(result, bos_);
  if (written) written = bos_.flush();
  if (written) {
    // Only the arrival of this number matters; its value is not looked at.
    auto ack = IntegerIO::readUInt32(bis_);
    if (!ack) written = fail(ack.error());
  }
  if (!written) LogError("error writing return values to pipe: {}", written.error().description());
}

// ---- Pipe failures

void VogCommitter::logAndExit(const Error& error) {
  plainLine("logAndExit: error={}", error.description());
  // A broken pipe alone does not tell why it broke, so the parent id decides. With 4200 recorded,
  // a getppid of 1 means the agent has gone, while 4200 means it lives and the pipe itself failed.
  if (ParentWatchdog::parentHasGone()) {
    plainLine("ppid {} exited", static_cast<long>(ParentWatchdog::recordedParent()));
    plainLine("parent process exited; vogcommitter exiting.");
  } else {
    plainLine("pipe error (exiting!): {}", error.description());
  }
  std::fflush(stderr);
  ::_exit(1);
}

template <class T>
T VogCommitter::orExit(Result<T> result) {
  // logAndExit never returns, so the dereference below is reached only with a value present.
  if (!result) logAndExit(result.error());
  return std::move(*result);
}

// A Result<void> picks this overload over the template, which could not return a dereferenced
// value for it.
void VogCommitter::orExit(Result<void> result) {
  if (!result) logAndExit(result.error());
}

namespace {

// The answer a reply tail gives the engine; the agent's level comes with it.
Result<void> applyTail(const CommitterMessages::ReplyTail& tail) {
  // Applied before the result is examined, so a refusal changes the log level too.
  setLogLevel(tail.logLevel);
  if (tail.result) return {};
  // A refusal always fails the engine's call; one without an error still
  // needs an error value to carry it.
  return fail(tail.error.value_or(
      Error(VogCommitter::errorDomain(), ErrorCode::General, "missing error information")));
}

}  // namespace

// ---- CommitterDelegate

bool VogCommitter::committerShouldRetryOnTransientError(Error& error) {
  // The error first, so that the owner can tell what is being retried.
  orExit(CommitterMessages::writeTransientErrorToRetry(error, bos_));
  orExit(CommitterMessages::writeShouldRetryOnTransientError(bos_));
  // Two messages are written but one reply is read, which answers both.
  auto tail = orExit(CommitterMessages::readTailReply(bis_));
  setLogLevel(tail.logLevel);
  // applyTail does not fit here, since a "no" is an answer and not a failure. On "no" the agent's
  // error, if it sent one, replaces the engine's; on "yes" the engine's error stays as it was.
  if (!tail.result && tail.error) error = *tail.error;
  return tail.result;
}

Result<PauseAnswer> VogCommitter::committerPauseRequested() {
  orExit(CommitterMessages::writePauseRequested(bos_));
  auto reply = orExit(CommitterMessages::readPauseReply(bis_));
  PauseAnswer answer;
  answer.paused = reply.paused;
  if (reply.pauseReason) answer.pauseReason = *reply.pauseReason;
  // Checked last, but a refusal still wins: the answer filled in above is then dropped and the
  // error returned.
  VOG_TRYV(applyTail(reply.tail));
  return answer;
}

Result<void> VogCommitter::committerAddedToTotal(std::uint64_t bytes) {
  orExit(CommitterMessages::writeAddedToTotal(bytes, bos_));
  return applyTail(orExit(CommitterMessages::readTailReply(bis_)));
}

Result<void> VogCommitter::committerStatusMessageDidChange(const std::string& message) {
  orExit(CommitterMessages::writeStatusMessageDidChange(message, bos_));
  return applyTail(orExit(CommitterMessages::readTailReply(bis_)));
}

Result<void> VogCommitter::committerAddedToTransferred(std::uint64_t bytes, bool notifyImmediate,
                                                       std::optional<HTTPThrottle>* httpThrottle) {
  orExit(CommitterMessages::writeAddedToTransferred(bytes, notifyImmediate, bos_));
  auto reply = orExit(CommitterMessages::readTransferredReply(bis_));
  // A caller that passes null does not want the throttle. Otherwise it is set even when the tail
  // below turns out to be a refusal.
  if (httpThrottle != nullptr) {
    *httpThrottle = HTTPThrottle(static_cast<std::int32_t>(reply.throttleType), reply.throttleKBPS);
  }
  return applyTail(reply.tail);
}

void VogCommitter::committerSubtractedFromTransferred(std::uint64_t bytes) {
  orExit(CommitterMessages::writeSubtractedFromTransferred(bytes, bos_));
  // Although the method returns nothing, a reply is due: a bare log level with no result. Left
  // unread, it would be taken for the start of the next reply.
  setLogLevel(orExit(CommitterMessages::readLogLevelReply(bis_)));
}

void VogCommitter::headBlobKeyForBucket(const Bucket& bucket, const std::optional<BlobKey>& from, const BlobKey& to,
                                        bool rewrite) {
  // From here to the end the callbacks only write. Reading in one of them would block, or take
  // bytes meant for a later reply, unless the agent's side changed with it.
  orExit(CommitterMessages::writeHeadBlobKeyDidChange(bucket, from, to, rewrite, bos_));
}

void VogCommitter::headBlobKeyWasDeletedForBucket(const Bucket& bucket) {
  orExit(CommitterMessages::writeHeadBlobKeyWasDeleted(bucket, bos_));
}

void VogCommitter::bucketCommitterDidSucceedForBucketUUID(const std::string& bucketUUID) {
  orExit(CommitterMessages::writeBucketCommitterDidSucceed(bucketUUID, bos_));
}

void VogCommitter::bucketCommitterDidFailForBucketUUID(const std::string& bucketUUID, const Error& error) {
  // The error passed in is the bucket's and is merely data to send. A failed write cannot be
  // returned to the engine from a void method, so it ends the process.
  orExit(CommitterMessages::writeBucketCommitterDidFail(bucketUUID, error, bos_));
}

void VogCommitter::bucketCommitterCouldNotBackUpItemsForBucketUUID(const std::string& bucketUUID, std::uint64_t count,
                                                                   const std::vector<std::string>& firstPaths,
                                                                   const std::vector<std::string>& firstReasons) {
  orExit(CommitterMessages::writeBucketCommitterCouldNotBackUpItems(bucketUUID, count, firstPaths, firstReasons, bos_));
}

void VogCommitter::bucketCommitterWillReadAgainForBucketUUID(const std::string& bucketUUID,
                                                             const FilesReadAgain& files) {
  orExit(CommitterMessages::writeBucketCommitterWillReadAgain(bucketUUID, files, bos_));
}

void VogCommitter::bucketCommitterDidReadAgainForBucketUUID(const std::string& bucketUUID,
                                                            const FilesReadAgain& files) {
  orExit(CommitterMessages::writeBucketCommitterDidReadAgain(bucketUUID, files, bos_));
}

void VogCommitter::bucketCommitterNoteForBucketUUID(const std::string& bucketUUID, const std::string& note) {
  orExit(CommitterMessages::writeBucketCommitterNote(bucketUUID, note, bos_));
}

}  // namespace vog
