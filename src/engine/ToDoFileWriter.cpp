/*
 * Keeps two record files side by side, each behind a stream that the first append to it opens. The
 * public append calls only pick the file; two private helpers write the bytes and flush before
 * they return. A failed write goes to abandon(), which drops both streams and both files and sets
 * a flag that turns later appends into no-ops. truncate() clears that flag and leaves two empty
 * files, so a new list starts with it.
 */
#include "engine/ToDoFileWriter.h"

#include <cerrno>
#include <cstring>
#include <unistd.h>

#include <fmt/format.h>

#include "engine/InProgress.h"
#include "groundwork/io/IntegerIO.h"
#include "groundwork/io/StringIO.h"
#include "groundwork/shared/CacheOwnership.h"
#include "groundwork/shared/FileManagerAdditions.h"
#include "groundwork/shared/Log.h"
#include "groundwork/shared/Try.h"
#include "groundwork/shared/UserLibrary.h"

namespace vog {

std::string ToDoFileWriter::pathForBucket(const BucketView& bucket) {
  return InProgress::bucketInProgressDir(bucket.target().targetUUID(), bucket.computerUUID(), bucket.bucketUUID()) +
         "/todo.txt";
}

std::string ToDoFileWriter::rereadPathForListPath(const std::string& listPath) {
  const auto slash = listPath.rfind('/');
  return (slash == std::string::npos ? std::string() : listPath.substr(0, slash + 1)) + "reread.txt";
}

ToDoFileWriter::ToDoFileWriter()
    : path_(UserLibrary::vogCachePath() + "/todo.txt"), rereadPath_(rereadPathForListPath(path_)) {}

// rereadPath_ is computed from path_, which works because path_ is declared first and so
// initialized first.
ToDoFileWriter::ToDoFileWriter(const BucketView& bucket)
    : path_(pathForBucket(bucket)), rereadPath_(rereadPathForListPath(path_)) {}

ToDoFileWriter::~ToDoFileWriter() {
  // Every append flushes, so there is nothing left to lose here.
  if (bos_) (void)bos_->flush();
  if (rereadBos_) (void)rereadBos_->flush();
}

Result<void> ToDoFileWriter::truncate() {
  // The streams are closed before the files are unlinked: one kept open would go on writing to the
  // removed file, not to the new one.
  for (auto* bos : {&bos_, &rereadBos_}) {
    if (*bos) {
      (void)(*bos)->flush();
      bos->reset();
    }
  }
  abandoned_ = false;
  const uid_t uid = CacheOwnership::shared().uid();
  const gid_t gid = CacheOwnership::shared().gid();
  for (const std::string* path : {&path_, &rereadPath_}) {
    if (::unlink(path->c_str()) != 0 && errno != ENOENT) {
      // errno is saved first, as building the messages may change it.
      const int e = errno;
      return std::unexpected(unixError(e, fmt::format("failed to remove {}", *path), fmt::format("unlink({})", *path)));
    }
    VOG_TRYV(FileManagerAdditions::ensureParentPathExistsForPath(*path, uid, gid));
    VOG_TRYV(FileManagerAdditions::touchFileAtPath(*path, uid, gid));
  }
  return {};
}

// The reference holds until truncate() or abandon() resets the pointer, so callers fetch it anew
// for each append.
BufferedOutputStream& ToDoFileWriter::stream(std::unique_ptr<BufferedOutputStream>& bos, const std::string& path) {
  if (!bos) {
    bos = std::make_unique<BufferedOutputStream>(path, CacheOwnership::shared().uid(), CacheOwnership::shared().gid(),
                                                 false);
  }
  return *bos;
}

void ToDoFileWriter::abandon() {
  // What is buffered is dropped with the streams; the files go anyway.
  bos_.reset();
  rereadBos_.reset();
  for (const std::string* path : {&path_, &rereadPath_}) {
    if (::unlink(path->c_str()) != 0 && errno != ENOENT) {
      LogError("failed to remove the incomplete to-do list {}: {}", *path, std::strerror(errno));
    }
  }
  // A repeated call tries the removal again but warns only the first time.
  if (!abandoned_) LogWarn("to-do list {} is incomplete; removed", path_);
  abandoned_ = true;
}

Result<void> ToDoFileWriter::appendRecord(std::unique_ptr<BufferedOutputStream>& bos, const std::string& path,
                                          std::string_view recordPath, std::uint64_t size) {
  // Success is returned here on purpose: the append that failed has already reported the error,
  // and its caller alone sees it.
  if (abandoned_) return {};
  BufferedOutputStream& os = stream(bos, path);
  Result<void> written = StringIO::write(recordPath, os);
  // Each step runs only if the one before succeeded, so the first error is the one returned. A
  // record cut short by it goes away with the file.
  if (written) written = IntegerIO::writeUInt64(size, os);
  if (written) written = os.flush();
  if (!written) abandon();
  return written;
}

Result<void> ToDoFileWriter::append(std::unique_ptr<BufferedOutputStream>& bos, const std::string& path,
                                    std::span<const std::uint8_t> data) {
  // The bytes are not checked for record boundaries; the caller must pass whole records.
  if (abandoned_) return {};
  BufferedOutputStream& os = stream(bos, path);
  Result<void> written = os.writeFully(data.data(), data.size());
  if (written) written = os.flush();
  if (!written) abandon();
  return written;
}

Result<void> ToDoFileWriter::appendPath(std::string_view path, std::uint64_t size) {
  return appendRecord(bos_, path_, path, size);
}

Result<void> ToDoFileWriter::appendData(std::span<const std::uint8_t> data) { return append(bos_, path_, data); }

Result<void> ToDoFileWriter::appendRereadPath(std::string_view path, std::uint64_t size) {
  return appendRecord(rereadBos_, rereadPath_, path, size);
}

Result<void> ToDoFileWriter::appendRereadData(std::span<const std::uint8_t> data) {
  return append(rereadBos_, rereadPath_, data);
}

}  // namespace vog
