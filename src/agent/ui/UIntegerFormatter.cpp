/*
 * Converts between unsigned 64-bit numbers and decimal text, and refuses typed text with anything
 * but digits in it. Reading a number is lenient and takes what it can from the start, while
 * validate and fixup share one strict check that gives both the verdict and the replacement.
 */
#include "agent/ui/UIntegerFormatter.h"

#include <fmt/format.h>

#include <limits>

namespace vog {

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::string leadingDigits(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size() && isBlank(text[i])) ++i;
  std::size_t start = i;
  while (i < text.size() && isDigit(text[i])) ++i;
  return std::string(text.substr(start, i - start));
}

}  // namespace

std::string UIntegerFormatter::stringForObjectValue(std::uint64_t value) { return fmt::format("{}", value); }

std::uint64_t UIntegerFormatter::objectValueForString(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size() && isBlank(text[i])) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '-' || text[i] == '+')) {
    negative = text[i] == '-';
    ++i;
  }
  std::uint64_t value = 0;
  bool any = false;
  for (; i < text.size() && isDigit(text[i]); ++i) {
    any = true;
    unsigned digit = static_cast<unsigned>(text[i] - '0');
    // Tested before multiplying, because unsigned arithmetic wraps silently. 1844674407370955161
    // can still take a 5, which gives the maximum, but not a 6. Once saturated, further digits end
    // up here again.
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) {
      value = std::numeric_limits<std::uint64_t>::max();  // saturate instead of wrapping
      continue;
    }
    value = value * 10 + digit;
  }
  if (negative && any && value != 0) return 0;
  return value;
}

UIntegerFormatter::PartialCheck UIntegerFormatter::isPartialStringValid(std::string_view partial) {
  bool onlyDigits = true;
  for (char c : partial) {
    if (!isDigit(c)) {
      onlyDigits = false;
      break;
    }
  }
  // Empty text passes too, so a field can be cleared.
  if (onlyDigits) return {true, {}};
  std::string digits = leadingDigits(partial);
  // " 12a" becomes "12", but "-5" becomes "0", since a sign ends the search for digits.
  return {false, digits.empty() ? std::string("0") : digits};
}

QValidator::State UIntegerFormatter::validate(QString& input, int& pos) const {
  (void)pos;
  return isPartialStringValid(input.toStdString()).valid ? Acceptable : Invalid;
}

void UIntegerFormatter::fixup(QString& input) const {
  PartialCheck check = isPartialStringValid(input.toStdString());
  if (!check.valid) input = QString::fromStdString(check.newEditingString);
}

}  // namespace vog
