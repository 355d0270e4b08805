// The pipe protocol's bytes: every request and every reply written out and
// compared with its documented layout, then read back.
#include <gtest/gtest.h>

#include <functional>
#include <limits>

#include "engine/CommitterMessages.h"
#include "groundwork/io/BufferedInputStream.h"
#include "groundwork/io/BufferedOutputStream.h"
#include "groundwork/io/DataInputStream.h"
#include "groundwork/shared/StringExtra.h"
#include "support/ResultAssertions.h"

namespace vog {
namespace {

using M = CommitterMessages;

// Builds the target from fixed values alone, so two calls serialise alike. The endpoint literal
// has to parse, as value() is taken without a check.
Target protocolTarget() {
  return Target("2C3C6F7C-8A55-4D0B-9A0E-0F3B7A1D2E4F",
                EndpointURL::createWithString("https://AKIAEXAMPLE@s3.amazonaws.com/my-bucket").value(),
                TargetSchedule(1, 0, 0, 3, 24, false, 0, 0), false);
}

// The tests build one bucket for the writer and another for the expected bytes, so every value
// here is fixed. A random UUID would make the two differ.
Bucket makeBucket() {
  return Bucket(protocolTarget(), std::string("0E4D6A3C-5B8F-4C1D-9A2E-7F6B5C4D3E21"), std::string("Documents"),
                std::string("5A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D"), std::string("/home/someone/Documents"),
                std::string("/"), StorageType::S3);
}

// The tests compare this text and not the bytes, so a mismatch prints readably. Expected literals
// therefore need lower-case digits without separators, as in "fffffffffffffff4".
std::string hex(const Bytes& b) { return StringExtra::hexStringWithData(b); }

// A present String field: 01, UInt64 length, the bytes.
std::string str(std::string_view s) {
  // The braces give one byte of value 1, the presence flag. Parentheses would give one zero byte,
  // which marks an absent field.
  Bytes b{1};
  // Most significant byte first: for "abc" the shifts from 56 down to 8 give seven zero bytes, and
  // the shift by 0 gives 03.
  for (int i = 7; i >= 0; --i) b.push_back(static_cast<std::uint8_t>(s.size() >> (8 * i)));
  b.insert(b.end(), s.begin(), s.end());
  return hex(b);
}

// Runs one writer against a fresh stream and returns what reached the byte vector. A write that
// fails is reported here without ending the test, and the hex of whatever was written is still
// returned, so the caller's comparison then fails too.
std::string written(const std::function<Result<void>(BufferedOutputStream&)>& write) {
  Bytes out;
  {
    // The inner scope ends the stream before the bytes are turned into hex, so nothing it still
    // does on destruction is missed.
    BufferedOutputStream bos(out);
    auto r = write(bos);
    // The streamed text is evaluated on failure only, which is why error() may be called here
    // although a successful result holds none.
    EXPECT_TRUE(r.has_value()) << r.error().description();
  }
  return hex(out);
}

Bytes unhex(std::string_view h) {
  Bytes b;
  // Takes two digits at a time, so "0a64" gives the bytes 10 and 100. The bound i + 1 < size also
  // covers an empty string and leaves out an odd last digit.
  for (std::size_t i = 0; i + 1 < h.size(); i += 2) b.push_back(static_cast<std::uint8_t>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  return b;
}

// Reading moves the stream forward. A message's reader expects to start after the 4-byte type, so
// tests call readType first, or leave the type out of the bytes they hand over.
BufferedInputStream reader(const Bytes& bytes) {
  return BufferedInputStream(std::make_unique<DataInputStream>(bytes, "pipe"));
}

// Takes the bucket's bytes from Bucket::writeTo itself. The tests that use it thus pin where the
// bucket stands in a message, not how a bucket is laid out.
std::string bucketHex() {
  return written([](BufferedOutputStream& os) {
    auto r = makeBucket().writeTo(os);
    // A failed writeTo is returned as it is; otherwise the flush brings the buffered bytes to the
    // output before written() reads them.
    return r ? os.flush() : r;
  });
}

// String "abc": present, UInt64 length 3, the bytes.
const std::string kABC = "01" "0000000000000003" "616263";

// Each row's name starts with the message's type number, which is also the first UInt32 of its
// expected bytes, in hex: type 10 is 0000000a. In the literals, one quoted piece mostly stands for
// one field.
TEST(CommitterMessagesTest, RequestsWithoutBucketHaveTheirDocumentedBytes) {
  // The negative code shows that the field is a signed 64-bit number in two's complement: -12 is
  // fffffffffffffff4.
  const Error folderError("Dom", -12, "bad");
  struct Case {
    const char* name;
    std::function<Result<void>(BufferedOutputStream&)> write;
    std::string bytes;
  };
  // An error field reads as: 01 for present, the domain as a String (01, length 3, 446f6d for
  // "Dom"), the code in 8 bytes without a flag of its own, then the description as a String. An
  // absent error is the single byte 00. In message 2 all eight bytes of the number differ, so a
  // wrong byte order cannot pass.
  const std::vector<Case> cases = {
      {"1 pause", [](auto& os) { return M::writePauseRequested(os); }, "00000001"},
      {"2 total", [](auto& os) { return M::writeAddedToTotal(0x0102030405060708ULL, os); },
       "00000002" "0102030405060708"},
      {"3 status", [](auto& os) { return M::writeStatusMessageDidChange("abc", os); }, std::string("00000003") + kABC},
      {"3 absent status", [](auto& os) { return M::writeStatusMessageDidChange(std::nullopt, os); }, "00000003" "00"},
      {"4 transferred", [](auto& os) { return M::writeAddedToTransferred(65536, true, os); },
       "00000004" "0000000000010000" "01"},
      {"5 subtracted", [](auto& os) { return M::writeSubtractedFromTransferred(7, os); },
       "00000005" "0000000000000007"},
      {"8 succeeded", [](auto& os) { return M::writeBucketCommitterDidSucceed("abc", os); },
       std::string("00000008") + kABC},
      {"9 failed", [&](auto& os) { return M::writeBucketCommitterDidFail("abc", folderError, os); },
       std::string("00000009") + kABC + "01" "01" "0000000000000003" "446f6d" "fffffffffffffff4" "01" "0000000000000003" "626164"},
      {"9 failed without error", [](auto& os) { return M::writeBucketCommitterDidFail("abc", std::nullopt, os); },
       std::string("00000009") + kABC + "00"},
      {"10 finished", [](auto& os) { return M::writeDidFinish(true, std::nullopt, os); }, "0000000a" "01" "00"},
      {"10 failed without error", [](auto& os) { return M::writeDidFinish(false, std::nullopt, os); },
       "0000000a" "00" "00"},
      {"11 retry", [](auto& os) { return M::writeShouldRetryOnTransientError(os); }, "0000000b"},
  };
  for (const auto& c : cases) EXPECT_EQ(written(c.write), c.bytes) << c.name;
  // 102, sent just before 11: the error that is retried, as 9 carries one.
  EXPECT_EQ(written([&](auto& os) { return M::writeTransientErrorToRetry(folderError, os); }),
            "00000066"
            "01"
            "01"
            "0000000000000003"
            "446f6d"
            "fffffffffffffff4"
            "01"
            "0000000000000003"
            "626164");
}

// After the bucket come the old SHA-1 and its stretch flag, the new SHA-1 and its stretch flag,
// and last the rewrite flag.
TEST(CommitterMessagesTest, HeadChangeCarriesBucketSHA1TextsAndFlags) {
  // The two keys have opposite stretch and compression flags. A writer that swapped the keys, or
  // sent the compression flag in place of the other, would give different bytes.
  const auto oldKey = BlobKey::createWithSHA1("0123456789abcdef0123456789abcdef01234567", StorageType::S3, true, false).value();
  const auto newKey = BlobKey::createWithSHA1("fedcba9876543210fedcba9876543210fedcba98", StorageType::S3, false, true).value();
  const std::string sha1Old = str("0123456789abcdef0123456789abcdef01234567");
  const std::string sha1New = str("fedcba9876543210fedcba9876543210fedcba98");

  // First head of a folder: absent old SHA-1 and NO.
  EXPECT_EQ(written([&](auto& os) { return M::writeHeadBlobKeyDidChange(makeBucket(), std::nullopt, newKey, false, os); }),
            "00000006" + bucketHex() + "00" "00" + sha1New + "00" "00");
  // Here 01 after the old SHA-1 is its stretch flag, 00 after the new one is that key's, and the
  // final 01 is the rewrite.
  const std::string both = "00000006" + bucketHex() + sha1Old + "01" + sha1New + "00" "01";
  EXPECT_EQ(written([&](auto& os) { return M::writeHeadBlobKeyDidChange(makeBucket(), oldKey, newKey, true, os); }), both);
  EXPECT_EQ(written([](auto& os) { return M::writeHeadBlobKeyWasDeleted(makeBucket(), os); }), "00000007" + bucketHex());

  // Read back as the agent does: keys of storage type 1, not compressed,
  // each with the flag that came with it.
  const Bytes bytes = unhex(both);
  auto is = reader(bytes);
  ASSERT_EQ(M::readType(is).value(), 6u);
  auto change = M::readHeadBlobKeyDidChange(is);
  ASSERT_TRUE(change.has_value()) << change.error().description();
  EXPECT_EQ(change->bucket.bucketUUID(), makeBucket().bucketUUID());
  // Comparing the XML covers the bucket's whole stored configuration, where the UUID alone would
  // let a lost field pass.
  EXPECT_EQ(change->bucket.toXMLData(), makeBucket().toXMLData());
  EXPECT_TRUE(change->rewrite);
  // value() unwraps the result of the conversion; what remains is an optional key, empty where no
  // SHA-1 was sent. Hence the separate check before the keys are dereferenced.
  auto from = M::headBlobKey(change->oldHeadSHA1, change->oldHeadStretchEncryptionKey).value();
  auto to = M::headBlobKey(change->newHeadSHA1, change->newHeadStretchEncryptionKey).value();
  ASSERT_TRUE(from && to);
  // The old key was made uncompressed, so it survives the pipe whole and can be compared as one.
  // The new key was made compressed, which is lost on the way, so its parts are compared one by
  // one.
  EXPECT_EQ(*from, oldKey);
  EXPECT_EQ(to->sha1(), newKey.sha1());
  EXPECT_EQ(storageTypeValue(to->storageType()), 1u);
  EXPECT_FALSE(to->stretchEncryptionKey());
  EXPECT_FALSE(to->compressed());  // the pipe does not carry it

  // No SHA-1 is a valid answer, success without a key, even with the flag set. Text that is not a
  // SHA-1 is an error instead, so a damaged head is not mistaken for a missing one.
  EXPECT_FALSE(M::headBlobKey(std::nullopt, true).value().has_value());
  EXPECT_FALSE(M::headBlobKey(std::string("not-a-sha1"), false).has_value());
}

// The replies to messages share a tail: a UInt32 log level, one byte for the result, then an error
// field. The log-level reply and the acknowledgement go without it.
TEST(CommitterMessagesTest, RepliesHaveTheirDocumentedBytes) {
  const M::ReplyTail yes{5, true, std::nullopt};
  const M::ReplyTail refused{3, false, Error("BackupWorkerErrorDomain", -7, "abort requested")};
  // Log level, result NO, present error: domain, Int64 code -7, description.
  const std::string refusedTail =
      "00000003" "00" "01" + str("BackupWorkerErrorDomain") + "fffffffffffffff9" + str("abort requested");

  EXPECT_EQ(written([&](auto& os) { return M::writeTailReply(yes, os); }), "00000005" "01" "00");
  EXPECT_EQ(written([&](auto& os) { return M::writeTailReply(refused, os); }), refusedTail);
  // The paused flag and the optional reason come before the tail; without a reason that field
  // shrinks to the one byte 00.
  EXPECT_EQ(written([&](auto& os) { return M::writePauseReply(true, "abc", yes, os); }),
            std::string("01") + kABC + "00000005" "01" "00");
  EXPECT_EQ(written([&](auto& os) { return M::writePauseReply(false, std::nullopt, yes, os); }),
            "00" "00" "00000005" "01" "00");
  // Message 4's reply: type, rate and the tail, 4 + 4 + 4 + 1 + 1 bytes.
  const std::string transferred = written([&](auto& os) { return M::writeTransferredReply(2, 100, yes, os); });
  EXPECT_EQ(transferred, "00000002" "00000064" "00000005" "01" "00");
  // Two hex digits per byte, so the 14 bytes of the reply are 28 characters.
  EXPECT_EQ(transferred.size(), 2u * (4 + 4 + 4 + 1 + 1));
  // Message 5's reply is the log level alone: exactly 4 bytes.
  EXPECT_EQ(written([](auto& os) { return M::writeLogLevelReply(6, os); }), "00000006");
  EXPECT_EQ(written([](auto& os) { return M::writeAcknowledgement(os); }), "00");
}

TEST(CommitterMessagesTest, RepliesReadBackAsWritten) {
  {
    // Written by hand and not by the writer, so an error made alike in writer and reader would
    // still show. After "abc" come log level 4, result NO and the error.
    const Bytes bytes = unhex(std::string("01") + kABC + "00000004" "00" "01" "01" "0000000000000003" "446f6d" +
                              "fffffffffffffff4" "01" "0000000000000003" "626164");
    auto is = reader(bytes);
    auto pause = M::readPauseReply(is).value();
    EXPECT_TRUE(pause.paused);
    EXPECT_EQ(pause.pauseReason, "abc");
    EXPECT_EQ(pause.tail.logLevel, 4u);
    EXPECT_FALSE(pause.tail.result);
    EXPECT_EQ(pause.tail.error, Error("Dom", -12, "bad"));
  }
  {
    // NO without an error.
    auto is = reader(unhex("00000002" "00000064" "00000001" "00" "00"));
    auto reply = M::readTransferredReply(is).value();
    EXPECT_EQ(reply.throttleType, 2u);
    EXPECT_EQ(reply.throttleKBPS, 100u);
    EXPECT_EQ(reply.tail.logLevel, 1u);
    EXPECT_FALSE(reply.tail.result);
    EXPECT_FALSE(reply.tail.error.has_value());
  }
  {
    // A reply cut off inside its tail is a read failure, not an answer.
    auto is = reader(unhex("00000005" "01"));
    auto tail = M::readTailReply(is);
    // The five bytes hold the log level and the result but end before the error's presence byte.
    // The ASSERT stops the test here, as error() may not be asked of a success.
    ASSERT_FALSE(tail.has_value());
    EXPECT_EQ(tail.error().code(), ErrorCode::EndOfStream);
  }
}

// Puts four messages into one stream back to back. Nothing marks where a message ends, so a reader
// that took one byte too many or too few would make the next readType return a wrong number.
TEST(CommitterMessagesTest, RequestsReadBackAsWritten) {
  Bytes bytes;
  {
    BufferedOutputStream os(bytes);
    VOG_ASSERT_OK(M::writeAddedToTransferred(42, true, os));
    VOG_ASSERT_OK(M::writeBucketCommitterDidFail("abc", Error("Dom", -12, "bad"), os));
    VOG_ASSERT_OK(M::writeDidFinish(false, Error("CommitterErrorDomain", -27, "2 errors; Open Vog to view"), os));
    VOG_ASSERT_OK(M::writeHeadBlobKeyWasDeleted(makeBucket(), os));
  }
  auto is = reader(bytes);
  EXPECT_EQ(M::readType(is).value(), 4u);
  auto t = M::readAddedToTransferred(is).value();
  EXPECT_EQ(t.bytes, 42u);
  EXPECT_TRUE(t.notifyImmediate);
  EXPECT_EQ(M::readType(is).value(), 9u);
  auto f = M::readBucketCommitterDidFail(is).value();
  EXPECT_EQ(f.bucketUUID, "abc");
  EXPECT_EQ(f.error, Error("Dom", -12, "bad"));
  EXPECT_EQ(M::readType(is).value(), 10u);
  auto done = M::readDidFinish(is).value();
  EXPECT_FALSE(done.success);
  EXPECT_EQ(done.error, Error("CommitterErrorDomain", -27, "2 errors; Open Vog to view"));
  EXPECT_EQ(M::readType(is).value(), 7u);
  EXPECT_EQ(M::readBucket(is).value().bucketUUID(), makeBucket().bucketUUID());
  // With the last message consumed exactly, asking for another type meets the end of the stream
  // and nothing left over.
  auto end = M::readType(is);
  ASSERT_FALSE(end.has_value());
  EXPECT_EQ(end.error().code(), ErrorCode::EndOfStream);
}

// The folder's count of items it could not back up travels as a message
// of its own after message 8, so every original message keeps its bytes.
TEST(CommitterMessagesTest, ItemsNotBackedUpHaveTheirOwnMessage) {
  // The reasons follow the paths, one per path (empty where none came).
  EXPECT_EQ(written([](auto& os) {
              // Seven items but two paths: the count stands for itself, the paths are a sample.
              // The one reason given is padded with an empty String for "/b c", so the reader
              // needs no second count.
              return M::writeBucketCommitterCouldNotBackUpItems("abc", 7, {"/a", "/b c"}, {"/a is in use"}, os);
            }),
            "00000064" + str("abc") + "0000000000000007" + "00000002" + str("/a") + str("/b c") + str("/a is in use") +
                str(""));
  {
    auto is = reader(unhex("00000064" + str("abc") + "0000000000000007" + "00000002" + str("/a") + str("/b c") +
                           str("/a is in use") + str("")));
    EXPECT_EQ(M::readType(is).value(), 100u);
    auto items = M::readBucketCommitterCouldNotBackUpItems(is).value();
    EXPECT_EQ(items.firstPaths, (std::vector<std::string>{"/a", "/b c"}));
    EXPECT_EQ(items.firstReasons, (std::vector<std::string>{"/a is in use", ""}));
  }
  // A list longer than a message may carry is cut, never refused by the writer.
  const std::vector<std::string> many(M::kMaxItemPaths + 3, "/p");
  Bytes bytes;
  {
    BufferedOutputStream os(bytes);
    VOG_ASSERT_OK(M::writeBucketCommitterCouldNotBackUpItems("abc", 1000, many, many, os));
  }
  auto is = reader(bytes);
  EXPECT_EQ(M::readType(is).value(), 100u);
  auto items = M::readBucketCommitterCouldNotBackUpItems(is).value();
  EXPECT_EQ(items.bucketUUID, "abc");
  // Cutting the list leaves the count alone: the reader still learns of 1000 items.
  EXPECT_EQ(items.count, 1000u);
  EXPECT_EQ(items.firstPaths.size(), M::kMaxItemPaths);

  // A damaged path count is refused before anything is allocated for it.
  auto damaged = reader(unhex(str("abc") + "0000000000000001" + "7fffffff"));
  auto refused = M::readBucketCommitterCouldNotBackUpItems(damaged);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().code(), ErrorCode::AbsurdLength);

  // The count is bounded by what a folder's commit can record, and is never
  // below the number of paths that came with it.
  struct Row {
    std::uint64_t count;
    std::vector<std::string> paths;
    bool accepted;
  };
  // The first two rows lie exactly on the limits, the greatest count and a count equal to the
  // paths sent; the others go past one of them.
  const std::vector<Row> rows = {
      {M::kMaxItemCount, {}, true},
      {2, {"/a", "/b"}, true},
      {M::kMaxItemCount + 1, {}, false},
      {std::numeric_limits<std::uint64_t>::max(), {"/a"}, false},
      {1, {"/a", "/b"}, false},
  };
  for (const Row& row : rows) {
    Bytes sent;
    {
      BufferedOutputStream os(sent);
      // The writer takes every row, also those to be refused: the limits on the count are the
      // reader's to keep.
      VOG_ASSERT_OK(M::writeBucketCommitterCouldNotBackUpItems("abc", row.count, row.paths, {}, os));
    }
    auto in = reader(sent);
    ASSERT_EQ(M::readType(in).value(), 100u);
    auto read = M::readBucketCommitterCouldNotBackUpItems(in);
    EXPECT_EQ(read.has_value(), row.accepted) << row.count;
    if (read) {
      EXPECT_EQ(read->count, row.count);
    } else {
      EXPECT_EQ(read.error().code(), ErrorCode::AbsurdLength) << row.count;
    }
  }
}

// The files a folder reads again: counts, the reasons with their counts,
// then the first paths each with its reason, as phrases (a new reason needs
// no change here).
TEST(CommitterMessagesTest, FilesReadAgainHaveTheirOwnMessage) {
  // Two files of 300 and 5 bytes: the message's totals are 2 and 305, which is 0131 in hex. Each
  // phrase is sent twice, once with its count of files and once beside its path.
  FilesReadAgain files;
  files.add("/a/data.db", 300, "open for writing or mapped by another program");
  files.add("/a/x", 5, "written just before the last backup");
  EXPECT_EQ(written([&](auto& os) { return M::writeBucketCommitterWillReadAgain("abc", files, os); }),
            "00000065" + str("abc") + "0000000000000002" + "0000000000000131" + "00000002" +
                str("open for writing or mapped by another program") + "0000000000000001" +
                str("written just before the last backup") + "0000000000000001" + "00000002" + str("/a/data.db") +
                str("open for writing or mapped by another program") + str("/a/x") +
                str("written just before the last backup"));
  Bytes bytes;
  {
    BufferedOutputStream os(bytes);
    ASSERT_TRUE(M::writeBucketCommitterWillReadAgain("abc", files, os));
  }
  auto is = reader(bytes);
  EXPECT_EQ(M::readType(is).value(), 101u);
  auto read = M::readBucketCommitterWillReadAgain(is).value();
  EXPECT_EQ(read.bucketUUID, "abc");
  EXPECT_EQ(read.files, files);

  // Damaged counts are refused before anything is allocated for them.
  struct Row {
    const char* name;
    std::string bytes;
  } rows[] = {
      {"reasons", str("abc") + "0000000000000001" + "0000000000000001" + "7fffffff"},
      {"paths", str("abc") + "0000000000000001" + "0000000000000001" + "00000000" + "7fffffff"},
      {"fewer files than paths", str("abc") + "0000000000000000" + "0000000000000001" + "00000000" + "00000001"},
  };
  for (const Row& row : rows) {
    auto damaged = reader(unhex(row.bytes));
    auto refused = M::readBucketCommitterWillReadAgain(damaged);
    ASSERT_FALSE(refused.has_value()) << row.name;
    EXPECT_EQ(refused.error().code(), ErrorCode::AbsurdLength) << row.name;
  }
}

// Once the folder's files were read: the same fields, then how many of the
// files read again had changed, and their bytes.
TEST(CommitterMessagesTest, FilesReadAgainAsTheBackupFoundThemHaveTheirOwnMessage) {
  FilesReadAgain files;
  files.add("/a/x", 5, "written just before the last backup");
  // The changed file is counted apart: the totals stay at 1 file and 5 bytes, and the message ends
  // with 1 and 300, or 012c.
  files.addChanged(300);
  EXPECT_EQ(written([&](auto& os) { return M::writeBucketCommitterDidReadAgain("abc", files, os); }),
            "00000067" + str("abc") + "0000000000000001" + "0000000000000005" + "00000001" +
                str("written just before the last backup") + "0000000000000001" + "00000001" + str("/a/x") +
                str("written just before the last backup") + "0000000000000001" + "000000000000012c");
  Bytes bytes;
  {
    BufferedOutputStream os(bytes);
    ASSERT_TRUE(M::writeBucketCommitterDidReadAgain("abc", files, os));
  }
  auto is = reader(bytes);
  EXPECT_EQ(M::readType(is).value(), 103u);
  auto read = M::readBucketCommitterDidReadAgain(is).value();
  EXPECT_EQ(read.bucketUUID, "abc");
  EXPECT_EQ(read.files, files);
  // Cut short before the changed files' count.
  const Bytes cut(bytes.begin(), bytes.end() - 12);
  // The two closing numbers take 8 bytes each. With 12 bytes gone, 4 remain of the first, so the
  // read has to fail and not return the files without them.
  auto shortIs = reader(cut);
  EXPECT_EQ(M::readType(shortIs).value(), 103u);
  EXPECT_FALSE(M::readBucketCommitterDidReadAgain(shortIs).has_value());
}

// What a folder's owner should hear beside its success: the folder and
// the note, and nothing more.
TEST(CommitterMessagesTest, AFoldersNoteHasItsOwnMessage) {
  EXPECT_EQ(written([&](auto& os) { return M::writeBucketCommitterNote("abc", "moved on", os); }),
            "00000068" + str("abc") + str("moved on"));
  Bytes bytes;
  {
    BufferedOutputStream os(bytes);
    ASSERT_TRUE(M::writeBucketCommitterNote("abc", "moved on", os));
  }
  auto is = reader(bytes);
  EXPECT_EQ(M::readType(is).value(), 104u);
  auto read = M::readBucketCommitterNote(is).value();
  EXPECT_EQ(read.bucketUUID, "abc");
  EXPECT_EQ(read.note, "moved on");
  // The note's length still says 8 while 5 of its bytes are left; a shortened note must not pass
  // for the whole one.
  const Bytes cut(bytes.begin(), bytes.end() - 3);
  auto shortIs = reader(cut);
  EXPECT_EQ(M::readType(shortIs).value(), 104u);
  EXPECT_FALSE(M::readBucketCommitterNote(shortIs).has_value());
}

}  // namespace
}  // namespace vog
