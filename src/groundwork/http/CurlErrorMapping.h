// The one place that turns a failed libcurl transfer into an Error: network
// failures become the URL-loading codes that the transient-error test knows
// (time-out -1001, host not found -1003, cannot connect -1004, connection lost
// -1005, TLS -1200 to -1206), and failures with an OS error number become
// "UnixErrorDomain" errors. Stateless; safe on any thread.
#pragma once
#include <curl/curl.h>

#include <string_view>

#include "groundwork/shared/Error.h"

namespace vog {

namespace URLErrorCode {
inline constexpr std::int64_t Unknown = -1;
inline constexpr std::int64_t BadURL = -1000;
inline constexpr std::int64_t TimedOut = -1001;
inline constexpr std::int64_t UnsupportedURL = -1002;
inline constexpr std::int64_t CannotFindHost = -1003;
inline constexpr std::int64_t CannotConnectToHost = -1004;
inline constexpr std::int64_t NetworkConnectionLost = -1005;
inline constexpr std::int64_t HTTPTooManyRedirects = -1007;
inline constexpr std::int64_t BadServerResponse = -1011;
inline constexpr std::int64_t SecureConnectionFailed = -1200;
inline constexpr std::int64_t ServerCertificateHasBadDate = -1201;
inline constexpr std::int64_t ServerCertificateUntrusted = -1202;
inline constexpr std::int64_t ServerCertificateHasUnknownRoot = -1203;
inline constexpr std::int64_t ServerCertificateNotYetValid = -1204;
inline constexpr std::int64_t ClientCertificateRejected = -1205;
}  // namespace URLErrorCode

class CurlErrorMapping {
 public:
  // `detail` is libcurl's error buffer (may be empty); `osErrno` is
  // CURLINFO_OS_ERRNO, `sslVerifyResult` CURLINFO_SSL_VERIFYRESULT. Every text
  // that may hold a URL is redacted.
  static Error errorForCurlResult(CURLcode code, std::string_view detail, long osErrno, long sslVerifyResult);
};

}  // namespace vog
