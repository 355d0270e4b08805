// HTTPStatus names HTTP status codes for messages a user reads, so that an
// answer without a body still says what the server answered.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

namespace vog {

class HTTPStatus {
 public:
  // The reason phrase of RFC 9110 (and 429 of RFC 6585); empty for a code it
  // does not name.
  static std::string_view reasonPhrase(std::int64_t status);
  // "HTTP 503 (Service Unavailable)", or "HTTP 599" for an unnamed code.
  static std::string describe(std::int64_t status);
};

}  // namespace vog
