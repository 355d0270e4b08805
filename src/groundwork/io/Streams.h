// Copying between streams, and the atomic whole-file write: bytes go to a
// temporary file "<path>.vogtmp.XXXXXX" (mode 0600, locked while written)
// beside the target, which is given its owner, synced to disk and renamed
// onto the target, so a reader sees the old or the new file, never a part.
// Temporaries left behind by a killed writer are removed the first time a
// process writes into their folder. When the target belongs to another user
// than this process, no symbolic link in the path is followed. Stateless;
// the streams passed in belong to the calling thread.
#pragma once
#include <span>
#include <string>
#include <string_view>
#include <sys/types.h>

#include "groundwork/io/BufferedOutputStream.h"
#include "groundwork/io/InputStream.h"

namespace vog {

class Streams {
 public:
  // Between the target's name and the random suffix of its temporary.
  static constexpr std::string_view kTemporaryMarker = ".vogtmp.";

  // Every byte copied and flushed; the number of bytes copied.
  [[nodiscard]] static Result<std::uint64_t> transferFrom(InputStream& is, OutputStream& os);
  // The copy loop: 4096-byte reads, writeFully, always a flush at the end
  // (also after a failure, so what was read is not lost).
  [[nodiscard]] static Result<std::uint64_t> transferFrom(InputStream& is, BufferedOutputStream& bos);
  // Atomic write owned by this process's own user and group.
  [[nodiscard]] static Result<std::uint64_t> transferFromAtomicallyToFile(InputStream& is, const std::string& path);
  // Atomic write; the number of bytes written. The target's folder must
  // exist. A failure leaves the target untouched and removes the temporary
  // file.
  [[nodiscard]] static Result<std::uint64_t> transferFromAtomicallyToFile(InputStream& is, const std::string& path,
                                                                          uid_t targetUID, gid_t targetGID);
  // The atomic write of bytes in memory (the form the cache writers use, with
  // CacheOwnership's user and group).
  [[nodiscard]] static Result<void> writeData(std::span<const std::uint8_t> data, const std::string& path,
                                              uid_t targetUID, gid_t targetGID);
};

}  // namespace vog
