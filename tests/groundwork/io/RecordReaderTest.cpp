// Reading record fields without a Result each: the values, fields that
// straddle the stream's buffer, and the one failure kept.
#include <gtest/gtest.h>

#include "groundwork/io/BooleanIO.h"
#include "groundwork/io/BufferedInputStream.h"
#include "groundwork/io/DataInputStream.h"
#include "groundwork/io/IntegerIO.h"
#include "groundwork/io/RecordReader.h"
#include "groundwork/io/StringIO.h"
#include "support/ResultAssertions.h"

namespace vog {
namespace {

// One record of every field kind, written by the writers of each.
Bytes record() {
  Bytes b;
  IntegerIO::writeUInt32(0xFEDCBA98u, b);
  IntegerIO::writeInt64(-2, b);
  BooleanIO::write(true, b);
  StringIO::write(std::string_view("t\xc3\xa9xt"), b);
  StringIO::write(std::nullopt, b);
  StringIO::write(std::string_view("\xff raw"), b);
  IntegerIO::writeInt32(-7, b);
  return b;
}

TEST(RecordReaderTest, ReadsEveryFieldWhereverTheBufferEnds) {
  const Bytes one = record();
  // Padding moves the record across the 4096-byte buffer boundary, so each
  // field is split there once.
  for (std::size_t pad = 4096 - one.size(); pad <= 4096; ++pad) {
    Bytes data(pad, 0);
    data.insert(data.end(), one.begin(), one.end());
    DataInputStream dis(data, "record");
    BufferedInputStream is(dis);
    RecordReader in(is);
    for (std::size_t i = 0; i < pad; ++i) ASSERT_EQ(in.byte(), 0);
    EXPECT_EQ(in.u32(), 0xFEDCBA98u) << pad;
    EXPECT_EQ(in.i64(), -2) << pad;
    EXPECT_TRUE(in.boolean()) << pad;
    EXPECT_EQ(in.string(), "t\xc3\xa9xt") << pad;
    EXPECT_EQ(in.string(), std::nullopt) << pad;
    // Not UTF-8: absent as a text, unchanged as bytes.
    EXPECT_EQ(in.bytesString(), "\xff raw") << pad;
    EXPECT_EQ(in.i32(), -7) << pad;
    EXPECT_FALSE(in.failed()) << pad;
    EXPECT_EQ(is.bytesReceived(), data.size()) << pad;
  }
}

TEST(RecordReaderTest, KeepsTheStreamsFailureAndReadsNothingAfterIt) {
  Bytes data = record();
  data.resize(6);  // inside the Int64
  DataInputStream dis(data, "short");
  BufferedInputStream is(dis);
  RecordReader in(is);
  EXPECT_EQ(in.u32(), 0xFEDCBA98u);
  EXPECT_EQ(in.i64(), 0);
  ASSERT_TRUE(in.failed());
  EXPECT_FALSE(in.boolean());
  EXPECT_EQ(in.string(), std::nullopt);
  EXPECT_EQ(in.u32(), 0u);

  // The same error a field-by-field read gives.
  DataInputStream dis2(data, "short");
  BufferedInputStream is2(dis2);
  VOG_ASSERT_OK(IntegerIO::readUInt32(is2));
  auto direct = IntegerIO::readInt64(is2);
  ASSERT_FALSE(direct);
  EXPECT_EQ(in.error(), direct.error());
  EXPECT_TRUE(in.error().isErrorWithDomain(BufferedInputStream::errorDomain(), ErrorCode::EndOfStream));

  // A String's own failure (an absurd length) is kept the same way.
  Bytes absurd = {1};
  IntegerIO::writeUInt64(StringIO::kMaxLength + 1, absurd);
  DataInputStream dis3(absurd, "absurd");
  BufferedInputStream is3(dis3);
  RecordReader in3(is3);
  EXPECT_EQ(in3.string(), std::nullopt);
  ASSERT_TRUE(in3.failed());
  EXPECT_EQ(in3.error().code(), ErrorCode::AbsurdLength);
}

}  // namespace
}  // namespace vog
