/*
 * Runs a BackgroundChunker over pseudo-random bytes and checks it from the consumer's side. One
 * test compares its chunk lengths with those of a SynchronousChunker on equal input, then its
 * joined bytes with the source. The other covers a stream that ends too soon and destruction
 * before any chunk is taken.
 */
#include <gtest/gtest.h>

#include <random>

#include "engine/BackgroundChunker.h"
#include "engine/SynchronousChunker.h"
#include "groundwork/io/DataInputStream.h"
#include "support/ResultAssertions.h"

namespace vog {
namespace {

Bytes randomData(std::size_t n) {
  Bytes b(n);
  std::mt19937_64 rng(77);
  // The fixed seed gives the same bytes on every run; each keeps the low 8 bits of a 64-bit draw.
  for (auto& x : b) x = static_cast<std::uint8_t>(rng());
  return b;
}

std::unique_ptr<BufferedInputStream> streamOver(const Bytes& data) {
  return std::make_unique<BufferedInputStream>(DataInputStream::overView(data, "test"));
}

TEST(BackgroundChunkerTest, HandsOverTheSameChunksAsTheSynchronousOne) {
  const Bytes data = randomData(7'000'000);
  std::vector<std::uint64_t> expected;
  {
    SynchronousChunker sync(streamOver(data), data.size(), false);
    while (sync.hasMoreChunks()) expected.push_back(sync.nextChunk().value().uncompressedLength());
  }
  // With a single chunk, the order of hand-over would go untested.
  ASSERT_GE(expected.size(), 2u);

  BackgroundChunker background(streamOver(data), data.size(), false);
  std::vector<std::uint64_t> got;
  Bytes all;
  while (background.hasMoreChunks()) {
    auto chunk = background.nextChunk();
    VOG_ASSERT_OK(chunk);
    got.push_back(chunk->uncompressedLength());
    all.insert(all.end(), chunk->data().begin(), chunk->data().end());
  }
  EXPECT_EQ(got, expected);
  // Equal lengths alone would miss wrong or swapped contents.
  EXPECT_EQ(all, data);
}

TEST(BackgroundChunkerTest, PassesTheErrorOnAndStopsEarly) {
  const Bytes data = randomData(3'000'000);
  {
    // Expects more than the stream holds: the error arrives through nextChunk.
    BackgroundChunker chunker(streamOver(data), 9'000'000, false);
    std::optional<Error> error;
    while (chunker.hasMoreChunks()) {
      auto chunk = chunker.nextChunk();
      if (!chunk) {
        error = chunk.error();
        break;
      }
    }
    // Stops here if the loop ended without an error, since the next line dereferences it.
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code(), ErrorCode::EndOfStream);
  }
  {
    // Destroyed with chunks still coming: the producer stops and is joined.
    BackgroundChunker chunker(streamOver(data), data.size(), false);
    ASSERT_TRUE(chunker.hasMoreChunks());
  }
}

}  // namespace
}  // namespace vog
