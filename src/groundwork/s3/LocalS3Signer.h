// The S3Signer that holds the secret in memory and never fails. Immutable;
// safe to share between threads.
#pragma once
#include <string>

#include "groundwork/s3/S3Signer.h"

namespace vog {

class LocalS3Signer final : public S3Signer {
 public:
  explicit LocalS3Signer(std::string secretKey) : secretKey_(std::move(secretKey)) {}

  [[nodiscard]] Result<std::string> sign(std::string_view text) const override;
  std::unique_ptr<S3Signer> copy() const override { return std::make_unique<LocalS3Signer>(secretKey_); }

 private:
  std::string secretKey_;
};

}  // namespace vog
