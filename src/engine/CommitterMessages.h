// CommitterMessages is the byte form of the pipe protocol between the agent
// and the helper program: the requests the helper sends up (one per
// CommitterDelegate call of its engine, plus the job's end) and the replies
// the agent sends down. Both ends encode and decode through this one class,
// so the two sides cannot drift apart. Every writer puts out one whole
// message or reply and flushes once; every reader takes exactly the fields
// of its message. Stateless; a stream belongs to one thread at a time.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "groundwork/io/BufferedInputStream.h"
#include "engine/FilesReadAgain.h"
#include "groundwork/io/BufferedOutputStream.h"
#include "groundwork/shared/Error.h"
#include "repository/BlobKey.h"
#include "repository/Bucket.h"

namespace vog {

class CommitterMessages {
 public:
  // Message types on the up stream (helper to agent).
  enum Type : std::uint32_t {
    kPauseRequested = 1,
    kAddedToTotal = 2,
    kStatusMessageDidChange = 3,
    kAddedToTransferred = 4,
    kSubtractedFromTransferred = 5,
    kHeadBlobKeyDidChange = 6,
    kHeadBlobKeyWasDeleted = 7,
    kBucketCommitterDidSucceed = 8,
    kBucketCommitterDidFail = 9,
    kDidFinish = 10,
    kShouldRetryOnTransientError = 11,
    // Ours, beyond the original eleven: sent after message 8 only when a
    // folder had entries it could not back up, so that every other
    // exchange keeps its exact bytes. No reply. Numbered apart from them,
    // so that 0 and 12 stay unknown types.
    kBucketCommitterCouldNotBackUpItems = 100,
    // Sent after a folder's estimate only when it lists unchanged files to
    // be read again. No reply. Helper and agent of one build only: an
    // older agent does not know it.
    kBucketCommitterWillReadAgain = 101,
    // Sent just before message 11, carrying the error that the retry
    // question is about (message 11 itself carries none). No reply.
    kTransientErrorToRetry = 102,
    // Sent once a folder's backup has read what its estimate listed, before
    // message 8, when it read files again or its estimate listed some: the
    // folder's files read again as the reads found them, which stands for
    // the folder's message 101. No reply. Helper and agent of one build
    // only.
    kBucketCommitterDidReadAgain = 103,
    // Sent after message 8 when the folder's owner should hear of something
    // that happened to it though it was backed up: the folder UUID and the
    // note. No reply. Helper and agent of one build only.
    kBucketCommitterNote = 104,
  };
  // Paths a message 100 may carry; a longer list is refused as damaged.
  static constexpr std::uint32_t kMaxItemPaths = 64;
  // The most items a message 100 can count. The helper records each of them
  // in the folder's commit, as two strings (path and reason) of at least 9
  // bytes each, and no object longer than kMaxReadLength is ever read back:
  // a larger count cannot come from a helper that made the folder's commit.
  // A count above it, or below the number of paths, is refused as damaged.
  static constexpr std::uint64_t kMaxItemCount = BufferedInputStream::kMaxReadLength / 18;

  // What closes the replies to messages 1, 2, 3, 4 and 11.
  struct ReplyTail {
    // The agent's process-wide log level when it answered.
    std::uint32_t logLevel = 0;
    // What the job owner's method returned.
    bool result = false;
    // The owner's error; absent when it gave none.
    std::optional<Error> error;
  };
  struct PauseReply {
    bool paused = false;
    std::optional<std::string> pauseReason;
    ReplyTail tail;
  };
  struct TransferredReply {
    std::uint32_t throttleType = 0;
    std::uint32_t throttleKBPS = 0;
    ReplyTail tail;
  };
  struct TransferredRequest {
    std::uint64_t bytes = 0;
    bool notifyImmediate = false;
  };
  // Message 6 as it travels: SHA-1 texts and their stretched-key flags.
  struct HeadChange {
    Bucket bucket;
    std::optional<std::string> oldHeadSHA1;
    bool oldHeadStretchEncryptionKey = false;
    std::optional<std::string> newHeadSHA1;
    bool newHeadStretchEncryptionKey = false;
    bool rewrite = false;
  };
  struct BucketFailure {
    std::optional<std::string> bucketUUID;
    std::optional<Error> error;
  };
  // Message 100: the folder, how many entries could not be backed up, and
  // the paths of the first few.
  struct ItemsNotBackedUp {
    std::optional<std::string> bucketUUID;
    std::uint64_t count = 0;
    std::vector<std::string> firstPaths;
    // One per path, or none from a helper that sent none.
    std::vector<std::string> firstReasons;
  };
  // Messages 101 and 103: the folder and its files to be read again, or
  // read again.
  struct WillReadAgain {
    std::optional<std::string> bucketUUID;
    FilesReadAgain files;
  };
  // Message 104: the folder and what its owner should hear.
  struct BucketNote {
    std::optional<std::string> bucketUUID;
    std::string note;
  };
  struct Finish {
    bool success = false;
    std::optional<Error> error;
  };

