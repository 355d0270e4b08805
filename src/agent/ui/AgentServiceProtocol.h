// The requests the main application makes of the agent, answered by the
// controller. The bus object (AgentServiceObject) checks the arguments
// before it calls these, so a folder UUID here always has the UUID shape.
// Main thread only.
#pragma once
#include <cstdint>
#include <optional>
#include <string>

namespace vog {

class AgentServiceProtocol {
 public:
  virtual ~AgentServiceProtocol() = default;

  virtual void vogAgentConfigDidChange() = 0;
  virtual void terminateAgent() = 0;
  virtual bool agentIsBusy() = 0;
  virtual bool enforcementInProgress() = 0;
  virtual std::uint64_t agentProgress() = 0;
  virtual std::uint64_t agentTotal() = 0;
  virtual std::string agentStatusMessage() = 0;
  virtual void backUpNowImmediate() = 0;
  virtual void restartBackupIfRunning() = 0;
  virtual void stopBackup() = 0;
  virtual bool bucketCommitterErrorOccurredForBucketUUID(const std::string& bucketUUID) = 0;
  // nullopt stands for "no entry".
  virtual std::optional<std::string> bucketCommitterErrorDomainForBucketUUID(const std::string& bucketUUID) = 0;
  virtual std::int32_t bucketCommitterErrorCodeForBucketUUID(const std::string& bucketUUID) = 0;
  virtual std::optional<std::string> bucketCommitterErrorDescriptionForBucketUUID(const std::string& bucketUUID) = 0;
  struct Rect {
    float x = 0, y = 0, width = 0, height = 0;
  };
  virtual Rect menubarIconRect() = 0;
};

}  // namespace vog
