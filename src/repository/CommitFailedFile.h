// CommitFailedFile records one file that a backup could not store: its path
// and why. Kept inside a Commit. Immutable value type; copies may cross
// threads freely.
#pragma once
#include <string>

#include "groundwork/shared/Bytes.h"
#include "groundwork/shared/Error.h"

namespace vog {

class BufferedInputStream;

class CommitFailedFile {
 public:
  CommitFailedFile(std::string path, std::string errorMessage)
      : path_(std::move(path)), errorMessage_(std::move(errorMessage)) {}

  // Reads the path, then the message. An absent text reads as "". The path
  // holds bytes and is stored in ByteText form.
  [[nodiscard]] static Result<CommitFailedFile> createWithInputStream(BufferedInputStream& is);
  // Appends the path, then the message.
  void writeTo(Bytes& data) const;

  const std::string& path() const { return path_; }
  const std::string& errorMessage() const { return errorMessage_; }

  bool isEqualToCommitFailedFile(const CommitFailedFile& other) const { return *this == other; }
  bool operator==(const CommitFailedFile& other) const = default;

 private:
  std::string path_;
  std::string errorMessage_;
};

}  // namespace vog
