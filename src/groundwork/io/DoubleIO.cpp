/*
 * Stores doubles as text through StringIO. textOf and valueOf do the conversion with to_chars and
 * from_chars, and valueOf adds the strtod habits that from_chars lacks: leading blanks, a plus
 * sign and results for out-of-range values.
 */
#include "groundwork/io/DoubleIO.h"

#include <charconv>
#include <cmath>

#include "groundwork/io/StringIO.h"
#include "groundwork/shared/Try.h"

namespace vog {

std::string DoubleIO::textOf(double value) {
  // Fixed form of DBL_MAX has 309 integer digits.
  char buf[400];
  // Sign, 309 digits, point and six decimals make 317 characters at most, so the buffer cannot run
  // out and r.ec needs no check. 0.1234567 becomes "0.123457".
  auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed, 6);
  return std::string(buf, r.ptr);
}

double DoubleIO::valueOf(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r'))) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    ++i;
  }
  // from_chars takes a minus sign itself, so without this test "--5" would read as 5.
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) return 0;
  const char* first = text.data() + i;
  const char* last = text.data() + text.size();
  double v = 0;
  auto r = std::from_chars(first, last, v, std::chars_format::general);
  if (r.ec == std::errc::invalid_argument) return 0;
  if (r.ec == std::errc::result_out_of_range) {
    // Overflow gives infinity, underflow zero, as strtod does.
    const std::string_view parsed(first, static_cast<std::size_t>(r.ptr - first));
    const auto e = parsed.find_first_of("eE");
    const bool tiny = e != std::string_view::npos && e + 1 < parsed.size() && parsed[e + 1] == '-';
    // from_chars leaves v unchanged when out of range, so the exponent's sign decides: "1e400"
    // gives infinity, "1e-400" zero.
    v = tiny ? 0.0 : HUGE_VAL;
  }
  return negative ? -v : v;
}

void DoubleIO::write(double value, Bytes& to) { StringIO::write(textOf(value), to); }

Result<void> DoubleIO::write(double value, BufferedOutputStream& to) { return StringIO::write(textOf(value), to); }

Result<double> DoubleIO::read(BufferedInputStream& from) {
  VOG_TRY(s, StringIO::read(from));
  if (!s) return fail(errorDomain(), ErrorCode::General, "nil string; expected a double");
  return valueOf(*s);
}

}  // namespace vog
