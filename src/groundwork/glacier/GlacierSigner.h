// Computes the final signature of an AWS signature version 4 string to sign
// for one date, region and service, as lower-case hexadecimal text; the secret
// stays inside the implementation. Implementations are immutable and may be
// used from several threads at once.
#pragma once
#include <string>
#include <string_view>

#include "groundwork/shared/Error.h"

namespace vog {

class GlacierSigner {
 public:
  virtual ~GlacierSigner() = default;
  [[nodiscard]] virtual Result<std::string> signString(std::string_view stringToSign, std::string_view dateStamp,
                                                       std::string_view regionName,
                                                       std::string_view serviceName) const = 0;
};

}  // namespace vog
