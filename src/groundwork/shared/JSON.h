// The system's only entry to its JSON reader and writer: the human-readable
// text of a value and the value of a text, both without exceptions. Errors
// are code -1 in "JSONErrorDomain". Stateless; safe on any thread.
#pragma once
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "groundwork/shared/Error.h"

namespace vog {

class JSON {
 public:
  static constexpr std::string_view errorDomain() { return "JSONErrorDomain"; }

  // Indented over several lines. Fails when a string is not valid UTF-8.
  [[nodiscard]] static Result<std::string> JSONRepresentation(const nlohmann::json& value);
  // Object, array, string, number, boolean or null.
  [[nodiscard]] static Result<nlohmann::json> JSONValue(std::string_view text);
};

}  // namespace vog
