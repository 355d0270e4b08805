// BucketView is what the engine's change calculation and in-progress state
// need of one folder configuration: its identity, its local path, its stored
// XML form, and the selection state of paths below it, which the walk keeps
// right by bracketing each directory with enteredPath and leftPath. The
// folder configuration class implements it. One job thread at a time.
#pragma once
#include <cstdint>
#include <string>

#include "destinations/Target.h"
#include "groundwork/shared/Bytes.h"
#include "repository/StorageType.h"

namespace vog {

class BucketView {
 public:
  // Selection states answered by stateForPath.
  static constexpr std::int32_t kNotSelected = 0;
  static constexpr std::int32_t kSelected = 1;
  static constexpr std::int32_t kPartlySelected = -1;

  virtual ~BucketView() = default;

  virtual const Target& target() const = 0;
  virtual std::string computerUUID() const = 0;
  virtual std::string bucketUUID() const = 0;
  virtual std::string bucketName() const = 0;
  // Absolute, without a trailing "/" (except "/" itself).
  virtual std::string localPath() const = 0;
  virtual StorageType storageType() const = 0;
  virtual std::string description() const = 0;
  // The configuration as stored in a commit, to tell whether it changed.
  virtual Bytes toXMLData() const = 0;

  virtual std::int32_t stateForPath(const std::string& path, bool ignoreExcludes) = 0;
  virtual void enteredPath(const std::string& path) = 0;
  virtual void leftPath(const std::string& path) = 0;
};

}  // namespace vog
