// Turns an unsuccessful answer of the OneDrive service into an error of
// "OneDriveErrorDomain": a JSON error body gives the service's message and
// its members ("code", "message") as user information, 403 becomes -12 and
// 404 -2; any other body gives the status and "<action>: HTTP error <status>".
// The action text must
// already be free of credentials. A value; safe on any thread.
#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "groundwork/shared/Error.h"

namespace vog {

class OneDriveErrorResult {
 public:
  OneDriveErrorResult(std::string_view action, std::span<const std::uint8_t> data,
                      const std::optional<std::string>& contentType, std::int32_t httpErrorCode);

  const Error& error() const { return error_; }

  // The error made from a JSON body, or nothing when the body is not usable JSON.
  static std::optional<Error> oneDriveErrorForAction(std::span<const std::uint8_t> data,
                                                     const std::optional<std::string>& contentType,
                                                     std::int32_t httpErrorCode);

 private:
  Error error_;
};

}  // namespace vog
