// One Dropbox account as a path-addressed file system through the Dropbox
// API v2: existence and metadata, folder listings (paged by cursor; a cursor
// seen twice ends the listing with an error), folder creation, removal,
// moves, whole-file download and upload, sizes, recursive object listings
// and the account's free space. Uploads up to the single-call limit are one
// call; larger ones go through an upload session in fragments, committed by
// its last call, and a session that fails part-way is dropped and the upload
// started again from its first byte, so that a file is never committed
// half-written. Every call goes through DropboxRequest with the
// destination's refresh token and the Dropbox token store. Used by one thread
// at a time.
#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "destinations/oauth/DropboxDelegate.h"
#include "groundwork/remote/ContentDigest.h"
#include "groundwork/http/DataTransferDelegate.h"
#include "groundwork/remote/ObjectReceiver.h"
#include "groundwork/remote/TargetConnectionDelegate.h"
#include "groundwork/shared/Bytes.h"
#include "groundwork/shared/Date.h"
#include "groundwork/shared/Error.h"

namespace vog {

class Dropbox {
 public:
  static std::string errorDomain();
  // The service takes up to 150 MiB in one upload call; larger files go in
  // fragments well before that, so that a request never holds more than a
  // fragment's copy of the bytes.
  static constexpr std::uint64_t kSingleUploadLimit = 16u << 20;
  static constexpr std::uint64_t kFragmentSize = 8u << 20;
  static constexpr int kUploadSessionTries = 3;
  static constexpr int kPageSize = 2000;
  static constexpr std::uint64_t kMaximumFileLength = 1ull << 31;

  // Made by DropboxFactory, which is the token store; `refreshToken` is the
  // destination's secret.
  Dropbox(std::string targetUUID, std::string refreshToken, DropboxDelegate& delegate);

  [[nodiscard]] Result<bool> fileExistsAtPath(std::string_view path, bool* isDirectory, std::uint64_t* dataSize,
                                              std::optional<Date>* lastModifiedDate,
                                              TargetConnectionDelegate* delegate);
  // Names of the folder's items; a missing folder has none.
  [[nodiscard]] Result<std::vector<std::string>> contentsOfDirectoryAtPath(std::string_view path,
                                                                           TargetConnectionDelegate* delegate);
  [[nodiscard]] Result<void> createDirectoryAtPath(std::string_view path, bool withIntermediateDirectories,
                                                   TargetConnectionDelegate* delegate);
  // A missing item counts as removed; "/" fails with "cannot delete root folder".
  [[nodiscard]] Result<void> removeItemAtPath(std::string_view path, TargetConnectionDelegate* delegate);
  // Moves a file or folder; an item already at the destination is replaced.
  [[nodiscard]] Result<void> moveItemAtPath(std::string_view fromPath, std::string_view toPath,
                                            TargetConnectionDelegate* delegate);
  // `checked`: the bytes must match the content_hash of the download's
  // "Dropbox-API-Result" (else ErrorCode::DigestMismatch); *digestMatched
  // (when given) whether it gives one and the bytes have it.
  [[nodiscard]] Result<Bytes> contentsOfFileAtPath(std::string_view path, DataTransferDelegate* dataTransferDelegate,
                                                   TargetConnectionDelegate* delegate, bool checked = false,
                                                   bool* digestMatched = nullptr);
  // Replaces the file; missing folders above it are made by the service.
  // The MIME type is not sent: the service stores bytes only. Every call
  // carries the content_hash of the bytes it sends, which the service
  // checks (a call damaged on the way is refused and sent again).
  // *storedDigest (when given) is the content_hash the answer lists: the
  // service's hash of the file it stored; none when it lists none.
  // `contentHash` is the bytes' content hash where the caller made it.
  [[nodiscard]] Result<void> writeData(std::span<const std::uint8_t> data, std::string_view mimeType,
                                       std::string_view path, DataTransferDelegate* dataTransferDelegate,
                                       TargetConnectionDelegate* delegate,
                                       std::optional<ContentDigest>* storedDigest = nullptr,
                                       std::optional<Bytes> contentHash = std::nullopt);
  // A new file only (upload mode "add", no renaming): a file or folder
  // already at the path answers -35 (ErrorCode::AlreadyExists). Files up to
  // the single-upload limit. Checked and answered as writeData.
  [[nodiscard]] Result<void> createData(std::span<const std::uint8_t> data, std::string_view path,
                                        TargetConnectionDelegate* delegate,
                                        std::optional<ContentDigest>* storedDigest = nullptr,
                                        std::optional<Bytes> contentHash = std::nullopt);
  [[nodiscard]] Result<std::uint64_t> sizeOfItemAtPath(std::string_view path, TargetConnectionDelegate* delegate);
  // Every file at or below the path, handed to the receiver as the walk goes
  // (path, date, size, "STANDARD"); a missing path has none.
  [[nodiscard]] Result<void> listObjectsAtPath(std::string_view path, ObjectReceiver& receiver,
                                               TargetConnectionDelegate* delegate);
  [[nodiscard]] Result<std::vector<std::string>> pathsOfObjectsAtPath(std::string_view path,
                                                                      TargetConnectionDelegate* delegate);
  // Allocated minus used bytes; the path is not used.
  [[nodiscard]] Result<std::uint64_t> freeBytesAtPath(std::string_view path, TargetConnectionDelegate* delegate);

  void setUploadLimitsForTesting(std::uint64_t singleUploadLimit, std::uint64_t fragmentSize);
  void setPageSizeForTesting(int pageSize) { pageSize_ = pageSize; }

  // The API's form of a path: "" for the root, else the path without a
  // trailing "/". Code -1 for a path that is not absolute or has empty, "."
  // or ".." components.
  [[nodiscard]] static Result<std::string> apiPath(std::string_view path);

 private:
  using EntryVisitor = std::function<Result<void>(const nlohmann::json& entry)>;

  [[nodiscard]] Result<nlohmann::json> rpc(std::string_view endpoint, const nlohmann::json& argument,
                                           TargetConnectionDelegate* delegate);
  [[nodiscard]] Result<Bytes> contentCall(std::string_view endpoint, const nlohmann::json& argument,
                                          std::span<const std::uint8_t> body,
                                          DataTransferDelegate* dataTransferDelegate,
                                          TargetConnectionDelegate* delegate,
                                          std::optional<std::string>* apiResult = nullptr);
  [[nodiscard]] Result<void> forEachEntry(std::string_view path, const EntryVisitor& visit,
                                          TargetConnectionDelegate* delegate);
  [[nodiscard]] Result<void> sessionUpload(std::span<const std::uint8_t> data, const std::string& path,
                                           DataTransferDelegate* dataTransferDelegate,
                                           TargetConnectionDelegate* delegate,
                                           std::optional<ContentDigest>* storedDigest);
  // The content_hash of bytes one call sends, as the service wants it
  // (`made`: the hash, made by the caller).
  [[nodiscard]] static Result<std::string> contentHashOf(std::span<const std::uint8_t> data,
                                                         const std::optional<Bytes>& made = std::nullopt);
  // The content_hash a file's metadata (an upload's answer) lists.
  static std::optional<ContentDigest> listedContentHash(const nlohmann::json& metadata);

  std::string targetUUID_;
  std::string refreshToken_;
  DropboxDelegate& delegate_;
  std::uint64_t singleUploadLimit_ = kSingleUploadLimit;
  std::uint64_t fragmentSize_ = kFragmentSize;
  int pageSize_ = kPageSize;
};

}  // namespace vog
