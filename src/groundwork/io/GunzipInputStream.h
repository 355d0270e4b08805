// Decompresses a gzip or zlib stream read from another InputStream, as a
// stream. Not thread-safe.
#pragma once
#include <array>
#include <memory>
#include <string_view>

#include <zlib.h>

#include "groundwork/io/InputStream.h"

namespace vog {

class GunzipInputStream : public InputStream {
 public:
  static constexpr std::string_view errorDomain() { return "GunzipInputStreamErrorDomain"; }

  explicit GunzipInputStream(std::unique_ptr<InputStream> underlying)
      : owned_(std::move(underlying)), is_(owned_.get()) {}
  // Borrows the underlying stream; the caller keeps it alive.
  explicit GunzipInputStream(InputStream& underlying) : is_(&underlying) {}
  ~GunzipInputStream() override;
  GunzipInputStream(const GunzipInputStream&) = delete;
  GunzipInputStream& operator=(const GunzipInputStream&) = delete;

  [[nodiscard]] Result<std::int64_t> read(std::uint8_t* buf, std::uint64_t len) override;
  std::string description() const override;

 private:
  std::unique_ptr<InputStream> owned_;
  InputStream* is_;
  z_stream zs_{};
  bool initialized_ = false;
  bool ended_ = false;
  std::array<std::uint8_t, 4096> in_;
};

}  // namespace vog
