/*
 * Cuts an absolute URL into views from left to right and copies the pieces out, without decoding
 * or reordering them, because signatures depend on the exact text.
 */
#include "groundwork/aws/AWSURLParts.h"

namespace vog {

std::optional<AWSURLParts> AWSURLParts::parse(std::string_view url) {
  std::size_t sep = url.find("://");
  if (sep == std::string_view::npos || sep == 0) return std::nullopt;
  AWSURLParts parts;
  parts.scheme_ = std::string(url.substr(0, sep));
  std::string_view rest = url.substr(sep + 3);
  // Removed first, so that a "/" or "?" inside the fragment is not taken for a path or query.
  if (std::size_t hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
  std::size_t end = rest.find_first_of("/?");
  std::string_view authority = rest.substr(0, end);
  if (std::size_t at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);
  if (authority.empty() || authority.front() == ':') return std::nullopt;
  for (char c : authority) parts.hostAndPort_ += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  std::string_view pathAndQuery = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  std::size_t q = pathAndQuery.find('?');
  std::string_view path = pathAndQuery.substr(0, q);
  parts.path_ = path.empty() ? "/" : std::string(path);
  if (q != std::string_view::npos) parts.query_ = std::string(pathAndQuery.substr(q + 1));
  return parts;
}

}  // namespace vog
