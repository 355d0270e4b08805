/*
 * Presents an Amazon Drive account, whose nodes are addressed by id, as a tree of slash-separated
 * paths. A path operation first runs the set-up, which supplies the service URLs and the root
 * folder id, then resolves the path from the root down through AmazonDriveFolderLister and sends
 * an AmazonDriveRequest for the node it found. Listings are cached per destination, so operations
 * that change a folder drop its cached listing before sending the change. A not-found error is
 * kept apart from other failures: queries can turn it into an empty answer, and writers into a
 * reason to create the folder.
 */
#include "destinations/amazondrive/AmazonDrive.h"

#include <stdexcept>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "destinations/ProviderJSON.h"
#include "destinations/amazondrive/AmazonDriveFolderLister.h"
#include "destinations/amazondrive/AmazonDriveRequest.h"
#include "destinations/amazondrive/AmazonDriveSettings.h"
#include "groundwork/remote/ContentDigest.h"
#include "groundwork/shared/ISO8601Date.h"
#include "groundwork/shared/JSON.h"
#include "groundwork/shared/Log.h"
#include "groundwork/shared/ProviderErrorDomains.h"
#include "groundwork/shared/SlashPath.h"
#include "groundwork/shared/StringExtra.h"
#include "groundwork/shared/Try.h"

