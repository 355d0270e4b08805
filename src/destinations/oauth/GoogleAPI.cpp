/*
 * Prepares the refresh-token grant for a Google service and turns that service's HTTP answers into
 * errors. A request runs the callable from accessTokenGrant whenever it needs a new access token.
 * For a failed answer, errorForAnswer tries the JSON body first and falls back to the bare status.
 * The code and reason stored in that error are what isRateLimitError later reads, so the two sides
 * must change together.
 */
#include "destinations/oauth/GoogleAPI.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "destinations/oauth/OAuthClientCredentials.h"
#include "groundwork/shared/Log.h"

namespace vog {

// The settings are built now and captured by value, because the callable can run long after the
// views passed in here have gone. Only the refresh token is supplied at each call.
OAuthRequest::Grant GoogleAPI::accessTokenGrant(std::string_view domain, std::string_view serviceName,
                                               const std::optional<std::string>& emailAddress) {
  return [settings = grantSettings(domain, serviceName, emailAddress)](std::string_view refresh) {
    return OAuthTokenGrant::requestAccessToken(settings, refresh);
  };
}

// Checks characters only, not the structure of a URL, so empty text passes. A percent sign is
// allowed: "a%20b" passes, while "a b" fails on 0x20 and a UTF-8 "é" fails on its first byte,
// 0xC3.
bool GoogleAPI::isValidURLText(std::string_view url) {
  for (unsigned char c : url) {
    if (c <= 0x20 || c >= 0x7f || c == '"' || c == '<' || c == '>' || c == '\\' || c == '^' || c == '`' ||
        c == '{' || c == '|' || c == '}') {
      return false;
    }
  }
  return true;
}

OAuthGrantSettings GoogleAPI::grantSettings(std::string_view domain, std::string_view serviceName,
                                            const std::optional<std::string>& emailAddress) {
  OAuthGrantSettings s;
  s.tokenURL = std::string(kTokenURL);
  s.domain = std::string(domain);
  s.provider = std::string(OAuthClientCredentials::kGoogle);
  // The account is named only when an address was given; an address that is present but empty
  // would still be printed, as ''.
  s.revokedDescription = emailAddress
                             ? fmt::format("Vog access to {} account '{}' was revoked", serviceName, *emailAddress)
                             : fmt::format("Vog Access to this {} account was revoked", serviceName);
  s.httpErrorPrefix = fmt::format("{} refresh_token HTTP error", serviceName);
  return s;
}

std::optional<Error> GoogleAPI::errorForJSONBody(std::string_view domain, std::string_view logName, const Bytes& data,
                                                 const std::optional<std::string>& contentType, std::int32_t status) {
  // A prefix test, so that "application/json; charset=UTF-8" also counts as JSON.
  if (!contentType || !contentType->starts_with("application/json")) return std::nullopt;
  const std::string_view text(reinterpret_cast<const char*>(data.data()), data.size());
  // The last argument turns exceptions off; malformed text gives a discarded value, tested next.
  nlohmann::json json = nlohmann::json::parse(text, nullptr, false);
  if (json.is_discarded()) {
    LogError("failed to parse {} response json", logName);
    return std::nullopt;
  }
  if (!json.is_object()) return std::nullopt;
  auto errorObject = json.find("error");
  if (errorObject == json.end() || !errorObject->is_object()) return std::nullopt;
  std::optional<std::int64_t> jsonCode;
  if (auto c = errorObject->find("code"); c != errorObject->end() && c->is_number_integer()) {
    jsonCode = c->get<std::int64_t>();
  }
  std::optional<std::string> message;
  if (auto m = errorObject->find("message"); m != errorObject->end() && m->is_string()) {
    message = m->get<std::string>();
  }
  std::int64_t code = jsonCode.value_or(0);
  // The HTTP status outranks the body for these two cases only. A 429 in the body stays 429, which
  // isRateLimitError relies on.
  if (status == 403) code = ErrorCode::Forbidden;
  if (status == 404) code = ErrorCode::NotFound;
  Error error(domain, code, message.value_or(""));
  if (jsonCode) {
    // Keeps the body's own number even where the status replaced the code: a 403 answer has code
    // Forbidden but "errorCode" 403.
    error = error.withUserInfo("errorCode", *jsonCode);
    if (message) error = error.withUserInfo(kErrorMessageKey, *message);
  }
  if (auto errors = errorObject->find("errors"); errors != errorObject->end() && errors->is_array() &&
                                                  !errors->empty() && errors->front().is_object()) {
    const nlohmann::json& first = errors->front();
    if (auto reason = first.find("reason"); reason != first.end() && reason->is_string()) {
      error = error.withUserInfo(kErrorReasonKey, reason->get<std::string>());
    }
  }
  return error;
}

bool GoogleAPI::isRateLimitError(const Error& error, std::string_view domain) {
  if (error.domain() != domain) return false;
  if (error.code() == 429) return true;
  if (error.code() != ErrorCode::Forbidden) return false;
  // A reason, when present, decides alone; the message text is searched only without one.
  if (auto reason = error.userInfoString(kErrorReasonKey)) {
    return *reason == "rateLimitExceeded" || *reason == "userRateLimitExceeded";
  }
  return error.localizedDescription().find("Rate Limit Exceeded") != std::string::npos;
}

Error GoogleAPI::errorForAnswer(std::string_view domain, std::string_view logName, std::string_view action,
                                const Bytes& data, const std::optional<std::string>& contentType,
                                std::int32_t status) {
  if (auto e = errorForJSONBody(domain, logName, data, contentType, status)) return *e;
  // The code here is the raw status, so a 429 without a JSON error is still seen as a rate limit.
  return Error(domain, status, fmt::format("{}: HTTP error {}", action, status));
}

}  // namespace vog
