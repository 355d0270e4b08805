/*
 * Runs one job as a conversation over two pipes. execute() starts the helper; runVogCommitter()
 * sends the parameters, then reads a message type, lets serveRequest() read the rest and answer,
 * and repeats until the end message. The helper drives the exchange; after the parameters this
 * side writes only replies and a last acknowledgement. An error returned by the owner travels to
 * the helper inside a reply and does not stop the loop, while a failed read or write or an unknown
 * message does. execute() reports a lost pipe as a crash when the helper has also exited.
 */
#include "agent/VogCommitterExecutor.h"

#include <cerrno>
#include <filesystem>
#include <limits>

#include <fmt/format.h>

#include "engine/CommitterMessages.h"
#include "groundwork/io/BufferedInputStream.h"
#include "groundwork/io/BufferedOutputStream.h"
#include "groundwork/io/FDInputStream.h"
#include "groundwork/io/FDOutputStream.h"
#include "groundwork/shared/ExePath.h"
#include "groundwork/shared/Log.h"
#include "groundwork/shared/Try.h"
#include "repository/Bucket.h"

namespace vog {

namespace {

constexpr std::string_view kBackupWorkerErrorDomain = "BackupWorkerErrorDomain";

// How long a helper whose pipe just ended gets to be gone before we call it
// still running: its descriptors close a moment before the process ends.
constexpr std::chrono::milliseconds kExitWait{3000};

// Read afresh for each reply that carries it, so that a level changed during the job reaches the
// helper with the next one.
std::uint32_t replyLogLevel() { return static_cast<std::uint32_t>(currentLogLevel()); }

CommitterMessages::ReplyTail tailFor(const Result<void>& result) {
  CommitterMessages::ReplyTail tail;
  tail.logLevel = replyLogLevel();
  tail.result = result.has_value();
  if (!result) tail.error = result.error();
  return tail;
}

// The ways a helper's death shows on the pipe: the end of its output, or a
// write into a pipe nobody reads any more.
bool isPipeLossError(const Error& e) {
  if (e.code() == ErrorCode::EndOfStream) return true;
  return (e.domain() == kUnixErrorDomain || e.domain() == kPOSIXErrorDomain) && e.code() == EPIPE;
}

std::string describe(const std::optional<Error>& e) { return e ? e->description() : std::string("(null)"); }

}  // namespace

std::string VogCommitterExecutor::defaultHelperPath() {
  auto exe = ExePath::exePath();
  if (!exe) {
    // No guess (a relative name would be looked up in the working folder):
    // the launch then fails with a clear error.
    LogError("cannot find the helper program: {}", exe.error().description());
    return {};
  }
  return (std::filesystem::path(*exe).parent_path() / std::string(kHelperName)).string();
}

VogCommitterExecutor::VogCommitterExecutor(BackupParamSet bps, CommitterDelegate& delegate)
    : VogCommitterExecutor(std::move(bps), delegate, defaultHelperPath()) {}

VogCommitterExecutor::VogCommitterExecutor(BackupParamSet bps, CommitterDelegate& delegate, std::string helperPath)
    : bps_(std::move(bps)), committerDelegate_(delegate), helperPath_(std::move(helperPath)) {}

CommitterJobResult VogCommitterExecutor::execute(std::string_view command) {
  if (!task_.hasOutputPipe()) {
    return std::unexpected(Error(errorDomain(), ErrorCode::General, "error creating output pipe"));
  }
  if (!task_.hasInputPipe()) {
    return std::unexpected(Error(errorDomain(), ErrorCode::General, "error creating input pipe"));
  }
  LogDebug("launching {}", helperPath_);
  if (auto launched = task_.launch(helperPath_, {std::string(command)}); !launched) {
    LogError("failed to launch {}: {}", helperPath_, launched.error().description());
    return std::unexpected(Error(kBackupWorkerErrorDomain, ErrorCode::General, launched.error().description()));
  }

  // Set only after a successful launch, so the early returns above have nothing to clear.
  if (runningHelper_ != nullptr) runningHelper_->set(&task_);
  CommitterJobResult result;
  {
    FDOutputStream toHelper(task_.inputFD());
    BufferedOutputStream bos(toHelper);
    BufferedInputStream bis(std::make_unique<FDInputStream>(task_.outputFD(), "vogcommitter stdout"));
    result = runVogCommitter(bis, bos);
    LogDebug("runVogCommitter: returned {}", result ? "YES" : "NO");
  }
  // A pipe error alone does not prove a crash, so the helper must also be gone within three
  // seconds. The pipe error is then kept as the underlying one; if the helper is still running, it
  // stays the result itself.
  if (!result && result.error() && isPipeLossError(*result.error()) && task_.hasExited(kExitWait)) {
    result = std::unexpected(
        Error(errorDomain(), kErrorHelperCrashed, "helper process crashed").withUnderlyingError(*result.error()));
  }
  // Comes before terminate(), so that a signal() from another thread cannot overlap with it.
  if (runningHelper_ != nullptr) runningHelper_->clear();
  task_.terminate();
  return result;
}

CommitterJobResult VogCommitterExecutor::runVogCommitter(BufferedInputStream& bis, BufferedOutputStream& bos) {
  VOG_TRYV(bps_.writeTo(bos));
  // Without the flush the parameters could stay in the buffer while both sides wait for each other
  // to write.
  VOG_TRYV(bos.flush());

  for (;;) {
    VOG_TRY(type, CommitterMessages::readType(bis));
    // The end message has a body too; it is read after the loop.
    if (type == CommitterMessages::kDidFinish) break;
    VOG_TRYV(serveRequest(type, bis, bos));
  }

  VOG_TRY(finish, CommitterMessages::readDidFinish(bis));
  // Written for a success and a failure alike, before the outcome is looked at. If it cannot be
  // written, the job fails even when the helper reported success.
  if (auto ack = CommitterMessages::writeAcknowledgement(bos); !ack) {
    LogError("error writing acknowledgement byte to pipe");
    return std::unexpected(ack.error());
  }
  if (finish.success) return {};
  LogError("error from vogcommitter: {}", describe(finish.error));
  return std::unexpected(std::move(finish.error));
}

// Each case must read the whole body of its message, or the next readType() would take the
// leftover bytes for a type. Whether a reply is written depends on the type: the head, bucket
// committer and transient error messages get none, the others get one. A reply too many or too few
// would put the two sides out of step.
Result<void> VogCommitterExecutor::serveRequest(std::uint32_t type, BufferedInputStream& bis,
                                                BufferedOutputStream& bos) {
  using M = CommitterMessages;
  switch (type) {
    // Nothing more is read for this message. reason is a view that may point into answer, so the
    // reply has to be written while answer still exists.
    case M::kPauseRequested: {
      auto answer = committerDelegate_.committerPauseRequested();
      bool paused = false;
      std::optional<std::string_view> reason;
      Result<void> result;
      if (answer) {
        paused = answer->paused;
        reason = answer->pauseReason;
      } else {
        result = std::unexpected(answer.error());
      }
      return M::writePauseReply(paused, reason, tailFor(result), bos);
    }
    case M::kAddedToTotal: {
      VOG_TRY(bytes, M::readByteCount(bis));
      return M::writeTailReply(tailFor(committerDelegate_.committerAddedToTotal(bytes)), bos);
    }
    case M::kStatusMessageDidChange: {
      VOG_TRY(message, M::readStatusMessage(bis));
      return M::writeTailReply(tailFor(committerDelegate_.committerStatusMessageDidChange(message.value_or(""))),
                               bos);
    }
    case M::kAddedToTransferred: {
      VOG_TRY(request, M::readAddedToTransferred(bis));
      // The owner may fill this during the call; if it does not, both throttle fields go out as 0.
      std::optional<HTTPThrottle> throttle;
      auto result = committerDelegate_.committerAddedToTransferred(request.bytes, request.notifyImmediate, &throttle);
      std::uint32_t throttleType = 0;
      std::uint32_t throttleKBPS = 0;
      if (throttle) {
        throttleType = static_cast<std::uint32_t>(throttle->throttleType());
        // The field has 32 bits. A larger rate is sent as 4294967295; a bare cast of 4294967296
        // would send 0.
        throttleKBPS = static_cast<std::uint32_t>(
            std::min<std::uint64_t>(throttle->throttleKBPS(), std::numeric_limits<std::uint32_t>::max()));
      }
      return M::writeTransferredReply(throttleType, throttleKBPS, tailFor(result), bos);
    }
    case M::kSubtractedFromTransferred: {
      VOG_TRY(bytes, M::readByteCount(bis));
      // No result is taken from this call, so the reply holds just the log level.
      committerDelegate_.committerSubtractedFromTransferred(bytes);
      return M::writeLogLevelReply(replyLogLevel(), bos);
    }
    case M::kHeadBlobKeyDidChange: {
      VOG_TRY(change, M::readHeadBlobKeyDidChange(bis));
      VOG_TRY(from, M::headBlobKey(change.oldHeadSHA1, change.oldHeadStretchEncryptionKey));
      VOG_TRY(to, M::headBlobKey(change.newHeadSHA1, change.newHeadStretchEncryptionKey));
      // from may be empty and is passed on so; to is dereferenced below, so an empty one ends the
      // job here.
      if (!to) return fail(errorDomain(), ErrorCode::General, "head change without a new head");
      committerDelegate_.headBlobKeyForBucket(change.bucket, from, *to, change.rewrite);
      return {};
    }
    case M::kHeadBlobKeyWasDeleted: {
      VOG_TRY(bucket, M::readBucket(bis));
      committerDelegate_.headBlobKeyWasDeletedForBucket(bucket);
      return {};
    }
    case M::kBucketCommitterDidSucceed: {
      VOG_TRY(uuid, M::readBucketUUID(bis));
      committerDelegate_.bucketCommitterDidSucceedForBucketUUID(uuid.value_or(""));
      return {};
    }
    case M::kBucketCommitterDidFail: {
      VOG_TRY(failure, M::readBucketCommitterDidFail(bis));
      // The owner's method needs an error; a helper that sent none gets the
      // worker's own wording for that case.
      const Error error =
          failure.error.value_or(Error(kBackupWorkerErrorDomain, ErrorCode::General, "Unknown folder backup error"));
      committerDelegate_.bucketCommitterDidFailForBucketUUID(failure.bucketUUID.value_or(""), error);
      return {};
    }
    case M::kBucketCommitterCouldNotBackUpItems: {
      VOG_TRY(items, M::readBucketCommitterCouldNotBackUpItems(bis));
      committerDelegate_.bucketCommitterCouldNotBackUpItemsForBucketUUID(items.bucketUUID.value_or(""), items.count,
                                                                         items.firstPaths, items.firstReasons);
      return {};
    }
    case M::kBucketCommitterWillReadAgain: {
      VOG_TRY(reread, M::readBucketCommitterWillReadAgain(bis));
      committerDelegate_.bucketCommitterWillReadAgainForBucketUUID(reread.bucketUUID.value_or(""), reread.files);
      return {};
    }
    case M::kBucketCommitterDidReadAgain: {
      VOG_TRY(reread, M::readBucketCommitterDidReadAgain(bis));
      committerDelegate_.bucketCommitterDidReadAgainForBucketUUID(reread.bucketUUID.value_or(""), reread.files);
      return {};
    }
    case M::kBucketCommitterNote: {
      VOG_TRY(note, M::readBucketCommitterNote(bis));
      committerDelegate_.bucketCommitterNoteForBucketUUID(note.bucketUUID.value_or(""), note.note);
      return {};
    }
    case M::kTransientErrorToRetry: {
      VOG_TRY(error, M::readTransientErrorToRetry(bis));
      // Only kept here, with no reply; a second one before the question replaces the first.
      transientError_ = std::move(error);
      return {};
    }
    case M::kShouldRetryOnTransientError: {
      // The owner is asked with the error that came just before (a helper
      // that sent none leaves a placeholder); the reply carries an error
      // only when the owner put one in.
      const Error asked =
          transientError_.value_or(Error(errorDomain(), ErrorCode::General, "an error the helper did not name"));
      // Used up by this question, so that a later one without its own error does not get this one
      // again.
      transientError_.reset();
      // A copy for the owner to change. Comparing it with asked afterwards shows whether the owner
      // put in its own; with retry true no error is sent in either case.
      Error error = asked;
      const bool retry = committerDelegate_.committerShouldRetryOnTransientError(error);
      CommitterMessages::ReplyTail tail{replyLogLevel(), retry, std::nullopt};
      if (!retry && !(error == asked)) tail.error = error;
      return M::writeTailReply(tail, bos);
    }
    // The length of an unknown message's body is not known here, so it cannot be skipped and the
    // job ends.
    default:
      return fail(errorDomain(), ErrorCode::General, fmt::format("unexpected message type {}", type));
  }
}

}  // namespace vog
