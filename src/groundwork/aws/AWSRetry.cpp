#include "groundwork/aws/AWSRetry.h"

#include <chrono>
#include <mutex>
#include <thread>

namespace vog {

namespace {
std::mutex gSleeperLock;
AWSRetry::Sleeper& sleeperSlot() {
  static AWSRetry::Sleeper sleeper;
  return sleeper;
}
}  // namespace

void AWSRetry::setSleeperForTesting(Sleeper sleeper) {
  std::lock_guard<std::mutex> guard(gSleeperLock);
  sleeperSlot() = std::move(sleeper);
}

void AWSRetry::sleep(double seconds) {
  Sleeper sleeper;
  {
    std::lock_guard<std::mutex> guard(gSleeperLock);
    sleeper = sleeperSlot();
  }
  if (sleeper) {
    sleeper(seconds);
    return;
  }
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}

}  // namespace vog
