// An InputStream over bytes in memory: its own copy, or a view of bytes that
// the caller keeps alive. Reads never fail. Not thread-safe.
#pragma once
#include <memory>
#include <span>
#include <string>

#include "groundwork/io/InputStream.h"

namespace vog {

class DataInputStream : public InputStream {
 public:
  DataInputStream(Bytes data, std::string description);
  // Reads only [offset, offset + length) of the data (clamped to its size).
  DataInputStream(Bytes data, std::string description, std::uint64_t offset, std::uint64_t length);
  DataInputStream(const DataInputStream&) = delete;
  DataInputStream& operator=(const DataInputStream&) = delete;

  // A stream over bytes the caller keeps alive and unchanged while it reads.
  static std::unique_ptr<DataInputStream> overView(std::span<const std::uint8_t> view, std::string description);
  // The data class addition: a new stream over a copy of the data.
  static std::unique_ptr<DataInputStream> newInputStreamWithDescription(Bytes data, std::string description) {
    return std::make_unique<DataInputStream>(std::move(data), std::move(description));
  }

  [[nodiscard]] Result<std::int64_t> read(std::uint8_t* buf, std::uint64_t len) override;
  // At position 0 the whole data, without moving; otherwise the rest.
  [[nodiscard]] Result<Bytes> slurp() override;
  std::string description() const override;

 private:
  struct ViewTag {};
  DataInputStream(ViewTag, std::span<const std::uint8_t> view, std::string description);

  Bytes own_;
  std::span<const std::uint8_t> data_;
  std::string description_;
  std::size_t pos_ = 0;
};

}  // namespace vog
