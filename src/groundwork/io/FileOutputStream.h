// An OutputStream that writes a file, opened lazily by the first write or
// seek (so a truncating stream truncates at the first write, not at
// creation). New files get mode 0600; a symbolic link in the last path
// component is refused. Owns and closes its descriptor. Not thread-safe.
#pragma once
#include <optional>
#include <string>
#include <sys/types.h>

#include "groundwork/io/OutputStream.h"
#include "groundwork/shared/UniqueFd.h"

namespace vog {

class FileOutputStream : public OutputStream {
 public:
  FileOutputStream(std::string path, bool append);
  // The opened file gets this owner and group.
  FileOutputStream(std::string path, uid_t targetUID, gid_t targetGID, bool append);
  ~FileOutputStream() override = default;
  FileOutputStream(const FileOutputStream&) = delete;
  FileOutputStream& operator=(const FileOutputStream&) = delete;

  [[nodiscard]] Result<void> open();
  [[nodiscard]] Result<std::int64_t> write(const std::uint8_t* buf, std::uint64_t len) override;
  [[nodiscard]] Result<void> seekTo(std::uint64_t offset);
  void close();

  const std::string& path() const { return path_; }
  std::uint64_t bytesWritten() const override { return bytesWritten_; }
  std::string description() const override;

 private:
  std::string path_;
  std::optional<uid_t> targetUID_;
  std::optional<gid_t> targetGID_;
  bool append_;
  UniqueFd fd_;
  std::uint64_t bytesWritten_ = 0;
};

}  // namespace vog
