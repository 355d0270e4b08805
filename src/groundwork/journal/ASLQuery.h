// A query over the system log. On Linux the log is the systemd journal: the
// standard keys map onto journal fields, an equality on a key becomes a
// journal match, and every comparison (including those the journal cannot
// do, such as numeric order, prefixes and regular expressions) is checked
// again in our own code. One query belongs to one thread at a time.
#pragma once
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "groundwork/shared/Bytes.h"

namespace vog {

class ASLResponse;

// Comparison codes of a query condition: one base operation in the low bits,
// with modifier bits (case folding, prefix/suffix/substring, numeric, regex).
namespace ASLQueryOp {
inline constexpr std::uint32_t Equal = 0x0001;
inline constexpr std::uint32_t Greater = 0x0002;
inline constexpr std::uint32_t GreaterEqual = 0x0003;
inline constexpr std::uint32_t Less = 0x0004;
inline constexpr std::uint32_t LessEqual = 0x0005;
inline constexpr std::uint32_t NotEqual = 0x0006;
inline constexpr std::uint32_t True = 0x0007;
inline constexpr std::uint32_t CaseFold = 0x0010;
inline constexpr std::uint32_t Prefix = 0x0020;
inline constexpr std::uint32_t Suffix = 0x0040;
inline constexpr std::uint32_t Substring = 0x0060;
inline constexpr std::uint32_t Numeric = 0x0080;
inline constexpr std::uint32_t Regex = 0x0100;
}  // namespace ASLQueryOp

// One log entry as key/value texts under the standard keys.
using ASLFields = std::map<std::string, std::string, std::less<>>;

// A value that can be put into a query: text, a number (used through its
// decimal text), data (used through its Base64 text), or anything else
// (ignored with a warning).
struct ASLUnsupportedValue {};
using ASLQueryValue = std::variant<std::string, std::int64_t, double, Bytes, ASLUnsupportedValue>;

class ASLQuery {
 public:
  ASLQuery() = default;

  static constexpr std::string_view timeKey() { return "Time"; }
  static constexpr std::string_view hostKey() { return "Host"; }
  static constexpr std::string_view senderKey() { return "Sender"; }
  static constexpr std::string_view facilityKey() { return "Facility"; }
  static constexpr std::string_view pidKey() { return "PID"; }
  static constexpr std::string_view uidKey() { return "UID"; }
  static constexpr std::string_view gidKey() { return "GID"; }
  static constexpr std::string_view levelKey() { return "Level"; }
  static constexpr std::string_view messageKey() { return "Message"; }

  void setObject(const ASLQueryValue& value, std::string_view key, std::uint32_t operation);
  void removeObjectForKey(std::string_view key);

  // The conditions as they stand, in the order they were set.
  struct Condition {
    std::string key;
    std::string value;
    std::uint32_t operation;
  };
  const std::vector<Condition>& conditions() const { return conditions_; }

  // True when an entry satisfies every condition. A key the entry lacks fails
  // every operation but True.
  bool matches(const ASLFields& fields) const;

  // Runs the query over the journal; nullptr when the journal cannot be opened.
  std::unique_ptr<ASLResponse> execute() const;

 private:
  std::vector<Condition> conditions_;
};

}  // namespace vog
