// SHA-1 of streams, files and JPEG photos, against sha1sum and python3 hashlib.
#include <cstdint>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "groundwork/crypto/SHA1Hash.h"
#include "groundwork/io/BufferedInputStream.h"
#include "groundwork/io/InputStream.h"
#include "support/ResultAssertions.h"
#include "support/TestData.h"
#include "support/TestFiles.h"
#include "support/TestPaths.h"

namespace vog {
namespace {

// Hands out at most `chunk` bytes per read, optionally failing once `failAt`
// bytes were delivered.
class ChunkedStream final : public InputStream {
 public:
  // Without failAt the stream never fails and simply ends after the data.
  ChunkedStream(Bytes data, std::size_t chunk, std::optional<std::size_t> failAt = std::nullopt)
      : data_(std::move(data)), chunk_(chunk), failAt_(failAt) {}
  Result<std::int64_t> read(std::uint8_t* buf, std::uint64_t len) override {
    // Checked before a read, not within one, so the read that crosses failAt still succeeds and
    // the next one fails.
    if (failAt_ && pos_ >= *failAt_) return fail("TestStreamErrorDomain", 5, "injected read failure");
    // The smallest of the caller's room, the chunk size and what is left. Once the data is used up
    // this is 0, and a read of 0 bytes is how the end of the stream is told.
    std::size_t n = std::min<std::size_t>({static_cast<std::size_t>(len), chunk_, data_.size() - pos_});
    std::copy_n(data_.begin() + static_cast<std::ptrdiff_t>(pos_), n, buf);
    pos_ += n;
    return static_cast<std::int64_t>(n);
  }
  // Error texts quote this description word for word, and two tests below compare such texts.
  std::string description() const override { return "<ChunkedStream>"; }

