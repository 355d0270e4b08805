/*
 * Writes a JSON value as text indented by two spaces and reads text back into a value, turning
 * failures into results. The writer dumps twice and compares, to detect bytes that are not UTF-8;
 * the reader parses a second time only after a failure, to get the message.
 */
#include "groundwork/shared/JSON.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace vog {

namespace {

// Records the reader's first complaint instead of letting it throw.
class ErrorRecordingSax : public nlohmann::json_sax<nlohmann::json> {
 public:
  std::string message;
  // The value events return true to keep the reader going until it meets the error; the values
  // themselves are dropped.
  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override { return true; }
  bool key(string_t&) override { return true; }
  bool end_object() override { return true; }
  bool start_array(std::size_t) override { return true; }
  bool end_array() override { return true; }
  bool parse_error(std::size_t, const std::string&, const nlohmann::json::exception& ex) override {
    message = ex.what();
    return false;
  }
};

}  // namespace

Result<std::string> JSON::JSONRepresentation(const nlohmann::json& value) {
  // Neither handler throws; they differ exactly when a string holds bytes
  // that are not UTF-8 (one drops them, the other writes U+FFFD).
  std::string text = value.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
  // A string that already holds a valid U+FFFD comes out the same in both texts, so it is
  // accepted.
  if (text != value.dump(2, ' ', false, nlohmann::json::error_handler_t::ignore)) return fail(errorDomain(), -1, "(\"JSON value holds a string that is not valid UTF-8\")");
  return text;
}

Result<nlohmann::json> JSON::JSONValue(std::string_view text) {
  // With exceptions turned off, a syntax error yields a discarded value, which is distinct from a
  // parsed null.
  nlohmann::json value = nlohmann::json::parse(text, nullptr, false);
  if (!value.is_discarded()) return value;
  ErrorRecordingSax sax;
  nlohmann::json::sax_parse(text, &sax, nlohmann::json::input_format_t::json, true);
  return fail(errorDomain(), -1, sax.message.empty() ? "invalid JSON text" : sax.message);
}

}  // namespace vog
