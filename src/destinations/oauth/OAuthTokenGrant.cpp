/*
 * Trades a refresh token for tokens in one POST and sorts the answer three ways: a 200 with a
 * usable JSON object gives the tokens, a JSON error named invalid_grant gives AccessRevoked, and
 * other failed answers give an error whose code is the HTTP status. The client credentials are
 * looked up first, so that a failed look-up ends the call before a connection is made. Nothing is
 * retried here; the caller decides from the error.
 */
#include "destinations/oauth/OAuthTokenGrant.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "destinations/oauth/OAuthClientCredentials.h"
#include "groundwork/http/HTTPConnectionFactory.h"
#include "groundwork/shared/Log.h"
#include "groundwork/shared/Try.h"

namespace vog {

namespace {
// Compares only the start, so that a type with parameters such as "application/json;
// charset=utf-8" counts too. A missing type does not.
bool isJSONContentType(const std::optional<std::string>& contentType) {
  return contentType && contentType->starts_with("application/json");
}
}  // namespace

Result<OAuthTokens> OAuthTokenGrant::requestAccessToken(const OAuthGrantSettings& settings,
                                                        std::string_view refreshToken) {
  LogDebug("requesting access token");
  VOG_TRY(credentials, OAuthClientCredentials::forProvider(settings.provider, settings.domain));

  FormFields fields{{"client_id", credentials.clientId},
                    {"client_secret", credentials.clientSecret},
                    {"refresh_token", std::string(refreshToken)},
                    {"grant_type", std::string("refresh_token")}};
  for (const auto& field : settings.extraFields) fields.push_back(field);
  const std::string body = HTTPFormEncoding::wwwFormURLEncodedString(fields);

  auto connection = HTTPConnectionFactory::theFactory().newHTTPConnectionToURL(settings.tokenURL, "POST", nullptr);
  connection->setRequestHostHeader();
  connection->setRFC822DateRequestHeader();
  connection->setRequestHeader("application/x-www-form-urlencoded", "Content-Type");
  connection->setMaximumResponseLength(kMaximumAnswerLength);
  VOG_TRY(answer, connection->executeRequestWithBody(
                      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(body.data()), body.size())));

  const std::int32_t status = connection->responseCode();
  const std::string_view text(reinterpret_cast<const char*>(answer.data()), answer.size());
  if (status == 200) {
    // The last argument turns exceptions off: malformed text comes back as a discarded value,
    // which the next test catches.
    nlohmann::json json = nlohmann::json::parse(text, nullptr, false);
    if (json.is_discarded() || !json.is_object()) {
      return fail(settings.domain, ErrorCode::General, "token endpoint answer is not a JSON object");
    }
    auto token = json.find("access_token");
    // The string test must come before get_ref, which throws on another type. An empty token
    // counts as missing, so that none is ever stored.
    if (token == json.end() || !token->is_string() || token->get_ref<const std::string&>().empty()) {
      return fail(settings.domain, ErrorCode::General, "token endpoint answer has no access_token");
    }
    // The lifetime is only logged; it does not go into the returned tokens.
    if (auto expires = json.find("expires_in"); expires != json.end() && (expires->is_number() || expires->is_string())) {
      LogDebug("accessToken expires in {}", expires->dump());
    }
    OAuthTokens tokens{token->get<std::string>(), std::nullopt};
    // Without a usable new token the member stays empty, which tells the caller to go on
    // presenting the old one.
    if (auto refresh = json.find("refresh_token");
        refresh != json.end() && refresh->is_string() && !refresh->get_ref<const std::string&>().empty()) {
      tokens.refreshToken = refresh->get<std::string>();
    }
    return tokens;
  }
  if (status != 200 && isJSONContentType(connection->responseContentType())) {
    // The error answer carries no token; its "error" member is all we read.
    nlohmann::json json = nlohmann::json::parse(text, nullptr, false);
    if (!json.is_discarded() && json.is_object()) {
      auto error = json.find("error");
      if (error != json.end() && error->is_string()) {
        LogDebug("token endpoint error: {}", error->get_ref<const std::string&>());
        // A fixed code in place of the HTTP status lets callers tell a revoked grant from other
        // refusals with the same status.
        if (*error == "invalid_grant") return fail(settings.domain, ErrorCode::AccessRevoked, settings.revokedDescription);
      }
    }
  }
  Error error(settings.domain, status, fmt::format("{} {}", settings.httpErrorPrefix, status));
  // A busy endpoint (429, 503) may say when to come back; the request's retries honour it.
  if (auto retryAfter = connection->responseHeaderForKey("Retry-After"); retryAfter && retryAfter->size() <= 64) {
    // A longer value is left out and the error goes back without it.
    error = error.withUserInfo(kRetryAfterKey, *retryAfter);
  }
  return fail(std::move(error));
}

}  // namespace vog