 private:
  Bytes data_;
  std::size_t chunk_;
  std::optional<std::size_t> failAt_;
  // Grows only by what a read handed out, so it never passes the size of the data and the
  // subtraction in read can't wrap.
  std::size_t pos_ = 0;
};

// sha1sum prints the digest, then the file name; the first 40 characters are the hex digest.
std::string sha1sum(const std::filesystem::path& p) {
  int status = -1;
  std::string out = test::runCommand("sha1sum " + test::shellQuoted(p.string()), &status);
  EXPECT_EQ(status, 0);
  return out.substr(0, 40);
}

TEST(SHA1HashTest, StreamsMatchTheOneShotHashWhateverTheReadSizes) {
  // 4095 to 4097 sit on both sides of the 4096-byte chunk, and 0 checks that a stream which ends
  // at once hashes like empty data.
  for (std::size_t size : {0u, 1u, 4095u, 4096u, 4097u, 200000u}) {
    const Bytes data = test::noiseBytes(size, static_cast<unsigned>(size), 0);
    const std::string expected = *SHA1Hash::hashData(data);
    for (std::size_t chunk : {1u, 7u, 4096u, 1u << 20}) {
      // Byte-by-byte delivery of the 200000-byte input would cost 200000 reads and show nothing
      // that the smaller sizes don't.
      if (size > 5000 && chunk == 1) continue;
      ChunkedStream s(data, chunk);
      // Starts at a value that is none of the sizes, so a hash that forgets to set the length is
      // noticed, for the empty stream too.
      std::uint64_t length = 999;
      auto h = SHA1Hash::hashStream(s, length);
      VOG_ASSERT_OK(h);
      EXPECT_EQ(*h, expected) << size << "/" << chunk;
      EXPECT_EQ(length, size);
      // The first stream is used up by now, so the variant with a known length needs a fresh one.
      ChunkedStream s2(data, chunk);
      EXPECT_EQ(*SHA1Hash::hashStreamWithLength(s2, size), expected);
    }
  }
}

TEST(SHA1HashTest, StreamErrorsArePassedOnAndEarlyEndIsCodeMinus4) {
  // Reads at 0 and 4096 succeed; the one at 8192 is past 5000 and fails, with data still left. The
  // hash must pass the stream's own error on, not one of its own domain.
  ChunkedStream failing(test::noiseBytes(10000, 1, 0), 4096, 5000);
  auto h = SHA1Hash::hashStream(failing);
  ASSERT_FALSE(h.has_value());
  EXPECT_TRUE(h.error().isErrorWithDomain("TestStreamErrorDomain", 5));

  // The stream gives 30, 30, 30 and 10 bytes and then ends, one byte short of the 101 announced.
  ChunkedStream shortStream(test::noiseBytes(100, 1, 0), 30);
  auto e = SHA1Hash::hashStreamWithLength(shortStream, 101);
  ASSERT_FALSE(e.has_value());
  EXPECT_TRUE(e.error().isErrorWithDomain(SHA1Hash::errorDomain(), -4));
  EXPECT_EQ(e.error().description(), "unexpected EOF in <ChunkedStream> after 100 of 101 bytes");

  // Only the asked-for prefix is hashed.
  const Bytes data = test::noiseBytes(100, 1, 0);
  // 40 falls inside the second 30-byte chunk, so the limit has to be kept in the middle of a chunk
  // and not just between reads.
  ChunkedStream longer(data, 30);
  EXPECT_EQ(*SHA1Hash::hashStreamWithLength(longer, 40), *SHA1Hash::hashData(std::span(data).first(40)));
}

TEST(SHA1HashTest, FilesMatchSha1sum) {
  test::ScratchDir dir;
  // The sizes take in the empty file, both sides of 64 KiB, and a file of many pieces with an odd
  // length.
  for (std::size_t size : {0u, 3u, 65535u, 65536u, 65537u, 3000001u}) {
    const auto path = dir / ("f" + std::to_string(size));
    test::writeFile(path, test::noiseBytes(size, 7, 0));
    auto h = SHA1Hash::hashFile(path.string());
    ASSERT_TRUE(h.has_value()) << h.error().description();
    EXPECT_EQ(*h, sha1sum(path)) << size;
  }
}

TEST(SHA1HashTest, MissingFileIsAUnixError) {
  test::ScratchDir dir;
  const std::string path = (dir / "nope").string();
  // Both entry points must fail alike: the photo hash falls back to the plain one for odd content,
  // but a file that can't be opened is still an error.
  for (auto result : {SHA1Hash::hashFile(path), SHA1Hash::hashPhoto(path)}) {
    ASSERT_FALSE(result.has_value());
    EXPECT_TRUE(result.error().isErrorWithDomain(kUnixErrorDomain, ENOENT));
    EXPECT_EQ(result.error().description(), path + ": No such file or directory");
  }
  // A final symbolic link is refused rather than hashing a prefix of its
  // target as long as the link's own text.
  test::writeFile(dir / "target", test::noiseBytes(1000, 1, 0));
  std::filesystem::create_symlink(dir / "target", dir / "link");
  auto linked = SHA1Hash::hashFile((dir / "link").string());
  ASSERT_FALSE(linked.has_value());
  // ELOOP is what open gives for a final symbolic link when it is told not to follow it.
  EXPECT_TRUE(linked.error().isErrorWithDomain(kUnixErrorDomain, ELOOP)) << linked.error().description();
}

// A small JPEG-shaped file: SOI, the given metadata segments, a scan header,
// the scan data and the end marker.
Bytes jpeg(const std::vector<Bytes>& metadataSegments, const Bytes& scan, std::uint16_t endMarker = 0xFFD9) {
  Bytes b = {0xFF, 0xD8};
  for (const auto& seg : metadataSegments) b.insert(b.end(), seg.begin(), seg.end());
  // The length field 0x0008 counts its own two bytes and the six parameter bytes after it, but not
  // the marker.
  const Bytes sos = {0xFF, 0xDA, 0x00, 0x08, 0x01, 0x01, 0x00, 0x00, 0x3F, 0x00};
  b.insert(b.end(), sos.begin(), sos.end());
  b.insert(b.end(), scan.begin(), scan.end());
  b.push_back(static_cast<std::uint8_t>(endMarker >> 8));
  b.push_back(static_cast<std::uint8_t>(endMarker & 0xFF));
  return b;
}

// The two-byte length, high byte first, covers itself and the payload but not the marker: a
// 22-byte payload gives 24, written 00 18. The payload can thus have at most 65533 bytes.
Bytes segment(std::uint16_t marker, const std::string& payload) {
  Bytes b = {static_cast<std::uint8_t>(marker >> 8), static_cast<std::uint8_t>(marker & 0xFF)};
  const std::size_t len = payload.size() + 2;
  b.push_back(static_cast<std::uint8_t>(len >> 8));
  b.push_back(static_cast<std::uint8_t>(len & 0xFF));
  b.insert(b.end(), payload.begin(), payload.end());
  return b;
}

// python3 reference of the photo hash: SHA-1 of the bytes after the scan
// header's length field up to, not including, the last two bytes.
std::string pythonPhotoHash(const std::filesystem::path& p) {
  // The walk starts at 2, behind the start marker, and steps over each segment by 2 marker bytes
  // plus its length until it meets the scan header. A file without one makes the unpack fail at
  // the end of the data, and the status check reports it. The doubled backslashes leave the
  // escapes for python to read.
  const char* script =
      "import hashlib,struct,sys\n"
      "d=open(sys.argv[1],'rb').read(); i=2\n"
      "while d[i:i+2]!=b'\\xff\\xda':\n"
      "  i+=2+struct.unpack('>H',d[i+2:i+4])[0]\n"
      "print(hashlib.sha1(d[i+4:len(d)-2]).hexdigest())\n";
  test::ScratchDir dir;
  std::ofstream(dir / "photo.py") << script;
  int status = -1;
  std::string out = test::runCommand(
      "/usr/bin/python3 " + test::shellQuoted((dir / "photo.py").string()) + " " + test::shellQuoted(p.string()),
      &status);
  EXPECT_EQ(status, 0);
  return out.substr(0, 40);
}

TEST(SHA1HashTest, PhotoHashIgnoresMetadataSegments) {
  test::ScratchDir dir;
  const Bytes scan = test::noiseBytes(50000, 3, 0);
  // The JFIF payload contains a zero byte, so its length of 22 is given; without it the string
  // would end after "JFIF".
  const Bytes a =
      jpeg({segment(0xFFE0, std::string("JFIF\0 app0 of camera A", 22)), segment(0xFFFE, "comment one")}, scan);
  const Bytes b = jpeg({segment(0xFFE1, "Exif: edited on another day, much longer metadata block")}, scan);
  test::writeFile(dir / "a.jpg", a);
  test::writeFile(dir / "b.jpg", b);
  auto ha = SHA1Hash::hashPhoto((dir / "a.jpg").string());
  auto hb = SHA1Hash::hashPhoto((dir / "b.jpg").string());
  ASSERT_TRUE(ha.has_value() && hb.has_value());
  EXPECT_EQ(*ha, *hb);
  // Rules out that the photo hash quietly fell back to hashing the whole file.
  EXPECT_NE(*ha, *SHA1Hash::hashFile((dir / "a.jpg").string()));
  EXPECT_EQ(*ha, pythonPhotoHash(dir / "a.jpg"));

  // A different scan gives a different hash.
  test::writeFile(dir / "c.jpg", jpeg({}, test::noiseBytes(50000, 4, 0)));
  EXPECT_NE(*SHA1Hash::hashPhoto((dir / "c.jpg").string()), *ha);
}

TEST(SHA1HashTest, PhotoHashFallsBackToThePlainFileHash) {
  test::ScratchDir dir;
  struct Case {
    std::string name;
    Bytes content;
  };
  // Each content breaks the walk at another point. The truncated segment claims 0x4000 = 16384
  // bytes with two left. In the empty scan region the hashed range would start at offset 6 and
  // also end there, 8 - 2. With the header at the very end it would start at 6 and end at 4, so a
  // length computed without a check would go negative.
  const std::vector<Case> cases = {
      {"four bytes", {0xFF, 0xD8, 0xFF, 0xD9}},
      {"not a JPEG", bytesFromString("plain text that is not a photo")},
      {"segment length of 2", jpeg({Bytes{0xFF, 0xE0, 0x00, 0x02}}, test::noiseBytes(100, 1, 0))},
      {"empty scan region", {0xFF, 0xD8, 0xFF, 0xDA, 0x00, 0x02, 0xFF, 0xD9}},
      {"truncated segment", {0xFF, 0xD8, 0xFF, 0xE0, 0x40, 0x00, 0x01, 0x02}},
      {"scan header at the very end", {0xFF, 0xD8, 0xFF, 0xDA, 0x00, 0x08}},
  };
  for (const auto& c : cases) {
    const auto path = dir / "p.jpg";
    test::writeFile(path, c.content);
    auto h = SHA1Hash::hashPhoto(path.string());
    VOG_ASSERT_OK(h) << c.name;
    // Falling back means success with the digest of the whole file, so sha1sum serves as the
    // reference.
    EXPECT_EQ(*h, sha1sum(path)) << c.name;
  }
}

TEST(SHA1HashTest, PhotoStreamReportsBadSegmentsAndOddEndMarkers) {
  // The same bytes as the "segment length of 2" case above: hashPhoto turns them into a plain file
  // hash, while the stream function underneath reports the error.
  const Bytes bad = jpeg({Bytes{0xFF, 0xE0, 0x00, 0x02}}, test::noiseBytes(100, 1, 0));
  ChunkedStream raw(bad, 4096);
  // The buffered stream reads from raw and puts raw's description inside its own, as the expected
  // text shows.
  BufferedInputStream stream(raw);
  auto r = SHA1Hash::hashPhotoStream(stream, bad.size());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().description(),
            "<BufferedInputStream <ChunkedStream>>: JPEG segment ffe0 length can't be fewer than 3 bytes long");

  // A photo without the end-of-image marker still hashes its scan data.
  const Bytes scan = test::noiseBytes(1000, 1, 0);
  // The last two bytes are left out by position, whatever they hold, so 0x1234 in place of the end
  // marker changes nothing.
  const Bytes noEnd = jpeg({}, scan, 0x1234);
  ChunkedStream raw2(noEnd, 4096);
  BufferedInputStream stream2(raw2);
  auto h = SHA1Hash::hashPhotoStream(stream2, noEnd.size());
  // Two layers to check: the call has to succeed, and it has to have found a scan to hash.
  ASSERT_TRUE(h.has_value() && h->has_value());
  // Offset 6 is the 2-byte start marker, the 2-byte scan marker and the 2-byte length, as there
  // are no metadata segments.
  Bytes hashed(noEnd.begin() + 6, noEnd.end() - 2);  // after the scan header length field
  EXPECT_EQ(**h, *SHA1Hash::hashData(hashed));
}

}  // namespace
}  // namespace vog
