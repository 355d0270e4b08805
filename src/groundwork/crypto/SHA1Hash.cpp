/*
 * Computes SHA-1 over bytes, streams and files and returns it as hexadecimal text. The stream
 * functions share one pattern: make a digest, feed it chunk by chunk from a bounded buffer, then
 * finish it through hexOf. They differ in what an early end means: hashStream takes the end of the
 * stream as the end of the data, while hashStreamWithLength and updateSHA1 fail. hashPhoto walks
 * the segments of a JPEG, digests only its scan, and turns to hashFile when that gives an error or
 * no hash.
 */
#include "groundwork/crypto/SHA1Hash.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include <fmt/format.h>

#include "groundwork/crypto/Digest.h"
#include "groundwork/io/BufferedInputStream.h"
#include "groundwork/io/FileInputStream.h"
#include "groundwork/io/InputStream.h"
#include "groundwork/shared/Log.h"
#include "groundwork/shared/StringExtra.h"
#include "groundwork/shared/Try.h"

namespace vog {

namespace {

// Larger than a page so that hashing a file costs few system calls; the
// buffer lives on the heap because worker threads may have small stacks.
constexpr std::size_t kReadSize = 64 * 1024;

Result<Digest> newSHA1() { return Digest::create(Digest::Algorithm::SHA1, SHA1Hash::errorDomain()); }

// Call it after the last update; a failure to finish is passed on and no text is made.
Result<std::string> hexOf(Digest& digest) {
  VOG_TRY(raw, digest.finish());
  return StringExtra::hexStringWithData(raw);
}

// lstat does not follow a final symbolic link, so for a link this is the size of the link itself,
// not of its target.
Result<std::uint64_t> lstatLength(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) {
    // errno is copied first because the logging and formatting calls may overwrite it.
    int e = errno;
    LogError("lstat({}) error {}: {}", path, e, std::strerror(e));
    return fail(kUnixErrorDomain, e, fmt::format("{}: {}", path, std::strerror(e)));
  }
  return static_cast<std::uint64_t>(st.st_size);
}

// Hashes up to `length` bytes; the end of the stream simply ends the hash.
Result<void> hashPlainly(Digest& digest, InputStream& stream, std::uint64_t length) {
  std::vector<std::uint8_t> buf(kReadSize);
  std::uint64_t done = 0;
  while (done < length) {
    // The cap keeps the read within length: with 70000 bytes wanted and 65536 done, at most 4464
    // are asked for.
    VOG_TRY(n, stream.read(buf.data(), std::min<std::uint64_t>(buf.size(), length - done)));
    if (n == 0) break;
    VOG_TRYV(digest.update(buf.data(), static_cast<std::size_t>(n)));
    done += static_cast<std::uint64_t>(n);
  }
  return {};
}

// JPEG stores its numbers high byte first: the bytes FF DA give 0xFFDA.
Result<std::uint16_t> readUInt16(BufferedInputStream& stream) {
  std::uint8_t b[2];
  VOG_TRYV(stream.readExactly(2, b));
  return static_cast<std::uint16_t>((b[0] << 8) | b[1]);
}

// Moves forward by reading and discarding, at most 4096 bytes at a time: a count of 10000 takes
// reads of 4096, 4096 and 1808.
Result<void> skip(BufferedInputStream& stream, std::uint64_t count) {
  std::uint8_t buf[4096];
  while (count > 0) {
    const std::uint64_t n = std::min<std::uint64_t>(count, sizeof buf);
    VOG_TRYV(stream.readExactly(n, buf));
    count -= n;
  }
  return {};
}

}  // namespace

Result<std::string> SHA1Hash::hashData(std::span<const std::uint8_t> data) {
  VOG_TRY(raw, Digest::digest(Digest::Algorithm::SHA1, data, errorDomain()));
  return StringExtra::hexStringWithData(raw);
}

Result<std::string> SHA1Hash::hashStream(InputStream& stream) {
  std::uint64_t ignored = 0;
  return hashStream(stream, ignored);
}

Result<std::string> SHA1Hash::hashStream(InputStream& stream, std::uint64_t& streamLength) {
  VOG_TRY(digest, newSHA1());
  std::vector<std::uint8_t> buf(kReadSize);
  std::uint64_t total = 0;
  for (;;) {
    VOG_TRY(n, stream.read(buf.data(), buf.size()));
    if (n == 0) break;
    VOG_TRYV(digest.update(buf.data(), static_cast<std::size_t>(n)));
    total += static_cast<std::uint64_t>(n);
  }
  auto hex = hexOf(digest);
  // Written only once the digest has finished, so a failure leaves the caller's value as it was.
  if (hex) streamLength = total;
  return hex;
}

Result<std::string> SHA1Hash::hashStreamWithLength(InputStream& stream, std::uint64_t length) {
  VOG_TRY(digest, newSHA1());
  // At least one byte even for length 0, where the loop does not run and the result is the hash of
  // no data.
  std::vector<std::uint8_t> buf(static_cast<std::size_t>(std::min<std::uint64_t>(kReadSize, std::max<std::uint64_t>(length, 1))));
  std::uint64_t done = 0;
  while (done < length) {
    VOG_TRY(n, stream.read(buf.data(), std::min<std::uint64_t>(buf.size(), length - done)));
    if (n == 0) {
      return fail(errorDomain(), ErrorCode::EndOfStream,
                  fmt::format("unexpected EOF in {} after {} of {} bytes", stream.description(), done, length));
    }
    VOG_TRYV(digest.update(buf.data(), static_cast<std::size_t>(n)));
    done += static_cast<std::uint64_t>(n);
  }
  return hexOf(digest);
}

