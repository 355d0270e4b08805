/*
 * Builds one Error from an unsuccessful HTTP answer in two stages. The static parser tries to read
 * the service's own reason from a JSON body, and when it returns nothing the constructor falls
 * back to an error made from the action and the status. Only that fallback text names the action.
 */
#include "destinations/dropbox/DropboxErrorResult.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "destinations/ProviderJSON.h"
#include "groundwork/shared/Log.h"
#include "groundwork/shared/ProviderErrorDomains.h"

namespace vog {
namespace {

// Matches by prefix because more text may follow the tag: "path/not_found/.." counts as missing,
// while "path/conflict/.." does not and keeps its code 409.
bool summarySaysNotFound(std::string_view summary) {
  for (std::string_view tag : {"path/not_found", "path_lookup/not_found", "from_lookup/not_found"}) {
    if (summary.starts_with(tag)) return true;
  }
  return false;
}

}  // namespace

DropboxErrorResult::DropboxErrorResult(std::string_view action, std::span<const std::uint8_t> data,
                                       const std::optional<std::string>& contentType, std::int32_t status)
    : error_(dropboxErrorForAction(data, contentType, status)
                 .value_or(Error(kDropboxErrorDomain, status, fmt::format("{}: HTTP error {}", action, status)))) {}

std::optional<Error> DropboxErrorResult::dropboxErrorForAction(std::span<const std::uint8_t> data,
                                                               const std::optional<std::string>& contentType,
                                                               std::int32_t status) {
  // The prefix test also accepts a type with parameters, such as "application/json;
  // charset=utf-8".
  if (!contentType || !contentType->starts_with("application/json")) return std::nullopt;
  auto body = ProviderJSON::parseObject(data, kDropboxErrorDomain, "Dropbox error answer");
  if (!body) {
    LogError("failed to parse dropbox response json: {}", body.error().description());
    return std::nullopt;
  }
  std::optional<std::string> summary = ProviderJSON::optionalString(*body, "error_summary");
  if (!summary) summary = ProviderJSON::optionalString(*body, "error");
  const std::string description = summary ? *summary : fmt::format("HTTP error {}", status);
  // Unmapped statuses must stay as they are: DropboxRequest compares the code with 429 and 500 to
  // choose a retry.
  std::int64_t code = status;
  if (status == 401) code = ErrorCode::AccessRevoked;
  else if (status == 403) code = ErrorCode::Forbidden;
  else if (status == 404) code = ErrorCode::NotFound;
  else if (status == 409 && summary && summarySaysNotFound(*summary)) code = ErrorCode::NotFound;
  Error error(kDropboxErrorDomain, code, description);
  // DropboxRequest reads this entry to recognise an expired token or a refused content hash;
  // without it neither would be told from other errors.
  if (summary) error = error.withUserInfo(kErrorSummaryKey, *summary);
  return error;
}

}  // namespace vog
