/*
 * Builds an Error from a failed HTTP answer in two stages. The constructor calls makeError, which
 * first lets oneDriveErrorForAction read the body and uses the caller's action text only when that
 * returns nothing.
 */
#include "destinations/onedrive/OneDriveErrorResult.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "destinations/ProviderJSON.h"
#include "groundwork/shared/Log.h"
#include "groundwork/shared/ProviderErrorDomains.h"

namespace vog {
namespace {

Error makeError(std::string_view action, std::span<const std::uint8_t> data,
                const std::optional<std::string>& contentType, std::int32_t status) {
  return OneDriveErrorResult::oneDriveErrorForAction(data, contentType, status)
      .value_or(Error(kOneDriveErrorDomain, status, fmt::format("{}: HTTP error {}", action, status)));
}

}  // namespace

OneDriveErrorResult::OneDriveErrorResult(std::string_view action, std::span<const std::uint8_t> data,
                                         const std::optional<std::string>& contentType, std::int32_t httpErrorCode)
    : error_(makeError(action, data, contentType, httpErrorCode)) {}

std::optional<Error> OneDriveErrorResult::oneDriveErrorForAction(std::span<const std::uint8_t> data,
                                                                 const std::optional<std::string>& contentType,
                                                                 std::int32_t status) {
  // A prefix test, so "application/json; charset=utf-8" passes too. An answer without a content
  // type is treated as not JSON.
  if (!contentType || !contentType->starts_with("application/json")) return std::nullopt;
  auto body = ProviderJSON::parseObject(data, kOneDriveErrorDomain, "OneDrive error answer");
  // The parse failure is only logged. Returning nothing lets makeError report the HTTP status,
  // which tells the caller more than a parsing error would.
  if (!body) {
    LogError("failed to parse OneDrive response json: {}", body.error().description());
    return std::nullopt;
  }
  const nlohmann::json* errorObject = ProviderJSON::optionalObject(*body, "error");
  // JSON without an "error" object or message still yields an error: status 500 with body {} gives
  // "HTTP error 500", without the action text.
  std::optional<std::string> message = errorObject ? ProviderJSON::optionalString(*errorObject, "message") : std::nullopt;
  const std::string description = message ? *message : fmt::format("HTTP error {}", status);
  const std::int64_t code = status == 403 ? ErrorCode::Forbidden : status == 404 ? ErrorCode::NotFound : status;
  Error error(kOneDriveErrorDomain, code, description);
  if (errorObject) {
    for (auto it = errorObject->begin(); it != errorObject->end(); ++it) {
      // Nested objects and numbers are skipped, since get<std::string>() throws on them.
      // withUserInfo hands back the extended error, hence the reassignment.
      if (it.value().is_string()) error = error.withUserInfo(it.key(), it.value().get<std::string>());
    }
  }
  return error;
}

}  // namespace vog
