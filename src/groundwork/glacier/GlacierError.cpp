/*
 * Turns a failed answer's status and body into one error, with the service's own details attached
 * where the body supplies them.
 */
#include "groundwork/glacier/GlacierError.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "groundwork/shared/JSON.h"

namespace vog {

Error GlacierError::glacierErrorWithDomain(std::string_view domain, std::int32_t httpStatusCode,
                                           std::span<const std::uint8_t> responseBody) {
  std::string description = fmt::format("Glacier error {}", httpStatusCode);
  std::optional<std::string> message, code;
  auto json = JSON::JSONValue(std::string_view(reinterpret_cast<const char*>(responseBody.data()), responseBody.size()));
  // A body that is not a JSON object, such as an HTML page, leaves both values unset, and the
  // status text stays as description.
  if (json && json->is_object()) {
    if (auto it = json->find("message"); it != json->end() && it->is_string()) message = it->get<std::string>();
    if (auto it = json->find("code"); it != json->end() && it->is_string()) code = it->get<std::string>();
  }
  if (message) description = *message;
  // Comes after the message so that it wins; the service's own wording is still kept under
  // "AmazonMessage".
  if (code == "SubscriptionRequiredException") description = kSubscriptionRequiredText;
  Error error(domain, ErrorCode::AmazonError, description);
  if (message) error = error.withUserInfo("AmazonMessage", *message);
  if (code) error = error.withUserInfo("AmazonCode", *code);
  return error.withUserInfo("HTTPStatusCode", static_cast<std::int64_t>(httpStatusCode));
}

}  // namespace vog
