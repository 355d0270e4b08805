// ToDoFileWriter appends to a to-do list "todo.txt": records of (path, size)
// of the files a backup expects to upload, with no header or count. One
// writer keeps the job's main list in the cache folder, one per backed-up
// folder keeps that folder's list in its in-progress subfolder. Every append
// is flushed, so the file is complete up to its last record at any moment.
// One thread at a time.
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

  // Closes the stream, removes the file and makes an empty one (and its
  // missing folders) with the cache owner; appends are taken again.
  [[nodiscard]] Result<void> truncate();
  // One record: the path as a String field (bytes unchanged), the size as UInt64.
  [[nodiscard]] Result<void> appendPath(std::string_view path, std::uint64_t size);
  // Bytes as they are (another list's records).
  [[nodiscard]] Result<void> appendData(std::span<const std::uint8_t> data);
  // A list that cannot be complete (a write failed, or the estimate of a
  // folder did not finish) would understate what the backup reads: the file
  // is removed, so that no list is there rather than a wrong one, and later
  // appends are dropped until the next truncate. A failed append abandons
  // the list itself.
  void abandon();
  bool isAbandoned() const { return abandoned_; }

 private:
  BufferedOutputStream& stream();

  std::string path_;
  // Opened by the first append, which starts the file afresh.
  std::unique_ptr<BufferedOutputStream> bos_;
  bool abandoned_ = false;
};

}  // namespace vog
