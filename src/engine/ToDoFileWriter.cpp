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

ToDoFileWriter::ToDoFileWriter() : path_(UserLibrary::vogCachePath() + "/todo.txt") {}

ToDoFileWriter::ToDoFileWriter(const BucketView& bucket) : path_(pathForBucket(bucket)) {}

ToDoFileWriter::~ToDoFileWriter() {
  // Every append flushes, so there is nothing left to lose here.
  if (bos_) (void)bos_->flush();
}

Result<void> ToDoFileWriter::truncate() {
  if (bos_) {
    (void)bos_->flush();
    bos_.reset();
  }
  abandoned_ = false;
  if (::unlink(path_.c_str()) != 0 && errno != ENOENT) {
    const int e = errno;
    return std::unexpected(unixError(e, fmt::format("failed to remove {}", path_), fmt::format("unlink({})", path_)));
  }
  const uid_t uid = CacheOwnership::shared().uid();
  const gid_t gid = CacheOwnership::shared().gid();
  VOG_TRYV(FileManagerAdditions::ensureParentPathExistsForPath(path_, uid, gid));
  return FileManagerAdditions::touchFileAtPath(path_, uid, gid);
}

BufferedOutputStream& ToDoFileWriter::stream() {
  if (!bos_) {
    bos_ = std::make_unique<BufferedOutputStream>(path_, CacheOwnership::shared().uid(), CacheOwnership::shared().gid(),
                                                  false);
  }
  return *bos_;
}

void ToDoFileWriter::abandon() {
  // What is buffered is dropped with the stream; the file goes anyway.
  bos_.reset();
  if (::unlink(path_.c_str()) != 0 && errno != ENOENT) {
    LogError("failed to remove the incomplete to-do list {}: {}", path_, std::strerror(errno));
  }
  if (!abandoned_) LogWarn("to-do list {} is incomplete; removed", path_);
  abandoned_ = true;
}

Result<void> ToDoFileWriter::appendPath(std::string_view path, std::uint64_t size) {
  if (abandoned_) return {};
  BufferedOutputStream& os = stream();
  Result<void> written = StringIO::write(path, os);
  if (written) written = IntegerIO::writeUInt64(size, os);
  if (written) written = os.flush();
  if (!written) abandon();
  return written;
}

Result<void> ToDoFileWriter::appendData(std::span<const std::uint8_t> data) {
  if (abandoned_) return {};
  BufferedOutputStream& os = stream();
  Result<void> written = os.writeFully(data.data(), data.size());
  if (written) written = os.flush();
  if (!written) abandon();
  return written;
}

}  // namespace vog
