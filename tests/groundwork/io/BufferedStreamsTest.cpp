// Buffered and in-memory streams: the read/write algorithms, their end-of-
// stream errors and the line readers.
#include <gtest/gtest.h>

#include "groundwork/io/BufferedInputStream.h"
#include "groundwork/io/BufferedOutputStream.h"
#include "groundwork/io/DataInputStream.h"
#include "groundwork/io/DataOutputStream.h"
#include "groundwork/io/FixedLengthInputStream.h"
#include "groundwork/shared/Log.h"
#include "support/ResultAssertions.h"

namespace vog {
namespace {

// Counts the calls that reach the underlying stream.
class CountingOutputStream : public OutputStream {
 public:
  // The call is counted before the failure check, so refused writes count as well. Nothing here
  // clears failNext, so once a test sets it every later write fails until the test resets it.
  Result<std::int64_t> write(const std::uint8_t* buf, std::uint64_t len) override {
    ++calls;
    if (failNext) return fail("Test", 5, "boom");
    // A maxPerWrite of 0 means no limit. Any other value makes this a short write, and the caller
    // has to send the rest itself: with 1000 set, a 3000-byte write takes 1000 and returns 1000.
    const std::uint64_t n = maxPerWrite ? std::min(len, maxPerWrite) : len;
    data.insert(data.end(), buf, buf + n);
    return static_cast<std::int64_t>(n);
  }
  std::uint64_t bytesWritten() const override { return data.size(); }
  std::string description() const override { return "<counting>"; }
  Bytes data;
  int calls = 0;
  std::uint64_t maxPerWrite = 0;
  bool failNext = false;
};

// Byte i is i * 7 modulo 256. As 7 is odd, the pattern repeats only after 256 bytes, so comparing
// contents shows lost or swapped bytes that a size check would miss.
Bytes iota(std::size_t n) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 7);
  return b;
}

// Asking for more than is left is not an error for read: of ten bytes the first call takes 4, the
// second gets the remaining 6, and a third returns 0. Only readByte, which has to deliver a byte,
// turns the end into an EOF error.
TEST(BufferedInputStreamTest, ShortReadsThenEnd) {
  DataInputStream dis(iota(10), "ten");
  BufferedInputStream bis(dis);
  std::uint8_t buf[100];
  EXPECT_EQ(*bis.read(buf, 4), 4);
  EXPECT_EQ(*bis.read(buf, 100), 6);
  // The second read starts at source index 4, so the first byte it stores is 4 * 7 = 28.
  EXPECT_EQ(buf[0], 4 * 7);
  EXPECT_EQ(*bis.read(buf, 100), 0);
  EXPECT_EQ(bis.bytesReceived(), 10u);
  auto b = bis.readByte();
  ASSERT_FALSE(b.has_value());
  EXPECT_TRUE(b.error().isErrorWithDomain("BufferedInputStreamErrorDomain", -4));
  EXPECT_EQ(b.error().description(), "<BufferedInputStream <DataInputStream: 10 bytes: ten>> EOF");
}

TEST(BufferedInputStreamTest, ReadExactly) {
  DataInputStream dis(iota(6), "six");
  BufferedInputStream bis(dis);
  std::uint8_t buf[10];
  VOG_EXPECT_OK(bis.readExactly(0, buf));
  // The buffer holds ten bytes, so the length must be refused before anything is copied. The
  // refusal also consumes nothing, since the next request still finds all 6 bytes.
  auto absurd = bis.readExactly(0x80000001ULL, buf);
  ASSERT_FALSE(absurd.has_value());
  EXPECT_TRUE(absurd.error().isErrorWithDomain("InputStreamErrorDomain", -1));
  EXPECT_EQ(absurd.error().description(), "absurd length 2147483649 requested");
  auto r = bis.readExactly(10, buf);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().isErrorWithDomain("BufferedInputStreamErrorDomain", -4));
  EXPECT_EQ(r.error().description(), "<BufferedInputStream <DataInputStream: 6 bytes: six>> EOF after 6 of 10 bytes received");
}

