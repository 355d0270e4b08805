// The endpoint of a destination: an absolute URL whose scheme names the
// provider and whose user, host, port and path name the account, server and
// folder. Made only from text that parses as a URL with a scheme and a host,
// so a value always holds a usable endpoint. An immutable value; copy it and
// share it between threads freely.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "groundwork/shared/Error.h"

namespace vog {

class EndpointURL {
 public:
  static constexpr std::string_view errorDomain() { return "EndpointURLErrorDomain"; }

  // Fails with code -1 when the text is not an absolute URL with a scheme and
  // a host (spaces, a missing "://", a bad port...).
  [[nodiscard]] static Result<EndpointURL> createWithString(std::string_view text);

  // The text the endpoint was made from, unchanged.
  const std::string& absoluteString() const { return text_; }
  const std::string& scheme() const { return scheme_; }
  // Percent-decoded; none when the URL names no user.
  const std::optional<std::string>& user() const { return user_; }
  const std::string& host() const { return host_; }
  // 0 when the URL names no port.
  std::int32_t port() const { return port_; }
  // Percent-decoded, without a trailing slash; "/" for the root (also when
  // the URL has no path at all).
  const std::string& path() const { return path_; }

  // Two endpoints are equal when their texts are.
  bool operator==(const EndpointURL& other) const { return text_ == other.text_; }

 private:
  EndpointURL() = default;

  std::string text_;
  std::string scheme_;
  std::optional<std::string> user_;
  std::string host_;
  std::int32_t port_ = 0;
  std::string path_;
};

}  // namespace vog
