// What a party that follows the list of destinations is told after each
// reload of the registry: every deletion and update first, then every
// addition. Calls arrive synchronously on the thread that runs the reload
// (the registry's thread); by then sortedTargets() already answers the new
// list. A listener must remove itself from the registry before it is destroyed.
#pragma once

namespace vog {

class Target;

class TargetFactoryChangeListener {
 public:
  virtual ~TargetFactoryChangeListener() = default;
  virtual void targetFactoryTargetWasAdded(const Target& target) = 0;
  // Same UUID, some stored field changed.
  virtual void targetFactoryTargetWasUpdatedFrom(const Target& oldTarget, const Target& newTarget) = 0;
  virtual void targetFactoryTargetWasDeleted(const Target& oldTarget) = 0;
};

}  // namespace vog
