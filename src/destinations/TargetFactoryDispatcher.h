// How the registry's file-change reports reach the thread that owns the
// registry: the folder watch calls dispatch() on its own thread, and the
// implementation (the agent binds it to its main loop) runs the work on the
// registry's thread later. Implementations must accept calls from any thread
// and stay valid until they are unbound.
#pragma once
#include <functional>

namespace vog {

class TargetFactoryDispatcher {
 public:
  virtual ~TargetFactoryDispatcher() = default;
  virtual void dispatch(std::function<void()> work) = 0;
};

}  // namespace vog
