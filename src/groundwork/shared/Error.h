// Error is the one value that carries every failure of the system: a domain,
// a signed 64-bit code, a readable description and a few named user-information
// values. Result<T> is how fallible operations return. Errors are immutable
// values once made and may be copied between threads freely.
#pragma once
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace vog {

// Domains that name no class of ours.
inline constexpr std::string_view kUnixErrorDomain = "UnixErrorDomain";
inline constexpr std::string_view kPOSIXErrorDomain = "POSIXErrorDomain";
// The URL-loading layer's own domain: the HTTP transport maps libcurl results into it.
inline constexpr std::string_view kURLErrorDomain = "URLErrorDomain";
inline constexpr std::string_view kCFNetworkErrorDomain = "CFNetworkErrorDomain";
inline constexpr std::string_view kOSStatusErrorDomain = "OSStatusErrorDomain";

// User-information keys that the transient test reads.
inline constexpr std::string_view kErrorMessageKey = "errorMessage";
inline constexpr std::string_view kLibssh2SessionErrorKey = "libssh2SessionError";
inline constexpr std::string_view kLibssh2SFTPErrorKey = "libssh2SFTPError";

// Codes shared across domains.
namespace ErrorCode {
inline constexpr std::int64_t General = -1;
inline constexpr std::int64_t NotFound = -2;
inline constexpr std::int64_t EndOfStream = -4;
inline constexpr std::int64_t AbortRequested = -7;
inline constexpr std::int64_t Timeout = -11;
inline constexpr std::int64_t Forbidden = -12;
inline constexpr std::int64_t HTTP405 = -17;
inline constexpr std::int64_t NotDownloadable = -24;
inline constexpr std::int64_t SecretMissing = -25;
inline constexpr std::int64_t AccessRevoked = -26;
inline constexpr std::int64_t AbsurdLength = -28;
inline constexpr std::int64_t InvalidPackIndexEntry = -29;
// A create-only write found something already stored at its path.
inline constexpr std::int64_t AlreadyExists = -35;
// A create-only write that the server refuses to make conditional (it does
// not take the condition at all); nothing was written.
inline constexpr std::int64_t ConditionRefused = -36;
// Bytes that arrived do not match the digest the service sent with them.
inline constexpr std::int64_t DigestMismatch = -37;
// A write whose bytes the destination did not store whole (damaged on the
// way): not stored, and made again where it can be.
inline constexpr std::int64_t DamagedWrite = -38;
// A conditional write found another version than the one it was to
// replace (or something where nothing was to be): nothing was written.
inline constexpr std::int64_t VersionChanged = -39;
inline constexpr std::int64_t AmazonError = -51002;
}  // namespace ErrorCode

using ErrorInfoValue = std::variant<std::int64_t, std::string>;

class Error {
 public:
  // An empty description becomes "(missing description)".
  Error(std::string_view domain, std::int64_t code, std::string_view description);

  const std::string& domain() const { return domain_; }
  std::int64_t code() const { return code_; }
  const std::string& localizedDescription() const { return description_; }
  const std::string& description() const { return description_; }

  // Returns a copy with one more user-information value.
  Error withUserInfo(std::string_view key, ErrorInfoValue value) const;
  const std::map<std::string, ErrorInfoValue, std::less<>>& userInfo() const { return userInfo_; }
  std::optional<std::int64_t> userInfoInt(std::string_view key) const;
  std::optional<std::string> userInfoString(std::string_view key) const;

  // Returns a copy that keeps `underlying` as the error it was made from (the
  // platform's underlying-error member of the user information).
  Error withUnderlyingError(Error underlying) const;
  // The error this one was made from, or nullptr.
  const Error* underlyingError() const { return underlying_.get(); }

  bool isErrorWithDomain(std::string_view domain, std::int32_t code) const;
  bool isConnectionResetError() const;
  bool isSSLError() const;
  bool isTransientError() const;

  // Compares every member, the underlying error by value.
  bool operator==(const Error& other) const;

 private:
  std::string domain_;
  std::int64_t code_;
  std::string description_;
  std::map<std::string, ErrorInfoValue, std::less<>> userInfo_;
  std::shared_ptr<const Error> underlying_;
};

template <class T>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(std::string_view domain, std::int64_t code, std::string_view description) {
  return std::unexpected<Error>(Error(domain, code, description));
}
inline std::unexpected<Error> fail(Error e) { return std::unexpected<Error>(std::move(e)); }

// A failed system call: "UnixErrorDomain", errno as code, the description
// followed by ": " and strerror's text. Also writes a LogError line naming the
// call, its arguments, "error", errno and the text.
Error unixError(int errnum, std::string_view description, std::string_view callForLog = {});

// Readable text for a platform status (kept for the keychain and file-attribute
// codes); "error <status>" when the status is unknown.
struct OSStatusDescription {
  static std::string descriptionForOSStatus(std::int32_t status);
};
struct DNS_SDErrors {
  static std::string descriptionForDNS_SDError(std::int32_t error);
};
struct NetServicesErrors {
  static std::string descriptionForNSNetServicesError(std::int32_t error);
};

}  // namespace vog
