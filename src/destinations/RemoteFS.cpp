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

WriteProof::Steps RemoteFS::checkedReadBackSteps(std::string_view path, TargetConnectionDelegate* delegate) {
  WriteProof::Steps steps;
  steps.readBack = [this, path, delegate]() -> Result<WriteProof::ReadBack> {
    WriteProof::ReadBack back;
    bool matched = false;
    auto data = checkedContentsOfFileAtPath(path, delegate, &matched);
    if (!data) {
      if (data.error().code() != ErrorCode::NotFound) return fail(data.error());
      back.state = WriteProof::ReadBack::State::Missing;
      return back;
    }
    back.bytes = std::move(*data);
    back.vouched = matched;
    return back;
  };
  steps.remove = [this, path, delegate]() { return removeItemAtPath(path, delegate); };
  return steps;
}

WriteProof::Answer RemoteFS::listedDigestAnswer(std::optional<ContentDigest> digest, std::string_view name,
                                                std::size_t size, bool ofTheBytes) {
  WriteProof::Answer answer;
  answer.digest = std::move(digest);
  answer.digestIsOfTheBytes = ofTheBytes;
  answer.withoutDigest = fmt::format("its answer lists no {} of the {} bytes sent", name, size);
  return answer;
}

}  // namespace vog
