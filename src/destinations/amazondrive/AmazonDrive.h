// A path-based file interface over one Amazon Drive account's node model,
// for one destination connection. The account's metadata and content
// addresses and its root folder are discovered once (AmazonDriveEndpoint,
// cached in a file); a path is resolved folder by folder from the root with
// single-name queries (AmazonDriveFolderLister, cached for 600 seconds);
// every call goes through AmazonDriveRequest. Paths are absolute and
// "/"-separated; "/" is the drive's root folder. Errors are in
// "AmazonDriveErrorDomain"; -2 means absent. Removal moves nodes to the
// account's trash. A client is used by one thread at a time.
#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "destinations/oauth/AmazonDriveDelegate.h"
#include "destinations/amazondrive/AmazonDriveEndpoint.h"
#include "groundwork/remote/ContentDigest.h"
#include "groundwork/http/DataTransferDelegate.h"
#include "groundwork/remote/ObjectMetadata.h"
#include "groundwork/remote/ObjectReceiver.h"
#include "groundwork/remote/TargetConnectionDelegate.h"
#include "groundwork/shared/Bytes.h"
#include "groundwork/shared/Date.h"
#include "groundwork/shared/Error.h"

namespace vog {

class AmazonDrive {
 public:
  static std::string errorDomain();

  // Nothing is read or sent yet. The delegate must outlive the client.
  AmazonDrive(std::string targetUUID, std::string refreshToken, AmazonDriveDelegate& delegate);

  // Whether something exists at the path; the out-values are set only when it does.
  [[nodiscard]] Result<bool> fileExistsAtPath(std::string_view path, bool* isDirectory,
                                              TargetConnectionDelegate* delegate);
  [[nodiscard]] Result<bool> fileExistsAtPath(std::string_view path, std::uint64_t* dataSize,
                                              TargetConnectionDelegate* delegate);
  [[nodiscard]] Result<bool> fileExistsAtPath(std::string_view path, bool* isDirectory, std::uint64_t* dataSize,
                                              Date* lastModifiedDate, TargetConnectionDelegate* delegate);
  // Child names in the service's order; a missing folder has none.
  [[nodiscard]] Result<std::vector<std::string>> contentsOfDirectoryAtPath(std::string_view path,
                                                                           TargetConnectionDelegate* delegate);
  // The folder's node identifier; an existing folder is no error.
  [[nodiscard]] Result<std::string> createDirectoryAtPath(std::string_view path, bool withIntermediateDirectories,
                                                          TargetConnectionDelegate* delegate);
  // Moves the node to the trash; a node already gone or trashed counts as removed.
  [[nodiscard]] Result<void> removeItemAtPath(std::string_view path, TargetConnectionDelegate* delegate);
  // `checked`: the bytes must match the node's contentProperties.md5 (else
  // ErrorCode::DigestMismatch); *digestMatched (when given) whether it lists
  // one and the bytes have it.
  [[nodiscard]] Result<Bytes> contentsOfFileAtPath(std::string_view path, DataTransferDelegate* dataTransferDelegate,
                                                   TargetConnectionDelegate* delegate, bool checked = false,
                                                   bool* digestMatched = nullptr);
  // Uploads a new file, creating missing folders, or replaces the content of
  // the file of that name. *storedDigest (when given) is the MD5 the
  // answer's node lists (contentProperties.md5): the service's MD5 of what
  // it stored; none when it lists none.
  [[nodiscard]] Result<void> writeData(std::span<const std::uint8_t> data, std::string_view path,
                                       DataTransferDelegate* dataTransferDelegate, TargetConnectionDelegate* delegate,
                                       std::optional<ContentDigest>* storedDigest = nullptr);
  // A new file only: a name already in the folder (409 conflict) answers
  // -35 (ErrorCode::AlreadyExists) and the file there keeps its contents.
  // Answered as writeData.
  [[nodiscard]] Result<void> createData(std::span<const std::uint8_t> data, std::string_view path,
                                        TargetConnectionDelegate* delegate,
                                        std::optional<ContentDigest>* storedDigest = nullptr);
  // A file's size, or the sum of the files below a folder; 0 when missing.
  [[nodiscard]] Result<std::uint64_t> sizeOfItemAtPath(std::string_view path, TargetConnectionDelegate* delegate);
  // A record for every file at or below the path, depth first, bypassing the
  // listing cache; handed to the receiver one folder at a time.
  [[nodiscard]] Result<void> objectsAtPath(std::string_view path, ObjectReceiver& receiver,
                                           TargetConnectionDelegate* delegate);
  [[nodiscard]] Result<std::vector<ObjectMetadata>> objectsAtPath(std::string_view path,
                                                                    TargetConnectionDelegate* delegate);
  [[nodiscard]] Result<std::vector<std::string>> pathsOfObjectsAtPath(std::string_view path,
                                                                      TargetConnectionDelegate* delegate);
  // The account's available bytes; the path is not used.
  [[nodiscard]] Result<std::int64_t> freeBytesAtPath(std::string_view path, TargetConnectionDelegate* delegate);
  // Gives the node at `path` the parent folder of `toPath` (created when
  // missing), then the last component of `toPath` as its name when that
  // differs.
  [[nodiscard]] Result<void> moveItemAtPath(std::string_view path, std::string_view toPath,
                                            TargetConnectionDelegate* delegate);
  // The account profile. Nothing calls it.
  [[nodiscard]] Result<nlohmann::json> aboutWithTargetConnectionDelegate(TargetConnectionDelegate* delegate);