TEST(BufferedInputStreamTest, LargeReadsBypassTheBufferAndKeepOrder) {
  const Bytes src = iota(100000);
  DataInputStream dis(src, "big");
  BufferedInputStream bis(dis);
  Bytes got(src.size());
  std::size_t at = 0;
  // Mix small and large requests across the buffer's edges.
  for (std::size_t step : {1u, 4095u, 3u, 5000u, 4096u, 17u, 9000u}) {
    auto r = bis.readExactly(step, got.data() + at);
    VOG_ASSERT_OK(r);
    // The steps add up to 22212, with the first two ending exactly at 4096. That leaves 77788
    // bytes for slurp, which must carry on right after the last small read.
    at += step;
  }
  auto rest = bis.slurp();
  VOG_ASSERT_OK(rest);
  std::copy(rest->begin(), rest->end(), got.begin() + static_cast<std::ptrdiff_t>(at));
  EXPECT_EQ(at + rest->size(), src.size());
  EXPECT_EQ(got, src);
}

TEST(BufferedInputStreamTest, LinesWithCRLF) {
  // There are three outcomes: a non-empty error means the call must fail, a set line means success
  // with text, and neither means success with an empty optional. The limit counts the CRLF too, so
  // "abc\r\n" just fits in 5 while "abcd\r\n" needs 6.
  struct Case {
    std::string input;
    std::uint64_t max;
    std::optional<std::string> line;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"abc\r\nrest", 5, "abc\r\n", ""},
      {"abcd\r\n", 5, std::nullopt, "exceeded maxLength 5 before finding CRLF"},
      {"a\nb\r\n", 10, "a\nb\r\n", ""},  // a lone line feed does not end a line
      {"\xff\xfe\r\n", 10, std::nullopt, ""},  // not UTF-8: no line, no error
      {"abc", 10, std::nullopt, "<BufferedInputStream <DataInputStream: 3 bytes: line>> EOF after 0 of 1 bytes received"},
  };
  for (const auto& c : cases) {
    DataInputStream dis(bytesFromString(c.input), "line");
    BufferedInputStream bis(dis);
    auto r = bis.readLineWithCRLFWithMaxLength(c.max);
    if (!c.error.empty()) {
      ASSERT_FALSE(r.has_value()) << c.input;
      EXPECT_EQ(r.error().description(), c.error);
    } else {
      VOG_ASSERT_OK(r) << c.input;
      EXPECT_EQ(*r, c.line) << c.input;
    }
  }
  DataInputStream dis(bytesFromString("one\r\ntwo\n"), "line");
  BufferedInputStream bis(dis);
  // Unlike the CRLF reader, readLine ends at the line feed and drops it, but keeps a carriage
  // return before it. The first star unwraps the Result, the second the optional line.
  EXPECT_EQ(**bis.readLine(), "one\r");
  EXPECT_EQ(**bis.readLine(), "two");
  EXPECT_FALSE(bis.readLine().has_value());
}

std::vector<std::string> gLogLines;
void collect(const std::string& line) { gLogLines.push_back(line); }

// A 5000-byte write into an empty buffer reaches the underlying stream in one call, while the 100
// bytes after it wait for flush. bytesWritten includes the waiting bytes, hence 5100 before the
// flush.
TEST(BufferedOutputStreamTest, SmallWritesBufferLargeGoStraightThrough) {
  CountingOutputStream under;
  {
    BufferedOutputStream bos(under);
    const Bytes big = iota(5000);
    VOG_ASSERT_OK(bos.writeFully(big));
    EXPECT_EQ(under.calls, 1);
    EXPECT_EQ(under.data, big);
    const Bytes small = iota(100);
    VOG_ASSERT_OK(bos.writeFully(small));
    EXPECT_EQ(under.calls, 1);
    EXPECT_EQ(bos.bytesWritten(), 5100u);
    VOG_ASSERT_OK(bos.flush());
    EXPECT_EQ(under.calls, 2);
    EXPECT_EQ(under.data.size(), 5100u);
  }
  // Dropped bytes at destruction are lost, with a warning.
  const auto oldLevel = currentLogLevel();
  setLogLevel(LOG_LEVEL_WARN);
  setLogSinkForTesting(collect);
  gLogLines.clear();
  const std::size_t before = under.data.size();
  {
    // The inner scope makes the destructor run while collect is still installed as the sink;
    // otherwise the warning would not be captured.
    BufferedOutputStream bos(under);
    VOG_ASSERT_OK(bos.writeFully(iota(10)));
  }
  // Sink and level are put back before the ASSERT below, which would leave the test at once if it
  // failed.
  setLogSinkForTesting(nullptr);
  setLogLevel(static_cast<std::uint32_t>(oldLevel));
  EXPECT_EQ(under.data.size(), before);
  ASSERT_EQ(gLogLines.size(), 1u);
  EXPECT_NE(gLogLines[0].find("BufferedOutputStream pos > 0 -- flush wasn't called?!"), std::string::npos);
}

