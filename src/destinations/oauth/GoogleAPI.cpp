#include "destinations/oauth/GoogleAPI.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "destinations/oauth/OAuthClientCredentials.h"
#include "groundwork/shared/Log.h"

namespace vog {

OAuthRequest::Grant GoogleAPI::accessTokenGrant(std::string_view domain, std::string_view serviceName,
                                               const std::optional<std::string>& emailAddress) {
  return [settings = grantSettings(domain, serviceName, emailAddress)](std::string_view refresh) {
    return OAuthTokenGrant::requestAccessToken(settings, refresh);
  };
}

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
  s.revokedDescription = emailAddress
                             ? fmt::format("Vog access to {} account '{}' was revoked", serviceName, *emailAddress)
                             : fmt::format("Vog Access to this {} account was revoked", serviceName);
  s.httpErrorPrefix = fmt::format("{} refresh_token HTTP error", serviceName);
  return s;
}

std::optional<Error> GoogleAPI::errorForJSONBody(std::string_view domain, std::string_view logName, const Bytes& data,
                                                 const std::optional<std::string>& contentType, std::int32_t status) {
  if (!contentType || !contentType->starts_with("application/json")) return std::nullopt;
  const std::string_view text(reinterpret_cast<const char*>(data.data()), data.size());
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
  if (status == 403) code = ErrorCode::Forbidden;
  if (status == 404) code = ErrorCode::NotFound;
  Error error(domain, code, message.value_or(""));
  if (jsonCode) {
    error = error.withUserInfo("errorCode", *jsonCode);
    if (message) error = error.withUserInfo(kErrorMessageKey, *message);
  }
  return error;
}

Error GoogleAPI::errorForAnswer(std::string_view domain, std::string_view logName, std::string_view action,
                                const Bytes& data, const std::optional<std::string>& contentType,
                                std::int32_t status) {
  if (auto e = errorForJSONBody(domain, logName, data, contentType, status)) return *e;
  return Error(domain, status, fmt::format("{}: HTTP error {}", action, status));
}

}  // namespace vog
