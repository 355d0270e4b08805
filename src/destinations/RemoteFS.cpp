/*
 * Supplies the base behaviour a storage provider inherits when it has no stronger operation of its
 * own. The defaults either fall back to the provider's plain whole-file read or refuse with an
 * error before touching the destination. The deferred-write wrappers raise member flags around a
 * virtual writeData; the proof steps built during that call read the flags and so learn whether an
 * unproven write may be held in later_. Writes held there stay unproven until proveWritesShownLate
 * goes through them.
 */
#include "destinations/RemoteFS.h"

#include <fmt/format.h>

#include "groundwork/remote/ObjectCollector.h"
#include "groundwork/shared/Try.h"

namespace vog {

Result<std::vector<ObjectMetadata>> RemoteFS::objectsAtPath(std::string_view pathPrefix,
                                                              TargetConnectionDelegate* delegate) {
  ObjectCollector receiver;
  // A listing that fails midway returns only its error; the records collected so far are dropped
  // with the receiver.
  if (auto listed = listObjectsAtPath(pathPrefix, receiver, delegate); !listed) return fail(listed.error());
  return receiver.takeObjects();
}

Result<void> RemoteFS::writeDataProvenLater(std::span<const std::uint8_t> data, std::string_view path,
                                            DataTransferDelegate* dataTransferDelegate,
                                            TargetConnectionDelegate* delegate) {
  // The flag must be up before writeData runs, since laterProofs() yields null without it. It is
  // lowered on success and failure alike, so the next plain writeData does not defer its proof.
  proofsMayWait_ = true;
  auto written = writeData(data, path, dataTransferDelegate, delegate);
  proofsMayWait_ = false;
  return written;
}

Result<void> RemoteFS::writeOverProvenLater(std::span<const std::uint8_t> data, std::string_view path,
                                            TargetConnectionDelegate* delegate) {
  // laterOverOtherVersions() needs both flags, so this one encloses the call that raises and
  // lowers the other.
  overVersionsMayWait_ = true;
  auto written = writeDataProvenLater(data, path, nullptr, delegate);
  overVersionsMayWait_ = false;
  return written;
}

Result<WriteProof::LaterOutcome> RemoteFS::proveWritesShownLate(TargetConnectionDelegate* delegate) {
  // Both flags are down by now, so the steps built here carry a null `later`. The callback runs
  // once per path asked for and goes through the virtual readBackStepsFor, so a provider's own
  // read-back is used.
  return WriteProof::proveLater(
      errorDomain(), later_, [this, delegate](std::string_view path) { return readBackStepsFor(path, delegate); },
      delegate);
}

Result<Bytes> RemoteFS::checkedContentsOfFileAtPath(std::string_view path, TargetConnectionDelegate* delegate,
                                                    bool* digestMatched) {
  // Cleared before the read, so the caller sees false on failure too; this default compares no
  // digest.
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

Result<VersionedBytes> RemoteFS::contentsOfFileAtPathWithVersion(std::string_view path,
                                                                TargetConnectionDelegate* delegate) {
  VOG_TRY(data, contentsOfFileAtPath(path, nullptr, delegate));
  // The empty version tells the caller that there is nothing to make a conditional write over.
  return VersionedBytes{std::move(data), {}};
}

Result<VersionedWrite> RemoteFS::replaceDataIfVersion(std::span<const std::uint8_t> data, std::string_view path,
                                                      const std::optional<std::string>& version,
                                                      TargetConnectionDelegate* delegate) {
  (void)data, (void)version, (void)delegate;
  return fail(errorDomain(), ErrorCode::ConditionRefused,
              fmt::format("this destination cannot replace {} only where it is still the version read", path));
}

// The returned steps hold `path` as a view and `delegate` as a pointer, so both must outlive them.
// `write` is left for the caller to fill in.
WriteProof::Steps RemoteFS::checkedReadBackSteps(std::string_view path, TargetConnectionDelegate* delegate,
                                                 bool digestsAreOfTheBytes) {
  WriteProof::Steps steps;
  steps.readBack = [this, path, delegate, digestsAreOfTheBytes]() -> Result<WriteProof::ReadBack> {
    WriteProof::ReadBack back;
    bool matched = false;
    // Where the service's digests were seen not to be of the bytes, a check
    // against them would refuse every whole read: the bytes read are
    // compared with those sent instead, as at a server whose ETags are no
    // MD5s.
    auto data = digestsAreOfTheBytes ? checkedContentsOfFileAtPath(path, delegate, &matched)
                                     : contentsOfFileAtPath(path, nullptr, delegate);
    if (!data) {
      // A missing file is a state for the proof to judge, not a failed read; other errors, a
      // digest mismatch included, are passed on.
      if (data.error().code() != ErrorCode::NotFound) return fail(data.error());
      back.state = WriteProof::ReadBack::State::Missing;
      return back;
    }
    back.bytes = std::move(*data);
    // Stays false after a plain read, leaving the comparison of bytes to decide.
    back.vouched = matched;
    return back;
  };
  // Evaluated while the steps are built, not when readBack runs, so they keep the flags' state of
  // that moment.
  steps.later = laterProofs();
  steps.laterOverOtherVersions = laterOverOtherVersions();
  return steps;
}

WriteProof::Answer RemoteFS::listedDigestAnswer(std::optional<ContentDigest> digest, std::string_view name,
                                                std::size_t size, bool ofTheBytes) {
  WriteProof::Answer answer;
  answer.digest = std::move(digest);
  answer.digestIsOfTheBytes = ofTheBytes;
  // Filled in even when a digest is present. With name "MD5" and size 10 it reads "its answer
  // lists no MD5 of the 10 bytes sent".
  answer.withoutDigest = fmt::format("its answer lists no {} of the {} bytes sent", name, size);
  return answer;
}

}  // namespace vog
