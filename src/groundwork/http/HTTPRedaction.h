// Keeps secrets out of log lines and error texts: the values of credential
// headers and of credential query parameters are replaced by "<redacted>".
// Every line or error of the HTTP layer that shows a URL or a header goes
// through here. Stateless; safe on any thread.
#pragma once
#include <string>
#include <string_view>

namespace vog {

class HTTPRedaction {
 public:
  // True for header names whose value is a credential (Authorization, session
  // tokens, cookies), compared without regard to letter case.
  static bool isSecretHeader(std::string_view name);
  // True for query parameter names that carry a signature, a key id or a token.
  static bool isSecretQueryParameter(std::string_view name);

  static std::string redactedHeaderValue(std::string_view name, std::string_view value);
  // The URL with the value of every credential query parameter replaced and any
  // user:password part before the host removed.
  static std::string redactedURL(std::string_view url);
  // Redacts "name=value" credential parameters anywhere in a free text (as in
  // libcurl's error messages, which may quote the URL).
  static std::string redactedText(std::string_view text);
};

}  // namespace vog
