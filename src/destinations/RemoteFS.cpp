#include "destinations/RemoteFS.h"

#include <fmt/format.h>

#include "groundwork/remote/ObjectCollector.h"
#include "groundwork/shared/Try.h"

namespace vog {

Result<std::vector<ObjectMetadata>> RemoteFS::objectsAtPath(std::string_view pathPrefix,
                                                              TargetConnectionDelegate* delegate) {
  ObjectCollector receiver;
  if (auto listed = listObjectsAtPath(pathPrefix, receiver, delegate); !listed) return fail(listed.error());
  return receiver.takeObjects();
}

Result<Bytes> RemoteFS::checkedContentsOfFileAtPath(std::string_view path, TargetConnectionDelegate* delegate,
                                                    bool* digestMatched) {
  if (digestMatched != nullptr) *digestMatched = false;
  return contentsOfFileAtPath(path, nullptr, delegate);
}

Result<std::vector<Bytes>> RemoteFS::contentsOfEveryCopyOfFileAtPath(std::string_view path,
                                                                     TargetConnectionDelegate* delegate) {
  VOG_TRY(data, checkedContentsOfFileAtPath(path, delegate, nullptr));
  std::vector<Bytes> copies;
  copies.push_back(std::move(data));
  return copies;
}

Result<void> RemoteFS::removeOtherCopiesOfFileAtPath(std::string_view, std::span<const std::uint8_t>,
                                                     TargetConnectionDelegate*) {
  return {};
}

Result<void> RemoteFS::createData(std::span<const std::uint8_t> data, std::string_view path,
                                  TargetConnectionDelegate* delegate) {
  (void)data, (void)delegate;
  return fail(errorDomain(), ErrorCode::General,
              fmt::format("this destination cannot store {} without the risk of replacing what is there", path));
}

}  // namespace vog
