/*
 * Both entry points hand the body, content type and status to GoogleAPI under the Cloud Storage
 * error domain, but the constructor must end with an error while the static function may return
 * none.
 */
#include "destinations/gcs/GCSErrorResult.h"

#include "destinations/oauth/GoogleAPI.h"
#include "groundwork/shared/ProviderErrorDomains.h"

namespace vog {

GCSErrorResult::GCSErrorResult(std::string_view action, const Bytes& data,
                               const std::optional<std::string>& contentType, std::int32_t httpErrorCode)
    : myError_(GoogleAPI::errorForAnswer(kGoogleCloudStorageErrorDomain, "google cloud storage", action, data,
                                         contentType, httpErrorCode)) {}

std::optional<Error> GCSErrorResult::googleCloudStorageErrorForAction(std::string_view, const Bytes& data,
                                                                      const std::optional<std::string>& contentType,
                                                                      std::int32_t httpErrorCode) {
  // The action is not passed on, so it cannot appear in this error; the constructor does pass it.
  return GoogleAPI::errorForJSONBody(kGoogleCloudStorageErrorDomain, "google cloud storage", data, contentType,
                                     httpErrorCode);
}

}  // namespace vog
