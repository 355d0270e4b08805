// The local cache files of the storage layer (pack and index copies, the
// salt copy): whole-file reads that do not keep the bytes in the page cache,
// atomic writes owned by the cache owner (CacheOwnership) with their missing
// folders, and removal. Stateless; callable from any thread, though each
// cache file is written by one job at a time.
#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "groundwork/shared/Bytes.h"
#include "groundwork/shared/Error.h"
#include "groundwork/shared/UniqueFd.h"

namespace vog {

class LocalCacheFile {
 public:
  // The whole file, nullopt when it does not exist, or the read's error. A
  // file of more than maxSize bytes is refused before anything is read.
  // Anything there but a regular file (a named pipe, a Unix socket, a
  // device, a folder, a symbolic link) is refused without waiting on it: the
  // error names the path and isNotARegularFileError tells it.
  [[nodiscard]] static Result<std::optional<Bytes>> read(const std::string& path,
                                                         std::uint64_t maxSize = UINT64_MAX);
  // Creates the missing parent folders and writes the bytes atomically.
  [[nodiscard]] static Result<void> write(const std::string& path, std::span<const std::uint8_t> data);
  // Opens a cache file for reading as read() does: a missing one is ENOENT.
  [[nodiscard]] static Result<UniqueFd> openRegularFile(const std::string& path);
  static Error notARegularFileError(const std::string& path);
  // A cache record that is not a regular file was not made by this program;
  // its readers fail the job on it instead of counting it as missing.
  static bool isNotARegularFileError(const Error& error);
  // Removes the file; a missing file counts as removed. A folder in its
  // place is left alone and refused as not a regular file.
  [[nodiscard]] static Result<void> remove(const std::string& path);
  // Removes the folder and everything in it; a missing one counts as removed.
  [[nodiscard]] static Result<void> removeFolder(const std::string& path);
};

}  // namespace vog
