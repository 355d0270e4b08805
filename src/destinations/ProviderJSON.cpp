/*
 * Turns a service's answer into checked JSON values and boils listings down to text fit for a
 * cache. parseObject admits a bounded text whose top level is an object, and the member readers
 * then pick values out of it. The optional readers hold the type checks and answer a missing or
 * mistyped member with nothing; stringMember and uint64Member build on them and turn that nothing
 * into an error in the caller's domain.
 */
#include "destinations/ProviderJSON.h"

#include <ctime>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "groundwork/shared/ISO8601Date.h"

namespace vog {

Result<nlohmann::json> ProviderJSON::parseObject(std::span<const std::uint8_t> data, std::string_view domain,
                                                 std::string_view what) {
  // Checked before parsing, so an oversized answer costs no parse; exactly kMaximumLength bytes
  // still passes.
  if (data.size() > kMaximumLength) {
    return fail(domain, ErrorCode::General, fmt::format("{}: answer of {} bytes is too long", what, data.size()));
  }
  // The final false turns exceptions off, so bad input, empty included, yields a discarded value
  // for the next line to catch.
  nlohmann::json value = nlohmann::json::parse(data.begin(), data.end(), nullptr, false);
  if (value.is_discarded()) return fail(domain, ErrorCode::General, fmt::format("{}: answer is not JSON", what));
  if (!value.is_object()) return fail(domain, ErrorCode::General, fmt::format("{}: answer is not a JSON object", what));
  return value;
}

namespace {
// True when the value nests no deeper than `levels` arrays or objects; stops
// at the first level beyond, so a hostile depth costs nothing.
bool nestsAtMost(const nlohmann::json& value, int levels) {
  // With levels 3, [[[1]]] passes, as the 1 is a scalar when levels reaches 0, while [[[[]]]]
  // fails at its fourth array, empty or not.
  if (!value.is_structured()) return true;
  if (levels == 0) return false;
  for (const auto& child : value) {
    if (!nestsAtMost(child, levels - 1)) return false;
  }
  return true;
}
}  // namespace

Result<std::string> ProviderJSON::listingCacheText(const nlohmann::json& items,
                                                   std::initializer_list<std::string_view> members,
                                                   std::string_view domain) {
  if (!items.is_array()) return fail(domain, ErrorCode::General, "listing to cache is not an array");
  if (items.size() > kMaximumCachedItems) {
    return fail(domain, ErrorCode::General, fmt::format("listing of {} items is too long to cache", items.size()));
  }
  nlohmann::json kept = nlohmann::json::array();
  for (const auto& item : items) {
    if (!item.is_object()) return fail(domain, ErrorCode::General, "listing to cache holds an item that is no object");
    nlohmann::json reduced = nlohmann::json::object();
    for (std::string_view member : members) {
      auto it = item.find(member);
      // A missing member is left out and not written as null; one sent as null is kept.
      if (it == item.end()) continue;
      if (!nestsAtMost(*it, kMaximumCachedDepth)) {
        return fail(domain, ErrorCode::General, fmt::format("listing to cache nests too deep in \"{}\"", member));
      }
      reduced[std::string(member)] = *it;
    }
    kept.push_back(std::move(reduced));
  }
  std::string text = kept.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  // The two handlers differ just where bytes are not UTF-8: an a, the byte 0xFF and a b give a,
  // U+FFFD, b with replace but ab with ignore. Unequal texts thus reveal bad input without the
  // exception that the strict handler would throw.
  if (text != kept.dump(-1, ' ', false, nlohmann::json::error_handler_t::ignore)) {
    return fail(domain, ErrorCode::General, "listing to cache holds a text that is not UTF-8");
  }
  return text;
}

Result<std::string> ProviderJSON::stringMember(const nlohmann::json& object, std::string_view key,
                                               std::string_view domain, std::string_view what) {
  // An empty string counts as present, since the optional then holds a value.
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

std::string ProviderJSON::stringOrEmpty(const nlohmann::json& object, std::string_view key) {
  return optionalString(object, key).value_or(std::string());
}

std::optional<std::uint64_t> ProviderJSON::optionalUInt64(const nlohmann::json& object, std::string_view key) {
  if (!object.is_object()) return std::nullopt;
  auto it = object.find(key);
  if (it == object.end() || !it->is_number_unsigned()) {
    // nlohmann reads a non-negative literal as unsigned; a signed one that is
    // not negative is accepted too.
    if (it != object.end() && it->is_number_integer() && it->get<std::int64_t>() >= 0)
      return static_cast<std::uint64_t>(it->get<std::int64_t>());
    // A missing key, -1, 7.0 and the string "7" all end here.
    return std::nullopt;
  }
  return it->get<std::uint64_t>();
}

const nlohmann::json* ProviderJSON::optionalObject(const nlohmann::json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  // The pointer refers into object, so it is good only while object lives and that member stays in
  // place.
  return it != object.end() && it->is_object() ? &*it : nullptr;
}

const nlohmann::json* ProviderJSON::optionalArray(const nlohmann::json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it != object.end() && it->is_array() ? &*it : nullptr;
}

std::optional<Date> ProviderJSON::dateFromISO8601(std::string_view text) {
  if (auto date = ISO8601Date::parseExtendedISO8601(text)) return date;
  // Without a fraction of a second.
  if (text.size() != 20 || text[4] != '-' || text[7] != '-' || text[10] != 'T' || text[13] != ':' ||
      text[16] != ':' || text[19] != 'Z')
    return std::nullopt;
  // Takes digits only, so signs and blanks are refused; "2024" builds up as 2, 20, 202, 2024. The
  // length check above keeps the index in range.
  auto number = [&](std::size_t at, std::size_t length, int& out) {
    out = 0;
    for (std::size_t i = at; i < at + length; ++i) {
      if (text[i] < '0' || text[i] > '9') return false;
      out = out * 10 + (text[i] - '0');
    }
    return true;
  };
  std::tm tm{};
  int year = 0, month = 0;
  if (!number(0, 4, year) || !number(5, 2, month) || !number(8, 2, tm.tm_mday) || !number(11, 2, tm.tm_hour) ||
      !number(14, 2, tm.tm_min) || !number(17, 2, tm.tm_sec) || month < 1 || month > 12 || tm.tm_mday < 1 ||
      tm.tm_mday > 31 || tm.tm_hour > 23 || tm.tm_min > 59 || tm.tm_sec > 60)
    return std::nullopt;
  // tm counts years from 1900 and months from 0, so 2024-03 becomes 124 and 2.
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  // timegm reads the fields as UTC, as the Z demands; mktime would apply the local zone.
  return Date::fromSeconds(static_cast<double>(timegm(&tm)));
}

}  // namespace vog
