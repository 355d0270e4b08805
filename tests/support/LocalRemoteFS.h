// A destination in a local folder, for repository and engine tests: a
// RemoteFS whose path "/bucket/a/b" is the file <root>/bucket/a/b. It counts
// every call per operation and can make a chosen call of an operation fail
// with a chosen error before it touches anything (restic-style fault
// injection around one real backend). Listings take the path as a text
// prefix, like an object store. Objects can be marked cold: unreadable until
// a restore is asked for. Every path is checked to stay under the root
// ("." and ".." components are refused). Writes go through a temporary in
// <root>/.partial, renamed into place, so that a writer killed halfway
// leaves nothing in the destination's folders. All methods lock, so tests
// may inspect counts from another thread.
#pragma once
#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "destinations/RemoteFS.h"

namespace vog::test {

class LocalRemoteFS final : public RemoteFS {
 public:
  static constexpr std::string_view kErrorDomain = "LocalRemoteFSErrorDomain";
  // Under the root, where writes keep their temporaries.
  static constexpr std::string_view kPartialFolder = ".partial";

  enum class Operation : std::size_t {
    UpdateFingerprint,
    FileExistsIsDirectory,
    FileExists,
    ContentsOfDirectory,
    ContentsOfFile,
    WriteData,
    RemoveItem,
    CreateDirectory,
    SizeOfItem,
    ListObjects,  // listObjectsAtPath and objectsAtPath, but of a pack set
    // pathsOfObjectsAtPath, and the listings of one folder's pack set (a
    // prefix holding "/packsets/"), as a job lists its packs whichever call
    // it makes: the listings of the destination's objects are apart.
    PathsOfObjects,
    IsObjectRestored,
    RestoreObject,
    FreeBytes,
    CreateData,
    Count
  };
  static std::string_view nameOf(Operation op);

  // The folder must exist; it is not removed afterwards.
  explicit LocalRemoteFS(std::filesystem::path root);

  const std::filesystem::path& root() const { return root_; }
  // The local file of a destination path; code -1 when the path does not
  // begin with "/" or has a "." or ".." component.
  [[nodiscard]] Result<std::filesystem::path> localPathForPath(std::string_view path) const;

  // Calls of the operation since creation or the last reset, failed ones included.
  std::uint64_t callCount(Operation op) const;
  std::uint64_t totalCallCount() const;
  void resetCallCounts();
  // The n-th call (1-based, counted like callCount) of the operation fails
  // with the error. Several faults may be queued.
  void failCall(Operation op, std::uint64_t n, Error error);
  // Every call of the operation fails with the error from now on; none clears it.
  void failEveryCall(Operation op, std::optional<Error> error);
  void clearFaults();
  // Gives the file at the path other copies besides its own, as a drive
  // that lets names repeat keeps them: contentsOfEveryCopyOfFileAtPath
  // answers the file and then these; removeOtherCopiesOfFileAtPath keeps
  // the one holding the confirmed bytes (the file becomes it).
  void setOtherCopies(std::string_view path, std::vector<Bytes> copies);
  // Runs the action (once, outside the lock) just before the n-th call of
  // the operation touches anything: what another writer does meanwhile.
  void beforeCall(Operation op, std::uint64_t n, std::function<void()> action);
  // The n-th contentsOfFile call (counted like callCount) answers these
  // bytes instead of the file's, as a read damaged on the way would.
  void answerRead(std::uint64_t n, Bytes bytes);
  // Reads of the file at the path are handed to `answer` with what is
  // stored (outside the lock, so that it may change the file as another
  // writer would): the bytes it gives are answered in place of the file's
  // (nullopt answers what was read). nullptr ends it.
  using ReadAnswer = std::function<std::optional<Bytes>(const Bytes& stored)>;
  void answerReadsOfPath(std::string_view path, ReadAnswer answer);
  // From now on (or no longer) checked reads come with a digest that is not
  // of the bytes, as a drive's listed "md5Checksum" behind a gateway that
  // changes what it serves would; plain reads answer the bytes as before.
  void sendDigestsNotOfTheBytes(bool send);
  // From now on (or no longer) listings carry each file's MD5 as the
  // digest of its bytes, as an S3 listing's ETags do.
  void listMD5s(bool list);
  // Changes each folder listing's names before they are answered (as a
  // damaged answer would); nullptr answers what is stored.
  using ListingDamage = std::function<void(std::string_view path, std::vector<std::string>& names)>;
  void setListingDamage(ListingDamage damage);

  // A cold object cannot be read (code -1 "... is in cold storage") and
  // answers isObjectRestored false until restoreObjectAtPath is called; a
  // later write makes it warm again.
  void setCold(std::string_view path, bool cold);

