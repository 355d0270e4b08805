// The client of one Google Drive account for one destination: path-based
// file operations over the identifier-based Drive API. Paths resolve to
// folder identifiers by title look-ups (GoogleDriveFolderLister, cached for
// an hour); files upload as multipart requests and download by identifier.
// Drive allows several items of one title in one folder (two computers
// creating the same folder at once); the client repairs such duplicates when
// it meets them: folders are merged into the one whose identifier sorts
// first; of several files a read uses the newest (of a file written once,
// the salt, the first whole copy) and deletes none: the other copies of a
// salt go once the copy used was read back and confirmed; duplicate names
// in a listing become one. Whether a salt
// or a head exists is asked of the service, never answered "missing" from
// the cached listings. Made by GoogleDriveFactory, its token store. Its fields never change,
// so it may be used from several threads, each operation running its requests
// on the calling thread.
#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "destinations/oauth/GoogleDriveDelegate.h"
#include "groundwork/remote/ContentDigest.h"
#include "groundwork/http/DataTransferDelegate.h"
#include "groundwork/remote/ObjectMetadata.h"
#include "groundwork/remote/ObjectReceiver.h"
#include "groundwork/remote/TargetConnectionDelegate.h"
#include "groundwork/shared/Bytes.h"
#include "groundwork/shared/Date.h"
#include "groundwork/shared/Error.h"

namespace vog {

class GoogleDrive {
 public:
  static constexpr std::string_view errorDomain() { return "GoogleDriveErrorDomain"; }
  static constexpr std::string_view kFolderMimeType = "application/vnd.google-apps.folder";
  static constexpr std::uint64_t kMaximumFileLength = 1ull << 31;
  // The length of a whole written-once file (a salt).
  static constexpr std::uint64_t kWrittenOnceLength = 8;

  GoogleDrive(std::string targetUUID, std::string emailAddress, std::string refreshToken, GoogleDriveDelegate& delegate);

  [[nodiscard]] Result<nlohmann::json> aboutWithTargetConnectionDelegate(TargetConnectionDelegate* delegate);
  [[nodiscard]] Result<bool> fileExistsAtPath(std::string_view path, bool* isDirectory, std::uint64_t* dataSize,
                                              Date* lastModifiedDate, TargetConnectionDelegate* delegate);
  [[nodiscard]] Result<std::vector<std::string>> contentsOfDirectoryAtPath(std::string_view path,
                                                                           TargetConnectionDelegate* delegate);
  // The folder's identifier.
  [[nodiscard]] Result<std::string> createDirectoryAtPath(std::string_view path, bool withIntermediateDirectories,
                                                          TargetConnectionDelegate* delegate);
  [[nodiscard]] Result<void> removeItemAtPath(std::string_view path, TargetConnectionDelegate* delegate);
  // `checked`: the bytes must match the file's md5Checksum where the
  // listing gives one (else ErrorCode::DigestMismatch); *digestMatched
  // (when given) whether it gives one and the bytes have it.
  [[nodiscard]] Result<Bytes> contentsOfFileAtPath(std::string_view path, DataTransferDelegate* dataTransferDelegate,
                                                   TargetConnectionDelegate* delegate, bool checked = false,
                                                   bool* digestMatched = nullptr);
  // *storedDigest (when given) is the md5Checksum the upload's answer
  // lists: the service's MD5 of what it stored; none when it lists none.
  [[nodiscard]] Result<void> writeData(std::span<const std::uint8_t> data, std::string_view mimeType,
                                       std::string_view path, DataTransferDelegate* dataTransferDelegate,
                                       TargetConnectionDelegate* delegate,
                                       std::optional<ContentDigest>* storedDigest = nullptr);
  // A new file only. The service lets names repeat, so the folder is listed
  // afresh first: a file of that name answers -35 (ErrorCode::AlreadyExists),
  // and the upload always makes a new file, never new contents of one there.
  // It is listed again afterwards: where another file of the name appeared
  // meanwhile, the first one stays, the others go, and a create whose file
  // was not the first answers -35 too.
  [[nodiscard]] Result<void> createData(std::span<const std::uint8_t> data, std::string_view mimeType,
                                        std::string_view path, TargetConnectionDelegate* delegate,
                                        std::optional<ContentDigest>* storedDigest = nullptr);
  [[nodiscard]] Result<std::uint64_t> sizeOfItemAtPath(std::string_view path, TargetConnectionDelegate* delegate);
  // Every file at or under the path, handed to the receiver as found.
  [[nodiscard]] Result<void> objectsAtPath(std::string_view path, ObjectReceiver& receiver,
                                           TargetConnectionDelegate* delegate);
  [[nodiscard]] Result<std::vector<std::string>> pathsOfObjectsAtPath(std::string_view path,
                                                                      TargetConnectionDelegate* delegate);
  [[nodiscard]] Result<std::uint64_t> freeBytesAtPath(std::string_view path, TargetConnectionDelegate* delegate);

