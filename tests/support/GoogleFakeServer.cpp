/*
 * Starts a Python peer behind a freshly made TLS certificate and talks to it through the shared
 * HTTPConnectionFactory. shared() has to succeed first, since it installs the CA file and the
 * routing that bring control() to the peer instead of the public host. The other calls are thin
 * layers over control(), which answers a null value when the request fails.
 */
#include "support/GoogleFakeServer.h"
#include "support/PeerTimeouts.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "destinations/oauth/OAuthClientCredentials.h"
#include "groundwork/http/HTTPConnectionFactory.h"
#include "groundwork/http/HTTPTimeoutSetting.h"

namespace vog::test {

GoogleFakeServer* GoogleFakeServer::shared(std::string* skipReason) {
  static GoogleFakeServer* server = nullptr;
  static std::string reason;
  // A started server is kept for the rest of the program, and a failed start leaves its reason
  // behind, so later calls neither try again nor lose the explanation.
  if (server == nullptr && reason.empty()) {
    auto* s = new GoogleFakeServer();
    s->dir_ = std::make_unique<ScratchDir>();
    const std::string d = s->dir_->path().string();
    const std::string ec = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
    int status = 0;
    // Makes a CA and a server certificate signed by it. san.ext lists both host names because TLS
    // clients match the host against subjectAltName; the && chain stops at the first failing step
    // and leaves a nonzero status.
    runCommand("cd " + shellQuoted(d) + " && openssl req -x509 " + ec +
                   " -keyout ca.key -out ca.pem -days 2 -subj /CN=VogTestCA 2>&1 && "
                   "openssl req " +
                   ec +
                   " -keyout srv.key -out srv.csr -subj /CN=www.googleapis.com 2>&1 && "
                   "printf 'subjectAltName=DNS:www.googleapis.com,DNS:accounts.google.com\\n' > san.ext && "
                   "openssl x509 -req -in srv.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out srv.pem "
                   "-days 2 -extfile san.ext 2>&1",
               &status);
    if (status != 0) {
      reason = "openssl could not make the test certificates";
    } else {
      PeerOptions options;
      options.argv = {stdlibPython3(), (supportDir() / "google_fake_server.py").string(), "--cert", d + "/srv.pem",
                      "--key", d + "/srv.key", "--store", d + "/store/1"};
      options.stderrFile = s->dir_->path() / "stderr.txt";
      auto started = PeerProcess::startWithReadyLine(options);
      if (!started) {
        reason = "google_fake_server.py did not start: " + started.error().localizedDescription();
      } else {
        s->process_ = std::move(*started);
        const std::string port = std::to_string(s->process_->port());
        auto& factory = HTTPConnectionFactory::theFactory();
        factory.setCAFile(d + "/ca.pem");
        // Set only once the peer runs, because its port is not known earlier. URLs keep the public
        // host names, so the certificate is still checked against them.
        factory.setConnectToForTesting({"www.googleapis.com:443:127.0.0.1:" + port,
                                        "accounts.google.com:443:127.0.0.1:" + port});
        HTTPTimeoutSetting::setOverrideForTesting(kPeerHTTPTimeoutSeconds);
        OAuthClientCredentials::setOverrideForTesting(OAuthClientCredentials::kGoogle,
                                                      OAuthClientCredentials{"test-client-id", "test-client-secret"});
        server = s;
      }
    }
    if (!server) delete s;
  }
  if (skipReason) *skipReason = reason;
  return server;
}

nlohmann::json GoogleFakeServer::control(const std::string& name, const nlohmann::json& body) {
  auto c = HTTPConnectionFactory::theFactory().newHTTPConnectionToURL("https://www.googleapis.com/_fake/" + name,
                                                                     "POST", nullptr);
  const std::string text = body.dump();
  auto answer = c->executeRequestWithBody(
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  if (!answer) return nlohmann::json();
  // With exceptions turned off, text that is not JSON becomes a discarded value, which is_object()
  // answers with false.
  return nlohmann::json::parse(std::string(answer->begin(), answer->end()), nullptr, false);
}

nlohmann::json GoogleFakeServer::control(const std::string& name) { return control(name, nlohmann::json::object()); }

nlohmann::json GoogleFakeServer::stats() { return control("stats"); }

void GoogleFakeServer::fault(const nlohmann::json& spec) { control("fault", spec); }

void GoogleFakeServer::reset() { control("reset"); }

// Answers 0 both when the statistics cannot be had and when they hold no entry for the token;
// without the contains check, operator[] would add a null that get<int>() throws on.
int GoogleFakeServer::grantsFor(const std::string& refreshToken) {
  auto s = stats();
  if (!s.is_object() || !s["grants"].contains(refreshToken)) return 0;
  return s["grants"][refreshToken].get<int>();
}

}  // namespace vog::test
