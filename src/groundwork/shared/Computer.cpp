/*
 * Reads identifying facts from small system files and trims them. The name is found by parsing
 * KEY=value text and falling back step by step, while the serial number and model are a whole
 * file's trimmed content. An empty or unreadable file therefore ends up the same as a missing one
 * for callers of these three.
 */
#include "groundwork/shared/Computer.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "groundwork/shared/StringExtra.h"
#include "groundwork/shared/FileContents.h"

namespace vog {

namespace {

// Undoes the quoting these files use: "..." with backslash escapes, '...'
// taken literally, or a bare word with backslash escapes.
std::string unquote(std::string_view v) {
  // Quotes may open and close anywhere in the value, and their pieces are joined: a"b c"'d' gives
  // ab cd. A backslash keeps the next character as it is, except inside single quotes; one at the
  // very end is kept itself.
  std::string out;
  char quote = 0;
  for (std::size_t i = 0; i < v.size(); ++i) {
    char c = v[i];
    if (quote == '\'') {
      if (c == '\'') quote = 0;
      else out += c;
    } else if (c == '\\' && i + 1 < v.size()) {
      out += v[++i];
    } else if (quote == '"' && c == '"') {
      quote = 0;
    } else if (!quote && (c == '"' || c == '\'')) {
      quote = c;
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

std::optional<std::string> Computer::readSmallFile(const std::string& path) {
  // These files are a few lines; one that fails while being read counts as
  // empty, one that cannot be opened as absent.
  auto text = FileContents::readFile(path, 1 << 20);
  if (!text) {
    if (text.error().step == FileContents::Step::Open) return std::nullopt;
    return std::string();
  }
  return std::move(*text);
}

std::optional<std::string> Computer::valueInEnvironmentFile(std::string_view text, std::string_view key) {
  std::optional<std::string> value;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t eol = text.find('\n', pos);
    if (eol == std::string_view::npos) eol = text.size();
    std::string_view line = StringExtra::trimmed(text.substr(pos, eol - pos));
    pos = eol + 1;
    if (line.empty() || line[0] == '#') continue;
    // Requiring "=" right after the key stops NAME from matching NAME_X=1, and the match at the
    // line's start stops it from matching PRETTY_NAME=1.
    if (line.size() > key.size() && line.starts_with(key) && line[key.size()] == '=') {
      value = unquote(StringExtra::trimmed(line.substr(key.size() + 1)));  // the last assignment wins
    }
  }
  return value;
}

std::string Computer::nameFrom(std::optional<std::string_view> machineInfo, std::string_view hostName) {
  if (machineInfo) {
    // An assignment with an empty value counts as no pretty name, so the host name is used.
    if (auto pretty = valueInEnvironmentFile(*machineInfo, "PRETTY_HOSTNAME"); pretty && !pretty->empty()) {
      return *pretty;
    }
  }
  if (!hostName.empty()) return std::string(hostName);
  return "unknown-computer-name";
}

std::string Computer::name() {
  auto info = readSmallFile("/etc/machine-info");
  char host[256] = {};
  // One byte is held back and stays zero, so the text is terminated even if a long name is cut
  // without a terminator.
  if (::gethostname(host, sizeof host - 1) != 0) host[0] = '\0';
  return nameFrom(info ? std::optional<std::string_view>(*info) : std::nullopt, host);
}

std::optional<std::string> Computer::serialNumber() {
  auto text = readSmallFile("/etc/machine-id");
  if (!text) return std::nullopt;
  std::string id(StringExtra::trimmed(*text));
  if (id.empty()) return std::nullopt;
  return id;
}

std::optional<std::string> Computer::machineType() {
  auto text = readSmallFile("/sys/devices/virtual/dmi/id/product_name");
  if (!text) return std::nullopt;
  std::string model(StringExtra::trimmed(*text));
  if (model.empty()) return std::nullopt;
  return model;
}

}  // namespace vog