  [[nodiscard]] Result<std::string> folderIdForPath(std::string_view path, TargetConnectionDelegate* delegate);
  [[nodiscard]] Result<nlohmann::json> googleDriveItemAtPath(std::string_view path,
                                                             TargetConnectionDelegate* delegate);

  // The contents of every file at the path (the service lets several share
  // it), the one reads use first; a copy whose bytes differ from its
  // md5Checksum is left out. None: -2.
  [[nodiscard]] Result<std::vector<Bytes>> contentsOfEveryCopyOfFile(std::string_view path,
                                                                     TargetConnectionDelegate* delegate);
  // Where several files share the path: reads them and keeps the first
  // whose bytes are `confirmed`, deleting the others; none is: all stay.
  // One file or none: nothing to do.
  [[nodiscard]] Result<void> removeOtherCopiesOfFile(std::string_view path, std::span<const std::uint8_t> confirmed,
                                                     TargetConnectionDelegate* delegate);

  const std::string& targetUUID() const { return targetUUID_; }
  // A file written once and never replaced: of two copies the first stays.
  static bool isWrittenOnce(std::string_view path);

 private:
  Result<void> upload(std::span<const std::uint8_t> data, std::string_view mimeType, std::string_view path,
                      bool createOnly, DataTransferDelegate* dataTransferDelegate, TargetConnectionDelegate* delegate,
                      std::optional<ContentDigest>* storedDigest);
  Result<nlohmann::json> listing(const std::string& folderId, const std::optional<std::string>& title,
                                 TargetConnectionDelegate* delegate);
  Result<std::uint64_t> sizeOfGoogleDriveItem(const nlohmann::json& item, TargetConnectionDelegate* delegate);
  Result<void> objectsInDirectory(const std::string& path, const std::string& folderId, ObjectReceiver& receiver,
                                  TargetConnectionDelegate* delegate);
  Result<void> pathsOfObjectsInDirectory(const std::string& path, const std::string& folderId,
                                         std::vector<std::string>& out, TargetConnectionDelegate* delegate);
  Result<nlohmann::json> mergeDuplicateFolders(const nlohmann::json& items, std::string_view path,
                                               TargetConnectionDelegate* delegate);
  Result<void> moveNewItemsInFolder(const std::string& from, const std::string& to, TargetConnectionDelegate* delegate);
  // The one of several files of one path that reads use (for a
  // written-once file the first of kWrittenOnceLength bytes, else the
  // first; for others the newest); nothing is deleted.
  static Result<nlohmann::json> chooseDuplicateFile(const nlohmann::json& items, std::string_view path);
  struct FileCopy {
    std::string id;
    Bytes data;
  };
  // Every file at the path with its bytes, the one reads use first; a copy
  // that fails its md5Checksum is left out.
  Result<std::vector<FileCopy>> copiesOfFile(std::string_view path, TargetConnectionDelegate* delegate);
  Result<void> keepFirstAfterCreate(const Bytes& answer, const std::string& parentId, const std::string& path,
                                    TargetConnectionDelegate* delegate);
  Result<nlohmann::json> lookUpItemAtPath(std::string_view path, TargetConnectionDelegate* delegate);
  Result<void> deleteItem(const std::string& itemId, TargetConnectionDelegate* delegate);
  Result<Bytes> download(std::string_view path, DataTransferDelegate* dataTransferDelegate,
                         TargetConnectionDelegate* delegate, bool checked, bool* digestMatched);
  Result<Bytes> send(std::string_view method, std::string_view path, const std::optional<std::string>& query,
                     std::optional<Bytes> body, const std::optional<std::string>& contentType,
                     DataTransferDelegate* dataTransferDelegate, TargetConnectionDelegate* delegate);

  std::string targetUUID_;
  std::string emailAddress_;
  std::string refreshToken_;
  GoogleDriveDelegate& delegate_;
};

}  // namespace vog
