/*
 * Builds the older S3 header signature from a connection's method, headers and URL, and stores it
 * in the Authorization header. The canonical string is assembled first, the signer turns it into a
 * signature, and the access key is put in front. Headers and URL must be final before signing,
 * since a later change to a signed part no longer matches the signature.
 */
#include "groundwork/s3/S3SignatureV1AuthorizationProvider.h"

#include <algorithm>
#include <vector>

#include "groundwork/shared/StringExtra.h"
#include "groundwork/http/HTTPConnection.h"
#include "groundwork/s3/LocalS3Signer.h"
#include "groundwork/shared/Try.h"

namespace vog {

namespace {

// The sub-resources whose query the older signature covers.
bool isSignedSubresource(std::string_view query) {
  static constexpr std::string_view kSigned[] = {"acl", "logging", "torrent", "location", "lifecycle", "restore",
                                                 "delete"};
  // Compares the whole query: "acl" is signed, while "prefix=a" stays out of the string.
  return std::find(std::begin(kSigned), std::end(kSigned), query) != std::end(kSigned);
}

// The path exactly as the URL carries it on the wire: the server signs the
// request URI it receives, so any other escaping of the same path would not match.
std::string rawPathOfURL(std::string_view url) {
  std::string_view beforeQuery = url.substr(0, url.find_first_of("?#"));
  std::size_t schemeEnd = beforeQuery.find("://");
  std::size_t pathStart = beforeQuery.find('/', schemeEnd == std::string_view::npos ? 0 : schemeEnd + 3);
  if (pathStart == std::string_view::npos) return "/";
  return std::string(beforeQuery.substr(pathStart));
}

}  // namespace

S3SignatureV1AuthorizationProvider::S3SignatureV1AuthorizationProvider(std::string accessKey,
                                                                       const std::string& secretKey)
    : accessKey_(std::move(accessKey)), signer_(std::make_shared<LocalS3Signer>(secretKey)) {}

S3SignatureV1AuthorizationProvider::S3SignatureV1AuthorizationProvider(std::string accessKey,
                                                                       std::shared_ptr<const S3Signer> signer)
    : accessKey_(std::move(accessKey)), signer_(std::move(signer)) {}

std::string S3SignatureV1AuthorizationProvider::stringToSignForConnection(const HTTPConnection& connection) {
  std::string out;
  out.reserve(256);
  out += connection.requestMethod();
  out += '\n';
  // An absent header still leaves its empty line, because the server tells these fields apart by
  // position alone.
  if (auto md5 = connection.requestHeaderForKey("Content-MD5")) out += *md5;
  out += '\n';
  if (auto type = connection.requestHeaderForKey("Content-Type")) out += *type;
  out += '\n';
  if (auto date = connection.requestHeaderForKey("Date")) out += *date;
  out += '\n';

  std::vector<std::string> amzLines;
  for (const auto& key : connection.requestHeaderKeys()) {
    std::string lower = StringExtra::lowerCased(key);
    if (!lower.starts_with("x-amz-")) continue;
    amzLines.push_back(lower + ":" + connection.requestHeaderForKey(key).value_or(""));
  }
  // The server sorts these lines too, so the order in which the connection lists its headers must
  // not show.
  std::sort(amzLines.begin(), amzLines.end());
  for (const auto& line : amzLines) {
    out += line;
    out += '\n';
  }

  out += rawPathOfURL(connection.URL());
  if (auto query = connection.requestQueryString(); query && isSignedSubresource(*query)) {
    out += '?';
    out += *query;
  }
  return out;
}

Result<std::string> S3SignatureV1AuthorizationProvider::authorizationForString(std::string_view stringToSign) const {
  VOG_TRY(signature, signer_->sign(stringToSign));
  std::string value = "AWS " + accessKey_ + ":" + signature;
  // A line break at the end of the signature text would otherwise end up inside the header value.
  if (!value.empty() && value.back() == '\n') value.pop_back();
  return value;
}

// The content hash and the time go unused: this scheme signs the Content-MD5 and Date headers as
// they stand on the connection.
Result<void> S3SignatureV1AuthorizationProvider::setAuthorizationOnHTTPConnection(HTTPConnection& connection,
                                                                                  std::string_view, Date) {
  VOG_TRY(authorization, authorizationForString(stringToSignForConnection(connection)));
  connection.setRequestHeader(authorization, "Authorization");
  return {};
}

}  // namespace vog
