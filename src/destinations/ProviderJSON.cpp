#include "destinations/ProviderJSON.h"

#include <fmt/format.h>

namespace vog {

Result<nlohmann::json> ProviderJSON::parseObject(std::span<const std::uint8_t> data, std::string_view domain,
                                                 std::string_view what) {
  if (data.size() > kMaximumLength) {
    return fail(domain, ErrorCode::General, fmt::format("{}: answer of {} bytes is too long", what, data.size()));
  }
  nlohmann::json value = nlohmann::json::parse(data.begin(), data.end(), nullptr, false);
  if (value.is_discarded()) return fail(domain, ErrorCode::General, fmt::format("{}: answer is not JSON", what));
  if (!value.is_object()) return fail(domain, ErrorCode::General, fmt::format("{}: answer is not a JSON object", what));
  return value;
}

Result<std::string> ProviderJSON::stringMember(const nlohmann::json& object, std::string_view key,
                                               std::string_view domain, std::string_view what) {
  if (auto value = optionalString(object, key)) return *value;
  return fail(domain, ErrorCode::General, fmt::format("{}: no text \"{}\" in the answer", what, key));
}

Result<std::uint64_t> ProviderJSON::uint64Member(const nlohmann::json& object, std::string_view key,
                                                 std::string_view domain, std::string_view what) {
  if (auto value = optionalUInt64(object, key)) return *value;
  return fail(domain, ErrorCode::General, fmt::format("{}: no unsigned number \"{}\" in the answer", what, key));
}

std::optional<std::string> ProviderJSON::optionalString(const nlohmann::json& object, std::string_view key) {
  if (!object.is_object()) return std::nullopt;
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::optional<std::uint64_t> ProviderJSON::optionalUInt64(const nlohmann::json& object, std::string_view key) {
  if (!object.is_object()) return std::nullopt;
  auto it = object.find(key);
  if (it == object.end() || !it->is_number_unsigned()) {
    // nlohmann reads a non-negative literal as unsigned; a signed one that is
    // not negative is accepted too.
    if (it != object.end() && it->is_number_integer() && it->get<std::int64_t>() >= 0)
      return static_cast<std::uint64_t>(it->get<std::int64_t>());
    return std::nullopt;
  }
  return it->get<std::uint64_t>();
}

const nlohmann::json* ProviderJSON::optionalObject(const nlohmann::json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it != object.end() && it->is_object() ? &*it : nullptr;
}

const nlohmann::json* ProviderJSON::optionalArray(const nlohmann::json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it != object.end() && it->is_array() ? &*it : nullptr;
}

}  // namespace vog
