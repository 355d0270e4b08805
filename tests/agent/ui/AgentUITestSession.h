// A private desktop session for one test: a session bus of its own and, on
// request, Xvfb with a fake tray watcher and a fake notification server
// (tests/support/desktop_session.py). Stopped when the object goes.
#pragma once
#include <memory>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "support/PeerProcess.h"
#include "support/TestPaths.h"

namespace vog::test {

struct DesktopSession {
  std::unique_ptr<PeerProcess> peer;
  std::string busAddress;
  std::string display;  // ":<n>", or empty

  // nullptr when the session could not start (the reason in `why`).
  // With `keyring`, an unlocked gnome-keyring too, keeping its files under
  // the HOME given in `env`.
  static std::unique_ptr<DesktopSession> start(bool withDisplay, std::string& why, bool keyring = false,
                                               std::vector<std::pair<std::string, std::string>> env = {}) {
    if (access("/usr/bin/python3", X_OK) != 0 || system("/usr/bin/python3 -c 'import dbus, dbusmock' 2>/dev/null") != 0) {
      why = "Debian's python3 with python3-dbus and python3-dbusmock is missing";
      return nullptr;
    }
    PeerOptions options;
    options.argv = {"/usr/bin/python3", (supportDir() / "desktop_session.py").string(), "--notifications"};
    if (withDisplay) {
      if (system("command -v Xvfb >/dev/null") != 0) {
        why = "Xvfb is missing";
        return nullptr;
      }
      options.argv.push_back("--display");
      options.argv.push_back("--tray");
    }
    if (keyring) {
      if (system("command -v gnome-keyring-daemon >/dev/null") != 0) {
        why = "gnome-keyring-daemon is missing";
        return nullptr;
      }
      options.argv.push_back("--keyring");
    }
    options.env = std::move(env);
    auto peer = PeerProcess::startWithReadyLine(options);
    if (!peer) {
      why = peer.error().description();
      return nullptr;
    }
    auto session = std::make_unique<DesktopSession>();
    std::string out = (*peer)->output();
    std::smatch m;
    if (std::regex_search(out, m, std::regex(R"(BUS (\S+))"))) session->busAddress = m[1].str();
    if (std::regex_search(out, m, std::regex(R"(DISPLAY (:\d+))"))) session->display = m[1].str();
    session->peer = std::move(*peer);
    if (session->busAddress.empty()) {
      why = "no bus address from the session script";
      return nullptr;
    }
    return session;
  }
};

}  // namespace vog::test
