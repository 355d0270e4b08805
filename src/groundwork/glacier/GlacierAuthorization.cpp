/*
 * Builds the signature version 4 "Authorization" value for a connection. The body hash goes into
 * the canonical request, the hash of that request goes into the string to sign, and the signer
 * turns that string into the signature. Each step needs the result of the one before, and the
 * first failing hash or signature ends the work.
 */
#include "groundwork/glacier/GlacierAuthorization.h"

#include <fmt/format.h>

#include "groundwork/crypto/SHA256Hash.h"
#include "groundwork/s3/S3SignatureV4AuthorizationProvider.h"
#include "groundwork/shared/ISO8601Date.h"
#include "groundwork/shared/Log.h"
#include "groundwork/shared/StringExtra.h"
#include "groundwork/shared/Try.h"

namespace vog {

// The region is held by reference too, so it must outlive this object just as the connection must.
GlacierAuthorization::GlacierAuthorization(const AWSRegion& awsRegion, const HTTPConnection& conn,
                                           std::optional<std::span<const std::uint8_t>> requestBody,
                                           std::string accessKey, std::shared_ptr<const GlacierSigner> signer)
    : awsRegion_(awsRegion),
      conn_(conn),
      requestBody_(requestBody),
      accessKey_(std::move(accessKey)),
      signer_(std::move(signer)) {}

Result<std::string> GlacierAuthorization::description() const {
  return authorizationForConnection(conn_, requestBody_, awsRegion_.regionName(), "glacier", accessKey_, *signer_);
}

Result<std::string> GlacierAuthorization::authorizationForConnection(
    const HTTPConnection& conn, std::optional<std::span<const std::uint8_t>> requestBody, std::string_view regionName,
    std::string_view serviceName, std::string_view accessKey, const GlacierSigner& signer) {
  // A missing body is hashed as zero bytes, the same as an empty one.
  VOG_TRY(bodyHash, SHA256Hash::hashData(requestBody.value_or(std::span<const std::uint8_t>())));
  // AWS's canonical form, shared with the S3 signer: path and query decoded and
  // re-escaped (so "=" and "&" inside a value are escaped), parameters sorted.
  std::string signedHeaders;
  // This call also fills signedHeaders, which the returned value names below.
  std::string canonical = S3SignatureV4AuthorizationProvider::canonicalRequestForConnection(
      conn, StringExtra::hexStringWithData(bodyHash), signedHeaders);
  LogTrace("canonical string = {}", canonical);

  const ISO8601Date& iso = ISO8601Date::sharedISO8601Date();
  // Both forms come from the connection's one date, so the day in the scope agrees with the day in
  // the time stamp.
  std::string dateStamp = iso.basicDateStringFromDate(conn.date());
  std::string dateTime = iso.basicDateTimeStringFromDate(conn.date());
  std::string scope = fmt::format("{}/{}/{}/aws4_request", dateStamp, regionName, serviceName);

  VOG_TRY(canonicalHash, SHA256Hash::hashBytes(canonical.data(), canonical.size()));
  std::string stringToSign =
      fmt::format("AWS4-HMAC-SHA256\n{}\n{}\n{}", dateTime, scope, StringExtra::hexStringWithData(canonicalHash));
  LogTrace("stringToSign = {}", stringToSign);

  // The signer gets the same day, region and service that make up the scope; the signature would
  // not match the stated scope if they differed.
  VOG_TRY(signature, signer.signString(stringToSign, dateStamp, regionName, serviceName));
  return fmt::format("AWS4-HMAC-SHA256 Credential={}/{}, SignedHeaders={}, Signature={}", accessKey, scope,
                     signedHeaders, signature);
}

}  // namespace vog