Result<std::string> SHA1Hash::hashFile(const std::string& path) {
  VOG_TRY(length, lstatLength(path));
  FileInputStream stream(path, 0, length);
  return hashStream(stream);
}

Result<std::string> SHA1Hash::hashPhoto(const std::string& path) {
  VOG_TRY(length, lstatLength(path));
  BufferedInputStream stream(std::make_unique<FileInputStream>(path, 0, length));
  auto photo = hashPhotoStream(stream, length);
  // The outer test is for an error, the inner one for an empty scan. An empty scan falls through
  // to the whole-file hash without the log line.
  if (photo && *photo) return std::move(**photo);
  if (!photo) LogDebug("photo hash of {} failed ({}); hashing the whole file", path, photo.error().description());
  // The stream above may be partly consumed, so hashFile measures the path again and starts a
  // stream of its own.
  return hashFile(path);
}

Result<bool> SHA1Hash::updateSHA1(Digest& digest, InputStream& stream, std::uint64_t length) {
  // A zero length returns before any read and leaves the digest untouched.
  if (length == 0) return false;
  std::vector<std::uint8_t> buf(static_cast<std::size_t>(std::min<std::uint64_t>(kReadSize, length)));
  std::uint64_t done = 0;
  while (done < length) {
    VOG_TRY(n, stream.read(buf.data(), std::min<std::uint64_t>(buf.size(), length - done)));
    if (n == 0) {
      return fail(errorDomain(), -1, fmt::format("unexpected EOF reading image data from {}", stream.description()));
    }
    VOG_TRYV(digest.update(buf.data(), static_cast<std::size_t>(n)));
    done += static_cast<std::uint64_t>(n);
  }
  return true;
}

// position is the offset of the marker held in m, so position + 2 bytes have been consumed at the
// top of the loop. Example with n = 100: a segment at 2 with length 16 has 14 bytes skipped and
// moves position to 20; a scan marker there has its length read up to offset 24, the 74 bytes from
// 24 to 98 are hashed, and the marker at 98 ends the loop.
Result<std::optional<std::string>> SHA1Hash::hashPhotoStream(BufferedInputStream& stream, std::uint64_t totalLength) {
  const std::uint64_t n = totalLength;
  VOG_TRY(digest, newSHA1());

  auto finishPlainly = [&](std::uint64_t remaining) -> Result<std::optional<std::string>> {
    VOG_TRYV(hashPlainly(digest, stream, remaining));
    VOG_TRY(hex, hexOf(digest));
    return std::optional<std::string>(std::move(hex));
  };

  if (n < 5) return finishPlainly(n);

  std::uint8_t soi[2];
  VOG_TRYV(stream.readExactly(2, soi));
  if (soi[0] != 0xFF || soi[1] != 0xD8) {
    // These two bytes have left the stream already, so they are fed by hand before the other n -
    // 2; otherwise the plain hash would lack its start.
    VOG_TRYV(digest.update(soi, 2));
    return finishPlainly(n - 2);
  }

  std::uint64_t position = 2;
  auto marker = readUInt16(stream);
  if (!marker) return fail(marker.error());
  std::uint16_t m = *marker;
  while (position + 2 != n) {
    // The reads below cannot pass the end of a stream of exactly n bytes, so
    // this only trips when the stream is longer than it was said to be.
    if (position + 2 > n) return fail(errorDomain(), -1, "received can't be greater than totalLength");
    VOG_TRY(segmentLength, readUInt16(stream));
    const std::uint16_t l = segmentLength;
    if (m == 0xFFDA) {
      // Everything after the scan header's length field up to the last two bytes.
      if (position + 4 >= n - 2) return std::optional<std::string>();  // nothing to hash
      VOG_TRY(fed, updateSHA1(digest, stream, (n - 2) - (position + 4)));
      if (!fed) return std::optional<std::string>();
      // The marker read next is then the last two bytes, which meets the loop's end condition.
      position = n - 2;
    } else {
      // The length counts its own two bytes, so l - 2 bytes of payload follow. Refusing small
      // values here also keeps that unsigned subtraction from wrapping.
      if (l <= 2) {
        return fail(errorDomain(), -1,
                    fmt::format("{}: JPEG segment {:04x} length can't be fewer than 3 bytes long", stream.description(), m));
      }
      VOG_TRYV(skip(stream, l - 2u));
      position += 2u + l;
    }
    marker = readUInt16(stream);
    if (!marker) return fail(marker.error());
    m = *marker;
  }
  // A different final marker is only logged; the hash is still returned.
  if (m != 0xFFD9) LogWarn("unexpected end marker in JPEG: 0x{:04x}", m);
  VOG_TRY(hex, hexOf(digest));
  return std::optional<std::string>(std::move(hex));
}

}  // namespace vog
