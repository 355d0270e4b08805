#include "groundwork/http/HTTPRedaction.h"

#include <array>
#include <cctype>

#include "groundwork/shared/StringExtra.h"

namespace vog {

namespace {

constexpr std::string_view kRedacted = "<redacted>";

constexpr std::array kSecretHeaders = {
    std::string_view("authorization"),    std::string_view("proxy-authorization"),
    std::string_view("x-amz-security-token"), std::string_view("x-goog-api-key"),
    std::string_view("cookie"),           std::string_view("set-cookie"),
    std::string_view("x-auth-token"),     std::string_view("x-api-key"),
};

constexpr std::array kSecretParameters = {
    std::string_view("x-amz-signature"), std::string_view("x-amz-credential"),
    std::string_view("x-amz-security-token"), std::string_view("signature"),
    std::string_view("awsaccesskeyid"),  std::string_view("access_token"),
    std::string_view("refresh_token"),   std::string_view("id_token"),
    std::string_view("client_secret"),   std::string_view("x-goog-signature"),
    std::string_view("x-goog-credential"), std::string_view("sig"),
    std::string_view("password"),        std::string_view("code"),
    std::string_view("key"),
};

bool isParamChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.';
}

}  // namespace

bool HTTPRedaction::isSecretHeader(std::string_view name) {
  for (auto h : kSecretHeaders) {
    if (StringExtra::equalsIgnoringCase(name, h)) return true;
  }
  return false;
}

bool HTTPRedaction::isSecretQueryParameter(std::string_view name) {
  for (auto p : kSecretParameters) {
    if (StringExtra::equalsIgnoringCase(name, p)) return true;
  }
  return false;
}

std::string HTTPRedaction::redactedHeaderValue(std::string_view name, std::string_view value) {
  return isSecretHeader(name) ? std::string(kRedacted) : std::string(value);
}

std::string HTTPRedaction::redactedText(std::string_view text) {
  // Every "name=value" whose name is a credential parameter loses its value,
  // up to the next separator of a query or of free text.
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    size_t eq = text.find('=', i);
    if (eq == std::string_view::npos) {
      out.append(text.substr(i));
      break;
    }
    size_t start = eq;
    while (start > i && isParamChar(text[start - 1])) --start;
    std::string_view name = text.substr(start, eq - start);
    out.append(text.substr(i, eq + 1 - i));
    size_t end = eq + 1;
    while (end < text.size() && text[end] != '&' && text[end] != '#' && text[end] != ' ' && text[end] != '\'' &&
           text[end] != '"' && text[end] != '\n' && text[end] != '\r' && text[end] != ',' && text[end] != ';')
      ++end;
    if (isSecretQueryParameter(name) && end > eq + 1) {
      out.append(kRedacted);
    } else {
      out.append(text.substr(eq + 1, end - eq - 1));
    }
    i = end;
  }
  return out;
}

std::string HTTPRedaction::redactedURL(std::string_view url) {
  std::string u(url);
  // Drop user information ("scheme://user:password@host").
  size_t schemeEnd = u.find("://");
  if (schemeEnd != std::string::npos) {
    size_t authStart = schemeEnd + 3;
    size_t authEnd = u.find_first_of("/?#", authStart);
    size_t at = u.rfind('@', authEnd == std::string::npos ? std::string::npos : authEnd);
    if (at != std::string::npos && at >= authStart && (authEnd == std::string::npos || at < authEnd)) {
      u = u.substr(0, authStart) + std::string(kRedacted) + "@" + u.substr(at + 1);
    }
  }
  size_t q = u.find('?');
  if (q == std::string::npos) return u;
  return u.substr(0, q + 1) + redactedText(std::string_view(u).substr(q + 1));
}

}  // namespace vog
