/*
 * Binds the shared GoogleAPI answer parsing to Drive by supplying the error domain and service
 * name, and keeps no parsing rules of its own.
 */
#include "destinations/googledrive/GoogleDriveErrorResult.h"

#include "destinations/oauth/GoogleAPI.h"
#include "groundwork/shared/ProviderErrorDomains.h"

namespace vog {

// Yields an Error whatever the body holds, so error() needs no check for an absent value.
GoogleDriveErrorResult::GoogleDriveErrorResult(std::string_view action, const Bytes& data,
                                               const std::optional<std::string>& contentType,
                                               std::int32_t httpErrorCode)
    : myError_(GoogleAPI::errorForAnswer(kGoogleDriveErrorDomain, "google drive", action, data, contentType,
                                         httpErrorCode)) {}

// The action is ignored here, so calls differing only in it give the same result; unlike the
// constructor, this can return nothing, which callers must handle.
std::optional<Error> GoogleDriveErrorResult::googleDriveErrorForAction(std::string_view, const Bytes& data,
                                                                       const std::optional<std::string>& contentType,
                                                                       std::int32_t httpErrorCode) {
  return GoogleAPI::errorForJSONBody(kGoogleDriveErrorDomain, "google drive", data, contentType, httpErrorCode);
}

}  // namespace vog
