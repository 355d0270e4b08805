// The pieces of an absolute http(s) URL that the Amazon signers read: scheme,
// host (lower-cased) with the port when one is written, path and the query
// exactly as written. A plain value; safe to copy between threads.
#pragma once
#include <optional>
#include <string>
#include <string_view>

namespace vog {

class AWSURLParts {
 public:
  // None when the text is not "scheme://host..." with a non-empty host.
  static std::optional<AWSURLParts> parse(std::string_view url);

  const std::string& scheme() const { return scheme_; }
  // "host" or "host:port" as the Host header carries it.
  const std::string& hostAndPort() const { return hostAndPort_; }
  // The path as written; "/" when the URL has none.
  const std::string& path() const { return path_; }
  // The text after "?" (before any "#"), none when there is no "?".
  const std::optional<std::string>& query() const { return query_; }

 private:
  std::string scheme_;
  std::string hostAndPort_;
  std::string path_;
  std::optional<std::string> query_;
};

}  // namespace vog
