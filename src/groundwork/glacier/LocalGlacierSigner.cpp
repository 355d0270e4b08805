/*
 * Signs by chaining HMAC-SHA256 steps, each digest becoming the key of the next.
 */
#include "groundwork/glacier/LocalGlacierSigner.h"

#include "groundwork/crypto/HMACSHA256.h"
#include "groundwork/shared/Bytes.h"
#include "groundwork/shared/StringExtra.h"

namespace vog {

Result<Bytes> LocalGlacierSigner::signString(std::string_view text, std::span<const std::uint8_t> key) {
  return HMACSHA256::digestForKey(key, asBytes(text));
}

Result<std::string> LocalGlacierSigner::signString(std::string_view stringToSign, std::string_view dateStamp,
                                                   std::string_view regionName, std::string_view serviceName) const {
  std::string first = "AWS4" + secretKey_;
  auto key = signString(dateStamp, asBytes(first));
  // The order is fixed by signature version 4. The string to sign comes last, so the final digest
  // is the signature. Each pass first checks the previous digest; the test after the loop covers
  // the last one.
  for (std::string_view part : {regionName, serviceName, std::string_view("aws4_request"), stringToSign}) {
    if (!key) return fail(key.error());
    key = signString(part, *key);
  }
  if (!key) return fail(key.error());
  return StringExtra::hexStringWithData(*key);
}

}  // namespace vog
