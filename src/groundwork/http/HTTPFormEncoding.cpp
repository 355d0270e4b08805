#include "groundwork/http/HTTPFormEncoding.h"

#include <cctype>
#include <cstring>

#include <fmt/format.h>

namespace vog {

std::string HTTPFormEncoding::percentEscaped(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    // Characters that may stand in a URL as they are; everything else,
    // including the form separators "?=&+", is escaped.
    if (std::isalnum(c) || std::strchr("-_.!~*'()/:;@$,", c) != nullptr) {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

std::string HTTPFormEncoding::wwwFormURLEncodedString(const FormFields& fields) {
  std::string out;
  for (const auto& [key, value] : fields) {
    if (!out.empty()) out += '&';
    std::string text = std::holds_alternative<std::string>(value) ? std::get<std::string>(value)
                                                                  : std::to_string(std::get<std::int64_t>(value));
    out += percentEscaped(key) + "=" + percentEscaped(text);
  }
  return out;
}

}  // namespace vog
