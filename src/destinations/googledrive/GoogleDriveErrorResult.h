// Turns a non-2xx answer of the Drive API into an error of
// "GoogleDriveErrorDomain": the service's JSON error when the body is one
// (403 -> -12, 404 -> -2), else "<action>: HTTP error <status>". A value.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "groundwork/shared/Bytes.h"
#include "groundwork/shared/Error.h"

namespace vog {

class GoogleDriveErrorResult {
 public:
  GoogleDriveErrorResult(std::string_view action, const Bytes& data, const std::optional<std::string>& contentType,
                         std::int32_t httpErrorCode);
  const Error& error() const { return myError_; }

  static std::optional<Error> googleDriveErrorForAction(std::string_view action, const Bytes& data,
                                                        const std::optional<std::string>& contentType,
                                                        std::int32_t httpErrorCode);

 private:
  Error myError_;
};

}  // namespace vog