// With at most 1000 bytes taken per call, the stream has to repeat its writes until all 23000
// bytes have arrived, both on the direct path and in flush.
TEST(BufferedOutputStreamTest, ShortAndFailedUnderlyingWrites) {
  CountingOutputStream under;
  under.maxPerWrite = 1000;
  BufferedOutputStream bos(under);
  const Bytes big = iota(20000);
  VOG_ASSERT_OK(bos.writeFully(big));
  VOG_ASSERT_OK(bos.writeFully(iota(3000)));
  VOG_ASSERT_OK(bos.flush());
  EXPECT_EQ(under.data.size(), 23000u);

  under.maxPerWrite = 0;
  under.failNext = true;
  // Ten bytes only go into the buffer, so this write succeeds although the underlying stream is
  // already failing. The error first shows in flush, and again in the 5000-byte write, which
  // cannot be absorbed by the buffer.
  VOG_ASSERT_OK(bos.writeFully(iota(10)));
  auto f = bos.flush();
  ASSERT_FALSE(f.has_value());
  EXPECT_EQ(f.error().description(), "boom");
  auto w = bos.writeFully(iota(5000));
  EXPECT_FALSE(w.has_value());
}

TEST(BufferedOutputStreamTest, IntoMutableData) {
  Bytes out;
  {
    // The stream appends to a byte vector instead of another stream. The vector is declared
    // outside the scope so that it outlives its writer.
    BufferedOutputStream bos(out);
    for (int i = 0; i < 3000; ++i) VOG_ASSERT_OK(bos.writeFully(iota(3)));
    VOG_ASSERT_OK(bos.flush());
  }
  EXPECT_EQ(out.size(), 9000u);
}

TEST(DataInputStreamTest, SlurpAndRanges) {
  DataInputStream dis(iota(10), "d");
  EXPECT_EQ(*dis.slurp(), iota(10));
  EXPECT_EQ(*dis.slurp(), iota(10));  // position 0: whole data, position unchanged
  std::uint8_t b[3];
  EXPECT_EQ(*dis.read(b, 3), 3);
  // Away from position 0, slurp returns what is left and moves to the end: 7 bytes after reading
  // 3, then none.
  EXPECT_EQ(dis.slurp()->size(), 7u);
  EXPECT_TRUE(dis.slurp()->empty());

  // The last two arguments are start and length, so 2 and 5 select indexes 2 to 6. A start beyond
  // the data, as with 20 below, gives an empty stream and not an error.
  DataInputStream range(iota(10), "r", 2, 5);
  auto all = range.slurp();
  const Bytes ten = iota(10);
  EXPECT_EQ(*all, Bytes(ten.begin() + 2, ten.begin() + 7));
  DataInputStream past(iota(10), "p", 20, 5);
  EXPECT_TRUE(past.slurp()->empty());
}

// The source has 100 bytes, but slurp must stop after 30. The last byte checked is index 29, with
// the value 29 * 7 = 203.
TEST(FixedLengthInputStreamTest, StopsAtLength) {
  DataInputStream dis(iota(100), "d");
  FixedLengthInputStream fixed(std::make_unique<BufferedInputStream>(dis), 30);
  auto got = fixed.slurp();
  VOG_ASSERT_OK(got);
  EXPECT_EQ(got->size(), 30u);
  EXPECT_EQ((*got)[29], iota(100)[29]);
}

}  // namespace
}  // namespace vog