  std::string errorDomain() const override { return std::string(kErrorDomain); }
  Result<void> updateFingerprintWithTargetConnectionDelegate(TargetConnectionDelegate* delegate) override;
  // Files and folders both exist.
  Result<bool> fileExistsAtPathIsDirectory(std::string_view path, bool* isDirectory,
                                           TargetConnectionDelegate* delegate) override;
  // A folder exists with size 0.
  Result<bool> fileExistsAtPath(std::string_view path, std::uint64_t* dataSize,
                                TargetConnectionDelegate* delegate) override;
  // Sorted names; a missing folder is an empty list.
  Result<std::vector<std::string>> contentsOfDirectoryAtPath(std::string_view path,
                                                             TargetConnectionDelegate* delegate) override;
  // Reports the bytes to the progress delegate, which may stop the read.
  Result<Bytes> contentsOfFileAtPath(std::string_view path, DataTransferDelegate* dataTransferDelegate,
                                     TargetConnectionDelegate* delegate) override;
  // The file checked against the digest sendDigestsNotOfTheBytes sends, if any.
  Result<Bytes> checkedContentsOfFileAtPath(std::string_view path, TargetConnectionDelegate* delegate,
                                            bool* digestMatched) override;
  Result<std::vector<Bytes>> contentsOfEveryCopyOfFileAtPath(std::string_view path,
                                                             TargetConnectionDelegate* delegate) override;
  Result<void> removeOtherCopiesOfFileAtPath(std::string_view path, std::span<const std::uint8_t> confirmed,
                                             TargetConnectionDelegate* delegate) override;
  // Creates missing folders; reports the bytes to the progress delegate
  // first, which may stop the write before anything is stored.
  Result<void> writeData(std::span<const std::uint8_t> data, std::string_view path,
                         DataTransferDelegate* dataTransferDelegate, TargetConnectionDelegate* delegate) override;
  // Exclusive: the file appears whole (linked from a temporary file) or not
  // at all; anything at the path gives -35.
  Result<void> createData(std::span<const std::uint8_t> data, std::string_view path,
                          TargetConnectionDelegate* delegate) override;
  // A file or a whole folder; a missing path counts as removed.
  Result<void> removeItemAtPath(std::string_view path, TargetConnectionDelegate* delegate) override;
  Result<void> createDirectoryAtPath(std::string_view path, bool withIntermediateDirectories,
                                     TargetConnectionDelegate* delegate) override;
  Result<std::uint64_t> sizeOfItemAtPath(std::string_view path, TargetConnectionDelegate* delegate) override;
  // Every file whose destination path begins with the prefix, sorted by path;
  // storage class "GLACIER" for cold objects, else "STANDARD".
  Result<void> listObjectsAtPath(std::string_view pathPrefix, ObjectReceiver& receiver,
                                 TargetConnectionDelegate* delegate) override;
  Result<std::vector<std::string>> pathsOfObjectsAtPath(std::string_view pathPrefix,
                                                        TargetConnectionDelegate* delegate) override;
  // Missing objects are code -2.
  Result<bool> isObjectRestoredAtPath(std::string_view path, TargetConnectionDelegate* delegate) override;
  Result<void> restoreObjectAtPath(std::string_view path, std::uint64_t days, bool* alreadyRestoredOrRestoring,
                                   TargetConnectionDelegate* delegate) override;
  Result<std::uint64_t> freeBytesAtPath(std::string_view path, TargetConnectionDelegate* delegate) override;

 private:
  // Counts the call and answers the injected fault, if any.
  [[nodiscard]] Result<void> enter(Operation op);
  Result<std::vector<ObjectMetadata>> objectsUnder(std::string_view pathPrefix);
  std::string normalized(std::string_view path) const;
  // A fresh temporary for the file at local, in kPartialFolder; empty when
  // that folder cannot be made.
  std::filesystem::path temporaryFor(const std::filesystem::path& local, std::string_view suffix) const;

  std::filesystem::path root_;
  mutable std::mutex mutex_;
  std::array<std::uint64_t, static_cast<std::size_t>(Operation::Count)> counts_{};
  std::multimap<std::pair<Operation, std::uint64_t>, Error> faults_;
  std::map<Operation, Error> persistentFaults_;
  std::map<std::pair<Operation, std::uint64_t>, std::function<void()>> actions_;
  std::map<std::string, std::vector<Bytes>> otherCopies_;  // by normalized destination path
  std::map<std::uint64_t, Bytes> damagedReads_;  // by contentsOfFile call
  std::map<std::string, ReadAnswer> readAnswers_;  // by normalized path
  std::set<std::string> cold_;           // normalized destination paths
  std::set<std::string> restoring_;      // cold paths whose restore was asked for
  ListingDamage listingDamage_;
  bool digestsNotOfTheBytes_ = false;
  bool listsMD5s_ = false;
};

}  // namespace vog::test
