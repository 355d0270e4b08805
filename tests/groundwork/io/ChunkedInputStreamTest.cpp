// Chunked transfer decoding: well-formed bodies, extensions and each failure.
#include <gtest/gtest.h>

#include "groundwork/io/ChunkedInputStream.h"
#include "groundwork/io/DataInputStream.h"

namespace vog {
namespace {

// Sizes are hexadecimal, so "A" announces ten bytes, and anything after a semicolon is ignored.
// "100000000" is valid hex for 4294967296 but is refused as too large. The second body has no
// blank line after its zero chunk and still succeeds.
TEST(ChunkedInputStreamTest, Bodies) {
  struct Case {
    std::string body;
    std::string data;     // when it succeeds
    std::string error;    // description when it fails
    std::int64_t code = 0;
  };
  const std::vector<Case> cases = {
      {"5\r\nhello\r\n0\r\n\r\n", "hello", ""},
      {"5;name=value\r\nhello\r\n0\r\n", "hello", ""},
      {"3\r\nabc\r\nA\r\n0123456789\r\n0\r\nTrailer: x\r\n\r\n", "abc0123456789", ""},
      {"zz\r\nhello\r\n", "", "invalid chunk length: zz\r\n", -1},
      {"5\r\nhelloXX\r\n0\r\n", "", "missing CRLF at end of chunk!", -1},
      {"5\r\nhel", "", "chunked body ended after 3 of 5 bytes of a chunk", -4},
      {"100000000\r\n", "", "invalid chunk length: 100000000\r\n", -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    // Each stream owns the one below it, so the whole chain lives and dies with this object.
    ChunkedInputStream is(std::make_unique<BufferedInputStream>(std::make_unique<DataInputStream>(bytesFromString(c.body), "body")));
    auto r = is.slurp();
    if (c.error.empty()) {
      ASSERT_TRUE(r.has_value()) << r.error().description();
      EXPECT_EQ(stringFromBytes(*r), c.data);
      std::uint8_t b;
      EXPECT_EQ(*is.read(&b, 1), 0);  // stays at the end
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().description(), c.error);
      EXPECT_TRUE(r.error().isErrorWithDomain("StreamErrorDomain", static_cast<std::int32_t>(c.code)));
    }
  }
}

// Decoding ends right after the line "0\r\n". Trailers and the closing blank line are not
// consumed, so a caller that reuses the connection's buffered stream must read them itself. Here
// the decoder only borrows bis, which lets the test look at what remains.
TEST(ChunkedInputStreamTest, DoesNotReadPastTheLastChunk) {
  DataInputStream dis(bytesFromString("2\r\nab\r\n0\r\nNEXT"), "b");
  BufferedInputStream bis(dis);
  ChunkedInputStream is(bis);
  EXPECT_EQ(stringFromBytes(*is.slurp()), "ab");
  EXPECT_EQ(stringFromBytes(*bis.slurp()), "NEXT");
}

}  // namespace
}  // namespace vog
