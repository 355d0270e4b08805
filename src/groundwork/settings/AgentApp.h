// Facts about the agent and the main application: whether the main
// application runs, the agent's instance name "VogAgent-<login name>" and
// the session-bus name made from it, and a client handle for the agent's
// service. Stateless; safe from any thread.
#pragma once
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vog {

// A client handle for the agent's service on the session bus, set to speak
// the AgentService interface; it calls none of its methods itself.
class AgentServiceProxy {
 public:
  AgentServiceProxy(std::string busName, std::string objectPath, std::string interfaceName)
      : busName_(std::move(busName)), objectPath_(std::move(objectPath)), interfaceName_(std::move(interfaceName)) {}
  const std::string& busName() const { return busName_; }
  const std::string& objectPath() const { return objectPath_; }
  const std::string& interfaceName() const { return interfaceName_; }

 private:
  std::string busName_;
  std::string objectPath_;
  std::string interfaceName_;
};

class AgentApp {
 public:
  // True when a process of this user runs one of mainApplicationPaths().
  static bool myBackupAppIsRunning();
  // Where the main application's executable is looked for, in order: the
  // user default "MainApplicationPath" when set, then "Vog" beside the
  // agent's own executable (bin/Vog of the install tree).
  static std::vector<std::string> mainApplicationPaths();
  // Whether one of mainApplicationPaths() is an executable: where none is,
  // nothing may point the user to the main application.
  static bool mainApplicationIsInstalled();

  // "VogAgent-<login name of the current user>".
  static std::string currentInstanceName();
  // A valid D-Bus name for an instance name: "org.vog." followed by the
  // instance name with every character other than A-Z, a-z and 0-9 written
  // as "_" and two upper-case hexadecimal digits ("VogAgent-bob" gives
  // "org.vog.VogAgent_2Dbob").
  static std::string busName(std::string_view instanceName);
  static std::string busName() { return busName(currentInstanceName()); }

  // A handle for the service registered under the current bus name on the
  // session bus, or nullptr when no session bus is reachable or nobody owns
  // the name.
  static std::unique_ptr<AgentServiceProxy> connection();
};

}  // namespace vog
