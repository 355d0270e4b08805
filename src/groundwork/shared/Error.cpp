/*
 * Builds and compares error values, and sorts failures into those that may pass by themselves and
 * those that will not. The with... methods work on a copy and leave the original as it was, so an
 * error can be extended step by step while others hold it. The values attached that way are read
 * back by the typed lookups, which the transient test uses where domain and code alone do not
 * decide. unixError turns an errno into such a value, and the description functions at the end map
 * numeric statuses to text through fixed tables and share no state with the rest.
 */
#include "groundwork/shared/Error.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <initializer_list>

#include "groundwork/shared/Log.h"
#include "groundwork/shared/ProviderErrorDomains.h"

namespace vog {

// Domain and description are copied into the object, so the views need to live only for the call;
// unixError relies on this when it passes a freshly formatted string.
Error::Error(std::string_view domain, std::int64_t code, std::string_view description)
    : domain_(domain), code_(code), description_(description.empty() ? "(missing description)" : description) {}

Error Error::withUserInfo(std::string_view key, ErrorInfoValue value) const {
  Error copy = *this;
  // An existing value under the same key is replaced, even one of the other type. operator[] needs
  // a std::string key, while the lookups below search with the view itself, which the map's
  // std::less<> allows.
  copy.userInfo_[std::string(key)] = std::move(value);
  return copy;
}

Error Error::withUnderlyingError(Error underlying) const {
  Error copy = *this;
  // The underlying error is held as shared and const, so copies of this error point to the same
  // object instead of duplicating the chain. An underlying error set earlier is replaced.
  copy.underlying_ = std::make_shared<const Error>(std::move(underlying));
  return copy;
}

bool Error::operator==(const Error& other) const {
  if (domain_ != other.domain_ || code_ != other.code_ || description_ != other.description_ ||
      userInfo_ != other.userInfo_) {
    return false;
  }
  // With one side missing, the two are equal only if both are. Otherwise the comparison goes on
  // down both chains, one level per call, and compares contents rather than pointers.
  if (!underlying_ || !other.underlying_) return !underlying_ && !other.underlying_;
  return *underlying_ == *other.underlying_;
}

std::optional<std::int64_t> Error::userInfoInt(std::string_view key) const {
  auto it = userInfo_.find(key);
  if (it == userInfo_.end()) return std::nullopt;
  // A value of the other type counts as absent and is not converted: a code stored as the string
  // "5" gives nullopt here.
  if (auto* v = std::get_if<std::int64_t>(&it->second)) return *v;
  return std::nullopt;
}

std::optional<std::string> Error::userInfoString(std::string_view key) const {
  auto it = userInfo_.find(key);
  if (it == userInfo_.end()) return std::nullopt;
  if (auto* v = std::get_if<std::string>(&it->second)) return *v;
  return std::nullopt;
}

bool Error::isErrorWithDomain(std::string_view domain, std::int32_t code) const {
  // The argument is widened rather than code_ narrowed, so a stored code beyond 32 bits cannot
  // match by losing its upper half.
  return code_ == static_cast<std::int64_t>(code) && domain_ == domain;
}

namespace {

// Both domains carry errno numbers, so every errno test has to accept either name.
bool isPosixDomain(std::string_view d) { return d == kUnixErrorDomain || d == kPOSIXErrorDomain; }

bool containsIgnoringCase(std::string_view haystack, std::string_view needle) {
  auto it = std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end(), [](char a, char b) {
    // The casts matter: std::tolower is undefined for negative values other than EOF, which a
    // plain char of a non-ASCII byte can be.
    return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
  });
  return it != haystack.end();
}

// Both ends are included, so the 500 to 599 ranges below take in 500 and 599 themselves.
bool inRange(std::int64_t v, std::int64_t lo, std::int64_t hi) { return v >= lo && v <= hi; }

bool isOneOf(std::int64_t v, std::initializer_list<std::int64_t> values) {
  return std::find(values.begin(), values.end(), v) != values.end();
}

}  // namespace

bool Error::isConnectionResetError() const {
  // Both codes are also in the errno list of isTransientError, so a connection reset counts as
  // transient too.
  return isPosixDomain(domain_) && (code_ == ENETRESET || code_ == ECONNRESET);
}

