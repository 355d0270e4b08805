// Builds application/x-www-form-urlencoded bodies for the provider clients:
// "key=value" pairs in the given order, joined by "&", every key and value
// percent-escaped as UTF-8 with "?", "=", "&" and "+" escaped too. Stateless.
#pragma once
#include <cstdint>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace vog {

using FormValue = std::variant<std::string, std::int64_t>;
using FormFields = std::vector<std::pair<std::string, FormValue>>;

class HTTPFormEncoding {
 public:
  static std::string wwwFormURLEncodedString(const FormFields& fields);
  static std::string percentEscaped(std::string_view text);
};

}  // namespace vog
