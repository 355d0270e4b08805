/*
 * Encodes and decodes the conversation between the side that runs the engine and the side that
 * answers it, over buffered streams. A request is a 32-bit type followed by its fields in a fixed
 * order; readType takes the type, and the caller then picks the reader that fits the rest. Replies
 * carry no type, so the asker must read the kind of reply that belongs to its request. Nothing
 * marks where a field or message ends: writer and reader must agree exactly, and after a failed
 * read the position in the stream can no longer be relied on. The functions keep no state of their
 * own.
 */
#include "agent/CommitterMessages.h"

#include "groundwork/io/BooleanIO.h"
#include "groundwork/io/IntegerIO.h"
#include "groundwork/io/NSErrorIO.h"
#include "groundwork/io/StringIO.h"

namespace vog {

namespace {

// Runs the writes in order and stops at the first failure.
#define VOG_TRY(expr)                         \
  do {                                        \
    if (auto r_ = (expr); !r_) return fail(std::move(r_.error())); \
  } while (0)

}  // namespace

// ---- Requests

Result<void> CommitterMessages::writePauseRequested(BufferedOutputStream& os) {
  // The type is the whole request.
  VOG_TRY(IntegerIO::writeUInt32(kPauseRequested, os));
  // The flush pushes the request out of the buffer; without it the asker could wait for a reply to
  // something never sent. Every complete message here ends this way.
  return os.flush();
}

Result<void> CommitterMessages::writeAddedToTotal(std::uint64_t bytes, BufferedOutputStream& os) {
  VOG_TRY(IntegerIO::writeUInt32(kAddedToTotal, os));
  VOG_TRY(IntegerIO::writeUInt64(bytes, os));
  return os.flush();
}

// A missing message is passed to StringIO as such, not turned into an empty string, and
// readStatusMessage can return it as missing.
Result<void> CommitterMessages::writeStatusMessageDidChange(std::optional<std::string_view> message,
                                                             BufferedOutputStream& os) {
  VOG_TRY(IntegerIO::writeUInt32(kStatusMessageDidChange, os));
  VOG_TRY(StringIO::write(message, os));
  return os.flush();
}

// For 4096 bytes with notifyImmediate set, the stream gets the type, 4096 and true. Once readType
// has taken the type, readAddedToTransferred returns {4096, true}.
Result<void> CommitterMessages::writeAddedToTransferred(std::uint64_t bytes, bool notifyImmediate,
                                                         BufferedOutputStream& os) {
  VOG_TRY(IntegerIO::writeUInt32(kAddedToTransferred, os));
  VOG_TRY(IntegerIO::writeUInt64(bytes, os));
  VOG_TRY(BooleanIO::write(notifyImmediate, os));
  return os.flush();
}

Result<void> CommitterMessages::writeSubtractedFromTransferred(std::uint64_t bytes, BufferedOutputStream& os) {
  VOG_TRY(IntegerIO::writeUInt32(kSubtractedFromTransferred, os));
  VOG_TRY(IntegerIO::writeUInt64(bytes, os));
  return os.flush();
}

// Of each key only the SHA1 and the stretch flag are sent. The order is bucket, old SHA1, old
// flag, new SHA1, new flag, rewrite, and readHeadBlobKeyDidChange depends on it.
Result<void> CommitterMessages::writeHeadBlobKeyDidChange(const Bucket& bucket, const std::optional<BlobKey>& from,
                                                           const BlobKey& to, bool rewrite,
                                                           BufferedOutputStream& os) {
  VOG_TRY(IntegerIO::writeUInt32(kHeadBlobKeyDidChange, os));
  VOG_TRY(bucket.writeTo(os));
  if (from) {
    VOG_TRY(StringIO::write(from->sha1(), os));
    VOG_TRY(BooleanIO::write(from->stretchEncryptionKey(), os));
  } else {
    // With no earlier key, a null string and a placeholder flag still fill both places, because
    // the reader always takes two fields here. Leaving them out would make it read the new key as
    // the old one.
    VOG_TRY(StringIO::write(std::nullopt, os));
    VOG_TRY(BooleanIO::write(false, os));
  }
  VOG_TRY(StringIO::write(to.sha1(), os));
  VOG_TRY(BooleanIO::write(to.stretchEncryptionKey(), os));
  VOG_TRY(BooleanIO::write(rewrite, os));
  return os.flush();
}

Result<void> CommitterMessages::writeHeadBlobKeyWasDeleted(const Bucket& bucket, BufferedOutputStream& os) {
  VOG_TRY(IntegerIO::writeUInt32(kHeadBlobKeyWasDeleted, os));
  VOG_TRY(bucket.writeTo(os));
  return os.flush();
}

Result<void> CommitterMessages::writeBucketCommitterDidSucceed(std::optional<std::string_view> bucketUUID,
                                                                BufferedOutputStream& os) {
  VOG_TRY(IntegerIO::writeUInt32(kBucketCommitterDidSucceed, os));
  VOG_TRY(StringIO::write(bucketUUID, os));
  return os.flush();
}

Result<void> CommitterMessages::writeBucketCommitterDidFail(std::optional<std::string_view> bucketUUID,
                                                             const std::optional<Error>& error,
                                                             BufferedOutputStream& os) {
  VOG_TRY(IntegerIO::writeUInt32(kBucketCommitterDidFail, os));
  VOG_TRY(StringIO::write(bucketUUID, os));
  VOG_TRY(NSErrorIO::write(error, os));
  return os.flush();
}

// The error field is written whether or not the job succeeded, so the reader needs no branch on
// the flag.
Result<void> CommitterMessages::writeDidFinish(bool success, const std::optional<Error>& error,
                                                BufferedOutputStream& os) {
  VOG_TRY(IntegerIO::writeUInt32(kDidFinish, os));
  VOG_TRY(BooleanIO::write(success, os));
  VOG_TRY(NSErrorIO::write(error, os));
  return os.flush();
}

// The error in question is not sent, so the receiver has to decide without it.
Result<void> CommitterMessages::writeShouldRetryOnTransientError(BufferedOutputStream& os) {
  VOG_TRY(IntegerIO::writeUInt32(kShouldRetryOnTransientError, os));
  return os.flush();
}

// Passes on whatever number arrives; recognising an unknown type is left to the caller.
Result<std::uint32_t> CommitterMessages::readType(BufferedInputStream& is) { return IntegerIO::readUInt32(is); }

// Fits the body of both requests that carry a lone byte count: added to total and subtracted from
// transferred.
Result<std::uint64_t> CommitterMessages::readByteCount(BufferedInputStream& is) { return IntegerIO::readUInt64(is); }

// Two levels of absence: a failed Result means the read failed, while an empty optional inside a
// good Result means that a null string was sent.
Result<std::optional<std::string>> CommitterMessages::readStatusMessage(BufferedInputStream& is) {
  return StringIO::read(is);
}

Result<CommitterMessages::TransferredRequest> CommitterMessages::readAddedToTransferred(BufferedInputStream& is) {
  auto bytes = IntegerIO::readUInt64(is);
  if (!bytes) return fail(bytes.error());
  auto immediate = BooleanIO::read(is);
  if (!immediate) return fail(immediate.error());
  return TransferredRequest{*bytes, *immediate};
}

// Returns the SHA1s as optional strings and builds no keys; headBlobKey turns each one, with its
// flag, into a key.
Result<CommitterMessages::HeadChange> CommitterMessages::readHeadBlobKeyDidChange(BufferedInputStream& is) {
  auto bucket = Bucket::createWithBufferedInputStream(is);
  if (!bucket) return fail(bucket.error());
  auto oldSHA1 = StringIO::read(is);
  if (!oldSHA1) return fail(oldSHA1.error());
  auto oldStretch = BooleanIO::read(is);
  if (!oldStretch) return fail(oldStretch.error());
  auto newSHA1 = StringIO::read(is);
  if (!newSHA1) return fail(newSHA1.error());
  auto newStretch = BooleanIO::read(is);
  if (!newStretch) return fail(newStretch.error());
  auto rewrite = BooleanIO::read(is);
  if (!rewrite) return fail(rewrite.error());
  return HeadChange{std::move(*bucket), std::move(*oldSHA1), *oldStretch, std::move(*newSHA1), *newStretch, *rewrite};
}

// Reads the body of a deleted-head request, which is the bucket alone.
Result<Bucket> CommitterMessages::readBucket(BufferedInputStream& is) { return Bucket::createWithBufferedInputStream(is); }

Result<std::optional<std::string>> CommitterMessages::readBucketUUID(BufferedInputStream& is) {
  return StringIO::read(is);
}

Result<CommitterMessages::BucketFailure> CommitterMessages::readBucketCommitterDidFail(BufferedInputStream& is) {
  auto uuid = StringIO::read(is);
  if (!uuid) return fail(uuid.error());
  // Two errors meet here: error.error() says that reading failed, whereas *error is the folder's
  // own error as sent, possibly none.
  auto error = NSErrorIO::read(is);
  if (!error) return fail(error.error());
  return BucketFailure{std::move(*uuid), std::move(*error)};
}

// A job that failed still gives a good Result here, with success false inside the Finish; only a
// broken read fails.
Result<CommitterMessages::Finish> CommitterMessages::readDidFinish(BufferedInputStream& is) {
  auto success = BooleanIO::read(is);
  if (!success) return fail(success.error());
  auto error = NSErrorIO::read(is);
  if (!error) return fail(error.error());
  return Finish{*success, std::move(*error)};
}

// Rebuilds a key from the two values that travelled. The storage type is S3 and the last argument
// false whatever the sender's key had, so those properties do not survive the trip.
Result<std::optional<BlobKey>> CommitterMessages::headBlobKey(const std::optional<std::string>& sha1,
                                                              bool stretchEncryptionKey) {
  // No SHA1 means no key, which is a success; a SHA1 that createWithSHA1 rejects is a failure.
  if (!sha1) return std::optional<BlobKey>();
  auto key = BlobKey::createWithSHA1(*sha1, StorageType::S3, stretchEncryptionKey, false);
  if (!key) return fail(key.error());
  return std::optional<BlobKey>(std::move(*key));
}

// ---- Replies

Result<void> CommitterMessages::writeTail(const ReplyTail& tail, BufferedOutputStream& os) {
  // Does not flush, because the tail is the last part of a longer reply and the callers flush once
  // it is complete. The log level comes first, so each reply with a tail also tells the asker the
  // current level.
  VOG_TRY(IntegerIO::writeUInt32(tail.logLevel, os));
  VOG_TRY(BooleanIO::write(tail.result, os));
  return NSErrorIO::write(tail.error, os);
}

// The pause fields go ahead of the tail, the order in which readPauseReply takes them.
Result<void> CommitterMessages::writePauseReply(bool paused, std::optional<std::string_view> pauseReason,
                                                const ReplyTail& tail, BufferedOutputStream& os) {
  VOG_TRY(BooleanIO::write(paused, os));
  VOG_TRY(StringIO::write(pauseReason, os));
  VOG_TRY(writeTail(tail, os));
  return os.flush();
}

// For requests whose answer needs nothing beyond the tail; readTailReply reads it.
Result<void> CommitterMessages::writeTailReply(const ReplyTail& tail, BufferedOutputStream& os) {
  VOG_TRY(writeTail(tail, os));
  return os.flush();
}

// Both throttle numbers are sent as given, with no check of their range or of whether they fit
// together.
Result<void> CommitterMessages::writeTransferredReply(std::uint32_t throttleType, std::uint32_t throttleKBPS,
                                                      const ReplyTail& tail, BufferedOutputStream& os) {
  VOG_TRY(IntegerIO::writeUInt32(throttleType, os));
  VOG_TRY(IntegerIO::writeUInt32(throttleKBPS, os));
  VOG_TRY(writeTail(tail, os));
  return os.flush();
}

// Carries neither result nor error, so this reply cannot express a refusal.
Result<void> CommitterMessages::writeLogLevelReply(std::uint32_t logLevel, BufferedOutputStream& os) {
  VOG_TRY(IntegerIO::writeUInt32(logLevel, os));
  return os.flush();
}

// Only the arrival counts: the value is fixed and readAcknowledgement discards it.
Result<void> CommitterMessages::writeAcknowledgement(BufferedOutputStream& os) {
  VOG_TRY(BooleanIO::write(false, os));
  return os.flush();
}

// Reads a whole tail-only reply and also the end of the two longer ones. An answer of false with
// an error is still a good read; the caller must look at result and error in the returned tail.
Result<CommitterMessages::ReplyTail> CommitterMessages::readTailReply(BufferedInputStream& is) {
  auto level = IntegerIO::readUInt32(is);
  if (!level) return fail(level.error());
  auto result = BooleanIO::read(is);
  if (!result) return fail(result.error());
  auto error = NSErrorIO::read(is);
  if (!error) return fail(error.error());
  return ReplyTail{*level, *result, std::move(*error)};
}

Result<CommitterMessages::PauseReply> CommitterMessages::readPauseReply(BufferedInputStream& is) {
  auto paused = BooleanIO::read(is);
  if (!paused) return fail(paused.error());
  auto reason = StringIO::read(is);
  if (!reason) return fail(reason.error());
  // The tail can be read only after both pause fields have been consumed.
  auto tail = readTailReply(is);
  if (!tail) return fail(tail.error());
  return PauseReply{*paused, std::move(*reason), std::move(*tail)};
}

// Mirrors writeTransferredReply: type, rate, then tail. The numbers are returned unchecked, so
// interpreting them is up to the caller.
Result<CommitterMessages::TransferredReply> CommitterMessages::readTransferredReply(BufferedInputStream& is) {
  auto type = IntegerIO::readUInt32(is);
  if (!type) return fail(type.error());
  auto kbps = IntegerIO::readUInt32(is);
  if (!kbps) return fail(kbps.error());
  auto tail = readTailReply(is);
  if (!tail) return fail(tail.error());
  return TransferredReply{*type, *kbps, std::move(*tail)};
}

Result<std::uint32_t> CommitterMessages::readLogLevelReply(BufferedInputStream& is) {
  return IntegerIO::readUInt32(is);
}

Result<void> CommitterMessages::readAcknowledgement(BufferedInputStream& is) {
  // Takes one raw byte instead of decoding a boolean, so it depends on BooleanIO writing exactly
  // one byte; a wider encoding would leave the remainder to be read as the next message.
  auto ack = is.readByte();
  if (!ack) return fail(ack.error());
  return {};
}

#undef VOG_TRY

}  // namespace vog