bool Error::isSSLError() const { return domain_ == kURLErrorDomain && inRange(code_, -1205, -1200); }

// Decides in three stages, each entered only while the answer is still false: domain and code
// pairs first, then TLS, timeout and SSH session codes, then the server errors of further storage
// services. Codes mean different things in different domains, so nearly all tests check the domain
// as well.
bool Error::isTransientError() const {
  const std::string_view d = domain_;
  const std::int64_t c = code_;
  bool transient = false;
  if (isPosixDomain(d) && isOneOf(c, {ENETDOWN, EADDRNOTAVAIL, ENETUNREACH, ENETRESET, ECONNABORTED, ECONNRESET,
                                      EISCONN, ENOTCONN, ETIMEDOUT, ECONNREFUSED, EHOSTDOWN, EHOSTUNREACH, EPIPE})) {
    transient = true;
  } else if (d == kCFNetworkErrorDomain) {
    // Every code of this domain counts, unlike the listed codes of its neighbours.
    transient = true;
  } else if (d == kURLErrorDomain && isOneOf(c, {-1001, -1003, -1004, -1005, -1006, -1008, -1009})) {
    transient = true;
  } else if (d == kS3ServiceErrorDomain && c == ErrorCode::AmazonError) {
    transient = true;
  } else if (d == kGoogleDriveErrorDomain && inRange(c, 500, 599)) {
    transient = true;
  } else if (d == kGoogleDriveErrorDomain && c == ErrorCode::Forbidden) {
    // Forbidden covers lasting refusals as well as throttling, so the text decides. A stored error
    // message takes precedence: if it is there without the phrase, the description is not
    // consulted.
    auto message = userInfoString(kErrorMessageKey);
    transient = containsIgnoringCase(message ? *message : description_, "rate limit exceeded");
  }
  if (!transient) {
    if (d == kOSStatusErrorDomain && inRange(c, -9849, -9800)) {
      // The Timeout code, -11, counts here whatever the domain.
      transient = true;
    } else if (isSSLError() || c == ErrorCode::Timeout) {
      transient = true;
    } else if (auto session = userInfoInt(kLibssh2SessionErrorKey)) {
      // The session code is looked up in the user information, so an SSH failure is recognised
      // under any domain, provided the code that made the error attached this key as an integer.
      if (isOneOf(*session, {-2, -3, -4, -5, -7, -8, -9, -13, -20, -21, -22, -23, -24, -25, -26, -27, -30, -37, -42,
                             -43, -45, -46})) {
        transient = true;
      } else if (*session == -31) {
        // Session code -31 does not decide by itself; the SFTP code stored beside it does. With
        // -31 and 6 the error is transient, with -31 and 2, or with no SFTP code, it is not.
        auto sftp = userInfoInt(kLibssh2SFTPErrorKey);
        transient = sftp && isOneOf(*sftp, {5, 6, 7});
      }
    }
  }
  if (!transient) {
    // Here the code is compared as an HTTP status: 503 or 429 from one of these three services is
    // transient, 404 is not.
    if ((d == kDropboxErrorDomain || d == kGoogleCloudStorageErrorDomain || d == kAmazonDriveErrorDomain) &&
        (inRange(c, 500, 599) || c == 429)) {
      transient = true;
    } else if (d == kOneDriveErrorDomain && (c == 420 || inRange(c, 500, 599))) {
      transient = true;
    }
  }
  // Only the negative answer is logged, as it is the one that rules a failure out as temporary.
  if (!transient) LogDebug("{} not a transient error", description_);
  return transient;
}

Error unixError(int errnum, std::string_view description, std::string_view callForLog) {
  const char* text = std::strerror(errnum);
  // Without callForLog, which is empty by default, nothing is logged here and only the returned
  // error carries the failure.
  if (!callForLog.empty()) LogError("{} error {}: {}", callForLog, errnum, text);
  return Error(kUnixErrorDomain, errnum, fmt::format("{}: {}", description, text));
}

