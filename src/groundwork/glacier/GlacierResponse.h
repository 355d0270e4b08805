// The successful (2xx) answer of one Glacier request: status, response
// headers under lower-case names, and body. An immutable value; safe to copy
// between threads.
#pragma once
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "groundwork/http/HTTPConnection.h"
#include "groundwork/shared/Bytes.h"

namespace vog {

class GlacierResponse {
 public:
  GlacierResponse(std::int32_t code, const HTTPHeaderMap& headers, Bytes body);

  std::int32_t code() const { return code_; }
  const std::map<std::string, std::string, std::less<>>& headers() const { return headers_; }
  // Looked up in lower case, so the name is found whatever case the server used.
  std::optional<std::string> headerForKey(std::string_view key) const;
  const Bytes& body() const { return body_; }

 private:
  std::int32_t code_;
  std::map<std::string, std::string, std::less<>> headers_;
  Bytes body_;
};

}  // namespace vog
