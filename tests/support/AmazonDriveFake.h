// The loopback stand-in for the Amazon Drive service (amazondrive_fake.py),
// one per test program, and the few calls tests make to steer it: reset its
// drive, inject faults, read its request log, export the drive's files to a
// folder. `install()` points the Amazon Drive classes (token endpoint,
// endpoint discovery) at it and gives them a client registration. Used by
// one test thread at a time.
#pragma once
#include <memory>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "support/PeerProcess.h"
#include "support/TestPaths.h"

namespace vog::test {

class AmazonDriveFake {
 public:
  // The program's fake, started on first use; null when it cannot start.
  static AmazonDriveFake* shared();

  // "http://127.0.0.1:<port>"
  std::string base() const;
  // Routes the Amazon Drive classes here and clears the drive, its faults,
  // its log and the process's Amazon Drive access tokens.
  void install();
  // POSTs a control call; the parsed answer (null on failure, with a test failure).
  nlohmann::json control(const std::string& what, const nlohmann::json& body);
  // The same with an empty object as the body.
  nlohmann::json control(const std::string& what);
  nlohmann::json requests();  // [{"method", "path", "query", "contentType", "authorization"}]
  void clearLog();
  // The next `times` requests whose method matches and whose path matches
  // the regular expression are answered with the status (and body), or
  // dropped without an answer.
  void fault(const std::string& method, const std::string& pathRegex, int status, const std::string& body = "",
             const std::string& contentType = "text/html", int times = 1, bool drop = false);
  // How many logged requests match the method and the path's regular expression.
  int count(const std::string& method, const std::string& pathRegex);

 private:
  std::unique_ptr<ScratchDir> dir_;
  std::unique_ptr<PeerProcess> peer_;
};

}  // namespace vog::test
