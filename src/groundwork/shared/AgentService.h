// What code below the agent needs to know of the agent's own service: the
// names under which it is reachable on the session bus. The service itself
// (its methods and signals) is served by the agent with QtDBus; nothing
// here calls it. Constants only; safe from any thread.
#pragma once
#include <string_view>

namespace vog {

class AgentService {
 public:
  // The object that serves the service and the interface it implements.
  static constexpr std::string_view kObjectPath = "/org/vog/AgentService";
  static constexpr std::string_view kInterfaceName = "org.vog.AgentService";
  // Bus names are this prefix followed by the escaped instance name (see
  // AgentApp::busName).
  static constexpr std::string_view kBusNamePrefix = "org.vog.";
};

}  // namespace vog
