/*
 * Sorts libcurl result codes into Error values by a single switch. Most codes go through urlError,
 * which adds the cause and the original libcurl code; where an OS error number says more,
 * unixError is used instead. A failed certificate check is split further by its OpenSSL verify
 * result.
 */
#include "groundwork/http/CurlErrorMapping.h"

#include <openssl/x509_vfy.h>

#include <cerrno>
#include <cstring>

#include "groundwork/http/HTTPRedaction.h"
#include "groundwork/shared/Log.h"

namespace vog {

namespace {

// Puts the cause in brackets after the fixed text: libcurl's detail if there is one, else its
// standard text for the code. A time-out without detail reads "The request timed out. (Timeout was
// reached)".
Error urlError(std::int64_t code, std::string_view text, CURLcode curlCode, std::string_view detail) {
  std::string description(text);
  std::string_view why = detail.empty() ? std::string_view(curl_easy_strerror(curlCode)) : detail;
  description += fmt::format(" ({})", HTTPRedaction::redactedText(why));
  return Error(kURLErrorDomain, code, description).withUserInfo("curlCode", static_cast<std::int64_t>(curlCode));
}

std::int64_t codeForCertificateVerifyResult(long verify) {
  switch (verify) {
    case X509_V_ERR_CERT_HAS_EXPIRED:
      return URLErrorCode::ServerCertificateHasBadDate;
    case X509_V_ERR_CERT_NOT_YET_VALID:
      return URLErrorCode::ServerCertificateNotYetValid;
    // In these cases the chain does not lead to a known issuer, which is a different matter from a
    // bad date.
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
      return URLErrorCode::ServerCertificateHasUnknownRoot;
    // Takes the other verify results, such as a revoked certificate, and also X509_V_OK when the
    // check failed for a reason that OpenSSL did not record.
    default:
      return URLErrorCode::ServerCertificateUntrusted;
  }
}

}  // namespace

Error CurlErrorMapping::errorForCurlResult(CURLcode code, std::string_view detail, long osErrno, long sslVerifyResult) {
  switch (code) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return urlError(URLErrorCode::CannotFindHost, "A server with the specified hostname could not be found.", code,
                      detail);
    case CURLE_COULDNT_CONNECT:
      // These numbers mean that the network or a local address is unavailable, so they are kept as
      // OS errors. A refused connection is not among them and becomes CannotConnectToHost.
      if (osErrno == ENETUNREACH || osErrno == EHOSTUNREACH || osErrno == ENETDOWN || osErrno == EADDRNOTAVAIL) {
        return unixError(static_cast<int>(osErrno), "connect");
      }
      return urlError(URLErrorCode::CannotConnectToHost, "Could not connect to the server.", code, detail);
    case CURLE_OPERATION_TIMEDOUT:
      return urlError(URLErrorCode::TimedOut, "The request timed out.", code, detail);
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
      // A reset while receiving, for example, keeps its ECONNRESET and is labelled "recv"; with no
      // OS error number it is reported as a lost connection.
      if (osErrno != 0) return unixError(static_cast<int>(osErrno), code == CURLE_SEND_ERROR ? "send" : "recv");
      return urlError(URLErrorCode::NetworkConnectionLost, "The network connection was lost.", code, detail);
    // The exchange broke off or failed at protocol level, so osErrno is not consulted here.
    case CURLE_PARTIAL_FILE:
    case CURLE_GOT_NOTHING:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
      return urlError(URLErrorCode::NetworkConnectionLost, "The network connection was lost.", code, detail);
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_BAD_CONTENT_ENCODING:
      return urlError(URLErrorCode::BadServerResponse, "The server returned a bad response.", code, detail);
    case CURLE_PEER_FAILED_VERIFICATION:
      return urlError(codeForCertificateVerifyResult(sslVerifyResult),
                      "The certificate for this server is invalid.", code, detail);
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_USE_SSL_FAILED:
      return urlError(URLErrorCode::SecureConnectionFailed,
                      "An SSL error has occurred and a secure connection to the server cannot be made.", code, detail);
    // Kept apart from the other TLS failures because the client's own certificate is at issue, not
    // the server's.
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CLIENTCERT:
      return urlError(URLErrorCode::ClientCertificateRejected, "The server did not accept the certificate.", code,
                      detail);
    case CURLE_UNSUPPORTED_PROTOCOL:
      return urlError(URLErrorCode::UnsupportedURL, "unsupported URL", code, detail);
    case CURLE_URL_MALFORMAT:
      return urlError(URLErrorCode::BadURL, "bad URL", code, detail);
    case CURLE_TOO_MANY_REDIRECTS:
      return urlError(URLErrorCode::HTTPTooManyRedirects, "too many HTTP redirects", code, detail);
    // Reported as ENOMEM whatever osErrno holds.
    case CURLE_OUT_OF_MEMORY:
      return unixError(ENOMEM, "libcurl");
    default:
      // For codes not listed above, an OS error number is preferred; without one, the "curlCode"
      // entry still tells which libcurl code it was.
      if (osErrno != 0) return unixError(static_cast<int>(osErrno), "libcurl");
      return urlError(URLErrorCode::Unknown, "unknown error", code, detail);
  }
}

}  // namespace vog