namespace vog {

namespace {

// This is a view into the buffer and not a copy, so the bytes must outlive the text.
std::string_view textOf(const Bytes& data) {
  return std::string_view(reinterpret_cast<const char*>(data.data()), data.size());
}

// The path without one trailing "/" ("/" stays "/").
std::string trimmed(std::string_view path) {
  // An empty path counts as the root, so callers need to compare with "/" alone.
  if (path.empty()) return "/";
  return StringExtra::stringByDeletingTrailingSlash(path);
}

// An empty result covers a missing, non-integer or negative size. That lets sizeOfItem fail on it,
// while fileExistsAtPath and objectMetadata settle for 0.
std::optional<std::uint64_t> contentSize(const nlohmann::json& item) {
  auto props = item.find("contentProperties");
  if (props == item.end() || !props->is_object()) return std::nullopt;
  auto size = props->find("size");
  // The sign test reads the number as signed 64-bit, so a value of 2^63 or more turns negative and
  // is rejected as well.
  if (size == props->end() || !size->is_number_integer() || size->get<std::int64_t>() < 0) return std::nullopt;
  return size->get<std::uint64_t>();
}

// Domain and code must both match, so a not-found error from another domain is still passed on as
// a failure.
bool isAmazonDriveNotFound(const Error& e) { return e.isErrorWithDomain(kAmazonDriveErrorDomain, ErrorCode::NotFound); }

// The status alone is not enough: removeItemAtPath also meets 409, for an item already in the
// trash. The service's own code string singles out a name that is taken.
bool isNameConflict(const Error& e) {
  return e.isErrorWithDomain(kAmazonDriveErrorDomain, 409) && e.userInfoString("code") == "NAME_ALREADY_EXISTS";
}

bool isValidServiceURL(const std::string& url) {
  return (url.starts_with("https://") || url.starts_with("http://")) && url.size() > 8 &&
         url.find_first_of(" \r\n\t") == std::string::npos;
}

}  // namespace

std::string AmazonDrive::errorDomain() { return std::string(kAmazonDriveErrorDomain); }

// Construction sends nothing. The service URLs and the root id are filled in by the first set-up
// that succeeds.
AmazonDrive::AmazonDrive(std::string targetUUID, std::string refreshToken, AmazonDriveDelegate& delegate)
    : targetUUID_(std::move(targetUUID)), refreshToken_(std::move(refreshToken)), delegate_(delegate) {}

// An item without a "kind" counts as a file.
bool AmazonDrive::isAmazonDriveFolder(const nlohmann::json& item) {
  return ProviderJSON::stringOrEmpty(item, "kind") == "FOLDER";
}

// The plain ISO 8601 form is tried first, and the numeric zone is taken apart by hand when that
// fails. The result is a point in UTC either way, or empty if neither form fits.
std::optional<Date> AmazonDrive::parseModifiedDate(std::string_view text) {
  if (auto date = ISO8601Date::parseExtendedISO8601(text)) return date;
  // The same with a numeric zone: "...SSS+hhmm" or "...SSS-hhmm".
  if (text.size() < 5) return std::nullopt;
  // For a text ending in "12:00:00.000+0530" the zone is "+0530". The test below admits a sign and
  // four digits, which the arithmetic further down relies on.
  std::string_view zone = text.substr(text.size() - 5);
  if ((zone[0] != '+' && zone[0] != '-') ||
      zone.substr(1).find_first_not_of("0123456789") != std::string_view::npos)
    return std::nullopt;
  // The local time is first parsed as if it were UTC, here "12:00:00.000Z", and corrected
  // afterwards by the offset.
  std::string utc = std::string(text.substr(0, text.size() - 5)) + "Z";
  auto date = ISO8601Date::parseExtendedISO8601(utc);
  if (!date) return std::nullopt;
  // "+0530" gives (0 * 10 + 5) * 60 + 3 * 10 + 0 = 330 minutes.
  const int minutes = ((zone[1] - '0') * 10 + (zone[2] - '0')) * 60 + (zone[3] - '0') * 10 + (zone[4] - '0');
  // A zone ahead of UTC has to be subtracted: +330 minutes adds -19800 seconds, which turns 12:00
  // into 06:30 UTC. A "-" zone adds the same amount instead.
  return date->addingSeconds((zone[0] == '+' ? -60.0 : 60.0) * minutes);
}

// Builds the form body for both kinds of upload: a new node sends a metadata part before the
// content, while an overwrite passes no metadata and sends the content alone. The boundary must be
// the one named in the request's Content-Type header, without the leading hyphens that are added
// here.
Bytes AmazonDrive::multipartBody(std::string_view boundary, const std::optional<std::string>& metadata,
                                 std::string_view fileName, std::span<const std::uint8_t> data) {
  std::string head;
  if (metadata) {
    head += fmt::format("--{}\r\n", boundary);
    head += "Content-Disposition: form-data; name=\"metadata\"\r\n\r\n";
    head += *metadata + "\r\n";
  }
  head += fmt::format("--{}\r\n", boundary);
  head += fmt::format("Content-Disposition: form-data; name=\"content\"; filename=\"{}\"\r\n", fileName);
  head += "Content-Type: application/octet-stream\r\n\r\n";
  // The line break in front of the closing boundary belongs to the delimiter and not to the
  // content, so the service stores exactly the bytes of data.
  const std::string tail = fmt::format("\r\n--{}--\r\n", boundary);
  Bytes body;
  body.reserve(head.size() + data.size() + tail.size());
  body.insert(body.end(), head.begin(), head.end());
  body.insert(body.end(), data.begin(), data.end());
  body.insert(body.end(), tail.begin(), tail.end());
  return body;
}

// --- set-up -----------------------------------------------------------------

Result<void> AmazonDrive::setUpWithTargetConnectionDelegate(TargetConnectionDelegate* delegate) {
  // Once a set-up has succeeded, later calls return here without reading the endpoint file or
  // using the network.
  if (alreadySetUp_) return {};
  VOG_TRY(endpoint, amazonDriveEndpointWithTargetConnectionDelegate(delegate));
  // Request URLs are formed by appending text such as "nodes" with no separator, so both service
  // URLs have to end with a slash.
  metadataURL_ = endpoint.metadataURL();
  contentURL_ = endpoint.contentURL();
  rootFolderId_ = endpoint.rootFolderId();
  // The flag is set last, so a set-up that failed on the way is tried again by the next operation.
  alreadySetUp_ = true;
  return {};
}

Result<AmazonDriveEndpoint> AmazonDrive::amazonDriveEndpointWithTargetConnectionDelegate(
    TargetConnectionDelegate* delegate) {
  auto cached = AmazonDriveEndpoint::endpointForTargetUUID(targetUUID_);
  // A saved endpoint spares both the discovery request and the root folder lookup.
  if (cached) return cached;
  // No saved endpoint is the normal state of a new destination and is not logged. Other read
  // errors are logged, but discovery still goes ahead, so an unreadable cache does not block the
  // destination.
  if (!isAmazonDriveNotFound(cached.error()))
    LogError("failed to read cached Amazon Cloud Drive endpoint: {}", cached.error().localizedDescription());
  LogInfo("fetching Amazon Drive endpoint info");
  AmazonDriveRequest request("GET", AmazonDriveSettings::endpointDiscoveryURL(), refreshToken_, delegate_, nullptr);
  VOG_TRY(data, request.dataWithTargetConnectionDelegate(delegate));
  VOG_TRY(doc, JSON::JSONValue(textOf(data)));
  const std::string contentURL = ProviderJSON::stringOrEmpty(doc, "contentUrl");
  // Both URLs are checked before they are used or saved; otherwise a bad answer would be kept and
  // returned from the cache on later runs.
  if (!isValidServiceURL(contentURL)) return fail(kAmazonDriveErrorDomain, ErrorCode::General, "missing contentURL");
  const std::string metadataURL = ProviderJSON::stringOrEmpty(doc, "metadataUrl");
  if (!isValidServiceURL(metadataURL))
    return fail(kAmazonDriveErrorDomain, ErrorCode::General, "missing metadataURL");
  // The new URL is passed as an argument because metadataURL_ is not assigned until this function
  // has returned to the set-up.
  VOG_TRY(root, rootFolderIdWithMetadataURL(metadataURL, delegate));
  AmazonDriveEndpoint endpoint(targetUUID_, metadataURL, contentURL, root);
  // A failed save is logged and not returned: the endpoint in hand is complete, and the cost is
  // another discovery next time.
  if (auto saved = endpoint.save(); !saved)
    LogError("failed to save Amazon Cloud Drive endpoints to file: {}", saved.error().localizedDescription());
  return endpoint;
}

Result<std::string> AmazonDrive::rootFolderIdWithMetadataURL(const std::string& metadataURL,
                                                             TargetConnectionDelegate* delegate) {
  // The filter asks the service for the root node, the one folder whose id cannot be found by
  // listing a parent.
  AmazonDriveRequest request("GET", fmt::format("{}nodes/?filters=isRoot:true", metadataURL), refreshToken_,
                             delegate_, nullptr);
  VOG_TRY(data, request.dataWithTargetConnectionDelegate(delegate));
  VOG_TRY(doc, JSON::JSONValue(textOf(data)));
  if (doc.is_object()) {
    auto list = doc.find("data");
    // The first node of the answer is taken. An empty list and a node without an id both end in
    // the not-found error below.
    if (list != doc.end() && list->is_array() && !list->empty()) {
      std::string id = ProviderJSON::stringOrEmpty((*list)[0], "id");
      if (!id.empty()) return id;
    }
  }
  return fail(kAmazonDriveErrorDomain, ErrorCode::NotFound, "root folder not found");
}

// --- path resolution --------------------------------------------------------

Result<std::string> AmazonDrive::folderIdForPath(std::string_view path, TargetConnectionDelegate* delegate) {
  // The root ends the recursion with itemAtPath. For "/a/b" the calls go to itemAtPath("/a/b"),
  // folderIdForPath("/a"), itemAtPath("/a") and folderIdForPath("/"), which answers from
  // rootFolderId_. The set-up must therefore have run before.
  if (trimmed(path) == "/") return rootFolderId_;
  VOG_TRY(item, itemAtPath(path, delegate));
  // A file in the place of a folder gives a general error and not a not-found one, so callers do
  // not take the path for free and try to create a folder there.
  if (!isAmazonDriveFolder(item))
    return fail(kAmazonDriveErrorDomain, ErrorCode::General, fmt::format("{} is not a folder", trimmed(path)));
  return ProviderJSON::stringOrEmpty(item, "id");
}

// Finds a node by looking for its name in the listing of its parent. The root has no parent to be
// listed, so the size and listing operations handle "/" before they come here.
Result<nlohmann::json> AmazonDrive::itemAtPath(std::string_view path, TargetConnectionDelegate* delegate) {
  const std::string parent = SlashPath::parent(trimmed(path));
  VOG_TRY(folderId, folderIdForPath(parent, delegate));
  // Passing the last component makes the lister look for that one name; itemsInFolder passes no
  // name to get the whole folder.
  AmazonDriveFolderLister lister(refreshToken_, targetUUID_, metadataURL_, parent, folderId,
                                 SlashPath::lastComponent(trimmed(path)), delegate_, delegate);
  return lister.amazonDriveItem();
}

// Takes the folder's id along with its path, so that the recursive walks do not resolve the path
// again from the root at each level.
Result<std::vector<nlohmann::json>> AmazonDrive::itemsInFolder(const std::string& folderPath,
                                                               const std::string& folderId,
                                                               TargetConnectionDelegate* delegate) {
  AmazonDriveFolderLister lister(refreshToken_, targetUUID_, metadataURL_, folderPath, folderId, std::nullopt,
                                 delegate_, delegate);
  return lister.amazonDriveItems();
}

Result<std::vector<nlohmann::json>> AmazonDrive::itemsAtPath(std::string_view path,
                                                             TargetConnectionDelegate* delegate) {
  auto folderId = folderIdForPath(path, delegate);
  if (!folderId) {
    // A missing folder reads as an empty one. Other failures are passed on, so that a network
    // error is not mistaken for an empty directory.
    if (isAmazonDriveNotFound(folderId.error())) return std::vector<nlohmann::json>{};
    return fail(folderId.error());
  }
  LogDetail("getting listing of Amazon Cloud Drive items at {}", path);
  return itemsInFolder(trimmed(path), *folderId, delegate);
}

// --- reading ----------------------------------------------------------------

Result<bool> AmazonDrive::fileExistsAtPath(std::string_view path, bool* isDirectory,
                                           TargetConnectionDelegate* delegate) {
  return fileExistsAtPath(path, isDirectory, nullptr, nullptr, delegate);
}

Result<bool> AmazonDrive::fileExistsAtPath(std::string_view path, std::uint64_t* dataSize,
                                           TargetConnectionDelegate* delegate) {
  return fileExistsAtPath(path, nullptr, dataSize, nullptr, delegate);
}

// Does the work for the two shorter overloads, which pass null for the details they do not report.
// When the answer is false, the output variables are left as they were.
Result<bool> AmazonDrive::fileExistsAtPath(std::string_view path, bool* isDirectory, std::uint64_t* dataSize,
                                           Date* lastModifiedDate, TargetConnectionDelegate* delegate) {
  VOG_TRYV(setUpWithTargetConnectionDelegate(delegate));
  LogDebug("checking existence of {}", path);
  if (trimmed(path) == "/") {
    LogDebug("{} exists", path);
    // The root is known to exist without a request, and isDirectory is the one output written for
    // it.
    if (isDirectory) *isDirectory = true;
    return true;
  }
  auto item = itemAtPath(path, delegate);
  if (!item) {
    if (isAmazonDriveNotFound(item.error())) return false;
    return fail(item.error());
  }
  const bool folder = isAmazonDriveFolder(*item);
  if (isDirectory) *isDirectory = folder;
  // A folder leaves dataSize untouched, and a file without a usable size reports 0.
  if (dataSize && !folder) *dataSize = contentSize(*item).value_or(0);
  if (lastModifiedDate) {
    const std::string text = ProviderJSON::stringOrEmpty(*item, "modifiedDate");
    auto date = parseModifiedDate(text);
    // An unreadable date fails the whole call even though the item exists, but only when the
    // caller asked for the date.
    if (!date)
      return fail(kAmazonDriveErrorDomain, ErrorCode::General, fmt::format("failed to parse modifiedDate {}", text));
    *lastModifiedDate = *date;
  }
  return true;
}

Result<std::vector<std::string>> AmazonDrive::contentsOfDirectoryAtPath(std::string_view path,
                                                                        TargetConnectionDelegate* delegate) {
  VOG_TRYV(setUpWithTargetConnectionDelegate(delegate));
  LogDetail("getting contents of Amazon Cloud Drive directory {}", path);
  VOG_TRY(items, itemsAtPath(trimmed(path), delegate));
  std::vector<std::string> names;
  names.reserve(items.size());
  for (const auto& item : items) {
    std::string name = ProviderJSON::stringOrEmpty(item, "name");
    // No path can be built for a node without a name, so it is logged and left out instead of
    // failing the listing.
    if (name.empty()) {
      LogWarn("item name is empty for item {} at {}", ProviderJSON::stringOrEmpty(item, "id"), path);
      continue;
    }
    names.push_back(std::move(name));
  }
  return names;
}

Result<std::uint64_t> AmazonDrive::sizeOfItemAtPath(std::string_view path, TargetConnectionDelegate* delegate) {
  VOG_TRYV(setUpWithTargetConnectionDelegate(delegate));
  LogDetail("getting size of Amazon Cloud Drive item {}", path);
  nlohmann::json item;
  if (trimmed(path) == "/") {
    // The root is not looked up. An item with an id and a kind is enough, because those are the
    // two fields sizeOfItem reads from a folder.
    item = {{"id", rootFolderId_}, {"kind", "FOLDER"}};
  } else {
    auto found = itemAtPath(path, delegate);
    if (!found) {
      // An absent path has size 0, whereas a file that exists but lists no size is an error in
      // sizeOfItem.
      if (!isAmazonDriveNotFound(found.error())) return fail(found.error());
      LogDebug("path {} does not exist; returning size = 0", path);
      return std::uint64_t{0};
    }
    item = std::move(*found);
  }
  return sizeOfItem(item, trimmed(path), delegate);
}

// Adds up file sizes depth first, with one listing per folder. A folder holding files of 10 and 20
// bytes and a subfolder with a 5-byte file gives 35. An error anywhere below ends the walk, so a
// partial total is not returned.
Result<std::uint64_t> AmazonDrive::sizeOfItem(const nlohmann::json& item, const std::string& path,
                                              TargetConnectionDelegate* delegate) {
  if (!isAmazonDriveFolder(item)) {
    auto size = contentSize(item);
    if (!size)
      return fail(kAmazonDriveErrorDomain, ErrorCode::General,
                  fmt::format("missing size info in Amazon Cloud Drive response for {}", path));
    return *size;
  }
  VOG_TRY(children, itemsInFolder(path, ProviderJSON::stringOrEmpty(item, "id"), delegate));
  std::uint64_t total = 0;
  for (const auto& child : children) {
    const std::string name = ProviderJSON::stringOrEmpty(child, "name");
    if (name.empty()) {
      LogWarn("item name is empty for item {} at {}", ProviderJSON::stringOrEmpty(child, "id"), path);
      continue;
    }
    VOG_TRY(size, sizeOfItem(child, SlashPath::child(trimmed(path), name), delegate));
    total += size;
  }
  return total;
}

// Missing details do not fail the listing: an unreadable date becomes a default Date, an unknown
// size becomes 0, and a node without a usable MD5 simply carries no digest.
ObjectMetadata AmazonDrive::objectMetadata(const nlohmann::json& item, const std::string& path) const {
  Date date = parseModifiedDate(ProviderJSON::stringOrEmpty(item, "modifiedDate")).value_or(Date());
  // The node describes its content with the MD5 of the bytes.
  std::optional<ContentDigest> md5;
  if (auto props = item.find("contentProperties"); props != item.end() && props->is_object()) {
    md5 = ContentDigest::fromHex(ContentDigest::Kind::MD5, ProviderJSON::stringOrEmpty(*props, "md5"), "md5");
  }
  return ObjectMetadata(path, date, static_cast<std::int64_t>(contentSize(item).value_or(0)), "STANDARD",
                        ProviderJSON::stringOrEmpty(item, "id"), std::move(md5));
}

// One walk serves both object listings: objectsAtPath passes a receiver and pathsOfObjectsAtPath a
// vector, with null for the other. Files are reported one at a time as they are met, and folders
// are entered but not reported themselves. If the starting item is a file, it is the single
// result.
Result<void> AmazonDrive::objectsInDirectory(const nlohmann::json& item, const std::string& path,
                                             ObjectReceiver* receiver, std::vector<std::string>* paths,
                                             TargetConnectionDelegate* delegate) {
  if (!isAmazonDriveFolder(item)) {
    if (paths) paths->push_back(path);
    // The receiver's result is handed back, so an error from it stops the walk.
    if (receiver) return receiver->receiveObjectMetadata(objectMetadata(item, path));
    return {};
  }
  VOG_TRY(children, itemsInFolder(path, ProviderJSON::stringOrEmpty(item, "id"), delegate));
  for (const auto& child : children) {
    const std::string name = ProviderJSON::stringOrEmpty(child, "name");
    if (name.empty()) {
      LogWarn("item name is empty for item {} at {}", ProviderJSON::stringOrEmpty(child, "id"), path);
      continue;
    }
    VOG_TRYV(objectsInDirectory(child, SlashPath::child(trimmed(path), name), receiver, paths, delegate));
  }
  return {};
}

Result<void> AmazonDrive::objectsAtPath(std::string_view path, ObjectReceiver& receiver,
                                        TargetConnectionDelegate* delegate) {
  VOG_TRYV(setUpWithTargetConnectionDelegate(delegate));
  // The listing must reflect the service, not what this process cached.
  AmazonDriveFolderLister::clearCacheForTargetUUID(targetUUID_);
  LogDetail("getting Amazon Cloud Drive objects at {}", path);
  const std::string p = trimmed(path);
  nlohmann::json item;
  // Building the root item by hand avoids a lookup that has no parent to start from.
  if (p == "/") {
    item = {{"id", rootFolderId_}, {"kind", "FOLDER"}};
  } else {
    auto found = itemAtPath(p, delegate);
    if (!found) {
      // Nothing stored at the path counts as success, and the receiver is not called.
      if (isAmazonDriveNotFound(found.error())) return {};
      return fail(found.error());
    }
    item = std::move(*found);
  }
  return objectsInDirectory(item, p, &receiver, nullptr, delegate);
}

Result<std::vector<ObjectMetadata>> AmazonDrive::objectsAtPath(std::string_view path,
                                                                 TargetConnectionDelegate* delegate) {
  // Adapts the receiver interface to a vector, so that this overload shares the walk and the cache
  // clearing of the one above.
  struct Collector final : ObjectReceiver {
    std::vector<ObjectMetadata> objects;
    Result<void> receiveObjectMetadata(const ObjectMetadata& metadata) override {
      objects.push_back(metadata);
      return {};
    }
  } collector;
  VOG_TRYV(objectsAtPath(path, collector, delegate));
  // The vector is a member of a local object, which a return does not move by itself; without
  // std::move the whole list would be copied.
  return std::move(collector.objects);
}

// Collects the same files as objectsAtPath but keeps the cache, so the answer may come from
// listings made earlier.
Result<std::vector<std::string>> AmazonDrive::pathsOfObjectsAtPath(std::string_view path,
                                                                   TargetConnectionDelegate* delegate) {
  VOG_TRYV(setUpWithTargetConnectionDelegate(delegate));
  LogDetail("getting paths of Amazon Cloud Drive objects at {}", path);
  const std::string p = trimmed(path);
  std::vector<std::string> paths;
  nlohmann::json item;
  if (p == "/") {
    item = {{"id", rootFolderId_}, {"kind", "FOLDER"}};
  } else {
    auto found = itemAtPath(p, delegate);
    if (!found) {
      // A missing path gives the still empty list.
      if (isAmazonDriveNotFound(found.error())) return paths;
      return fail(found.error());
    }
    item = std::move(*found);
  }
  VOG_TRYV(objectsInDirectory(item, p, nullptr, &paths, delegate));
  return paths;
}

// Downloads by node id without resolving a path, which lets contentsOfFileAtPath repeat the
// download with a freshly looked-up node.
Result<Bytes> AmazonDrive::contentsOfItem(const nlohmann::json& item, DataTransferDelegate* dataTransferDelegate,
                                          TargetConnectionDelegate* delegate) {
  AmazonDriveRequest request(
      "GET",
      fmt::format("{}nodes/{}/content", contentURL_,
                  StringExtra::stringByEscapingURLCharacters(ProviderJSON::stringOrEmpty(item, "id"))),
      refreshToken_, delegate_, dataTransferDelegate);
  // File content gets its own length limit; the requests in this class that expect a JSON answer
  // do not set one.
  request.setMaximumResponseLength(AmazonDriveRequest::kMaximumObjectLength);
  return request.dataWithTargetConnectionDelegate(delegate);
}

Result<Bytes> AmazonDrive::contentsOfFileAtPath(std::string_view path, DataTransferDelegate* dataTransferDelegate,
                                                TargetConnectionDelegate* delegate, bool checked, bool* digestMatched) {
  // Cleared before the first step that can fail, so true means that the returned bytes were
  // compared and matched.
  if (digestMatched != nullptr) *digestMatched = false;
  VOG_TRYV(setUpWithTargetConnectionDelegate(delegate));
  auto item = itemAtPath(path, delegate);
  if (!item) return fail(item.error());
  LogDetail("getting contents of Amazon Cloud Drive file {}", path);
  auto data = contentsOfItem(*item, dataTransferDelegate, delegate);
  if (!data && data.error().isErrorWithDomain(kAmazonDriveErrorDomain, 404)) {
    // The cached node is gone (replaced by another process): look it up afresh once.
    AmazonDriveFolderLister::clearCacheForTargetUUID(targetUUID_);
    // The item itself is replaced and not just its id, because the check below must compare the
    // new bytes with the MD5 of the new node. A second failure is returned without another
    // attempt.
    item = itemAtPath(path, delegate);
    if (!item) return fail(item.error());
    data = contentsOfItem(*item, dataTransferDelegate, delegate);
  }
  // A failed download and an unchecked read both leave here, with digestMatched still false.
  if (!data || !checked) return data;
  // The node describes its content with the MD5 of the bytes.
  if (auto props = item->find("contentProperties"); props != item->end() && props->is_object()) {
    // If the node lists no usable MD5 the data is still returned, and digestMatched stays false to
    // tell the caller that nothing was compared.
    if (auto digest =
            ContentDigest::fromHex(ContentDigest::Kind::MD5, ProviderJSON::stringOrEmpty(*props, "md5"), "md5")) {
      // A mismatch returns the error in place of the data.
      VOG_TRYV(digest->check(*data, path));
      if (digestMatched != nullptr) *digestMatched = true;
    }
  }
  return data;
}

// The quota belongs to the account as a whole, so the path plays no part.
Result<std::int64_t> AmazonDrive::freeBytesAtPath(std::string_view /*path*/, TargetConnectionDelegate* delegate) {
  VOG_TRYV(setUpWithTargetConnectionDelegate(delegate));
  LogDetail("getting Amazon Cloud Drive free space");
  AmazonDriveRequest request("GET", fmt::format("{}account/quota", metadataURL_), refreshToken_, delegate_, nullptr);
  VOG_TRY(data, request.dataWithTargetConnectionDelegate(delegate));
  VOG_TRY(doc, JSON::JSONValue(textOf(data)));
  // Presence and type are tested first, because reading a number from another JSON type would
  // throw.
  if (!doc.is_object() || !doc.contains("available") || !doc["available"].is_number_integer())
    return fail(kAmazonDriveErrorDomain, ErrorCode::General, "missing available in Amazon Cloud Drive quota");
  return doc["available"].get<std::int64_t>();
}

Result<nlohmann::json> AmazonDrive::aboutWithTargetConnectionDelegate(TargetConnectionDelegate* delegate) {
  // No set-up is needed here: the profile URL comes from the settings and not from the discovered
  // endpoint.
  AmazonDriveRequest request("GET", AmazonDriveSettings::profileURL(), refreshToken_, delegate_, nullptr);
  VOG_TRY(data, request.dataWithTargetConnectionDelegate(delegate));
  return JSON::JSONValue(textOf(data));
}

// --- writing ----------------------------------------------------------------

Result<std::string> AmazonDrive::createDirectoryAtPath(std::string_view path, bool withIntermediateDirectories,
                                                       TargetConnectionDelegate* delegate) {
  VOG_TRYV(setUpWithTargetConnectionDelegate(delegate));
  const std::string p = trimmed(path);
  if (p == "/") return rootFolderId_;
  auto existing = folderIdForPath(p, delegate);
  // Returns the id of a folder that is already there, and equally a failure that says nothing
  // about absence. Creation goes on only after a definite not-found.
  if (existing || !isAmazonDriveNotFound(existing.error())) return existing;
  const std::string parent = SlashPath::parent(trimmed(p));
  auto parentId = folderIdForPath(parent, delegate);
  if (!parentId) {
    if (!isAmazonDriveNotFound(parentId.error())) return fail(parentId.error());
    if (!withIntermediateDirectories)
      return fail(kAmazonDriveErrorDomain, ErrorCode::General,
                  fmt::format("parent folder for {} does not exist and createIntermediates was false", p));
    // Missing ancestors are created from the top down. For "/a/b/c" where just "/a" exists, this
    // call creates "/a/b" and returns its id, and "c" is then created inside it.
    parentId = createDirectoryAtPath(parent, true, delegate);
    if (!parentId) return fail(parentId.error());
  }
  // A listing of the parent cached earlier lacks the new folder, and later lookups would miss it.
  // Clearing before the request also covers a request that fails after the service has acted on
  // it.
  AmazonDriveFolderLister::clearCacheForTargetUUID(targetUUID_, *parentId);
  LogDetail("creating Amazon Cloud Drive folder {}", p);
  nlohmann::json doc = {{"name", SlashPath::lastComponent(trimmed(p))}, {"kind", "FOLDER"}, {"parents", {*parentId}}};
  VOG_TRY(text, JSON::JSONRepresentation(doc));
  AmazonDriveRequest request("POST", fmt::format("{}nodes", metadataURL_), refreshToken_, delegate_, nullptr);
  request.setRequestHeader("application/json", "Content-Type");
  request.setRequestBody(Bytes(text.begin(), text.end()));
  auto data = request.dataWithTargetConnectionDelegate(delegate);
  if (!data) {
    // Someone else may have created the name between the lookup and this request. The conflict
    // carries the id of the existing node, which serves the caller as well as a new one. Without
    // that id the conflict is returned as an error.
    if (isNameConflict(data.error())) {
      if (auto nodeId = data.error().userInfoString("nodeId")) {
        LogDebug("CreateDirectory({}): folderId already exists: {}", p, *nodeId);
        return *nodeId;
      }
    }
    return fail(data.error());
  }
  VOG_TRY(answer, JSON::JSONValue(textOf(*data)));
  std::string id = ProviderJSON::stringOrEmpty(answer, "id");
  // Callers use the id as a parent for further nodes, so an answer without one counts as a
  // failure.
  if (id.empty()) return fail(kAmazonDriveErrorDomain, ErrorCode::General, fmt::format("no id for created folder {}", p));
  LogDebug("CreateDirectory({}): folderId = {}", p, id);
  return id;
}

Result<void> AmazonDrive::writeData(std::span<const std::uint8_t> data, std::string_view path,
                                    DataTransferDelegate* dataTransferDelegate, TargetConnectionDelegate* delegate,
                                    std::optional<ContentDigest>* storedDigest) {
  // The false allows an existing file of that name to be overwritten.
  return upload(data, path, false, dataTransferDelegate, delegate, storedDigest);
}

Result<void> AmazonDrive::createData(std::span<const std::uint8_t> data, std::string_view path,
                                     TargetConnectionDelegate* delegate, std::optional<ContentDigest>* storedDigest) {
  // The true makes an existing name an error and leaves its content alone.
  return upload(data, path, true, nullptr, delegate, storedDigest);
}

std::optional<ContentDigest> AmazonDrive::listedMD5(const Bytes& answer) {
  // The last two arguments mean no callback and no exceptions. Text that is not JSON gives a
  // discarded value, which fails the object test, so an upload that has succeeded is not turned
  // into an error by an unreadable answer.
  const nlohmann::json node = nlohmann::json::parse(answer.begin(), answer.end(), nullptr, false);
  if (!node.is_object()) return std::nullopt;
  auto props = node.find("contentProperties");
  if (props == node.end() || !props->is_object()) return std::nullopt;
  return ContentDigest::fromHex(ContentDigest::Kind::MD5, ProviderJSON::stringOrEmpty(*props, "md5"), "md5");
}

// Tries to create the node and learns from a name conflict that it exists, which saves a lookup
// beforehand. The conflict then leads to an overwrite or, with createOnly, to an AlreadyExists
// error.
Result<void> AmazonDrive::upload(std::span<const std::uint8_t> data, std::string_view path, bool createOnly,
                                 DataTransferDelegate* dataTransferDelegate, TargetConnectionDelegate* delegate,
                                 std::optional<ContentDigest>* storedDigest) {
  // Emptied first, so that a failure or an answer without an MD5 cannot leave the digest of an
  // earlier upload in the caller's variable.
  if (storedDigest != nullptr) storedDigest->reset();
  VOG_TRYV(setUpWithTargetConnectionDelegate(delegate));
  const std::string parent = SlashPath::parent(trimmed(path));
  const std::string name = SlashPath::lastComponent(trimmed(path));
  auto folderId = folderIdForPath(parent, delegate);
  if (!folderId) {
    if (!isAmazonDriveNotFound(folderId.error())) return fail(folderId.error());
    // Missing parent folders are created on demand, so callers can write to a deep path directly.
    folderId = createDirectoryAtPath(parent, true, delegate);
    if (!folderId) return fail(folderId.error());
  }
  // Dropped before sending, since the folder's cached listing would lack a new file or show the
  // old details of an overwritten one. The overwrite below relies on this call too and clears
  // nothing itself.
  AmazonDriveFolderLister::clearCacheForTargetUUID(targetUUID_, *folderId);
  LogDetail("putting Amazon Cloud Drive file {} ({} bytes)", path, data.size());
  nlohmann::json metadata = {{"name", name}, {"kind", "FILE"}, {"parents", {*folderId}}};
  VOG_TRY(metadataText, JSON::JSONRepresentation(metadata));
  // Puts the metadata part on a single line. Line breaks inside JSON strings are written as
  // escapes, so the loop removes formatting and not content.
  std::string oneLine;
  for (char c : metadataText)
    if (c != '\n' && c != '\r') oneLine += c;
  // A new random boundary for this request makes it very unlikely that the same text occurs inside
  // the data.
  const std::string boundary = StringExtra::stringWithRandomUUID();
  // The query asks the service to skip its check for duplicate content, so that equal bytes can be
  // stored under more than one name.
  AmazonDriveRequest request("POST", fmt::format("{}nodes?suppress=deduplication", contentURL_), refreshToken_,
                             delegate_, dataTransferDelegate);
  request.setRequestHeader(fmt::format("multipart/form-data; boundary={}", boundary), "Content-Type");
  request.setRequestBody(multipartBody(boundary, oneLine, name, data));
  auto sent = request.dataWithTargetConnectionDelegate(delegate);
  if (sent) {
    // The new node: its contentProperties.md5 is the service's MD5 of what it stored.
    if (storedDigest != nullptr) *storedDigest = listedMD5(*sent);
    return {};
  }
  if (!isNameConflict(sent.error())) return fail(sent.error());
  // The original conflict is kept as the underlying error, while the new code lets a caller
  // recognise a taken name without knowing the service's own codes.
  if (createOnly) {
    return fail(Error(kAmazonDriveErrorDomain, ErrorCode::AlreadyExists, fmt::format("{} already exists", path))
                    .withUnderlyingError(sent.error()));
  }
  // The conflict error is the source of the existing node's id; without it there is nothing to
  // address the overwrite to.
  auto nodeId = sent.error().userInfoString("nodeId");
  if (!nodeId)
    return fail(kAmazonDriveErrorDomain, ErrorCode::General, fmt::format("missing nodeId; can't overwrite {}", path));
  return overwriteNodeId(*nodeId, path, data, dataTransferDelegate, delegate, storedDigest);
}

// Replaces the content of an existing node, which keeps its id, name and parents. That is why the
// body carries no metadata part.
Result<void> AmazonDrive::overwriteNodeId(const std::string& nodeId, std::string_view path,
                                          std::span<const std::uint8_t> data,
                                          DataTransferDelegate* dataTransferDelegate,
                                          TargetConnectionDelegate* delegate,
                                          std::optional<ContentDigest>* storedDigest) {
  LogDetail("overwriting Amazon Cloud Drive node {} ({} bytes)", nodeId, data.size());
  const std::string boundary = StringExtra::stringWithRandomUUID();
  AmazonDriveRequest request("PUT", fmt::format("{}nodes/{}/content", contentURL_, StringExtra::stringByEscapingURLCharacters(nodeId)), refreshToken_, delegate_,
                             dataTransferDelegate);
  request.setRequestHeader(fmt::format("multipart/form-data; boundary={}", boundary), "Content-Type");
  request.setRequestBody(multipartBody(boundary, std::nullopt, SlashPath::lastComponent(trimmed(path)), data));
  // A failure returns here, before storedDigest is written, so it stays empty as upload left it.
  VOG_TRY(sent, request.dataWithTargetConnectionDelegate(delegate));
  LogDebug("PUT file response: {}", textOf(sent));
  if (storedDigest != nullptr) *storedDigest = listedMD5(sent);
  return {};
}

// Moves the item to the service's trash. An item that is already gone counts as removed, so the
// call can be repeated.
Result<void> AmazonDrive::removeItemAtPath(std::string_view path, TargetConnectionDelegate* delegate) {
  VOG_TRYV(setUpWithTargetConnectionDelegate(delegate));
  if (trimmed(path) == "/") return fail(kAmazonDriveErrorDomain, ErrorCode::General, "cannot delete root folder");
  auto item = itemAtPath(path, delegate);
  if (!item) {
    if (isAmazonDriveNotFound(item.error())) return {};
    return fail(item.error());
  }
  // The first parent's id is needed to clear the right listing, so an item without a usable one is
  // refused before anything is changed.
  auto parents = item->find("parents");
  if (parents == item->end() || !parents->is_array() || parents->empty() || !(*parents)[0].is_string())
    return fail(kAmazonDriveErrorDomain, ErrorCode::General, fmt::format("no parents listed for path {}", path));
  AmazonDriveFolderLister::clearCacheForTargetUUID(targetUUID_, (*parents)[0].get<std::string>());
  LogDetail("trashing Amazon Cloud Drive item {}", path);
  AmazonDriveRequest request(
      "PUT",
      fmt::format("{}trash/{}", metadataURL_,
                  StringExtra::stringByEscapingURLCharacters(ProviderJSON::stringOrEmpty(*item, "id"))),
      refreshToken_, delegate_, nullptr);
  auto sent = request.dataWithTargetConnectionDelegate(delegate);
  if (sent) return {};
  // The item may disappear between the lookup and this request, for example through another
  // client; the wanted state is then reached anyway.
  if (isAmazonDriveNotFound(sent.error())) {
    LogDebug("can't trash {} because it wasn't found", path);
    return {};
  }
  // The service answers 409 for an item that is in the trash already, which also counts as done.
  if (sent.error().isErrorWithDomain(kAmazonDriveErrorDomain, 409)) {
    LogDebug("file was already trashed");
    return {};
  }
  return fail(sent.error());
}

// A move takes up to two requests: one attaches the node to the new folder, the other renames it.
// Moving "/a/x" to "/b/y" passes through "/b/x". A missing source is an error here, unlike in
// removeItemAtPath.
Result<void> AmazonDrive::moveItemAtPath(std::string_view path, std::string_view toPath,
                                         TargetConnectionDelegate* delegate) {
  VOG_TRYV(setUpWithTargetConnectionDelegate(delegate));
  // The old parent's id is kept, because the request body has to name the folder the node leaves.
  VOG_TRY(fromParentId, folderIdForPath(SlashPath::parent(trimmed(path)), delegate));
  VOG_TRY(item, itemAtPath(path, delegate));
  const std::string toParent = SlashPath::parent(trimmed(toPath));
  auto toParentId = folderIdForPath(toParent, delegate);
  if (!toParentId) {
    if (!isAmazonDriveNotFound(toParentId.error())) return fail(toParentId.error());
    toParentId = createDirectoryAtPath(toParent, true, delegate);
    if (!toParentId) return fail(toParentId.error());
  }
  // The move changes both folders: the old listing would still show the node and the new one would
  // lack it.
  AmazonDriveFolderLister::clearCacheForTargetUUID(targetUUID_, fromParentId);
  AmazonDriveFolderLister::clearCacheForTargetUUID(targetUUID_, *toParentId);
  LogDetail("moving Amazon Cloud Drive item {} to {}", path, toPath);
  nlohmann::json doc = {{"fromParent", fromParentId}, {"childId", ProviderJSON::stringOrEmpty(item, "id")}};
  VOG_TRY(text, JSON::JSONRepresentation(doc));
  AmazonDriveRequest request(
      "POST", fmt::format("{}nodes/{}/children", metadataURL_, StringExtra::stringByEscapingURLCharacters(*toParentId)),
      refreshToken_, delegate_, nullptr);
  request.setRequestHeader("application/json", "Content-Type");
  request.setRequestBody(Bytes(text.begin(), text.end()));
  auto sent = request.dataWithTargetConnectionDelegate(delegate);
  if (!sent) {
    // The service reports a node that is already in the target folder as a 400 with this text. It
    // is not a failure, and control goes on to the rename, which may still be due.
    if (!(sent.error().code() == 400 &&
          sent.error().localizedDescription().find("already has parent") != std::string::npos))
      return fail(sent.error());
    LogDebug("{} is already moved to {}", path, toPath);
  }
  // A move keeps the node's name; a target of another name is reached by
  // renaming the node in its new folder, or the object would be stored under
  // a name that no reader looks for.
  const std::string newName = SlashPath::lastComponent(trimmed(toPath));
  // The name was read before the move, which does not change it, so the comparison still holds and
  // an unchanged name saves the second request.
  if (newName == ProviderJSON::stringOrEmpty(item, "name")) return {};
  // Cleared a second time, since a listing taken between the two requests would hold the node
  // under its old name.
  AmazonDriveFolderLister::clearCacheForTargetUUID(targetUUID_, *toParentId);
  LogDetail("renaming Amazon Cloud Drive item {} to {}", ProviderJSON::stringOrEmpty(item, "id"), newName);
  VOG_TRY(renameText, JSON::JSONRepresentation(nlohmann::json{{"name", newName}}));
  AmazonDriveRequest rename(
      "PATCH",
      fmt::format("{}nodes/{}", metadataURL_,
                  StringExtra::stringByEscapingURLCharacters(ProviderJSON::stringOrEmpty(item, "id"))),
      refreshToken_, delegate_, nullptr);
  rename.setRequestHeader("application/json", "Content-Type");
  rename.setRequestBody(Bytes(renameText.begin(), renameText.end()));
  // By now the move has taken effect. If the rename fails, the error is returned and the node
  // stays in the new folder under its old name.
  VOG_TRYV(rename.dataWithTargetConnectionDelegate(delegate));
  return {};
}

}  // namespace vog
