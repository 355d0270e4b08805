// Adds the "Authorization" header to one S3 request just before it is sent,
// after every other header has been set. Implementations: signature version 4
// for hosts of the AWS region table, the older header signature for every other
// S3 host. Providers may be shared by several services and threads: each
// implementation guards its own mutable state.
#pragma once
#include <cstdint>
#include <string_view>

#include "groundwork/shared/Date.h"
#include "groundwork/shared/Error.h"

namespace vog {

class HTTPConnection;

class S3AuthorizationProvider {
 public:
  virtual ~S3AuthorizationProvider() = default;

  // 1 or 4.
  virtual std::int32_t signatureVersion() const = 0;
  // contentSHA256 is the lower-case hex SHA-256 of the body (of the empty text
  // when there is none); now is the time the date headers carry.
  [[nodiscard]] virtual Result<void> setAuthorizationOnHTTPConnection(HTTPConnection& connection,
                                                                      std::string_view contentSHA256, Date now) = 0;
};

}  // namespace vog