std::string OSStatusDescription::descriptionForOSStatus(std::int32_t status) {
  // Built on the first call and kept for the life of the process; C++ makes that initialisation
  // safe between threads. The views point to string literals, so they stay valid as long.
  static const std::map<std::int32_t, std::string_view> table = {
      {0, "The operation completed successfully."},
      {-35, "No such volume"},
      {-36, "I/O error"},
      {-37, "Bad file name"},
      {-43, "File not found"},
      {-60001, "The set parameter is invalid."},
      {-60002, "The authorization parameter is invalid."},
      {-60004, "The authorizedRights parameter is invalid."},
      {-60005,
       "The Security Server denied authorization for one or more requested rights. This error is also returned if "
       "there was no definition found in the policy database, or a definition could not be created."},
      {-60006, "The user canceled the operation"},
      {-60007, "The Security Server denied authorization because no user interaction is allowed."},
      {-60008, "An unrecognized internal error occurred."},
      {-60009, "The Security Server denied externalization of the authorization reference."},
      {-60010, "The Security Server denied internalization of the authorization reference."},
      {-60011, "The flags parameter is invalid."},
      {-60031, "The tool failed to execute."},
      {-60032, "The attempt to execute the tool failed to return a success or an error code."},
  };
  // There is no platform message table on Linux: the fixed table is the only source.
  auto it = table.find(status);
  // Status -43 gives "File not found"; one without an entry, such as -50, gives "error -50", so
  // the number is not lost.
  if (it != table.end() && !it->second.empty()) return std::string(it->second);
  return fmt::format("error {}", status);
}

std::string DNS_SDErrors::descriptionForDNS_SDError(std::int32_t error) {
  static const std::map<std::int32_t, std::string_view> table = {
      {0, "DNS service no error"},
      {-65537, "DNS service unknown error"},
      {-65538, "DNS service: no such name"},
      {-65539, "DNS service: no memory"},
      {-65540, "DNS service: bad parameter"},
      {-65541, "DNS service: bad reference"},
      {-65542, "DNS service: bad state"},
      {-65543, "DNS service: bad flags"},
      {-65544, "DNS service: unsupported"},
      {-65545, "DNS service: not initialized"},
      {-65547, "DNS service: already registered"},
      {-65548, "DNS service: name conflict"},
      {-65549, "DNS service: invalid"},
      {-65550, "DNS service: firewall error"},
      {-65551, "DNS service: incompatible"},
      {-65552, "DNS service: bad interface index"},
      {-65553, "DNS service: refused"},
      {-65554, "DNS service: no such record"},
      {-65555, "DNS service: no auth"},
      {-65556, "DNS service: no such key"},
      {-65557, "DNS service: NAT traversal error"},
      {-65558, "DNS service: double NAT error"},
      {-65559, "DNS service: bad time"},
      {-65560, "DNS service: bad sig"},
      {-65561, "DNS service: bad key"},
      {-65562, "DNS service: transient"},
      {-65563, "DNS service not running"},
      {-65564, "DNS service: NAT port mapping unsupported"},
      {-65565, "DNS service: NAT port mapping disabled"},
  };
  auto it = table.find(error);
  // The numbers have a gap: -65546 has no entry and gets the general text. That text leaves the
  // number out, so a caller that needs it must report it separately.
  return it != table.end() ? std::string(it->second) : std::string("unknown DNS service error");
}

std::string NetServicesErrors::descriptionForNSNetServicesError(std::int32_t error) {
  static const std::map<std::int32_t, std::string_view> table = {
      {-72000, "An unknown error occurred."},
      {-72001,
       "The service could not be published because the name is already in use. The name could be in use locally or "
       "on another system."},
      {-72002, "The service could not be found on the network."},
      {-72003,
       "The net service cannot process the request at this time. No additional information about the network state "
       "is known."},
      {-72004, "An invalid argument was used when creating the NSNetService object."},
      {-72005, "The client canceled the action."},
      {-72006, "The net service was improperly configured."},
      {-72007, "The net service has timed out."},
  };
  auto it = table.find(error);
  // Zero has no entry in this table, unlike in the two above, so it too gives the unknown-error
  // text.
  return it != table.end() ? std::string(it->second) : std::string("unknown NSNetService error");
}

}  // namespace vog
