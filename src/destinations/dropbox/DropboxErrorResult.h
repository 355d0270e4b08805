// Turns an unsuccessful answer of the Dropbox API into an error of
// "DropboxErrorDomain". A JSON body gives the service's "error_summary" as
// the description (kept under "error_summary" too); 401 becomes -26 (the
// access token is no longer accepted), 403 -12, 404 -2, and a 409 route
// error whose summary says "not_found" (path, path_lookup, from_lookup) -2;
// any other status stays the code. A body that is not JSON gives the status
// and "<action>: HTTP error <status>". The action must already be free of
// credentials. A value; safe on any thread.
#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "groundwork/shared/Error.h"

namespace vog {

class DropboxErrorResult {
 public:
  static constexpr std::string_view kErrorSummaryKey = "error_summary";

  DropboxErrorResult(std::string_view action, std::span<const std::uint8_t> data,
                     const std::optional<std::string>& contentType, std::int32_t httpErrorCode);

  const Error& error() const { return error_; }

  // The error made from a JSON body, or nothing when the body is not usable JSON.
  static std::optional<Error> dropboxErrorForAction(std::span<const std::uint8_t> data,
                                                    const std::optional<std::string>& contentType,
                                                    std::int32_t httpErrorCode);

 private:
  Error error_;
};

}  // namespace vog
