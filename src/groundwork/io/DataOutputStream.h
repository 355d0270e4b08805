// An OutputStream that appends every byte to a byte buffer, either the
// caller's (borrowed) or its own. Never fails. Not thread-safe.
#pragma once
#include "groundwork/io/OutputStream.h"
#include "groundwork/shared/Bytes.h"

namespace vog {

class DataOutputStream : public OutputStream {
 public:
  // Appends to a buffer of its own, available through data().
  DataOutputStream() : data_(&own_) {}
  // Appends to the caller's buffer, which must outlive this stream.
  explicit DataOutputStream(Bytes& mutableData) : data_(&mutableData) {}
  DataOutputStream(const DataOutputStream&) = delete;
  DataOutputStream& operator=(const DataOutputStream&) = delete;

  [[nodiscard]] Result<std::int64_t> write(const std::uint8_t* buf, std::uint64_t len) override;
  std::uint64_t bytesWritten() const override { return bytesWritten_; }
  std::string description() const override { return "<DataOutputStream>"; }

  Bytes& data() { return *data_; }
  const Bytes& data() const { return *data_; }

 private:
  Bytes own_;
  Bytes* data_;
  std::uint64_t bytesWritten_ = 0;
};

}  // namespace vog
