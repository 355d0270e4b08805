// One OneDrive account as a file system addressed by slash-separated paths,
// over Microsoft Graph's drive items, which can be addressed by their path
// below the drive's root: existence and metadata, folder listings (paged by
// the service's next links; a link seen twice ends the listing with an
// error), folder creation, removal, whole-file download (through the
// pre-authenticated address the service redirects to) and upload, sizes,
// recursive object listings and the free space of the drive. Uploads up to
// the simple-upload limit are one call; larger ones go through an upload
// session in fragments, and a session that fails part-way is cancelled and
// the upload started again from its first byte, so that a file is never
// committed half-written. Every call goes through OneDriveRequest. Made by
// OneDriveFactory's client maker; used by one thread at a time.
#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "destinations/oauth/OneDriveDelegate.h"
#include "groundwork/remote/ContentDigest.h"
#include "groundwork/http/DataTransferDelegate.h"
#include "groundwork/remote/ObjectReceiver.h"
#include "groundwork/remote/TargetConnectionDelegate.h"
#include "groundwork/shared/Bytes.h"
#include "groundwork/shared/Date.h"
#include "groundwork/shared/Error.h"

namespace vog {

class OneDrive {
 public:
  static std::string errorDomain();
  static constexpr std::uint64_t kSimpleUploadLimit = 4u << 20;
  // A multiple of 320 KiB, as the service asks of every fragment but the last.
  static constexpr std::uint64_t kFragmentSize = 10u * 320u * 1024u;
  static constexpr int kUploadSessionTries = 3;
  static constexpr int kPageSize = 200;
  // Longest file a download may hold in memory.
  static constexpr std::uint64_t kMaximumFileLength = 1ull << 31;

  // `delegate` is the token store and must outlive the client.
  OneDrive(std::string targetUUID, std::string refreshToken, OneDriveDelegate& delegate);

  const std::string& targetUUID() const { return targetUUID_; }

  [[nodiscard]] Result<bool> fileExistsAtPath(std::string_view path, bool* isDirectory, std::uint64_t* dataSize,
                                              std::optional<Date>* lastModifiedDate,
                                              TargetConnectionDelegate* delegate);
  // Names of the items in the folder; a missing folder has none.
  [[nodiscard]] Result<std::vector<std::string>> contentsOfDirectoryAtPath(std::string_view path,
                                                                           TargetConnectionDelegate* delegate);
  [[nodiscard]] Result<void> createDirectoryAtPath(std::string_view path, bool withIntermediateDirectories,
                                                   TargetConnectionDelegate* delegate);
  // A missing item counts as removed; "/" fails with "cannot delete root folder".
  [[nodiscard]] Result<void> removeItemAtPath(std::string_view path, TargetConnectionDelegate* delegate);
  // `checked`: the bytes must match the digest the item's metadata lists
  // (file.hashes: sha256Hash, else sha1Hash, else quickXorHash), else
  // ErrorCode::DigestMismatch; *digestMatched (when given) whether it
  // lists one and the bytes have it.
  [[nodiscard]] Result<Bytes> contentsOfFileAtPath(std::string_view path, DataTransferDelegate* dataTransferDelegate,
                                                   TargetConnectionDelegate* delegate, bool checked = false,
                                                   bool* digestMatched = nullptr);
  // Replaces the file; missing folders above it are made by the service.
  // *storedDigest (when given) is the digest the answer's new item lists
  // (file.hashes, as contentsOfFileAtPath picks one): the service's digest
  // of what it stored; none when it lists none.
  [[nodiscard]] Result<void> writeData(std::span<const std::uint8_t> data, std::string_view path,
                                       DataTransferDelegate* dataTransferDelegate, TargetConnectionDelegate* delegate,
                                       std::optional<ContentDigest>* storedDigest = nullptr);
  // A new file only (conflict behaviour "fail"): an item already at the
  // path answers -35 (ErrorCode::AlreadyExists). Files up to the simple-
  // upload limit. Answered as writeData.
  [[nodiscard]] Result<void> createData(std::span<const std::uint8_t> data, std::string_view path,
                                        TargetConnectionDelegate* delegate,
                                        std::optional<ContentDigest>* storedDigest = nullptr);
  // A file's size, a folder's total, 0 for a missing path.
  [[nodiscard]] Result<std::uint64_t> sizeOfItemAtPath(std::string_view path, TargetConnectionDelegate* delegate);
  // Every file at or below the path, handed to the receiver as the walk goes
  // (path, date, size, "STANDARD", item id); a missing path has none.
  [[nodiscard]] Result<void> listObjectsAtPath(std::string_view path, ObjectReceiver& receiver,
                                               TargetConnectionDelegate* delegate);
  [[nodiscard]] Result<std::vector<std::string>> pathsOfObjectsAtPath(std::string_view path,
                                                                      TargetConnectionDelegate* delegate);
  // The drive's remaining bytes; the path is not used.
  [[nodiscard]] Result<std::uint64_t> freeBytesAtPath(std::string_view path, TargetConnectionDelegate* delegate);

  // Test hooks: smaller limits so that sessions and paging show with small data.
  void setUploadLimitsForTesting(std::uint64_t simpleUploadLimit, std::uint64_t fragmentSize);
  void setPageSizeForTesting(int pageSize) { pageSize_ = pageSize; }

  // The API path of an item: "/me/drive/root" for "/", else
  // "/me/drive/root:<escaped path>" (and ":" + `suffix` when given). Code -1
  // for a path that is not absolute or has empty, "." or ".." components.
  [[nodiscard]] static Result<std::string> itemAPIPath(std::string_view path, std::string_view suffix = {});

 private:
  using ItemVisitor = std::function<Result<void>(const nlohmann::json& item)>;

  [[nodiscard]] Result<nlohmann::json> call(std::string method, std::string_view apiPath,
                                            std::optional<std::string_view> query, std::optional<nlohmann::json> body,
                                            TargetConnectionDelegate* delegate);
  [[nodiscard]] Result<nlohmann::json> itemAtPath(std::string_view path, TargetConnectionDelegate* delegate);
  [[nodiscard]] Result<Bytes> download(std::string_view path, DataTransferDelegate* dataTransferDelegate,
                                       TargetConnectionDelegate* delegate);
  // Each item of the folder in the service's order, page by page.
  [[nodiscard]] Result<void> forEachChild(std::string_view path, const ItemVisitor& visit,
                                          TargetConnectionDelegate* delegate);
  [[nodiscard]] Result<void> simpleUpload(std::span<const std::uint8_t> data, std::string_view path,
                                          DataTransferDelegate* dataTransferDelegate,
                                          TargetConnectionDelegate* delegate,
                                          std::optional<ContentDigest>* storedDigest,
                                          std::optional<std::string_view> queryString = std::nullopt);
  [[nodiscard]] Result<void> sessionUpload(std::span<const std::uint8_t> data, std::string_view path,
                                           DataTransferDelegate* dataTransferDelegate,
                                           TargetConnectionDelegate* delegate,
                                           std::optional<ContentDigest>* storedDigest);

  std::string targetUUID_;
  std::string refreshToken_;
  OneDriveDelegate& delegate_;
  std::uint64_t simpleUploadLimit_ = kSimpleUploadLimit;
  std::uint64_t fragmentSize_ = kFragmentSize;
  int pageSize_ = kPageSize;
};

}  // namespace vog
