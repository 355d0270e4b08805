// Reads the JSON answers of the HTTP storage providers defensively: the text
// is bounded in size, parsed without exceptions, and every member is checked
// for its type before it is used, so that an odd or hostile answer becomes an
// error in the provider's own domain and never an exception or a crash.
// Stateless; safe on any thread.
#pragma once
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "groundwork/shared/Date.h"
#include "groundwork/shared/Error.h"

namespace vog {

class ProviderJSON {
 public:
  // Service answers are small; a listing page of a few thousand entries stays
  // far below this.
  static constexpr std::size_t kMaximumLength = 16u << 20;

  // The answer as a JSON object; code -1 in `domain` for a text that is too
  // long, does not parse or is not an object.
  [[nodiscard]] static Result<nlohmann::json> parseObject(std::span<const std::uint8_t> data, std::string_view domain,
                                                          std::string_view what);
  // A member that must be a string, or an unsigned integer; code -1 otherwise.
  [[nodiscard]] static Result<std::string> stringMember(const nlohmann::json& object, std::string_view key,
                                                        std::string_view domain, std::string_view what);
  [[nodiscard]] static Result<std::uint64_t> uint64Member(const nlohmann::json& object, std::string_view key,
                                                          std::string_view domain, std::string_view what);
  // The member when it is there with the right type, else nothing.
  static std::optional<std::string> optionalString(const nlohmann::json& object, std::string_view key);
  // The member when it is there as a string, else "".
  static std::string stringOrEmpty(const nlohmann::json& object, std::string_view key);
  static std::optional<std::uint64_t> optionalUInt64(const nlohmann::json& object, std::string_view key);
  static const nlohmann::json* optionalObject(const nlohmann::json& object, std::string_view key);
  static const nlohmann::json* optionalArray(const nlohmann::json& object, std::string_view key);
  // Listing caches hold at most this many items and this much nesting below
  // an item's members; a listing beyond them is not cached.
  static constexpr std::size_t kMaximumCachedItems = 1000;
  static constexpr int kMaximumCachedDepth = 3;
  // The compact text of a listing cache: each item reduced to the members
  // named (whatever else the service sent is dropped), written without
  // indentation, so that its length is linear in the answer's. Code -1 in
  // `domain` for a listing beyond the bounds above, an item that is not an
  // object or a text that is not UTF-8.
  [[nodiscard]] static Result<std::string> listingCacheText(const nlohmann::json& items,
                                                            std::initializer_list<std::string_view> members,
                                                            std::string_view domain);
  // A date of the services' ISO 8601 form, "yyyy-MM-ddTHH:mm:ss[.fraction]Z",
  // to whole seconds; nothing for any other text.
  static std::optional<Date> dateFromISO8601(std::string_view text);
};

}  // namespace vog
