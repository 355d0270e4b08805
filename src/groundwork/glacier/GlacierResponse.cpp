#include "groundwork/glacier/GlacierResponse.h"

namespace vog {

namespace {
std::string lowerCased(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}
}  // namespace

GlacierResponse::GlacierResponse(std::int32_t code, const HTTPHeaderMap& headers, Bytes body)
    : code_(code), body_(std::move(body)) {
  for (const auto& [name, value] : headers) headers_.insert_or_assign(lowerCased(name), value);
}

std::optional<std::string> GlacierResponse::headerForKey(std::string_view key) const {
  auto it = headers_.find(lowerCased(key));
  if (it == headers_.end()) return std::nullopt;
  return it->second;
}

}  // namespace vog
