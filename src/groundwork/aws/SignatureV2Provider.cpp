/*
 * Splits the URL, joins four of its parts into the text to sign, and returns the Base64 of the
 * keyed digest. A failure in splitting or hashing is passed on.
 */
#include "groundwork/aws/SignatureV2Provider.h"

#include <fmt/format.h>

#include "groundwork/aws/AWSURLParts.h"
#include "groundwork/shared/Base64.h"
#include "groundwork/crypto/HMACSHA256.h"
#include "groundwork/shared/Try.h"

namespace vog {

Result<std::string> SignatureV2Provider::stringToSignForHTTPMethod(std::string_view method, std::string_view url) {
  auto parts = AWSURLParts::parse(url);
  if (!parts) return fail(errorDomain(), -1, "cannot sign a URL that is not absolute");
  return fmt::format("{}\n{}\n{}\n{}", method, parts->hostAndPort(), parts->path(), parts->query().value_or(""));
}

Result<std::string> SignatureV2Provider::signatureForHTTPMethod(std::string_view method, std::string_view url) const {
  VOG_TRY(text, stringToSignForHTTPMethod(method, url));
  VOG_TRY(mac, HMACSHA256::digestForKey(secretKeyData_,
                                        std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size())));
  return Base64::encodeBase64(mac);
}

}  // namespace vog
