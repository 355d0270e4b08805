// Signs a text with an S3 secret for the older header signature: the Base64
// text of the HMAC-SHA1 of the text's UTF-8 bytes. Implementations are
// immutable once made and may be used from several threads at once.
#pragma once
#include <memory>
#include <string>
#include <string_view>

#include "groundwork/shared/Error.h"

namespace vog {

class S3Signer {
 public:
  virtual ~S3Signer() = default;
  [[nodiscard]] virtual Result<std::string> sign(std::string_view text) const = 0;
  virtual std::unique_ptr<S3Signer> copy() const = 0;
};

}  // namespace vog
