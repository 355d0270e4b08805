// The successful (2xx) answer of one AWS query-protocol request: status,
// response headers and body. An immutable value; safe to copy between threads.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "groundwork/http/HTTPConnection.h"
#include "groundwork/shared/Bytes.h"

namespace vog {

class AWSQueryResponse {
 public:
  AWSQueryResponse(std::int32_t code, HTTPHeaderMap headers, Bytes body)
      : code_(code), headers_(std::move(headers)), body_(std::move(body)) {}

  std::int32_t code() const { return code_; }
  const HTTPHeaderMap& headers() const { return headers_; }
  // Header names compare without regard to letter case (HTTP's rule).
  std::optional<std::string> headerForKey(std::string_view key) const {
    auto it = headers_.find(key);
    if (it == headers_.end()) return std::nullopt;
    return it->second;
  }
  const Bytes& body() const { return body_; }

 private:
  std::int32_t code_;
  HTTPHeaderMap headers_;
  Bytes body_;
};

}  // namespace vog