  // ---- Requests, written by the helper (type first, then flushed)
  [[nodiscard]] static Result<void> writePauseRequested(BufferedOutputStream& os);
  [[nodiscard]] static Result<void> writeAddedToTotal(std::uint64_t bytes, BufferedOutputStream& os);
  [[nodiscard]] static Result<void> writeStatusMessageDidChange(std::optional<std::string_view> message,
                                                                BufferedOutputStream& os);
  [[nodiscard]] static Result<void> writeAddedToTransferred(std::uint64_t bytes, bool notifyImmediate,
                                                            BufferedOutputStream& os);
  [[nodiscard]] static Result<void> writeSubtractedFromTransferred(std::uint64_t bytes, BufferedOutputStream& os);
  // An absent old key travels as an absent SHA-1 and NO.
  [[nodiscard]] static Result<void> writeHeadBlobKeyDidChange(const Bucket& bucket, const std::optional<BlobKey>& from,
                                                              const BlobKey& to, bool rewrite,
                                                              BufferedOutputStream& os);
  [[nodiscard]] static Result<void> writeHeadBlobKeyWasDeleted(const Bucket& bucket, BufferedOutputStream& os);
  [[nodiscard]] static Result<void> writeBucketCommitterDidSucceed(std::optional<std::string_view> bucketUUID,
                                                                   BufferedOutputStream& os);
  [[nodiscard]] static Result<void> writeBucketCommitterDidFail(std::optional<std::string_view> bucketUUID,
                                                                const std::optional<Error>& error,
                                                                BufferedOutputStream& os);
  // UInt32 type 100, String folder UUID, UInt64 count, UInt32 number of
  // paths (at most kMaxItemPaths), that many Strings.
  [[nodiscard]] static Result<void> writeBucketCommitterCouldNotBackUpItems(
      std::optional<std::string_view> bucketUUID, std::uint64_t count, const std::vector<std::string>& firstPaths,
      const std::vector<std::string>& firstReasons, BufferedOutputStream& os);
  // UInt32 type 101, String folder UUID, UInt64 count, UInt64 bytes,
  // UInt32 number of reasons (at most kMaxItemPaths), that many String
  // reason and UInt64 count, UInt32 number of paths (at most
  // kMaxItemPaths), that many String path and String reason.
  [[nodiscard]] static Result<void> writeBucketCommitterWillReadAgain(std::optional<std::string_view> bucketUUID,
                                                                      const FilesReadAgain& files,
                                                                      BufferedOutputStream& os);
  // UInt32 type 103, the fields of message 101, then UInt64 count and
  // UInt64 bytes of the files read again whose data had changed.
  [[nodiscard]] static Result<void> writeBucketCommitterDidReadAgain(std::optional<std::string_view> bucketUUID,
                                                                     const FilesReadAgain& files,
                                                                     BufferedOutputStream& os);
  // UInt32 type 104, String folder UUID, String note.
  [[nodiscard]] static Result<void> writeBucketCommitterNote(std::optional<std::string_view> bucketUUID,
                                                             std::string_view note, BufferedOutputStream& os);
  [[nodiscard]] static Result<void> writeDidFinish(bool success, const std::optional<Error>& error,
                                                   BufferedOutputStream& os);
  [[nodiscard]] static Result<void> writeShouldRetryOnTransientError(BufferedOutputStream& os);
  // UInt32 type 101, Error.
  [[nodiscard]] static Result<void> writeTransientErrorToRetry(const Error& error, BufferedOutputStream& os);

