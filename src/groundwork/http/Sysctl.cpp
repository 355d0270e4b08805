/*
 * Turns the kernel's text table of interface counters into two totals, bytes received and bytes
 * sent. The live call only reads the table and hands its text to the parser, whose result depends
 * on that text alone.
 */
#include "groundwork/http/Sysctl.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <string>

#include "groundwork/shared/StringExtra.h"
#include "groundwork/shared/FileContents.h"
#include "groundwork/shared/Log.h"

namespace vog {

namespace {

// Splits off the next blank-separated field.
std::string_view nextField(std::string_view& s) {
  s = StringExtra::trimmed(s);
  size_t end = s.find_first_of(" \t");
  std::string_view field = s.substr(0, end);
  // The rest keeps its leading blanks for the next call to trim; once it runs out, fields come
  // back empty and parseU64 refuses them.
  s = end == std::string_view::npos ? std::string_view{} : s.substr(end);
  return field;
}

bool parseU64(std::string_view s, std::uint64_t& out) {
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  // Digits must fill the field: "12x" stops at the x and is refused.
  return ec == std::errc() && p == s.data() + s.size();
}

}  // namespace

Result<NetworkCounters> Sysctl::parseProcNetDev(std::string_view text) {
  NetworkCounters counters;
  // Two header lines, then "  name: rx_bytes rx_packets ... (8 receive fields) tx_bytes ...".
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view name = StringExtra::trimmed(line.substr(0, colon));
    if (name == "lo" || name.find('|') != std::string_view::npos) continue;
    std::string_view rest = line.substr(colon + 1);
    // Nine fields suffice: index 0 is received bytes and, past the eight receive fields, index 8
    // is sent bytes.
    std::uint64_t fields[9];
    for (auto& f : fields) {
      // One bad field fails the whole call, so no partial sum is returned.
      if (!parseU64(nextField(rest), f)) {
        return fail(kUnixErrorDomain, EINVAL, fmt::format("sysctl: malformed interface line for {}", name));
      }
    }
    counters.bytesIn += fields[0];
    counters.bytesOut += fields[8];
  }
  return counters;
}

Result<NetworkCounters> Sysctl::networkBytesIn() {
  auto text = FileContents::readFile("/proc/net/dev");
  if (!text) {
    const bool opening = text.error().step == FileContents::Step::Open;
    return fail(unixError(text.error().err, "sysctl", opening ? "open(/proc/net/dev)" : "read(/proc/net/dev)"));
  }
  return parseProcNetDev(*text);
}

}  // namespace vog
