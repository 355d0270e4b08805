/*
 * Checks where the chunker cuts a stream and what it stores, at sizes on both sides of the
 * 2,500,000-byte limit below which a file is taken whole. The tests feed bytes through cut(),
 * which drains the chunker into plain vectors and keeps any error beside the chunks gathered
 * before it. The expected cuts come from a Python reference run on the same bytes, from sizes
 * known in advance, or from a second run on edited or compressed data. Inputs are random bytes
 * from fixed seeds, so each run sees the same data and the same boundaries.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <numeric>
#include <random>
#include <sstream>

#include "engine/Rollsum.h"
#include "engine/SynchronousChunker.h"
#include "groundwork/io/BufferedInputStream.h"
#include "groundwork/io/DataInputStream.h"
#include "groundwork/io/FileInputStream.h"
#include "groundwork/io/Gzip.h"
#include "support/PeerProcess.h"
#include "support/ResultAssertions.h"
#include "support/TestData.h"
#include "support/TestFiles.h"
#include "support/TestPaths.h"

namespace vog {
namespace {

// Gives every read a random short count, so the chunker's own block handling
// is exercised at every possible split.
class ShortReadStream : public InputStream {
 public:
  // Keeps a reference to the data, so the caller's buffer must outlive the stream.
  ShortReadStream(const Bytes& data, std::uint64_t seed) : data_(data), rng_(seed) {}
  Result<std::int64_t> read(std::uint8_t* buf, std::uint64_t len) override {
    if (pos_ == data_.size()) return 0;
    // The random part is 1 to 70,000, never 0, because a read that returns 0 means end of stream
    // and would end the data early.
    std::uint64_t n = std::min<std::uint64_t>({len, data_.size() - pos_, 1 + rng_() % 70'000});
    std::copy_n(data_.begin() + static_cast<std::ptrdiff_t>(pos_), n, buf);
    pos_ += n;
    return static_cast<std::int64_t>(n);
  }
  std::string description() const override { return "<ShortReadStream>"; }

 private:
  const Bytes& data_;
  std::size_t pos_ = 0;
  std::mt19937_64 rng_;
};

struct CutResult {
  std::vector<Bytes> chunks;  // stored bytes
  std::vector<std::uint64_t> lengths;
  std::optional<Error> error;
};

// The length is what the caller says the file holds, which may differ from what the stream
// delivers; several tests depend on that gap. An error ends the loop but keeps the chunks cut
// before it.
CutResult cut(InputStream& underlying, std::uint64_t length, bool compress) {
  BufferedInputStream bis(underlying);
  SynchronousChunker chunker(bis, length, compress);
  CutResult r;
  while (chunker.hasMoreChunks()) {
    auto chunk = chunker.nextChunk();
    if (!chunk) {
      r.error = chunk.error();
      break;
    }
    // The uncompressed length is kept apart from the stored bytes, since with compression the
    // stored size no longer tells where the cut fell.
    r.lengths.push_back(chunk->uncompressedLength());
    r.chunks.push_back(chunk->takeData());
    // Bounds the loop should hasMoreChunks() never turn false; the failure is recorded and the
    // chunks so far are still returned.
    if (r.chunks.size() > 1000) {
      ADD_FAILURE() << "runaway chunker";
      break;
    }
  }
  return r;
}

CutResult cutBytes(const Bytes& data, std::uint64_t length, bool compress = false) {
  auto is = DataInputStream::overView(data, "test");
  return cut(*is, length, compress);
}

std::string referenceLines(const CutResult& r) {
  std::string s;
  for (auto l : r.lengths) s += std::to_string(l) + "\n";
  if (r.error) s += r.error->code() == ErrorCode::EndOfStream ? "error eof\n" : "error other\n";
  return s;
}

Bytes concat(const std::vector<Bytes>& chunks) {
  Bytes all;
  for (const auto& c : chunks) all.insert(all.end(), c.begin(), c.end());
  return all;
}

TEST(RollsumTest, BlockRollingEqualsByteRolling) {
  const Bytes data = test::randomBytes(3'000'000, 7);
  Rollsum byByte;
  std::vector<std::size_t> expected;
  // A boundary is noted as the offset just past the byte that completes it, so a hit at index 9 is
  // recorded as 10.
  for (std::size_t i = 0; i < data.size(); ++i)
    if (byByte.roll(data[i])) expected.push_back(i + 1);
  // Without a single boundary the comparison below would pass on two empty lists and prove
  // nothing.
  ASSERT_FALSE(expected.empty());

  Rollsum byBlock;
  std::vector<std::size_t> got;
  std::size_t pos = 0;
  std::mt19937 rng(3);
  while (pos < data.size()) {
    const std::size_t n = std::min<std::size_t>(data.size() - pos, 1 + rng() % 5000);
    // k counts the bytes consumed, boundary byte included. A block starting at 8 with its boundary
    // at index 9 gives k = 2, and pos becomes 10, the same offset the byte loop records.
    const auto [k, found] = byBlock.rollUntilBoundary(data.data() + pos, n);
    pos += k;
    if (found) got.push_back(pos);
    else EXPECT_EQ(k, n);
  }
  EXPECT_EQ(got, expected);
  // Equal sums at the end show that the state also agrees over the bytes after the last boundary,
  // which no recorded offset covers.
  EXPECT_EQ(byBlock.s1(), byByte.s1());
  EXPECT_EQ(byBlock.s2(), byByte.s2());
}

// The C++ chunker reading a real file must cut exactly where the python3
// reference, written step by step from the rules, cuts.
TEST(SynchronousChunkerTest, MatchesPythonReference) {
  test::ScratchDir dir;
  struct Case {
    std::string name;
    std::size_t fileSize;
    std::uint64_t length;  // what lstat said
  };
  const std::vector<Case> cases = {
      {"empty", 0, 0},
      {"one", 1, 1},
      {"under-limit", 2'499'999, 2'499'999},
      {"several", 4'600'000, 4'600'000},
      // Exactly at the limit, so cut by content; the file grew after lstat
      // and is cut at the stat-ed length.
      {"at-limit-grew", 2'600'000, 2'500'000},
      {"grew-small", 2'600'000, 2'000'000},  // taken whole, up to its stat-ed length
      {"shrank", 2'400'000, 2'600'000},      // end of stream while cut
      {"shrank-small", 1'000, 2'000},        // end of stream before the whole chunk
  };
  std::string script;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto path = dir / cases[i].name;
    // The seed 1000 + i is used again below to rebuild the same bytes in memory, so both must
    // change together.
    test::writeFile(path, test::randomBytes(cases[i].fileSize, 1000 + i));
    // Each command ends in "&", so the references run side by side, and the closing "wait" holds
    // the shell until all have written their files.
    script += test::stdlibPython3() + " " + test::shellQuoted((test::supportDir() / "chunker_reference.py").string()) +
              " " + test::shellQuoted(path.string()) + " " + std::to_string(cases[i].length) + " > " +
              test::shellQuoted(path.string() + ".ref") + " & ";
  }
  int status = -1;
  test::runCommand(script + "wait", &status);
  ASSERT_EQ(status, 0);

  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    const auto path = dir / cases[i].name;
    std::ifstream refFile(path.string() + ".ref");
    std::stringstream want;
    for (std::string line; std::getline(refFile, line);)
      want << (line.starts_with("error") ? line : line.substr(0, line.find(' '))) << "\n";
    // A bare "wait" exits 0 even if a background command failed, so an empty reference has to be
    // caught here.
    ASSERT_FALSE(want.str().empty());

    FileInputStream file(path.string(), 0, FileInputStream::kToEnd);
    const CutResult r = cut(file, cases[i].length, false);
    EXPECT_EQ(referenceLines(r), want.str());

    // The same cut through reads of random short lengths.
    const Bytes data = test::randomBytes(cases[i].fileSize, 1000 + i);
    ShortReadStream shortReads(data, i);
    const CutResult s = cut(shortReads, cases[i].length, false);
    EXPECT_EQ(referenceLines(s), want.str());
    if (!r.error) {
      const Bytes all = concat(r.chunks);
      // Must stop the test on a mismatch: std::equal takes its count from the first range and
      // would read past the end of data if the chunks held more.
      ASSERT_EQ(all.size(), cases[i].length);
      EXPECT_TRUE(std::equal(all.begin(), all.end(), data.begin()));
    }
  }
}

TEST(SynchronousChunkerTest, SizeEdgeCases) {
  struct Case {
    std::string name;
    Bytes data;
    std::uint64_t length;
    std::vector<std::uint64_t> lengths;
  };
  // Zero bytes give no content boundary, so only the maximum cuts them: 5,000,000 twice, then the
  // 2,000,000 left.
  const std::vector<Case> cases = {
      {"empty file: one empty chunk", {}, 0, {0}},
      {"2,499,999 bytes: read whole", test::randomBytes(2'499'999, 1), 2'499'999, {2'499'999}},
      {"small file that grew: cut at its stat-ed length", test::randomBytes(3000, 2), 100, {100}},
      {"12,000,000 zero bytes: cut at the maximum",
       Bytes(12'000'000, 0),
       12'000'000,
       {5'000'000, 5'000'000, 2'000'000}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (bool compress : {false, true}) {
      const CutResult r = cutBytes(c.data, c.length, compress);
      ASSERT_FALSE(r.error) << r.error->description();
      EXPECT_EQ(r.lengths, c.lengths);
      Bytes all;
      for (const auto& chunk : r.chunks) {
        auto plain = compress ? Gzip::gzipInflate(chunk) : Result<Bytes>(chunk);
        VOG_ASSERT_OK(plain);
        all.insert(all.end(), plain->begin(), plain->end());
      }
      EXPECT_EQ(all, Bytes(c.data.begin(), c.data.begin() + static_cast<std::ptrdiff_t>(c.length)));
    }
  }
  // The empty chunk stays empty when compressed.
  const CutResult empty = cutBytes({}, 0, true);
  // Checked on the stored bytes, because gzip of nothing would still be a header and a trailer.
  ASSERT_EQ(empty.chunks.size(), 1u);
  EXPECT_TRUE(empty.chunks[0].empty());
}

TEST(SynchronousChunkerTest, FileThatShrinksFailsWithEndOfStream) {
  // Large (cut by content) and small (taken whole) alike.
  for (const auto& [size, length] : {std::pair<std::size_t, std::uint64_t>{2'700'000, 4'000'000}, {900, 1'000}}) {
    SCOPED_TRACE(length);
    const CutResult r = cutBytes(test::randomBytes(size, 5), length);
    ASSERT_TRUE(r.error);
    EXPECT_TRUE(r.error->isErrorWithDomain(BufferedInputStream::errorDomain(), ErrorCode::EndOfStream))
        << r.error->domain() << " " << r.error->code();
  }
}

TEST(SynchronousChunkerTest, InsertionChangesOnlyTheChunksAroundIt) {
  const Bytes original = test::randomBytes(9'000'000, 11);
  Bytes edited = original;
  const Bytes inserted = test::randomBytes(100, 12);
  edited.insert(edited.begin() + 4'500'000, inserted.begin(), inserted.end());

  const CutResult a = cutBytes(original, original.size());
  const CutResult b = cutBytes(edited, edited.size());
  ASSERT_FALSE(a.error);
  ASSERT_FALSE(b.error);
  // With at most two chunks allowed to change, four leave at least two that must be found again
  // unchanged.
  ASSERT_GE(a.chunks.size(), 4u) << "seed gives too few boundaries to show anything";

  // Chunks entirely before the insertion are the same; so are those after
  // the first boundary past it (the checksum only sees the last 1,024 bytes).
  std::size_t changedA = 0;
  for (const auto& c : a.chunks)
    if (std::find(b.chunks.begin(), b.chunks.end(), c) == b.chunks.end()) ++changedA;
  EXPECT_GE(changedA, 1u);
  EXPECT_LE(changedA, 2u);
  // The inner difference is the number of chunks kept, so this bounds the new ones: with 5 chunks
  // before, 1 changed and 5 after, 5 - 4 = 1.
  EXPECT_LE(b.chunks.size() - (a.chunks.size() - changedA), 2u);
  EXPECT_EQ(concat(b.chunks), edited);
}

TEST(SynchronousChunkerTest, CompressionKeepsBoundariesAndGzipReadsBack) {
  test::ScratchDir dir;
  // Compressible but not uniform: random words from a small alphabet.
  Bytes data = test::randomBytes(6'000'000, 21);
  // Four letters carry two bits a byte, so every chunk can shrink, while their random order still
  // gives the checksum varied content.
  for (auto& b : data) b = static_cast<std::uint8_t>('a' + b % 4);
  const CutResult plain = cutBytes(data, data.size(), false);
  const CutResult packed = cutBytes(data, data.size(), true);
  ASSERT_FALSE(plain.error);
  ASSERT_FALSE(packed.error);
  // Holds only if cuts are decided on the plain bytes, before compression.
  EXPECT_EQ(plain.lengths, packed.lengths);
  ASSERT_GE(plain.chunks.size(), 2u);
  std::string files;
  for (std::size_t i = 0; i < packed.chunks.size(); ++i) {
    EXPECT_LT(packed.chunks[i].size(), plain.chunks[i].size());
    const auto gz = dir / ("chunk" + std::to_string(i) + ".gz");
    test::writeFile(gz, packed.chunks[i]);
    files += " " + test::shellQuoted(gz.string());
  }
  int status = -1;
  // Python's gzip opens each chunk as a file of its own, so each must be a complete gzip stream.
  // f[:-3] drops ".gz", and chunk0.gz is unpacked to chunk0, the name read back below.
  test::runCommand(test::stdlibPython3() +
                       " -c 'import gzip,sys\nfor f in sys.argv[1:]: open(f[:-3],\"wb\").write(gzip.open(f).read())'" +
                       files,
                   &status);
  ASSERT_EQ(status, 0);
  for (std::size_t i = 0; i < packed.chunks.size(); ++i) {
    std::ifstream in(dir / ("chunk" + std::to_string(i)), std::ios::binary);
    // The extra parentheses around the first iterator keep this from being parsed as a function
    // declaration.
    const Bytes back((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(back, plain.chunks[i]);
  }
}

}  // namespace
}  // namespace vog
