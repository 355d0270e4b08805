// An InputStream over a byte range of a file, opened lazily on the first
// read; a symbolic link in the last path component is refused. Owns and
// closes its descriptor. Not thread-safe.
#pragma once
#include <limits>
#include <string>

#include "groundwork/io/InputStream.h"
#include "groundwork/shared/UniqueFd.h"

namespace vog {

class FileInputStream : public InputStream {
 public:
  static constexpr std::uint64_t kToEnd = std::numeric_limits<std::uint64_t>::max();

  // Reads [offset, offset + length); kToEnd reads to the end of the file.
  FileInputStream(std::string path, std::uint64_t offset, std::uint64_t length);
  ~FileInputStream() override;
  FileInputStream(const FileInputStream&) = delete;
  FileInputStream& operator=(const FileInputStream&) = delete;

  [[nodiscard]] Result<std::int64_t> read(std::uint8_t* buf, std::uint64_t len) override;
  void close();
  std::string description() const override;

 private:
  std::string path_;
  UniqueFd fd_;
  std::uint64_t offset_;
  std::uint64_t endOffset_;
};

}  // namespace vog