  // A node's "modifiedDate" ("yyyy-MM-ddTHH:mm:ss.SSS" and "Z" or "+hhmm").
  static std::optional<Date> parseModifiedDate(std::string_view text);
  // Whether a node record is a folder.
  static bool isAmazonDriveFolder(const nlohmann::json& item);
  // The multipart body of an upload: the metadata part (absent for an
  // overwrite) and the content part named after `fileName`.
  static Bytes multipartBody(std::string_view boundary, const std::optional<std::string>& metadata,
                             std::string_view fileName, std::span<const std::uint8_t> data);

 private:
  [[nodiscard]] Result<void> setUpWithTargetConnectionDelegate(TargetConnectionDelegate* delegate);
  [[nodiscard]] Result<AmazonDriveEndpoint> amazonDriveEndpointWithTargetConnectionDelegate(
      TargetConnectionDelegate* delegate);
  [[nodiscard]] Result<std::string> rootFolderIdWithMetadataURL(const std::string& metadataURL,
                                                                TargetConnectionDelegate* delegate);
  [[nodiscard]] Result<std::string> folderIdForPath(std::string_view path, TargetConnectionDelegate* delegate);
  [[nodiscard]] Result<nlohmann::json> itemAtPath(std::string_view path, TargetConnectionDelegate* delegate);
  [[nodiscard]] Result<std::vector<nlohmann::json>> itemsAtPath(std::string_view path,
                                                                TargetConnectionDelegate* delegate);
  [[nodiscard]] Result<std::vector<nlohmann::json>> itemsInFolder(const std::string& folderPath,
                                                                  const std::string& folderId,
                                                                  TargetConnectionDelegate* delegate);
  // A file's size, or the sum over a folder's items, recursively.
  [[nodiscard]] Result<std::uint64_t> sizeOfItem(const nlohmann::json& item, const std::string& path,
                                                 TargetConnectionDelegate* delegate);
  [[nodiscard]] Result<void> objectsInDirectory(const nlohmann::json& item, const std::string& path,
                                                ObjectReceiver* receiver, std::vector<std::string>* paths,
                                                TargetConnectionDelegate* delegate);
  [[nodiscard]] Result<Bytes> contentsOfItem(const nlohmann::json& item, DataTransferDelegate* dataTransferDelegate,
                                             TargetConnectionDelegate* delegate);
  [[nodiscard]] Result<void> upload(std::span<const std::uint8_t> data, std::string_view path, bool createOnly,
                                    DataTransferDelegate* dataTransferDelegate, TargetConnectionDelegate* delegate,
                                    std::optional<ContentDigest>* storedDigest);
  [[nodiscard]] Result<void> overwriteNodeId(const std::string& nodeId, std::string_view path,
                                             std::span<const std::uint8_t> data,
                                             DataTransferDelegate* dataTransferDelegate,
                                             TargetConnectionDelegate* delegate,
                                             std::optional<ContentDigest>* storedDigest);
  // The MD5 a node record lists for its content.
  static std::optional<ContentDigest> listedMD5(const Bytes& answer);
  ObjectMetadata objectMetadata(const nlohmann::json& item, const std::string& path) const;

  std::string targetUUID_;
  std::string refreshToken_;
  AmazonDriveDelegate& delegate_;
  std::string metadataURL_;
  std::string contentURL_;
  std::string rootFolderId_;
  bool alreadySetUp_ = false;
};

}  // namespace vog
