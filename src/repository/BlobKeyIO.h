// BlobKeyIO is the binary form of a BlobKey inside tree and node records: the
// SHA-1 text, then (by tree version) the stretched flag and the storage-type
// and archive fields. An absent key has an absent SHA-1. Stateless; calls on
// different streams may run on any threads.
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>

#include "groundwork/shared/Bytes.h"
#include "groundwork/shared/Error.h"
#include "repository/BlobKey.h"

namespace vog {

class BufferedInputStream;
class BufferedOutputStream;
class RecordReader;

class BlobKeyIO {
 public:
  static constexpr std::size_t kAbsentKeyLength = 16;

  // Appends all six fields (current layout). nullptr writes the absent form:
  // absent String, NO, 0, absent String, 0, absent Date = 16 bytes
  // (1 + 1 + 4 + 1 + 8 + 1).
  static void write(const BlobKey* key, Bytes& to);
  static void write(const std::optional<BlobKey>& key, Bytes& to) { write(key ? &*key : nullptr, to); }
  [[nodiscard]] static Result<void> write(const BlobKey* key, BufferedOutputStream& os);

  // Reads every field that treeVersion carries, then makes the key; an absent
  // SHA-1 gives nullopt and success. `compressed` becomes the key's flag.
  [[nodiscard]] static Result<std::optional<BlobKey>> read(BufferedInputStream& is, std::int32_t treeVersion,
                                                           bool compressed);
  // The same inside a record being read field by field: nullopt for an
  // absent key and after a failure, which the reader keeps.
  static std::optional<BlobKey> read(RecordReader& reader, std::int32_t treeVersion, bool compressed);
};

}  // namespace vog
