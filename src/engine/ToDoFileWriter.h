// ToDoFileWriter appends to a to-do list "todo.txt": records of (path, size)
// of the files a backup expects to upload, with no header or count. One
// writer keeps the job's main list in the cache folder, one per backed-up
// folder keeps that folder's list in its in-progress subfolder. Beside each
// list, "reread.txt" holds records of the same form for the files that did
// not change but are read again because their data was read while they
// might still have been written (SettledData): a summary counts them apart
// from what changed. Every append is flushed, so a file is complete up to
// its last record at any moment. One thread at a time.
#pragma once
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "engine/BucketView.h"
#include "groundwork/io/BufferedOutputStream.h"
#include "groundwork/shared/Error.h"

namespace vog {

class ToDoFileWriter {
 public:
  // The folder's list: "<cache>/<target UUID>/<computer UUID>/inprogress/<folder UUID>/todo.txt".
  static std::string pathForBucket(const BucketView& bucket);

  // The job's main list, "<cache folder>/todo.txt".
  ToDoFileWriter();
  explicit ToDoFileWriter(const BucketView& bucket);
  ~ToDoFileWriter();
  ToDoFileWriter(const ToDoFileWriter&) = delete;
  ToDoFileWriter& operator=(const ToDoFileWriter&) = delete;

  const std::string& path() const { return path_; }
  // "reread.txt" in the list's folder.
  const std::string& rereadPath() const { return rereadPath_; }
  static std::string rereadPathForListPath(const std::string& listPath);

  // Closes the streams, removes both files and makes empty ones (and their
  // missing folders) with the cache owner; appends are taken again.
  [[nodiscard]] Result<void> truncate();
  // One record: the path as a String field (bytes unchanged), the size as UInt64.
  [[nodiscard]] Result<void> appendPath(std::string_view path, std::uint64_t size);
  // Bytes as they are (another list's records).
  [[nodiscard]] Result<void> appendData(std::span<const std::uint8_t> data);
  // The same, to the list of files read again.
  [[nodiscard]] Result<void> appendRereadPath(std::string_view path, std::uint64_t size);
  [[nodiscard]] Result<void> appendRereadData(std::span<const std::uint8_t> data);
  // A list that cannot be complete (a write failed, or the estimate of a
  // folder did not finish) would understate what the backup reads: the file
  // is removed, so that no list is there rather than a wrong one, and later
  // appends are dropped until the next truncate. A failed append abandons
  // the list itself. Both files go together.
  void abandon();
  bool isAbandoned() const { return abandoned_; }

 private:
  BufferedOutputStream& stream(std::unique_ptr<BufferedOutputStream>& bos, const std::string& path);
  [[nodiscard]] Result<void> append(std::unique_ptr<BufferedOutputStream>& bos, const std::string& path,
                                    std::span<const std::uint8_t> data);
  [[nodiscard]] Result<void> appendRecord(std::unique_ptr<BufferedOutputStream>& bos, const std::string& path,
                                          std::string_view recordPath, std::uint64_t size);

  std::string path_;
  std::string rereadPath_;
  // Opened by the first append, which starts the file afresh.
  std::unique_ptr<BufferedOutputStream> bos_;
  std::unique_ptr<BufferedOutputStream> rereadBos_;
  bool abandoned_ = false;
};

}  // namespace vog
