// One entry of a destination chooser's list: the destination and the text the
// list shows for it, built once. A value; safe to copy between threads.
#pragma once
#include <string>
#include <string_view>

#include "destinations/Target.h"

namespace vog {

class SelectionDisplayTarget {
 public:
  // The computer UUID is accepted for the callers' convenience and unused.
  SelectionDisplayTarget(Target target, std::string_view computerUUID);

  const Target& target() const { return target_; }
  const std::string& description() const { return description_; }

  // The text for a destination: "<host>: <path>" for SFTP, "<display name>:
  // <path>" for the cloud-drive providers, "AWS <region>: <bucket>" for
  // Amazon S3 on a known region and "<host>: <bucket>" for any other S3
  // service (the bucket being the last component of the endpoint's path).
  static std::string descriptionForTarget(const Target& target);
  // The last component of a slash-separated path ("/" for "/" itself).
  static std::string lastPathComponent(std::string_view path);

 private:
  Target target_;
  std::string description_;
};

}  // namespace vog
