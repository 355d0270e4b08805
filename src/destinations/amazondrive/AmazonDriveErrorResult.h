// Turns an unsuccessful Amazon Drive answer into the error the client reads:
// a JSON error body gives its "message" as the description and, for 403, 404
// and some 400 answers, the client's own codes (-12, -2, 500); the body's
// "code" and "info"."nodeId" travel in the user information. Any other body
// gives the HTTP status as code. Made once; immutable afterwards.
#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "groundwork/shared/Error.h"

namespace vog {

class AmazonDriveErrorResult {
 public:
  // `urlPath` is the path of the address the answer came from (it names a
  // missing item); `contentType` the answer's "Content-Type".
  AmazonDriveErrorResult(std::string_view action, std::string_view urlPath, std::span<const std::uint8_t> data,
                         const std::optional<std::string>& contentType, std::int32_t httpErrorCode);

  const Error& error() const { return myError_; }

  // The error made from a readable JSON body, or nullopt for any other body.
  static std::optional<Error> amazonDriveErrorForAction(std::string_view action, std::string_view urlPath,
                                                        std::span<const std::uint8_t> data,
                                                        const std::optional<std::string>& contentType,
                                                        std::int32_t httpErrorCode);

 private:
  Error myError_;
};

}  // namespace vog
