/*
 * Sets up target connections over a shared local remote and lists a computer's stored objects with
 * the same prefix and grouping code that S3 destinations use.
 */
#include "support/LocalTargetConnection.h"

#include "destinations/S3TargetConnection.h"
#include "destinations/UUIDShape.h"

namespace vog::test {

// The pointer must not be null, as it is dereferenced here; base_ takes the member because the
// parameter has already been moved from.
LocalTargetConnection::LocalTargetConnection(const Target& target, std::shared_ptr<LocalRemoteFS> remoteFS)
    : remoteFS_(std::move(remoteFS)), base_(target, *remoteFS_) {}

void LocalTargetConnection::installAsConnectionMaker(std::shared_ptr<LocalRemoteFS> remoteFS) {
  // The lambda keeps its own share of the remote, so connections made later still find it after
  // the caller lets go.
  Target::setConnectionMakerForTesting(
      [remoteFS](const Target& target) -> Result<std::unique_ptr<TargetConnection>> {
        return std::make_unique<LocalTargetConnection>(target, remoteFS);
      });
}

void LocalTargetConnection::uninstallConnectionMaker() { Target::setConnectionMakerForTesting(nullptr); }

Result<ObjectsBySHA1> LocalTargetConnection::objectsBySHA1ForTargetEndpoint(const EndpointURL& endpoint,
                                                                            bool isGlacier,
                                                                            std::string_view computerUUID,
                                                                            TargetConnectionDelegate* delegate) {
  // Checked first because the UUID becomes part of the listing prefix; a refusal returns before
  // anything is listed.
  if (auto checked = UUIDShape::check(computerUUID, "computer UUID", remoteFS_->errorDomain()); !checked)
    return fail(checked.error());
  return S3TargetConnection::objectsByLastPathComponent(
      base_, S3TargetConnection::objectsPrefix(endpoint, isGlacier, computerUUID), delegate);
}

}  // namespace vog::test
