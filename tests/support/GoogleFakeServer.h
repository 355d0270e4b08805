// The fake Google services (google_fake_server.py) for one test program:
// started once over TLS with a test certificate authority, with the real
// host names of the API and of the token endpoint routed to it and the OAuth
// client registration set for the tests. Control calls inject faults, expire
// tokens and read what the fake saw.
#pragma once
#include <memory>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "support/PeerProcess.h"
#include "support/TestPaths.h"

namespace vog::test {

class GoogleFakeServer {
 public:
  // The program's server, started on first use; nullptr (with the reason) when it cannot start.
  static GoogleFakeServer* shared(std::string* skipReason = nullptr);

  // POST /_fake/<name> with a JSON body; answers the fake's statistics.
  nlohmann::json control(const std::string& name, const nlohmann::json& body);
  // The same with an empty object as the body.
  nlohmann::json control(const std::string& name);
  nlohmann::json stats();
  // One fault for the next `count` requests whose path holds `match`.
  void fault(const nlohmann::json& spec);
  void reset();
  // Objects are also kept as files: "<storeRoot()>/<project>/<bucket>/<name>"
  // for the project "1", the folder layout the restore check reads.
  std::filesystem::path storeRoot() const { return dir_->path() / "store"; }
  int grantsFor(const std::string& refreshToken);

 private:
  GoogleFakeServer() = default;
  std::unique_ptr<ScratchDir> dir_;
  std::unique_ptr<PeerProcess> process_;
};

}  // namespace vog::test
