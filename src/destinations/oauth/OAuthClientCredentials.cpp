/*
 * Finds the OAuth client identifier and secret for a provider name. forProvider tries three
 * sources in order: an override set by a test, the user defaults, then the values compiled in from
 * the build. Identifier and secret come from the same source and are not mixed. The overrides are
 * the only shared state held here, and one mutex guards them.
 */
#include "destinations/oauth/OAuthClientCredentials.h"

#include <fmt/format.h>

#include <map>
#include <mutex>

#include "groundwork/settings/UserDefaults.h"

#ifndef VOG_GOOGLE_OAUTH_CLIENT_ID
// Applies only when the build has not defined the macro, so a value given by the build wins; the
// same holds for those below.
#define VOG_GOOGLE_OAUTH_CLIENT_ID ""
#endif
#ifndef VOG_GOOGLE_OAUTH_CLIENT_SECRET
#define VOG_GOOGLE_OAUTH_CLIENT_SECRET ""
#endif
#ifndef VOG_ONEDRIVE_OAUTH_CLIENT_ID
#define VOG_ONEDRIVE_OAUTH_CLIENT_ID ""
#endif
#ifndef VOG_ONEDRIVE_OAUTH_CLIENT_SECRET
#define VOG_ONEDRIVE_OAUTH_CLIENT_SECRET ""
#endif
#ifndef VOG_AMAZONDRIVE_OAUTH_CLIENT_ID
#define VOG_AMAZONDRIVE_OAUTH_CLIENT_ID ""
#endif
#ifndef VOG_AMAZONDRIVE_OAUTH_CLIENT_SECRET
#define VOG_AMAZONDRIVE_OAUTH_CLIENT_SECRET ""
#endif

#ifndef VOG_DROPBOX_OAUTH_CLIENT_ID
#define VOG_DROPBOX_OAUTH_CLIENT_ID ""
#endif
#ifndef VOG_DROPBOX_OAUTH_CLIENT_SECRET
#define VOG_DROPBOX_OAUTH_CLIENT_SECRET ""
#endif

namespace vog {

namespace {
std::mutex gOverrideLock;
// Call only with gOverrideLock held. The map is never deleted, so it stays usable while the
// process exits, and std::less<> lets it be searched with a string_view without making a string.
std::map<std::string, OAuthClientCredentials, std::less<>>& overrides() {
  static auto* m = new std::map<std::string, OAuthClientCredentials, std::less<>>();
  return *m;
}

OAuthClientCredentials buildSettings(std::string_view provider) {
  if (provider == OAuthClientCredentials::kGoogle) return {VOG_GOOGLE_OAUTH_CLIENT_ID, VOG_GOOGLE_OAUTH_CLIENT_SECRET};
  if (provider == OAuthClientCredentials::kOneDrive) {
    return {VOG_ONEDRIVE_OAUTH_CLIENT_ID, VOG_ONEDRIVE_OAUTH_CLIENT_SECRET};
  }
  if (provider == OAuthClientCredentials::kAmazonDrive) {
    return {VOG_AMAZONDRIVE_OAUTH_CLIENT_ID, VOG_AMAZONDRIVE_OAUTH_CLIENT_SECRET};
  }
  if (provider == OAuthClientCredentials::kDropbox) return {VOG_DROPBOX_OAUTH_CLIENT_ID, VOG_DROPBOX_OAUTH_CLIENT_SECRET};
  // An unknown provider gets an empty pair, so forProvider fails unless the user defaults name an
  // identifier.
  return {};
}
}  // namespace

// Passing no credentials removes the override; removing one that was never set does nothing.
void OAuthClientCredentials::setOverrideForTesting(std::string_view provider,
                                                   std::optional<OAuthClientCredentials> credentials) {
  std::lock_guard<std::mutex> guard(gOverrideLock);
  if (credentials) {
    overrides().insert_or_assign(std::string(provider), *credentials);
  } else if (auto it = overrides().find(provider); it != overrides().end()) {
    overrides().erase(it);
  }
}

Result<OAuthClientCredentials> OAuthClientCredentials::forProvider(std::string_view provider,
                                                                   std::string_view domain) {
  {
    std::lock_guard<std::mutex> guard(gOverrideLock);
    // The pair is copied into the result before the lock is released. An override is returned as
    // it is, without the check for an empty identifier below.
    if (auto it = overrides().find(provider); it != overrides().end()) return it->second;
  }
  OAuthClientCredentials result = buildSettings(provider);
  auto& defaults = UserDefaults::standardUserDefaults();
  // The identifier decides for both values. With "GoogleOAuthClientID" set but no secret, the
  // secret becomes empty rather than the built-in one, which belongs to another registration; a
  // secret set alone is ignored.
  if (auto id = defaults.stringForKey(fmt::format("{}OAuthClientID", provider)); id && !id->empty()) {
    result.clientId = *id;
    result.clientSecret = defaults.stringForKey(fmt::format("{}OAuthClientSecret", provider)).value_or("");
  }
  // Only the identifier is required; an empty secret is accepted.
  if (result.clientId.empty()) {
    return fail(domain, ErrorCode::General,
                fmt::format("no {} OAuth client identifier is configured ({}OAuthClientID)", provider, provider));
  }
  return result;
}

}  // namespace vog
