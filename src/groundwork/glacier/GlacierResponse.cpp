/*
 * Stores a Glacier answer and folds header names to lower case both when storing and when looking
 * up, so the two agree.
 */
#include "groundwork/glacier/GlacierResponse.h"

#include "groundwork/shared/StringExtra.h"

namespace vog {

GlacierResponse::GlacierResponse(std::int32_t code, const HTTPHeaderMap& headers, Bytes body)
    : code_(code), body_(std::move(body)) {
  // Names that differ only in case share one entry, and the one visited last supplies the value.
  for (const auto& [name, value] : headers) headers_.insert_or_assign(StringExtra::lowerCased(name), value);
}

std::optional<std::string> GlacierResponse::headerForKey(std::string_view key) const {
  auto it = headers_.find(StringExtra::lowerCased(key));
  if (it == headers_.end()) return std::nullopt;
  return it->second;
}

}  // namespace vog
