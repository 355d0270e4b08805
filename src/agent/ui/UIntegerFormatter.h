// A formatter for text fields that hold whole, non-negative numbers: turns a
// number into its digits and back, and checks what the user types so that
// only digits get in. The static functions are pure; the validator form is
// what a widget uses. Main thread only, like every widget.
#pragma once
#include <QValidator>
#include <cstdint>
#include <string>
#include <string_view>

namespace vog {

class UIntegerFormatter : public QValidator {
  Q_OBJECT

 public:
  explicit UIntegerFormatter(QObject* parent = nullptr) : QValidator(parent) {}

  // The decimal digits of the value.
  static std::string stringForObjectValue(std::uint64_t value);
  // Always succeeds: the integer value at the start of the text (after
  // blanks, with an optional sign), 0 when there is none. A negative value
  // gives 0 rather than wrapping round to a huge unsigned number.
  static std::uint64_t objectValueForString(std::string_view text);

  struct PartialCheck {
    bool valid = false;
    // When not valid: the digits at the start of the text, "0" when none.
    std::string newEditingString;
  };
  // Accepts text made only of the digits 0-9; refuses anything else and
  // offers the leading digits instead.
  static PartialCheck isPartialStringValid(std::string_view partial);

  State validate(QString& input, int& pos) const override;
  void fixup(QString& input) const override;
};

}  // namespace vog
