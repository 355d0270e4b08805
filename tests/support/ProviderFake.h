// One running fake of an HTTP storage provider (onedrive_fake.py,
// dropbox_fake.py) for a test program: started once on first use with TLS
// under a test certificate authority, reached under the provider's real host
// names through the transport's test routing (so the clients keep their
// fixed https addresses), its files kept in a scratch folder that mirrors the
// destination's paths. Also the test controls: faults, the request log, the
// form of the digests answered, a reset. Use from the test thread.
#pragma once
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "support/PeerProcess.h"
#include "support/TestPaths.h"

namespace vog::test {

class ProviderFake {
 public:
  enum class Kind { OneDrive, Dropbox };

  // The program's fake of that kind, or null (with the reason in
  // *failure) when it cannot start. Installs the routing on every call,
  // so tests that reset the transport's settings get them back.
  static ProviderFake* shared(Kind kind, std::string* failure = nullptr);

  const std::filesystem::path& root() const { return root_->path(); }
  // Forgets queued faults and the request log.
  void reset();
  // Queues a fault (see provider_fake_base.py).
  void addFault(const nlohmann::json& fault);
  // From now on every digest the fake answers is of other bytes than those
  // it stores (as a service that encrypts at rest), or again of the bytes;
  // reset() goes back to the bytes.
  void answerDigestsNotOfTheBytes(bool notOfTheBytes);
  // {"requests": [...], "refreshes": n}
  nlohmann::json log();
  // Any control call of the fake's own (e.g. "/_test/expire").
  nlohmann::json control(const std::string& method, const std::string& path);

  const std::string& host() const { return hosts_.front(); }

 private:
  ProviderFake() = default;
  void installRouting();
  void post(const std::string& path, const nlohmann::json& body);

  std::unique_ptr<ScratchDir> root_;
  std::unique_ptr<PeerProcess> peer_;
  std::vector<std::string> hosts_;
};

}  // namespace vog::test
