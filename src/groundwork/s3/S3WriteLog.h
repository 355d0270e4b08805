// A plain-text record in the user library folder ("writelog.txt") of the
// changes made to S3 objects and of objects found missing: one line per object
// written, deleted or lost. Any thread may append; appends and deleteLog are
// serialised by the "S3WriteLog lock", so a batch stays together and lines
// never interleave. Failures are logged, never reported to the caller.
#pragma once
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "groundwork/shared/UniqueFd.h"

namespace vog {

class BufferedOutputStream;

class S3WriteLog {
 public:
  // The process-wide instance over "<user library folder>/writelog.txt".
  static S3WriteLog& sharedS3WriteLog();
  // An instance over another file (tests).
  explicit S3WriteLog(std::string logPath);
  ~S3WriteLog();
  S3WriteLog(const S3WriteLog&) = delete;
  S3WriteLog& operator=(const S3WriteLog&) = delete;

  void didPutPath(std::string_view path);
  void didDeletePath(std::string_view path);
  void didDeletePaths(std::span<const std::string> paths);
  void didLosePath(std::string_view path);
  // One "<time> <action> <path>" line per path, in one locked batch, then a flush.
  void did(std::string_view action, std::span<const std::string_view> paths);
  // Removes the file and closes the stream this process holds, so that the
  // next line starts a fresh file. A missing file is no error.
  void deleteLog();

  const std::string& logPath() const { return logPath_; }

  // A path as it stands in a line: control characters and "\" escaped, so
  // that one line is always one record.
  static std::string escapedPath(std::string_view path);

 private:
  std::string logPath_;
  std::mutex lock_;  // "S3WriteLog lock"
  UniqueFd fd_;  // declared before bos_, so the stream goes first
  std::unique_ptr<BufferedOutputStream> bos_;
};

}  // namespace vog
