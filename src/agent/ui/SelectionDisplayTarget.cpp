/*
 * Turns a destination into the one line a chooser shows for it, fixed at construction. The
 * destination's type decides what stands before the colon and whether the whole path or just its
 * last component follows. Types without a form of their own, and S3 endpoints in no known region,
 * share the host form at the end.
 */
#include "agent/ui/SelectionDisplayTarget.h"

#include <fmt/format.h>

#include "groundwork/aws/AWSRegion.h"

namespace vog {

// The text is built from target_, not from the parameter, which is already moved from. This relies
// on target_ being declared before description_.
SelectionDisplayTarget::SelectionDisplayTarget(Target target, std::string_view computerUUID)
    : target_(std::move(target)), description_(descriptionForTarget(target_)) {
  (void)computerUUID;
}

std::string SelectionDisplayTarget::lastPathComponent(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  // "///" has shrunk to "/" by now; the search below would turn it into an empty string.
  if (path == "/") return "/";
  std::size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::string SelectionDisplayTarget::descriptionForTarget(const Target& target) {
  const EndpointURL& endpoint = target.endpoint();
  switch (target.targetType()) {
    case kTargetSFTP:
      return fmt::format("{}: {}", endpoint.host(), endpoint.path());
    case kTargetGoogleCloudStorage:
    case kTargetGoogleDrive:
    case kTargetDropbox:
    case kTargetOneDrive:
    case kTargetAmazonDrive:
      return fmt::format("{}: {}", target.endpointDisplayName(), endpoint.path());
    case kTargetAWS:
      if (auto region = AWSRegion::regionWithS3Endpoint(endpoint.absoluteString())) {
        return fmt::format("AWS {}: {}", region->shortDisplayName(), lastPathComponent(endpoint.path()));
      }
      break;
    default:
      break;
  }
  return fmt::format("{}: {}", endpoint.host(), lastPathComponent(endpoint.path()));
}

}  // namespace vog
