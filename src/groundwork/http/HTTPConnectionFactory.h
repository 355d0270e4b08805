// The process-wide maker of HTTP connections: every HTTP client of the system
// gets its connections here. It also holds the transport's process-wide
// settings: the certificate-authority file used to verify servers, and (tests
// only) the host routing passed to libcurl's CURLOPT_CONNECT_TO. Made once on
// first use, never destroyed; all members are safe on any thread.
#pragma once
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "groundwork/http/DataTransferDelegate.h"
#include "groundwork/http/HTTPConnection.h"

namespace vog {

class HTTPConnectionFactory {
 public:
  static HTTPConnectionFactory& theFactory();

  // A new connection owned by the caller. `url` is absolute, http or https;
  // `delegate` (may be null) must outlive the connection's exchanges.
  std::unique_ptr<HTTPConnection> newHTTPConnectionToURL(std::string_view url, std::string_view method,
                                                         DataTransferDelegate* delegate);

  // The PEM file of certificate authorities that server certificates are
  // verified against, in place of the system's. Starts as the environment
  // variable VOG_HTTP_CA_FILE when set. Verification itself is always on.
  void setCAFile(std::optional<std::string> path);
  std::optional<std::string> caFile() const;

  // Tests only: CURLOPT_CONNECT_TO entries ("HOST:PORT:CONNECT-TO-HOST:CONNECT-TO-PORT")
  // so that a named host can be served on loopback. No release path sets it.
  void setConnectToForTesting(std::vector<std::string> entries);
  std::vector<std::string> connectToForTesting() const;

 private:
  HTTPConnectionFactory();
  HTTPConnectionFactory(const HTTPConnectionFactory&) = delete;
  HTTPConnectionFactory& operator=(const HTTPConnectionFactory&) = delete;

  struct Settings;
  Settings* settings_;
};

}  // namespace vog
