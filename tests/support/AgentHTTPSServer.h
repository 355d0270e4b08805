// The agent's HTTPS test peer (agent_https_server.py) for the outward requests
// of the agent (update feed, crash report upload): started on a free loopback
// port with a TestCertificates server certificate and, when given, a folder
// whose files it serves under /files/. What it logged is read back from its
// output, waiting for lines its output reader has not delivered yet. One
// object per test suite; not thread-safe.
#pragma once
#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "groundwork/shared/Error.h"
#include "support/PeerProcess.h"
#include "support/TestCertificates.h"

namespace vog::test {

class AgentHTTPSServer {
 public:
  static Result<std::unique_ptr<AgentHTTPSServer>> start(const TestCertificates& certs,
                                                         const std::filesystem::path& filesRoot = {});

  int port() const { return peer_->port(); }
  // "https://localhost:<port><pathAndQuery>"
  std::string url(std::string_view pathAndQuery) const;
  // The multipart forms posted to it so far, at least `atLeast` of them when
  // they are logged within PeerProcess::outputLinesWithPrefix's wait.
  std::vector<nlohmann::json> forms(std::size_t atLeast = 0) const;
  // The GET requests it has answered, counted the same way.
  std::size_t fetches(std::size_t atLeast = 0) const;

 private:
  explicit AgentHTTPSServer(std::unique_ptr<PeerProcess> peer) : peer_(std::move(peer)) {}
  std::unique_ptr<PeerProcess> peer_;
};

}  // namespace vog::test
