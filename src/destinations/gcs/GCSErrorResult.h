// Turns a non-2xx answer of the Cloud Storage JSON API into an error of
// "GoogleCloudStorageErrorDomain": the service's JSON error when the body is
// one, else "<action>: HTTP error <status>". A value; made once.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "groundwork/shared/Bytes.h"
#include "groundwork/shared/Error.h"

namespace vog {

class GCSErrorResult {
 public:
  GCSErrorResult(std::string_view action, const Bytes& data, const std::optional<std::string>& contentType,
                 std::int32_t httpErrorCode);
  const Error& error() const { return myError_; }

  // The JSON step alone: nothing when the body is not a usable JSON error.
  static std::optional<Error> googleCloudStorageErrorForAction(std::string_view action, const Bytes& data,
                                                               const std::optional<std::string>& contentType,
                                                               std::int32_t httpErrorCode);

 private:
  Error myError_;
};

}  // namespace vog
