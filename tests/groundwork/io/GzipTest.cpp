// Gzip coding against python3's zlib and the gzip command as independent
// peers, in both directions, and the stream form.
#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <random>

#include "groundwork/io/DataInputStream.h"
#include "groundwork/io/GunzipInputStream.h"
#include "groundwork/io/Gzip.h"
#include "groundwork/shared/Log.h"
#include "support/ResultAssertions.h"
#include "support/TestFiles.h"
#include "support/TestPaths.h"

namespace vog {
namespace {

Bytes sample(std::size_t n, unsigned seed, bool text) {
  std::mt19937 rng(seed);
  Bytes b(n);
  for (auto& c : b) c = text ? static_cast<std::uint8_t>("the quick brown fox \n"[rng() % 21]) : static_cast<std::uint8_t>(rng());
  return b;
}

struct Input {
  std::string name;
  Bytes data;
};

std::vector<Input> inputs() {
  return {{"one", Bytes{42}},
          {"text", sample(300000, 1, true)},
          {"random", sample(70000, 2, false)},
          {"zeros", Bytes(1 << 20, 0)}};
}

// The compressor is not zlib, so the deflate body differs from zlib's; what
// the format fixes is checked: zlib's gzip header byte for byte, a trailer
// that python's gzip module and the gzip tool verify (CRC-32 and length),
// the same bytes back, the same output for the same input, and compression
// at least as good as zlib's at the same level (not a faster, weaker one).
TEST(GzipTest, DeflateKeepsZlibsHeaderAndGzipReadersTakeIt) {
  test::ScratchDir dir;
  const std::string py =
      "import gzip,zlib,sys\n"
      "d=open(sys.argv[1],'rb').read()\n"
      "c=zlib.compressobj(-1, zlib.DEFLATED, 31, 8, zlib.Z_DEFAULT_STRATEGY)\n"
      "open(sys.argv[2],'wb').write(c.compress(d)+c.flush())\n"
      "open(sys.argv[4],'wb').write(gzip.decompress(open(sys.argv[3],'rb').read()))\n";
  std::ofstream(dir / "peer.py") << py;
  for (const auto& in : inputs()) {
    SCOPED_TRACE(in.name);
    auto ours = Gzip::gzipDeflate(in.data);
    VOG_ASSERT_OK(ours);
    EXPECT_EQ(*Gzip::gzipDeflate(in.data), *ours);  // deterministic
    test::writeFile(dir / "in", in.data);
    test::writeFile(dir / "ours.gz", *ours);
    int status = -1;
    test::runCommand(
        "/usr/bin/python3 " + test::shellQuoted((dir / "peer.py").string()) + " " +
            test::shellQuoted((dir / "in").string()) + " " + test::shellQuoted((dir / "zlib.gz").string()) + " " +
            test::shellQuoted((dir / "ours.gz").string()) + " " + test::shellQuoted((dir / "py-out").string()),
        &status);
    ASSERT_EQ(status, 0);
    EXPECT_EQ(test::readBytes(dir / "py-out"), in.data);
    const Bytes zlib = test::readBytes(dir / "zlib.gz");
    ASSERT_GE(ours->size(), 18u);
    EXPECT_EQ(Bytes(ours->begin(), ours->begin() + 10), Bytes(zlib.begin(), zlib.begin() + 10));
    EXPECT_EQ(Bytes(ours->end() - 8, ours->end()), Bytes(zlib.end() - 8, zlib.end()));  // CRC-32, length
    EXPECT_LE(ours->size(), zlib.size() + zlib.size() / 50 + 64);
    test::runCommand("gzip -t " + test::shellQuoted((dir / "ours.gz").string()) + " && gzip -dc " +
                         test::shellQuoted((dir / "ours.gz").string()) + " > " +
                         test::shellQuoted((dir / "out").string()),
                     &status);
    ASSERT_EQ(status, 0);
    EXPECT_EQ(test::readBytes(dir / "out"), in.data);
    auto back = Gzip::gzipInflate(*ours);
    VOG_ASSERT_OK(back);
    EXPECT_EQ(*back, in.data);
  }
}

TEST(GzipTest, InflatesWhatTheGzipToolAndZlibMake) {
  test::ScratchDir dir;
  for (const auto& in : inputs()) {
    SCOPED_TRACE(in.name);
    test::writeFile(dir / "in", in.data);
    int status = -1;
    // gzip -9 keeps a file name and time stamp in its header; zlib format has
    // no gzip header at all; trailing bytes after the stream are ignored.
    test::runCommand(
        "gzip -9 -c " + test::shellQuoted((dir / "in").string()) + " > " + test::shellQuoted((dir / "in.gz").string()),
        &status);
    ASSERT_EQ(status, 0);
    test::runCommand(
        "/usr/bin/python3 -c \"import zlib,sys; d=open(sys.argv[1],'rb').read(); "
        "sys.stdout.buffer.write(zlib.compress(d, 9))\" " +
            test::shellQuoted((dir / "in").string()) + " > " + test::shellQuoted((dir / "in.z").string()),
        &status);
    ASSERT_EQ(status, 0);
    Bytes gz = test::readBytes(dir / "in.gz");
    Bytes trailing = gz;
    trailing.insert(trailing.end(), {'j', 'u', 'n', 'k'});
    for (const Bytes& compressed : {gz, test::readBytes(dir / "in.z"), trailing}) {
      auto out = Gzip::gzipInflate(compressed);
      ASSERT_TRUE(out.has_value()) << out.error().description();
      EXPECT_EQ(*out, in.data);
      GunzipInputStream stream(std::make_unique<DataInputStream>(compressed, "gz"));
      auto streamed = stream.slurp();
      VOG_ASSERT_OK(streamed);
      EXPECT_EQ(*streamed, in.data);
    }
  }
}

// The lengths of the deflate blocks after the gzip header when every block
// is stored (the stream then stays on byte boundaries); nullopt when any
// block is compressed.
std::optional<std::vector<std::size_t>> storedBlocks(const Bytes& gz) {
  std::vector<std::size_t> lengths;
  std::size_t p = 10;
  for (;;) {
    if (p + 5 > gz.size() || ((gz[p] >> 1) & 3) != 0) return std::nullopt;
    const bool last = gz[p] & 1;
    const std::size_t len = gz[p + 1] | std::size_t{gz[p + 2]} << 8;
    const std::size_t nlen = gz[p + 3] | std::size_t{gz[p + 4]} << 8;
    EXPECT_EQ(len ^ 0xFFFF, nlen);
    lengths.push_back(len);
    p += 5 + len;
    if (last) break;
  }
  EXPECT_EQ(p + 8, gz.size());  // then only the trailer
  return lengths;
}

Bytes concat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Data deflate cannot shrink is written in stored blocks, as large as the
// format allows, instead of being run through level 6 for nothing; what
// decides is samples of the data itself, so a chunk that begins with
// incompressible bytes and goes on in text is still compressed. Either way
// python's gzip module reads it back.
TEST(GzipTest, IncompressibleDataIsStoredInWholeBlocks) {
  test::ScratchDir dir;
  struct Case {
    std::string name;
    Bytes data;
    bool stored;
  };
  const std::vector<Case> cases = {
      {"one byte", Bytes{42}, true},
      {"random, a block and a bit", sample(70000, 2, false), true},
      {"random, three whole blocks", sample(3 * 65535, 5, false), true},
      {"random 2 MB", sample(2'000'000, 6, false), true},
      {"text", sample(300000, 1, true), false},
      {"random, then text", concat(sample(1 << 20, 7, false), sample(1 << 20, 8, true)), false},
      {"text, then random", concat(sample(1 << 20, 9, true), sample(1 << 20, 10, false)), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto gz = Gzip::gzipDeflate(c.data);
    VOG_ASSERT_OK(gz);
    auto buffered = Gzip::gzipDeflateToBuffer(c.data);
    VOG_ASSERT_OK(buffered);
    EXPECT_EQ(Bytes(buffered->data(), buffered->data() + buffered->size()), *gz);
    if (c.stored) {
      std::vector<std::size_t> whole(c.data.size() / 65535, 65535);
      if (c.data.size() % 65535 != 0) whole.push_back(c.data.size() % 65535);
      EXPECT_EQ(storedBlocks(*gz), whole);
    } else {
      EXPECT_EQ(storedBlocks(*gz), std::nullopt);
      EXPECT_LT(gz->size(), c.data.size() * 9 / 10);
    }
    test::writeFile(dir / "ours.gz", *gz);
    int status = -1;
    test::runCommand(
        "/usr/bin/python3 -c \"import gzip,sys; sys.stdout.buffer.write(gzip.decompress("
        "open(sys.argv[1],'rb').read()))\" " +
            test::shellQuoted((dir / "ours.gz").string()) + " > " + test::shellQuoted((dir / "out").string()),
        &status);
    ASSERT_EQ(status, 0);
    EXPECT_EQ(test::readBytes(dir / "out"), c.data);
  }
}

std::vector<std::string> gLines;
void collectLogLine(const std::string& line) { gLines.push_back(line); }

TEST(GzipTest, EmptyAndBrokenInputs) {
  EXPECT_TRUE(Gzip::gzipDeflate(Bytes{})->empty());
  EXPECT_TRUE(Gzip::gzipInflate(Bytes{})->empty());

  const auto oldLevel = currentLogLevel();
  setLogLevel(LOG_LEVEL_ERROR);
  setLogSinkForTesting(collectLogLine);
  gLines.clear();
  auto random = Gzip::gzipInflate(sample(1000, 3, false));
  Bytes whole = *Gzip::gzipDeflate(sample(50000, 4, true));
  Bytes truncated(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(whole.size() / 2));
  auto cut = Gzip::gzipInflate(truncated);
  setLogSinkForTesting(nullptr);
  setLogLevel(static_cast<std::uint32_t>(oldLevel));

  ASSERT_FALSE(random.has_value());
  EXPECT_TRUE(random.error().isErrorWithDomain("GunzipErrorDomain", -1));
  EXPECT_EQ(random.error().description(), "inflate failed");
  ASSERT_FALSE(cut.has_value());
  ASSERT_EQ(gLines.size(), 2u);
  EXPECT_NE(gLines[0].find("Z_DATA_ERROR"), std::string::npos);
  EXPECT_NE(gLines[1].find("Z_BUF_ERROR"), std::string::npos);

  GunzipInputStream bad(std::make_unique<DataInputStream>(sample(1000, 3, false), "junk"));
  auto r = bad.slurp();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().domain(), "GunzipInputStreamErrorDomain");
  GunzipInputStream shortStream(std::make_unique<DataInputStream>(truncated, "cut"));
  EXPECT_FALSE(shortStream.slurp().has_value());
}

}  // namespace
}  // namespace vog