  // ---- Requests, read by the agent: the type, then the fields of that type
  [[nodiscard]] static Result<std::uint32_t> readType(BufferedInputStream& is);
  // Types 2 and 5.
  [[nodiscard]] static Result<std::uint64_t> readByteCount(BufferedInputStream& is);
  // Type 3.
  [[nodiscard]] static Result<std::optional<std::string>> readStatusMessage(BufferedInputStream& is);
  [[nodiscard]] static Result<TransferredRequest> readAddedToTransferred(BufferedInputStream& is);
  [[nodiscard]] static Result<HeadChange> readHeadBlobKeyDidChange(BufferedInputStream& is);
  // Type 7.
  [[nodiscard]] static Result<Bucket> readBucket(BufferedInputStream& is);
  // Type 8.
  [[nodiscard]] static Result<std::optional<std::string>> readBucketUUID(BufferedInputStream& is);
  [[nodiscard]] static Result<BucketFailure> readBucketCommitterDidFail(BufferedInputStream& is);
  [[nodiscard]] static Result<ItemsNotBackedUp> readBucketCommitterCouldNotBackUpItems(BufferedInputStream& is);
  [[nodiscard]] static Result<WillReadAgain> readBucketCommitterWillReadAgain(BufferedInputStream& is);
  [[nodiscard]] static Result<WillReadAgain> readBucketCommitterDidReadAgain(BufferedInputStream& is);
  [[nodiscard]] static Result<BucketNote> readBucketCommitterNote(BufferedInputStream& is);
  [[nodiscard]] static Result<Finish> readDidFinish(BufferedInputStream& is);
  // Type 102; absent when the helper sent none.
  [[nodiscard]] static Result<std::optional<Error>> readTransientErrorToRetry(BufferedInputStream& is);

  // The key a head SHA-1 of message 6 stands for: storage type 1, the flag
  // that came with it, not compressed; none for an absent SHA-1. A text that
  // makes no valid key fails with the key constructor's error.
  [[nodiscard]] static Result<std::optional<BlobKey>> headBlobKey(const std::optional<std::string>& sha1,
                                                                  bool stretchEncryptionKey);

  // ---- Replies, written by the agent (flushed once after the last field)
  [[nodiscard]] static Result<void> writePauseReply(bool paused, std::optional<std::string_view> pauseReason,
                                                    const ReplyTail& tail, BufferedOutputStream& os);
  // Messages 2, 3 and 11.
  [[nodiscard]] static Result<void> writeTailReply(const ReplyTail& tail, BufferedOutputStream& os);
  [[nodiscard]] static Result<void> writeTransferredReply(std::uint32_t throttleType, std::uint32_t throttleKBPS,
                                                          const ReplyTail& tail, BufferedOutputStream& os);
  // Message 5: the log level alone.
  [[nodiscard]] static Result<void> writeLogLevelReply(std::uint32_t logLevel, BufferedOutputStream& os);
  // Message 10: one Bool NO.
  [[nodiscard]] static Result<void> writeAcknowledgement(BufferedOutputStream& os);

  // ---- Replies, read by the helper
  [[nodiscard]] static Result<PauseReply> readPauseReply(BufferedInputStream& is);
  [[nodiscard]] static Result<ReplyTail> readTailReply(BufferedInputStream& is);
  [[nodiscard]] static Result<TransferredReply> readTransferredReply(BufferedInputStream& is);
  [[nodiscard]] static Result<std::uint32_t> readLogLevelReply(BufferedInputStream& is);
  // The byte's value is not used.
  [[nodiscard]] static Result<void> readAcknowledgement(BufferedInputStream& is);

 private:
  [[nodiscard]] static Result<void> writeTail(const ReplyTail& tail, BufferedOutputStream& os);
  // The fields of message 101 after its type, without the flush.
  [[nodiscard]] static Result<void> writeFilesReadAgain(std::optional<std::string_view> bucketUUID,
                                                        const FilesReadAgain& files, BufferedOutputStream& os);
  [[nodiscard]] static Result<WillReadAgain> readFilesReadAgain(BufferedInputStream& is);
};

}  // namespace vog
