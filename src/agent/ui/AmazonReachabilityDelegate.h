// Told each reachability result of the storage host. Main thread only.
#pragma once

namespace vog {

class AmazonReachabilityDelegate {
 public:
  virtual ~AmazonReachabilityDelegate() = default;
  virtual void amazonReachabilityDidChange(bool reachable) = 0;
};

}  // namespace vog
