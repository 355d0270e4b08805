/*
 * Turns the requests and replies that helper and agent exchange over their pipe into fixed
 * sequences of typed fields, and reads them back. A request goes out as its type number, its
 * fields and a flush; the receiver calls readType first and then the reader that matches that
 * number. Nothing on the wire gives a message's length or marks its end, so each writer and its
 * reader must agree field by field. A field added, dropped or moved on one side alone puts every
 * later read on that stream out of step. Replies carry no type number: the helper picks the reply
 * reader by the request it has just sent.
 */
#include "engine/CommitterMessages.h"

#include <algorithm>

#include <fmt/format.h>

#include "groundwork/io/BooleanIO.h"
#include "groundwork/io/IntegerIO.h"
#include "groundwork/io/NSErrorIO.h"
#include "groundwork/io/StringIO.h"
#include "groundwork/shared/Try.h"

namespace vog {

// ---- Requests

Result<void> CommitterMessages::writePauseRequested(BufferedOutputStream& os) {
  VOG_TRYV(IntegerIO::writeUInt32(kPauseRequested, os));
  // The flush pushes the request out of the buffer. Without it the helper could wait for a reply
  // to a request that the agent has not yet received.
  return os.flush();
}

// Has the same payload as message 5, which is why readByteCount serves both. The replies differ,
// though: this one is answered with a tail, read by readTailReply, and message 5 with a bare log
// level.
Result<void> CommitterMessages::writeAddedToTotal(std::uint64_t bytes, BufferedOutputStream& os) {
  VOG_TRYV(IntegerIO::writeUInt32(kAddedToTotal, os));
  VOG_TRYV(IntegerIO::writeUInt64(bytes, os));
  return os.flush();
}

Result<void> CommitterMessages::writeStatusMessageDidChange(std::optional<std::string_view> message,
                                                             BufferedOutputStream& os) {
  VOG_TRYV(IntegerIO::writeUInt32(kStatusMessageDidChange, os));
  VOG_TRYV(StringIO::write(message, os));
  return os.flush();
}

Result<void> CommitterMessages::writeAddedToTransferred(std::uint64_t bytes, bool notifyImmediate,
                                                         BufferedOutputStream& os) {
  VOG_TRYV(IntegerIO::writeUInt32(kAddedToTransferred, os));
  VOG_TRYV(IntegerIO::writeUInt64(bytes, os));
  VOG_TRYV(BooleanIO::write(notifyImmediate, os));
  return os.flush();
}

// The byte count is unsigned, so an amount to take back cannot travel as a negative number in
// message 4 and has a message of its own.
Result<void> CommitterMessages::writeSubtractedFromTransferred(std::uint64_t bytes, BufferedOutputStream& os) {
  VOG_TRYV(IntegerIO::writeUInt32(kSubtractedFromTransferred, os));
  VOG_TRYV(IntegerIO::writeUInt64(bytes, os));
  return os.flush();
}

// Of each key only the SHA-1 and the stretched-key flag are sent. Whatever else a BlobKey holds is
// lost here, and headBlobKey fills it in with fixed values on the other side.
Result<void> CommitterMessages::writeHeadBlobKeyDidChange(const Bucket& bucket, const std::optional<BlobKey>& from,
                                                           const BlobKey& to, bool rewrite,
                                                           BufferedOutputStream& os) {
  VOG_TRYV(IntegerIO::writeUInt32(kHeadBlobKeyDidChange, os));
  VOG_TRYV(bucket.writeTo(os));
  if (from) {
    VOG_TRYV(StringIO::write(from->sha1(), os));
    VOG_TRYV(BooleanIO::write(from->stretchEncryptionKey(), os));
  } else {
    // Both fields are written even without an old key, because readHeadBlobKeyDidChange reads them
    // unconditionally. Leaving them out would make it take the new key's SHA-1 for the old one.
    VOG_TRYV(StringIO::write(std::nullopt, os));
    VOG_TRYV(BooleanIO::write(false, os));
  }
  VOG_TRYV(StringIO::write(to.sha1(), os));
  VOG_TRYV(BooleanIO::write(to.stretchEncryptionKey(), os));
  VOG_TRYV(BooleanIO::write(rewrite, os));
  return os.flush();
}

Result<void> CommitterMessages::writeHeadBlobKeyWasDeleted(const Bucket& bucket, BufferedOutputStream& os) {
  VOG_TRYV(IntegerIO::writeUInt32(kHeadBlobKeyWasDeleted, os));
  VOG_TRYV(bucket.writeTo(os));
  return os.flush();
}

Result<void> CommitterMessages::writeBucketCommitterDidSucceed(std::optional<std::string_view> bucketUUID,
                                                                BufferedOutputStream& os) {
  VOG_TRYV(IntegerIO::writeUInt32(kBucketCommitterDidSucceed, os));
  VOG_TRYV(StringIO::write(bucketUUID, os));
  return os.flush();
}

// The error is optional and its field is written either way, so the reader needs no separate flag
// to know whether one follows.
Result<void> CommitterMessages::writeBucketCommitterDidFail(std::optional<std::string_view> bucketUUID,
                                                             const std::optional<Error>& error,
                                                             BufferedOutputStream& os) {
  VOG_TRYV(IntegerIO::writeUInt32(kBucketCommitterDidFail, os));
  VOG_TRYV(StringIO::write(bucketUUID, os));
  VOG_TRYV(NSErrorIO::write(error, os));
  return os.flush();
}

Result<void> CommitterMessages::writeBucketCommitterCouldNotBackUpItems(std::optional<std::string_view> bucketUUID,
                                                                        std::uint64_t count,
                                                                        const std::vector<std::string>& firstPaths,
                                                                        const std::vector<std::string>& firstReasons,
                                                                        BufferedOutputStream& os) {
  // Only the lists are cut to the limit; count still goes out as the full number. With 100 paths
  // and a count of 100, n is 64 and the message says 100 items, 64 paths. The caller must pass a
  // count that is at least n and at most kMaxItemCount, or the reader refuses the message.
  const std::size_t n = std::min<std::size_t>(firstPaths.size(), kMaxItemPaths);
  VOG_TRYV(IntegerIO::writeUInt32(kBucketCommitterCouldNotBackUpItems, os));
  VOG_TRYV(StringIO::write(bucketUUID, os));
  VOG_TRYV(IntegerIO::writeUInt64(count, os));
  // This one number governs both lists below, so exactly n paths and n reasons must follow it.
  VOG_TRYV(IntegerIO::writeUInt32(static_cast<std::uint32_t>(n), os));
  // The paths go out as one block and the reasons as a second one, unlike messages 101 and 103,
  // where each path is followed directly by its reason. The reader has two loops to match.
  for (std::size_t i = 0; i < n; ++i) VOG_TRYV(StringIO::write(firstPaths[i], os));
  // Then the reasons, one per path (empty where none was given).
  for (std::size_t i = 0; i < n; ++i) {
    // A reasons list shorter than the paths is padded rather than cut short. With 5 paths and 3
    // reasons, indexes 3 and 4 send empty strings, so the reader still finds 5 reasons.
    VOG_TRYV(StringIO::write(i < firstReasons.size() ? std::string_view(firstReasons[i]) : std::string_view(), os));
  }
  return os.flush();
}

Result<void> CommitterMessages::writeBucketCommitterWillReadAgain(std::optional<std::string_view> bucketUUID,
                                                                  const FilesReadAgain& files,
                                                                  BufferedOutputStream& os) {
  VOG_TRYV(IntegerIO::writeUInt32(kBucketCommitterWillReadAgain, os));
  VOG_TRYV(writeFilesReadAgain(bucketUUID, files, os));
  return os.flush();
}

// Reuses the body of message 101 and appends the changed totals behind it. They have to stay last,
// since readFilesReadAgain stops at the end of the shared body and the reader of message 103
// carries on from there.
Result<void> CommitterMessages::writeBucketCommitterDidReadAgain(std::optional<std::string_view> bucketUUID,
                                                                 const FilesReadAgain& files,
                                                                 BufferedOutputStream& os) {
  VOG_TRYV(IntegerIO::writeUInt32(kBucketCommitterDidReadAgain, os));
  VOG_TRYV(writeFilesReadAgain(bucketUUID, files, os));
  VOG_TRYV(IntegerIO::writeUInt64(files.changedCount(), os));
  VOG_TRYV(IntegerIO::writeUInt64(files.changedBytes(), os));
  return os.flush();
}

Result<void> CommitterMessages::writeBucketCommitterNote(std::optional<std::string_view> bucketUUID,
                                                         std::string_view note, BufferedOutputStream& os) {
  VOG_TRYV(IntegerIO::writeUInt32(kBucketCommitterNote, os));
  VOG_TRYV(StringIO::write(bucketUUID, os));
  VOG_TRYV(StringIO::write(note, os));
  return os.flush();
}

// Shared by messages 101 and 103, so a change to these fields alters both and needs the same
// change in readFilesReadAgain. The type must already be written, and the caller flushes once it
// has added its own fields.
Result<void> CommitterMessages::writeFilesReadAgain(std::optional<std::string_view> bucketUUID,
                                                    const FilesReadAgain& files, BufferedOutputStream& os) {
  // The two lists are limited separately, while count and bytes stay the totals for the folder.
  // For 200 files with 3 reasons and 200 listed items, the message carries count 200, 3 reasons
  // and 64 items. The count must not be below the number of items sent, or the reader refuses the
  // message.
  const std::size_t reasons = std::min<std::size_t>(files.reasons().size(), kMaxItemPaths);
  const std::size_t items = std::min<std::size_t>(files.firstItems().size(), kMaxItemPaths);
  VOG_TRYV(StringIO::write(bucketUUID, os));
  VOG_TRYV(IntegerIO::writeUInt64(files.count(), os));
  VOG_TRYV(IntegerIO::writeUInt64(files.bytes(), os));
  VOG_TRYV(IntegerIO::writeUInt32(static_cast<std::uint32_t>(reasons), os));
  for (std::size_t i = 0; i < reasons; ++i) {
    VOG_TRYV(StringIO::write(files.reasons()[i].reason, os));
    VOG_TRYV(IntegerIO::writeUInt64(files.reasons()[i].count, os));
  }
  VOG_TRYV(IntegerIO::writeUInt32(static_cast<std::uint32_t>(items), os));
  for (std::size_t i = 0; i < items; ++i) {
    VOG_TRYV(StringIO::write(files.firstItems()[i].path, os));
    VOG_TRYV(StringIO::write(files.firstItems()[i].reason, os));
  }
  return {};
}

// Success and error are separate fields, and the error is sent whatever success says. The agent
// answers with the single byte that readAcknowledgement takes.
Result<void> CommitterMessages::writeDidFinish(bool success, const std::optional<Error>& error,
                                                BufferedOutputStream& os) {
  VOG_TRYV(IntegerIO::writeUInt32(kDidFinish, os));
  VOG_TRYV(BooleanIO::write(success, os));
  VOG_TRYV(NSErrorIO::write(error, os));
  return os.flush();
}

Result<void> CommitterMessages::writeShouldRetryOnTransientError(BufferedOutputStream& os) {
  VOG_TRYV(IntegerIO::writeUInt32(kShouldRetryOnTransientError, os));
  return os.flush();
}

// No reply comes back for this message, so the helper must not try to read one before it sends
// message 11. A read here would wait for bytes that the agent does not send.
Result<void> CommitterMessages::writeTransientErrorToRetry(const Error& error, BufferedOutputStream& os) {
  VOG_TRYV(IntegerIO::writeUInt32(kTransientErrorToRetry, os));
  VOG_TRYV(NSErrorIO::write(error, os));
  return os.flush();
}

// Hands back the bare number without checking it against Type, so the caller has to deal with
// unknown values. An unknown message cannot be skipped, because nothing in it says how many bytes
// it takes up.
Result<std::uint32_t> CommitterMessages::readType(BufferedInputStream& is) { return IntegerIO::readUInt32(is); }

Result<std::uint64_t> CommitterMessages::readByteCount(BufferedInputStream& is) { return IntegerIO::readUInt64(is); }

Result<std::optional<std::string>> CommitterMessages::readStatusMessage(BufferedInputStream& is) {
  return StringIO::read(is);
}

Result<CommitterMessages::TransferredRequest> CommitterMessages::readAddedToTransferred(BufferedInputStream& is) {
  VOG_TRY(bytes, IntegerIO::readUInt64(is));
  VOG_TRY(immediate, BooleanIO::read(is));
  return TransferredRequest{bytes, immediate};
}

// Leaves the SHA-1s as text and builds no keys. A text that makes no valid key therefore does not
// fail here but later, in headBlobKey, when the whole message has already been taken off the
// stream.
Result<CommitterMessages::HeadChange> CommitterMessages::readHeadBlobKeyDidChange(BufferedInputStream& is) {
  VOG_TRY(bucket, Bucket::createWithBufferedInputStream(is));
  VOG_TRY(oldSHA1, StringIO::read(is));
  VOG_TRY(oldStretch, BooleanIO::read(is));
  VOG_TRY(newSHA1, StringIO::read(is));
  VOG_TRY(newStretch, BooleanIO::read(is));
  VOG_TRY(rewrite, BooleanIO::read(is));
  // The initializers follow the order of the members in HeadChange. Old and new halves have the
  // same types, so swapping them would still compile.
  return HeadChange{std::move(bucket), std::move(oldSHA1), oldStretch, std::move(newSHA1), newStretch, rewrite};
}

Result<Bucket> CommitterMessages::readBucket(BufferedInputStream& is) { return Bucket::createWithBufferedInputStream(is); }

Result<std::optional<std::string>> CommitterMessages::readBucketUUID(BufferedInputStream& is) {
  return StringIO::read(is);
}

Result<CommitterMessages::BucketFailure> CommitterMessages::readBucketCommitterDidFail(BufferedInputStream& is) {
  VOG_TRY(uuid, StringIO::read(is));
  VOG_TRY(error, NSErrorIO::read(is));
  return BucketFailure{std::move(uuid), std::move(error)};
}

// An absent note becomes an empty string, while an absent folder UUID stays absent for the caller
// to see.
Result<CommitterMessages::BucketNote> CommitterMessages::readBucketCommitterNote(BufferedInputStream& is) {
  VOG_TRY(uuid, StringIO::read(is));
  VOG_TRY(note, StringIO::read(is));
  return BucketNote{std::move(uuid), note.value_or("")};
}

Result<CommitterMessages::ItemsNotBackedUp> CommitterMessages::readBucketCommitterCouldNotBackUpItems(
    BufferedInputStream& is) {
  ItemsNotBackedUp items;
  VOG_TRY(uuid, StringIO::read(is));
  items.bucketUUID = std::move(uuid);
  VOG_TRY(count, IntegerIO::readUInt64(is));
  items.count = count;
  VOG_TRY(n, IntegerIO::readUInt32(is));
  // Checked before the loops, since n decides how many strings they read and store. 64 passes and
  // 65 is refused. A refusal leaves the rest of the message unread, so the stream is no longer at
  // the start of a message and cannot be used for the next one.
  if (n > kMaxItemPaths) {
    return fail("CommitterMessagesErrorDomain", ErrorCode::AbsurdLength,
                fmt::format("absurd number of item paths {}", n));
  }
  // The listed paths are the first of the counted items, so there can never be more of them than
  // items. A count of 5 with 5 paths passes, as does 0 with 0; a count of 3 with 5 paths is
  // refused.
  if (count > kMaxItemCount || count < n) {
    return fail("CommitterMessagesErrorDomain", ErrorCode::AbsurdLength,
                fmt::format("absurd item count {} with {} paths", count, n));
  }
  for (std::uint32_t i = 0; i < n; ++i) {
    VOG_TRY(path, StringIO::read(is));
    // An absent string is stored as an empty one instead of being skipped. That keeps both lists
    // at n entries, so firstReasons[i] belongs to firstPaths[i].
    items.firstPaths.push_back(path.value_or(""));
  }
  for (std::uint32_t i = 0; i < n; ++i) {
    VOG_TRY(reason, StringIO::read(is));
    items.firstReasons.push_back(reason.value_or(""));
  }
  return items;
}

// The shared body is the whole message here. Changed totals exist only in message 103.
Result<CommitterMessages::WillReadAgain> CommitterMessages::readBucketCommitterWillReadAgain(BufferedInputStream& is) {
  return readFilesReadAgain(is);
}

Result<CommitterMessages::WillReadAgain> CommitterMessages::readBucketCommitterDidReadAgain(BufferedInputStream& is) {
  // Takes the fields shared with message 101 and leaves the stream at the two changed totals.
  VOG_TRY(read, readFilesReadAgain(is));
  VOG_TRY(changedCount, IntegerIO::readUInt64(is));
  VOG_TRY(changedBytes, IntegerIO::readUInt64(is));
  const FilesReadAgain& files = read.files;
  // The FilesReadAgain is built a second time because the changed totals arrive only after the
  // body from which the first one was made. Moving the UUID out of read does not disturb files,
  // which refers to a different member.
  return WillReadAgain{std::move(read.bucketUUID), FilesReadAgain(files.count(), files.bytes(), files.reasons(),
                                                                  files.firstItems(), changedCount, changedBytes)};
}

Result<CommitterMessages::WillReadAgain> CommitterMessages::readFilesReadAgain(BufferedInputStream& is) {
  VOG_TRY(uuid, StringIO::read(is));
  VOG_TRY(count, IntegerIO::readUInt64(is));
  VOG_TRY(bytes, IntegerIO::readUInt64(is));
  VOG_TRY(reasonCount, IntegerIO::readUInt32(is));
  // The limit on paths also bounds the list of reasons, matching the cut made in
  // writeFilesReadAgain.
  if (reasonCount > kMaxItemPaths) {
    return fail("CommitterMessagesErrorDomain", ErrorCode::AbsurdLength,
                fmt::format("absurd number of reasons {}", reasonCount));
  }
  std::vector<FilesReadAgain::ReasonCount> reasons;
  for (std::uint32_t i = 0; i < reasonCount; ++i) {
    VOG_TRY(reason, StringIO::read(is));
    VOG_TRY(files, IntegerIO::readUInt64(is));
    // Here files is the number of files that share this reason, not a list of them.
    reasons.push_back(FilesReadAgain::ReasonCount{reason.value_or(""), files});
  }
  VOG_TRY(n, IntegerIO::readUInt32(is));
  // Applies the limit and then the same rule as in message 100: no more paths than files. A count
  // of 200 with 64 paths passes, a count of 10 with 12 is refused.
  if (n > kMaxItemPaths || count < n) {
    return fail("CommitterMessagesErrorDomain", ErrorCode::AbsurdLength,
                fmt::format("absurd count {} of files read again with {} paths", count, n));
  }
  std::vector<FilesReadAgain::Item> items;
  for (std::uint32_t i = 0; i < n; ++i) {
    // Path and reason alternate here, so the two reads must stay together in one loop and in this
    // order.
    VOG_TRY(path, StringIO::read(is));
    VOG_TRY(reason, StringIO::read(is));
    items.push_back(FilesReadAgain::Item{path.value_or(""), reason.value_or("")});
  }
  return WillReadAgain{std::move(uuid), FilesReadAgain(count, bytes, std::move(reasons), std::move(items))};
}

Result<CommitterMessages::Finish> CommitterMessages::readDidFinish(BufferedInputStream& is) {
  VOG_TRY(success, BooleanIO::read(is));
  VOG_TRY(error, NSErrorIO::read(is));
  return Finish{success, std::move(error)};
}

Result<std::optional<Error>> CommitterMessages::readTransientErrorToRetry(BufferedInputStream& is) {
  return NSErrorIO::read(is);
}

Result<std::optional<BlobKey>> CommitterMessages::headBlobKey(const std::optional<std::string>& sha1,
                                                              bool stretchEncryptionKey) {
  // No SHA-1 is a valid answer, meaning there was no such head, and so gives a successful empty
  // result rather than a failure.
  if (!sha1) return std::optional<BlobKey>();
  // Message 6 carries neither the storage type nor a compression flag, so both are fixed here. A
  // key that differed in either would come out of the exchange changed.
  VOG_TRY(key, BlobKey::createWithSHA1(*sha1, StorageType::S3, stretchEncryptionKey, false));
  return std::optional<BlobKey>(std::move(key));
}

// ---- Replies

Result<void> CommitterMessages::writeTail(const ReplyTail& tail, BufferedOutputStream& os) {
  // These three fields end several kinds of reply, and readTailReply is their one reader. There is
  // no flush here, so that a reply with fields in front of the tail still goes out with a single
  // flush at its end.
  VOG_TRYV(IntegerIO::writeUInt32(tail.logLevel, os));
  VOG_TRYV(BooleanIO::write(tail.result, os));
  return NSErrorIO::write(tail.error, os);
}

Result<void> CommitterMessages::writePauseReply(bool paused, std::optional<std::string_view> pauseReason,
                                                const ReplyTail& tail, BufferedOutputStream& os) {
  VOG_TRYV(BooleanIO::write(paused, os));
  VOG_TRYV(StringIO::write(pauseReason, os));
  VOG_TRYV(writeTail(tail, os));
  return os.flush();
}

// Adds only the flush to writeTail, for replies that consist of nothing but the tail.
Result<void> CommitterMessages::writeTailReply(const ReplyTail& tail, BufferedOutputStream& os) {
  VOG_TRYV(writeTail(tail, os));
  return os.flush();
}

Result<void> CommitterMessages::writeTransferredReply(std::uint32_t throttleType, std::uint32_t throttleKBPS,
                                                      const ReplyTail& tail, BufferedOutputStream& os) {
  VOG_TRYV(IntegerIO::writeUInt32(throttleType, os));
  VOG_TRYV(IntegerIO::writeUInt32(throttleKBPS, os));
  VOG_TRYV(writeTail(tail, os));
  return os.flush();
}

Result<void> CommitterMessages::writeLogLevelReply(std::uint32_t logLevel, BufferedOutputStream& os) {
  VOG_TRYV(IntegerIO::writeUInt32(logLevel, os));
  return os.flush();
}

Result<void> CommitterMessages::writeAcknowledgement(BufferedOutputStream& os) {
  VOG_TRYV(BooleanIO::write(false, os));
  return os.flush();
}

// Reads a reply that is only a tail, and also the end of the pause and transferred replies. It can
// serve for both because the flush that sets the two writers apart leaves no trace in the bytes.
Result<CommitterMessages::ReplyTail> CommitterMessages::readTailReply(BufferedInputStream& is) {
  VOG_TRY(level, IntegerIO::readUInt32(is));
  VOG_TRY(result, BooleanIO::read(is));
  VOG_TRY(error, NSErrorIO::read(is));
  return ReplyTail{level, result, std::move(error)};
}

// The pause fields come before the tail, so they must be taken off the stream before readTailReply
// is called.
Result<CommitterMessages::PauseReply> CommitterMessages::readPauseReply(BufferedInputStream& is) {
  VOG_TRY(paused, BooleanIO::read(is));
  VOG_TRY(reason, StringIO::read(is));
  VOG_TRY(tail, readTailReply(is));
  return PauseReply{paused, std::move(reason), std::move(tail)};
}

Result<CommitterMessages::TransferredReply> CommitterMessages::readTransferredReply(BufferedInputStream& is) {
  // Type and rate are both UInt32, so reading them in the wrong order would raise no error and
  // merely swap their values.
  VOG_TRY(type, IntegerIO::readUInt32(is));
  VOG_TRY(kbps, IntegerIO::readUInt32(is));
  VOG_TRY(tail, readTailReply(is));
  return TransferredReply{type, kbps, std::move(tail)};
}

Result<std::uint32_t> CommitterMessages::readLogLevelReply(BufferedInputStream& is) {
  return IntegerIO::readUInt32(is);
}

Result<void> CommitterMessages::readAcknowledgement(BufferedInputStream& is) {
  // Takes one raw byte, which relies on the Bool from writeAcknowledgement being one byte long.
  // What matters is that the byte arrives: it tells the helper that the agent has answered message
  // 10.
  VOG_TRYV(is.readByte());
  return {};
}

}  // namespace vog
