// SHA-1 of bytes, streams and files as 40 lower-case hexadecimal digits: the
// name of every stored object, pack and pack index. Streams and files are
// hashed incrementally through one read buffer, never loaded whole. The photo
// hash covers only a JPEG file's scan data, so files that differ only in their
// metadata segments hash alike. Stateless and reentrant; a stream passed in
// belongs to the calling thread. A failing digest is an error, never zeros.
#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "groundwork/shared/Error.h"

namespace vog {

class BufferedInputStream;
class Digest;
class InputStream;

class SHA1Hash {
 public:
  static constexpr std::string_view errorDomain() { return "SHA1HashErrorDomain"; }

  [[nodiscard]] static Result<std::string> hashData(std::span<const std::uint8_t> data);
  [[nodiscard]] static Result<std::string> hashData(std::string_view data) {
    return hashData(std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()));
  }

  // Reads the stream to its end; the stream's read error is passed on.
  [[nodiscard]] static Result<std::string> hashStream(InputStream& stream);
  // The same, also giving the number of bytes hashed.
  [[nodiscard]] static Result<std::string> hashStream(InputStream& stream, std::uint64_t& streamLength);
  // Exactly `length` bytes; a stream that ends first fails with code -4
  // "unexpected EOF in {} after {} of {} bytes".
  [[nodiscard]] static Result<std::string> hashStreamWithLength(InputStream& stream, std::uint64_t length);

  // The file's first lstat-length bytes. An lstat failure is reported in
  // "UnixErrorDomain" as "{}: {}"; a final symbolic link is refused (ELOOP).
  [[nodiscard]] static Result<std::string> hashFile(const std::string& path);

  // The JPEG-aware hash of the file, or its plain hashFile when the photo
  // hash fails or has nothing to hash.
  [[nodiscard]] static Result<std::string> hashPhoto(const std::string& path);
  // The photo hash of exactly totalLength bytes of the stream; nullopt (no
  // error) when the scan region is empty.
  [[nodiscard]] static Result<std::optional<std::string>> hashPhotoStream(BufferedInputStream& stream,
                                                                          std::uint64_t totalLength);
  // Feeds exactly `length` bytes into the digest. false (no error) for a
  // length of 0; a stream that ends first fails with -1
  // "unexpected EOF reading image data from {}".
  [[nodiscard]] static Result<bool> updateSHA1(Digest& digest, InputStream& stream, std::uint64_t length);
};

}  // namespace vog
