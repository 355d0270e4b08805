/*
 * Turns a failed HTTP answer into one error of the Amazon Drive domain. The static function reads
 * the JSON body and translates some statuses into shared codes; the constructor calls it and
 * substitutes a plain error when it yields nothing, so the result object holds an error either
 * way. Status 400 takes the longest path, because its message can itself be JSON text that carries
 * another status.
 */
#include <nlohmann/json.hpp>

#include "destinations/amazondrive/AmazonDriveErrorResult.h"

#include <fmt/format.h>

#include "destinations/ProviderJSON.h"
#include "groundwork/shared/JSON.h"
#include "groundwork/shared/Log.h"
#include "groundwork/shared/ProviderErrorDomains.h"

namespace vog {

std::optional<Error> AmazonDriveErrorResult::amazonDriveErrorForAction(std::string_view /*action*/,
                                                                       std::string_view urlPath,
                                                                       std::span<const std::uint8_t> data,
                                                                       const std::optional<std::string>& contentType,
                                                                       std::int32_t httpErrorCode) {
  // The prefix test also admits parameters, as in "application/json; charset=utf-8". Other types
  // yield nothing and leave the error to the caller.
  if (!contentType || !(contentType->starts_with("application/json") || *contentType == "application/vnd.error+json"))
    return std::nullopt;
  std::string_view text(reinterpret_cast<const char*>(data.data()), data.size());
  auto parsed = JSON::JSONValue(text);
  if (!parsed) {
    LogError("failed to parse Amazon Cloud Drive response json: {}", parsed.error().localizedDescription());
    return std::nullopt;
  }
  const nlohmann::json& doc = *parsed;
  std::optional<std::string> message = ProviderJSON::optionalString(doc, "message");
  std::string description = message ? *message : fmt::format("HTTP error {}", httpErrorCode);
  // Statuses without a branch below keep their number: a 409 stays code 409 with the service's
  // message as its description.
  std::int64_t code = httpErrorCode;
  if (httpErrorCode == 403) {
    code = ErrorCode::Forbidden;
  } else if (httpErrorCode == 404) {
    code = ErrorCode::NotFound;
    // The requested path replaces the service's message, so not-found errors read alike whichever
    // branch finds them.
    description = fmt::format("{} not found", urlPath);
  } else if (httpErrorCode == 400) {
    // Second parse, of the message text itself. A 400 whose message is {"statusCode":"404"}
    // becomes NotFound; with another statusCode it is logged and stays 400.
    auto inner = JSON::JSONValue(message.value_or(""));
    if (inner) {
      auto statusCode = ProviderJSON::optionalString(*inner, "statusCode");
      if (statusCode && *statusCode == "404") {
        code = ErrorCode::NotFound;
        description = fmt::format("{} not found", urlPath);
      } else {
        LogError("status code 400 but unexpected status code in message: {}", message.value_or(""));
      }
    } else {
      LogDebug("failed to parse '{}': {}", message.value_or(""), inner.error().localizedDescription());
      // This exact text is reported as 500, so callers that go by the code see a server failure
      // instead of a bad request.
      if (message && *message == "Cannot read from request.") {
        code = 500;
      } else {
        LogWarn("unexpected 400 error: {}", message.value_or(""));
      }
    }
  }
  Error error(kAmazonDriveErrorDomain, code, description);
  // The service's own code string travels beside the numeric code and does not change it.
  if (auto bodyCode = ProviderJSON::optionalString(doc, "code")) error = error.withUserInfo("code", *bodyCode);
  if (doc.is_object()) {
    auto info = doc.find("info");
    if (info != doc.end()) {
      if (auto nodeId = ProviderJSON::optionalString(*info, "nodeId")) error = error.withUserInfo("nodeId", *nodeId);
    }
  }
  return error;
}

// The fallback keeps the raw status and names the action: a 502 with an HTML body gives code 502
// and "<action>: HTTP error 502".
AmazonDriveErrorResult::AmazonDriveErrorResult(std::string_view action, std::string_view urlPath,
                                               std::span<const std::uint8_t> data,
                                               const std::optional<std::string>& contentType,
                                               std::int32_t httpErrorCode)
    : myError_(amazonDriveErrorForAction(action, urlPath, data, contentType, httpErrorCode)
                   .value_or(Error(kAmazonDriveErrorDomain, httpErrorCode,
                                   fmt::format("{}: HTTP error {}", action, httpErrorCode)))) {}

}  // namespace vog
