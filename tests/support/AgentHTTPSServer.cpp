/*
 * Runs the HTTPS peer as a child process and learns what it received from the lines it prints. The
 * constructor takes over a process that is already ready, so port() and url() work as soon as
 * start returns.
 */
#include "support/AgentHTTPSServer.h"

#include <nlohmann/json.hpp>

#include "support/TestPaths.h"

namespace vog::test {

Result<std::unique_ptr<AgentHTTPSServer>> AgentHTTPSServer::start(const TestCertificates& certs,
                                                                  const std::filesystem::path& filesRoot) {
  PeerOptions options;
  options.argv = {stdlibPython3(), (supportDir() / "agent_https_server.py").string()};
  // An empty path means no file serving, so the option is left out entirely.
  if (!filesRoot.empty()) options.argv.insert(options.argv.end(), {"--root", filesRoot.string()});
  options.argv.insert(options.argv.end(), {"--cert", certs.serverCert.string(), "--key", certs.serverKey.string()});
  auto peer = PeerProcess::startWithReadyLine(options);
  if (!peer) return fail(peer.error());
  return std::unique_ptr<AgentHTTPSServer>(new AgentHTTPSServer(std::move(*peer)));
}

std::string AgentHTTPSServer::url(std::string_view pathAndQuery) const {
  return "https://localhost:" + std::to_string(port()) + std::string(pathAndQuery);
}

std::vector<nlohmann::json> AgentHTTPSServer::forms(std::size_t atLeast) const {
  std::vector<nlohmann::json> out;
  // The text after the prefix must be valid JSON, since this parse throws on bad input.
  for (const auto& line : peer_->outputLinesWithPrefix("FORM ", atLeast)) out.push_back(nlohmann::json::parse(line));
  return out;
}

std::size_t AgentHTTPSServer::fetches(std::size_t atLeast) const {
  return peer_->outputLinesWithPrefix("GET ", atLeast).size();
}

}  // namespace vog::test
