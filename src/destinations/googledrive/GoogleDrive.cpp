/*
 * Serves Google Drive, where an item is known by an identifier and several items may share a title
 * in one folder, as a tree of slash paths. A path is resolved folder by folder through listings
 * filtered by title, and the item found supplies the identifier for the request that reads,
 * replaces or deletes it. Where a title occurs more than once, folders are merged and one of the
 * files is chosen. Listings may come from a cache kept per target UUID, so methods that write, or
 * that must know what exists, clear it first. After a create-only upload the folder is listed
 * again to settle races, and removeOtherCopiesOfFile clears leftover copies once a caller has
 * confirmed the contents.
 */
#include "destinations/googledrive/GoogleDrive.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <map>
#include <set>
#include <nlohmann/json.hpp>

#include "destinations/ProviderJSON.h"
#include "destinations/googledrive/GoogleDriveFolderLister.h"
#include "destinations/googledrive/GoogleDriveRequest.h"
#include "groundwork/remote/ContentDigest.h"
#include "groundwork/shared/ISO8601Date.h"
#include "groundwork/shared/JSON.h"
#include "groundwork/shared/Log.h"
#include "groundwork/shared/SlashPath.h"
#include "groundwork/shared/StringExtra.h"
#include "groundwork/shared/Try.h"

namespace vog {

namespace {
// The test is an exact match on mimeType. An item of another type is handled as a file, which
// decides whether it is descended into, merged, or counted by its fileSize.
bool isGoogleDriveFolder(const nlohmann::json& item) {
  return ProviderJSON::stringOrEmpty(item, "mimeType") == GoogleDrive::kFolderMimeType;
}
// A decimal string or a number; anything else is 0.
std::uint64_t unsignedMember(const nlohmann::json& item, const char* key) {
  auto it = item.find(key);
  if (it == item.end()) return 0;
  // The JSON parser stores a non-negative integer as unsigned, so a negative or fractional number
  // fails this test and ends as 0.
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  if (it->is_string()) {
    const std::string& t = it->get_ref<const std::string&>();
    std::uint64_t v = 0;
    auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
    // The whole string has to be digits: "1024" gives 1024, while "1024 B", "-1", an empty string
    // or a value beyond 64 bits gives 0.
    if (ec == std::errc() && end == t.data() + t.size()) return v;
  }
  return 0;
}
Result<Date> modifiedDateOf(const nlohmann::json& item) {
  return ISO8601Date::sharedISO8601Date().dateFromString(ProviderJSON::stringOrEmpty(item, "modifiedDate"));
}
// Identifiers come out of the service's answers and are placed in request paths and queries, so
// they are escaped to keep a reserved character from changing the request.
std::string escapedId(std::string_view id) { return StringExtra::stringByEscapingURLCharacters(id); }
// Records whose presence decides what is written next: a salt or a head
// taken for missing is written anew.
bool decidesWhatIsWritten(std::string_view path) {
  // "/x/refs/heads/master" matches by its ending and "/x/salt" by its last component. For other
  // paths, googleDriveItemAtPath accepts "not found" from a cached listing.
  return SlashPath::lastComponent(std::string(path)) == "salt" || path.ends_with("/refs/heads/master");
}
// When the item came into being: "createdDate", else "modifiedDate".
Result<Date> createdDateOf(const nlohmann::json& item) {
  // Only an empty createdDate falls back to modifiedDate. One that is present but cannot be parsed
  // is returned as an error, so that a wrong date never decides which copy counts as first.
  const std::string created = ProviderJSON::stringOrEmpty(item, "createdDate");
  if (created.empty()) return modifiedDateOf(item);
  return ISO8601Date::sharedISO8601Date().dateFromString(created);
}
Bytes bytesOf(std::string_view text) { return Bytes(text.begin(), text.end()); }
}  // namespace

GoogleDrive::GoogleDrive(std::string targetUUID, std::string emailAddress, std::string refreshToken,
                         GoogleDriveDelegate& delegate)
    : targetUUID_(std::move(targetUUID)),
      emailAddress_(std::move(emailAddress)),
      refreshToken_(std::move(refreshToken)),
      delegate_(delegate) {}

// The common route for requests other than folder listings. Each call builds a new request from
// the refresh token, sends a body and a Content-Type only where given, and hands back the raw
// answer for the caller to interpret.
Result<Bytes> GoogleDrive::send(std::string_view method, std::string_view path, const std::optional<std::string>& query,
                                std::optional<Bytes> body, const std::optional<std::string>& contentType,
                                DataTransferDelegate* dataTransferDelegate, TargetConnectionDelegate* delegate) {
  VOG_TRY(request, GoogleDriveRequest::create(emailAddress_, method, path, query, refreshToken_, &delegate_,
                                              dataTransferDelegate));
  if (contentType) request->setRequestHeader(*contentType, "Content-Type");
  if (body) request->setRequestBody(std::move(*body));
  // The limit holds for every answer that comes through here, metadata as well as file contents,
  // and it has to be set before the request runs.
  request->setMaximumResponseLength(kMaximumFileLength);
  return request->dataWithTargetConnectionDelegate(delegate);
}

// With a title the result holds the items of that name in the folder, without one the whole
// folder. The answer may be a cached one, so a caller that must know the present state clears the
// cache before calling.
Result<nlohmann::json> GoogleDrive::listing(const std::string& folderId, const std::optional<std::string>& title,
                                            TargetConnectionDelegate* delegate) {
  GoogleDriveFolderLister lister(targetUUID_, emailAddress_, refreshToken_, folderId, title, &delegate_, delegate);
  return lister.googleDriveItems();
}

Result<nlohmann::json> GoogleDrive::aboutWithTargetConnectionDelegate(TargetConnectionDelegate* delegate) {
  VOG_TRY(data, send("GET", "/drive/v2/about", std::nullopt, std::nullopt, std::nullopt, nullptr, delegate));
  // The last argument turns parse exceptions off: malformed text yields a discarded value, which
  // the next test turns into an ordinary error.
  nlohmann::json json = nlohmann::json::parse(data.begin(), data.end(), nullptr, false);
  if (json.is_discarded() || !json.is_object()) {
    return fail(errorDomain(), ErrorCode::General, "about answer is not a JSON object");
  }
  return json;
}

// Works from the path's end back to its root: "/a/b" asks for "/a", which asks for "/", which is
// "root"; then "a" is looked up in root and "b" in the folder found. Each level costs one listing
// unless it is cached.
Result<std::string> GoogleDrive::folderIdForPath(std::string_view rawPath, TargetConnectionDelegate* delegate) {
  const std::string path = StringExtra::stringByDeletingTrailingSlash(rawPath);
  if (path == "/") return std::string("root");
  if (path == "/appdata") return std::string("appdata");
  // For the target UUID "temp" the cache is emptied on each step of the recursion, before that
  // level is listed.
  if (targetUUID_ == "temp") GoogleDriveFolderLister::clearCacheForTargetUUID(targetUUID_);
  // The recursion ends at the fixed paths above, which a relative path such as "a/b" need not
  // reach, so such a path is refused before its parent is asked for.
  if (!path.starts_with("/")) return fail(errorDomain(), ErrorCode::General, fmt::format("invalid path '{}'", path));
  VOG_TRY(parentId, folderIdForPath(SlashPath::parent(path), delegate));
  VOG_TRY(items, listing(parentId, SlashPath::lastComponent(path), delegate));
  // NotFound is kept apart from other failures because callers act on it: createDirectoryAtPath
  // makes the folder, and contentsOfDirectoryAtPath answers with an empty list.
  if (items.empty()) {
    return fail(errorDomain(), ErrorCode::NotFound, fmt::format("folderId not found for path {}", path));
  }
  if (items.size() == 1) return ProviderJSON::stringOrEmpty(items[0], "id");
  // Resolving a path can therefore change the account: duplicate folders met on the way are
  // merged, which moves items and deletes emptied folders.
  VOG_TRY(survivor, mergeDuplicateFolders(items, path, delegate));
  return ProviderJSON::stringOrEmpty(survivor, "id");
}

// A trailing slash makes no difference here: "/x/salt/" and "/x/salt" both count. A head is not in
// this group, since it is replaced over time and its newest contents are the ones wanted.
bool GoogleDrive::isWrittenOnce(std::string_view path) {
  return SlashPath::lastComponent(StringExtra::stringByDeletingTrailingSlash(path)) == "salt";
}

Result<nlohmann::json> GoogleDrive::googleDriveItemAtPath(std::string_view rawPath, TargetConnectionDelegate* delegate) {
  auto item = lookUpItemAtPath(rawPath, delegate);
  // Only NotFound is asked again; other errors go back as they are. The whole target's cache is
  // cleared, not just one folder's, because a stale listing of an ancestor can also make the path
  // look missing.
  if (!item && item.error().isErrorWithDomain(errorDomain(), ErrorCode::NotFound) && decidesWhatIsWritten(rawPath)) {
    // The cached listings may predate the record (another computer's set-up,
    // a head written by another job): "missing" is asked of the service.
    GoogleDriveFolderLister::clearCacheForTargetUUID(targetUUID_);
    return lookUpItemAtPath(rawPath, delegate);
  }
  return item;
}

// Resolves the parent folder, then lists the last component in it. One item is returned directly;
// several are reduced to one, by merging for folders and by choosing for files.
Result<nlohmann::json> GoogleDrive::lookUpItemAtPath(std::string_view rawPath, TargetConnectionDelegate* delegate) {
  const std::string path = StringExtra::stringByDeletingTrailingSlash(rawPath);
  // The root has no parent to look it up in, so methods that accept "/" deal with it before they
  // call this.
  if (!path.starts_with("/") || path == "/") {
    return fail(errorDomain(), ErrorCode::General, fmt::format("invalid path '{}'", path));
  }
  const std::string parentPath = SlashPath::parent(path);
  VOG_TRY(parentId, folderIdForPath(parentPath, delegate));
  const std::string title = SlashPath::lastComponent(path);
  VOG_TRY(items, listing(parentId, title, delegate));
  if (items.empty())
    return fail(errorDomain(), ErrorCode::NotFound, fmt::format("{} not found in {}", title, parentPath));
  if (items.size() == 1) return items[0];
  LogInfo("found duplicate Google Drive items at path {}", path);
  const auto folders = std::count_if(items.begin(), items.end(), [](const auto& i) { return isGoogleDriveFolder(i); });
  // Passes only when none or all of the items are folders. Three items of which one is a folder
  // give 1, which is neither 0 nor 3, and the look-up fails rather than guess which kind was
  // meant.
  if (folders != 0 && folders != static_cast<std::ptrdiff_t>(items.size())) {
    return fail(errorDomain(), ErrorCode::General, fmt::format("found duplicate items of different types at {}", path));
  }
  if (folders != 0) return mergeDuplicateFolders(items, path, delegate);
  // A look-up never deletes: which copy is right is known only once one was
  // read and confirmed (removeOtherCopiesOfFile).
  return chooseDuplicateFile(items, path);
}

// Moves what it can from the other folders into one survivor and deletes those left empty. A
// folder that cannot be moved or emptied is logged and kept, and the survivor is returned all the
// same, so the path stays usable.
Result<nlohmann::json> GoogleDrive::mergeDuplicateFolders(const nlohmann::json& items, std::string_view path,
                                                          TargetConnectionDelegate* delegate) {
  LogInfo("merging {} duplicate folders at path {}", items.size(), path);
  // The types are checked for all items before anything is moved, so a mixed list is refused with
  // the account unchanged.
  for (const auto& item : items) {
    if (!isGoogleDriveFolder(item)) {
      return fail(errorDomain(), ErrorCode::General, fmt::format("duplicate item at {} is not a folder", path));
    }
  }
  std::vector<const nlohmann::json*> sorted;
  for (const auto& item : items) sorted.push_back(&item);
  // The lowest identifier survives whatever the order of the listing: "b", "a", "c" gives "a".
  // Computers that merge the same folders at the same time thus move items towards the same one.
  std::sort(sorted.begin(), sorted.end(), [](const auto* a, const auto* b) {
    return ProviderJSON::stringOrEmpty(*a, "id") < ProviderJSON::stringOrEmpty(*b, "id");
  });
  const std::string survivorId = ProviderJSON::stringOrEmpty(*sorted[0], "id");
  for (std::size_t i = 1; i < sorted.size(); ++i) {
    const std::string otherId = ProviderJSON::stringOrEmpty(*sorted[i], "id");
    if (auto moved = moveNewItemsInFolder(otherId, survivorId, delegate); !moved) {
      LogError("failed to move items from extra folder at path {} to the first folder: {}", path,
               moved.error().localizedDescription());
      // After a failed move this folder may still hold items that exist nowhere else, so it must
      // not reach the deletion below.
      continue;
    }
    // Only a folder whose items all live on elsewhere is deleted: an item whose
    // title the survivor already has stays, and so keeps its folder.
    auto left = listing(otherId, std::nullopt, delegate);
    // The successful move cleared this folder's cached listing, so the present contents are asked
    // for. A listing that fails counts as not empty. If the survivor has "a" and this folder has
    // "a" and "b", then "b" moves, "a" stays, and the folder is kept.
    if (!left || !left->empty()) {
      LogError("multi-items: duplicate folder {} at path {} is not empty; keeping it", otherId, path);
      continue;
    }
    LogInfo("deleting the now-empty duplicate folder {} at path {}", otherId, path);
    // A failed deletion is only logged: the folder is empty by now, so no contents depend on it.
    if (auto deleted = deleteItem(otherId, delegate); !deleted) {
      LogError("multi-items: failed to delete empty duplicate folder {} at path {}: {}", otherId, path,
               deleted.error().localizedDescription());
    }
  }
  return *sorted[0];
}

// Moves items by changing their parents, so no contents are transferred. Items whose title the
// destination has are left behind, except that two folders of one title are combined by the same
// method one level down.
Result<void> GoogleDrive::moveNewItemsInFolder(const std::string& from, const std::string& to,
                                               TargetConnectionDelegate* delegate) {
  LogInfo("entered moveNewItems from folder {} to folder {}", from, to);
  VOG_TRY(toItems, listing(to, std::nullopt, delegate));
  std::map<std::string, nlohmann::json> byTitle;
  // Where the destination itself holds several items of one title, the last one listed is the one
  // compared with.
  for (const auto& item : toItems) byTitle.insert_or_assign(ProviderJSON::stringOrEmpty(item, "title"), item);
  VOG_TRY(fromItems, listing(from, std::nullopt, delegate));
  for (const auto& item : fromItems) {
    const std::string title = ProviderJSON::stringOrEmpty(item, "title");
    const std::string id = ProviderJSON::stringOrEmpty(item, "id");
    if (auto existing = byTitle.find(title); existing != byTitle.end()) {
      LogInfo("multi-items: not moving {} because one already exists in the destination folder", title);
      if (isGoogleDriveFolder(item) && isGoogleDriveFolder(existing->second)) {
        LogInfo("multi-items: both items are directories; combining them");
        // Only the contents of the inner folder move. The folder itself stays in its old parent,
        // which mergeDuplicateFolders then finds not empty and keeps.
        VOG_TRYV(moveNewItemsInFolder(id, ProviderJSON::stringOrEmpty(existing->second, "id"), delegate));
      }
      continue;
    }
    LogInfo("multi-items: moving {} from {} to {}", title, from, to);
    std::string parents;
    // Collects all present parents so that the item ends up only in the destination. The separator
    // is an escaped comma because the text goes straight into a query: parents "p1" and "p2" give
    // removeParents=p1%2Cp2.
    if (auto p = item.find("parents"); p != item.end() && p->is_array()) {
      for (const auto& parent : *p) {
        if (!parent.is_object()) continue;
        if (!parents.empty()) parents += "%2C";
        parents += escapedId(ProviderJSON::stringOrEmpty(parent, "id"));
      }
    }
    // The change of parents is carried by the query alone; the body is an empty JSON object, so no
    // other property of the item is altered.
    VOG_TRYV(send("PUT", fmt::format("/drive/v2/files/{}", escapedId(id)),
                  fmt::format("removeParents={}&addParents={}", parents, escapedId(to)), bytesOf("{}"),
                  std::string("application/json"), nullptr, delegate));
  }
  LogInfo("leaving moveNewItems from folder {} to folder {}", from, to);
  // Both folders were listed above and have changed since. Without this, mergeDuplicateFolders
  // could take the old listing of the source for its present contents.
  GoogleDriveFolderLister::clearCacheForTargetUUID(targetUUID_, from);
  GoogleDriveFolderLister::clearCacheForTargetUUID(targetUUID_, to);
  return {};
}

// Reduces several files of one path to the one reads use, without changing anything on the
// service. It is shared by the look-up, by copiesOfFile and by the check after a create-only
// upload, so that all of them settle on the same copy.
Result<nlohmann::json> GoogleDrive::chooseDuplicateFile(const nlohmann::json& items, std::string_view path) {
  // A file that is written once (a salt) uses its first whole copy: a later
  // one is another writer's that lost the race, and what is stored is
  // encrypted under the first; a copy of another length (a write cut
  // short, an empty file) never encrypted anything. Any other file uses
  // its newest contents.
  const bool writtenOnce = isWrittenOnce(path);
  // Dates are kept by the index of their item. All are read before the choice starts, and one that
  // cannot be read fails the whole call.
  std::vector<Date> dates;
  for (const auto& item : items) {
    VOG_TRY(date, writtenOnce ? createdDateOf(item) : modifiedDateOf(item));
    dates.push_back(date);
  }
  auto id = [&](std::size_t i) { return ProviderJSON::stringOrEmpty(items[i], "id"); };
  auto whole = [&](std::size_t i) { return unsignedMember(items[i], "fileSize") == kWrittenOnceLength; };
  // Starts from the first item, so the list must not be empty; callers come here only with two or
  // more.
  std::size_t kept = 0;
  for (std::size_t i = 1; i < items.size(); ++i) {
    if (!writtenOnce) {
      // On equal dates the later listed item wins: 10:00, 12:00, 12:00 moves the choice from index
      // 0 to 1 to 2.
      if (dates[i] >= dates[kept]) kept = i;
      continue;
    }
    // Length counts before date. With a short copy of 09:00, a whole one of 10:00 and a whole one
    // of 09:30, the choice goes from index 0 to 1, as only that one is whole, and then to 2, which
    // is older.
    if (whole(i) != whole(kept)) {
      if (whole(i)) kept = i;
      continue;
    }
    // Equal dates fall to the lower identifier, so two writers that list the same files in a
    // different order still agree. If no copy is whole, the oldest is chosen by the same rule.
    if (dates[i] < dates[kept] || (dates[i] == dates[kept] && id(i) < id(kept))) kept = i;
  }
  LogInfo("using item {} of {} items at {}", id(kept), items.size(), path);
  return items[kept];
}

// Downloads every file of the name and returns those that match their listed MD5, the one reads
// use in front. All contents are held in memory together.
Result<std::vector<GoogleDrive::FileCopy>> GoogleDrive::copiesOfFile(std::string_view rawPath,
                                                                     TargetConnectionDelegate* delegate) {
  const std::string path = StringExtra::stringByDeletingTrailingSlash(rawPath);
  std::vector<FileCopy> copies;
  auto parentId = folderIdForPath(SlashPath::parent(path), delegate);
  if (!parentId) {
    // A missing parent folder means there are no copies, which is an empty list and not an error;
    // contentsOfEveryCopyOfFile turns that into NotFound.
    if (parentId.error().isErrorWithDomain(errorDomain(), ErrorCode::NotFound)) return copies;
    return fail(parentId.error());
  }
  // Which copies there are is asked of the service, not of the cache.
  GoogleDriveFolderLister::clearCacheForTargetUUID(targetUUID_, *parentId);
  VOG_TRY(listed, listing(*parentId, SlashPath::lastComponent(path), delegate));
  // A folder of the same title is no copy of the file and would have no contents to download.
  nlohmann::json items = nlohmann::json::array();
  for (const auto& item : listed) {
    if (!isGoogleDriveFolder(item)) items.push_back(item);
  }
  // The one reads use first, then the others in the order listed.
  std::string firstId;
  if (!items.empty()) {
    // A lone file is taken without reading its dates, so an unreadable date matters only when
    // there is something to choose between.
    VOG_TRY(first, items.size() == 1 ? Result<nlohmann::json>(items[0]) : chooseDuplicateFile(items, path));
    firstId = ProviderJSON::stringOrEmpty(first, "id");
  }
  std::vector<const nlohmann::json*> ordered;
  for (const auto& item : items) {
    if (ProviderJSON::stringOrEmpty(item, "id") == firstId) {
      // With A, B, C listed and B chosen, the order grows as A, then B A, then B A C.
      ordered.insert(ordered.begin(), &item);
    } else {
      ordered.push_back(&item);
    }
  }
  for (const nlohmann::json* item : ordered) {
    const std::string id = ProviderJSON::stringOrEmpty(*item, "id");
    // A download that fails ends the call instead of skipping the copy, so the caller never takes
    // a partial set for all of them.
    VOG_TRY(data, send("GET", fmt::format("/drive/v2/files/{}", escapedId(id)), std::string("alt=media"), std::nullopt,
                       std::nullopt, nullptr, delegate));
    if (auto digest = ContentDigest::fromHex(ContentDigest::Kind::MD5,
                                             ProviderJSON::stringOrEmpty(*item, "md5Checksum"), "md5Checksum")) {
      if (auto checked = digest->check(data, path); !checked) {
        LogWarn("leaving out copy {} of {}: {}", id, path, checked.error().description());
        // If the copy left out was the one reads use, the next in order takes the front place. A
        // copy for which no digest is listed is kept as it was read.
        continue;
      }
    }
    copies.push_back(FileCopy{id, std::move(data)});
  }
  return copies;
}

// Lets a caller try each copy in turn, best candidate first. NotFound is also the answer when
// files exist but none matched its digest.
Result<std::vector<Bytes>> GoogleDrive::contentsOfEveryCopyOfFile(std::string_view path,
                                                                  TargetConnectionDelegate* delegate) {
  VOG_TRY(copies, copiesOfFile(path, delegate));
  if (copies.empty()) return fail(errorDomain(), ErrorCode::NotFound, fmt::format("{} not found", path));
  std::vector<Bytes> contents;
  for (FileCopy& copy : copies) contents.push_back(std::move(copy.data));
  return contents;
}

// To be called once the caller has read contents and found them right; these are passed as
// confirmed. Copies are downloaded again and compared byte by byte before one is deleted.
Result<void> GoogleDrive::removeOtherCopiesOfFile(std::string_view rawPath, std::span<const std::uint8_t> confirmed,
                                                  TargetConnectionDelegate* delegate) {
  const std::string path = StringExtra::stringByDeletingTrailingSlash(rawPath);
  VOG_TRY(copies, copiesOfFile(path, delegate));
  // Counts only the copies that passed their digest. With fewer than two there is nothing to
  // decide between, and no file is deleted.
  if (copies.size() < 2) return {};
  // Read back now: only a copy that is whole and the one confirmed is kept,
  // and only then do the others go.
  auto kept = std::ranges::find_if(copies, [&](const FileCopy& c) { return std::ranges::equal(c.data, confirmed); });
  // Keeping everything is reported as success; only the log tells that duplicates remain.
  if (kept == copies.end()) {
    LogWarn("no copy of {} reads back as the contents confirmed; keeping all {}", path, copies.size());
    return {};
  }
  // Copies left out for a digest mismatch are deleted too: listed again,
  // every file of the name but the kept one goes.
  auto parentId = folderIdForPath(SlashPath::parent(path), delegate);
  if (!parentId) return fail(parentId.error());
  VOG_TRY(items, listing(*parentId, SlashPath::lastComponent(path), delegate));
  for (const auto& item : items) {
    const std::string id = ProviderJSON::stringOrEmpty(item, "id");
    if (id == kept->id || isGoogleDriveFolder(item)) continue;
    LogInfo("deleting duplicate item {} at {}: item {} was read back and confirmed", id, path, kept->id);
    // The first failed deletion ends the loop, and the copies not yet reached stay. The kept one
    // is never among those deleted.
    VOG_TRYV(deleteItem(id, delegate));
  }
  GoogleDriveFolderLister::clearCacheForTargetUUID(targetUUID_, *parentId);
  return {};
}

// The out parameters are optional. They are left untouched when the item is missing, and for the
// fixed paths only isDirectory is set.
Result<bool> GoogleDrive::fileExistsAtPath(std::string_view rawPath, bool* isDirectory, std::uint64_t* dataSize,
                                           Date* lastModifiedDate, TargetConnectionDelegate* delegate) {
  LogDetail("checking existence of {}", rawPath);
  const std::string path = StringExtra::stringByDeletingTrailingSlash(rawPath);
  // These paths are answered without asking the service. "/" has to be, since the look-up refuses
  // it.
  if (path == "/" || path == "/appdata" || path == "/appfolder") {
    if (isDirectory) *isDirectory = true;
    return true;
  }
  auto item = googleDriveItemAtPath(path, delegate);
  if (!item) {
    // Only NotFound means "no". Another failure is passed on, because a caller that took it for
    // absence might write the file anew.
    if (item.error().isErrorWithDomain(errorDomain(), ErrorCode::NotFound)) {
      LogDebug("{} does not exist", path);
      return false;
    }
    return fail(item.error());
  }
  if (isDirectory) *isDirectory = isGoogleDriveFolder(*item);
  if (dataSize) *dataSize = unsignedMember(*item, "fileSize");
  if (lastModifiedDate) {
    // A date that cannot be parsed fails the call only for callers that asked for the date.
    VOG_TRY(date, modifiedDateOf(*item));
    *lastModifiedDate = date;
  }
  LogDebug("{} exists", path);
  return true;
}

// Returns each title once, in descending order of identifier, and an empty list where the folder
// is missing. It also deletes surplus files met on the way, so it is not a pure read.
Result<std::vector<std::string>> GoogleDrive::contentsOfDirectoryAtPath(std::string_view rawPath,
                                                                        TargetConnectionDelegate* delegate) {
  LogDetail("getting contents of directory {}", rawPath);
  const std::string path = StringExtra::stringByDeletingTrailingSlash(rawPath);
  auto folderId = folderIdForPath(path, delegate);
  if (!folderId) {
    if (folderId.error().isErrorWithDomain(errorDomain(), ErrorCode::NotFound)) return std::vector<std::string>{};
    return fail(folderId.error());
  }
  VOG_TRY(items, listing(*folderId, std::nullopt, delegate));
  std::vector<const nlohmann::json*> sorted;
  for (const auto& item : items) sorted.push_back(&item);
  // The order decides which of several files of one title stays: with identifiers "b" and "c" for
  // the title "x", "c" comes first and is listed, and "b" is then the duplicate.
  std::sort(sorted.begin(), sorted.end(), [](const auto* a, const auto* b) {
    return ProviderJSON::stringOrEmpty(*a, "id") > ProviderJSON::stringOrEmpty(*b, "id");
  });
  std::vector<std::string> names;
  std::set<std::string> seen;
  for (const auto* item : sorted) {
    const std::string title = ProviderJSON::stringOrEmpty(*item, "title");
    // insert reports false in its second member when the title was already met, which sends the
    // item to the duplicate handling below.
    if (seen.insert(title).second) {
      names.push_back(title);
      continue;
    }
    LogInfo("found a duplicate item {} in {}", title, path);
    // Which copy of a written-once file stays is for the look-up at its path.
    if (!isGoogleDriveFolder(*item) && !isWrittenOnce(SlashPath::child(path, title))) {
      VOG_TRYV(deleteItem(ProviderJSON::stringOrEmpty(*item, "id"), delegate));
    }
  }
  LogDebug("returning {} items for directory {}", names.size(), path);
  return names;
}

// Returns the identifier of the folder, existing or new, so calling it for a folder that is
// already there changes nothing but merges duplicates as any look-up does.
Result<std::string> GoogleDrive::createDirectoryAtPath(std::string_view rawPath, bool withIntermediateDirectories,
                                                       TargetConnectionDelegate* delegate) {
  LogDetail("creating directory {}", rawPath);
  const std::string path = StringExtra::stringByDeletingTrailingSlash(rawPath);
  auto existing = folderIdForPath(path, delegate);
  if (existing) return existing;
  // Creation needs a definite NotFound. Drive accepts a second folder of the same title, so
  // creating after a mere network failure could produce a duplicate.
  if (!existing.error().isErrorWithDomain(errorDomain(), ErrorCode::NotFound)) return existing;
  const std::string parentPath = SlashPath::parent(path);
  auto parentId = folderIdForPath(parentPath, delegate);
  if (!parentId) {
    if (!parentId.error().isErrorWithDomain(errorDomain(), ErrorCode::NotFound)) return parentId;
    if (!withIntermediateDirectories) {
      return fail(errorDomain(), ErrorCode::General,
                  fmt::format("parent folder for {} does not exist and createIntermediates was false", path));
    }
    // Missing levels are made from the top down: for "/a/b/c" with only "/a" present, this call
    // makes "b" and returns its identifier, and then "c" is made in it.
    parentId = createDirectoryAtPath(parentPath, true, delegate);
    if (!parentId) return parentId;
  }
  // The look-up above has just listed the parent without this title. Left in the cache, that
  // answer would hide the new folder from the next look-up.
  GoogleDriveFolderLister::clearCacheForTargetUUID(targetUUID_, *parentId);
  // The inner braces matter: parents becomes [{"id": "..."}], an array of one object. With one
  // pair fewer it would be an array holding the array ["id", "..."].
  const nlohmann::json metadata{{"title", SlashPath::lastComponent(path)},
                                {"parents", nlohmann::json::array({{{"id", *parentId}}})},
                                {"mimeType", kFolderMimeType}};
  VOG_TRY(text, JSON::JSONRepresentation(metadata));
  VOG_TRY(data, send("POST", "/drive/v2/files", std::nullopt, bytesOf(text), std::string("application/json"), nullptr,
                     delegate));
  nlohmann::json json = nlohmann::json::parse(data.begin(), data.end(), nullptr, false);
  // The identifier is the whole result, used by callers as the parent of further items, so an
  // answer without one counts as a failure even though the request went through.
  if (json.is_discarded() || !json.is_object() || ProviderJSON::stringOrEmpty(json, "id").empty()) {
    return fail(errorDomain(), ErrorCode::General, "folder creation answer has no id");
  }
  return ProviderJSON::stringOrEmpty(json, "id");
}

// Removing what is not there succeeds, so a removal can be repeated. The root is refused before
// any request is made.
Result<void> GoogleDrive::removeItemAtPath(std::string_view rawPath, TargetConnectionDelegate* delegate) {
  const std::string path = StringExtra::stringByDeletingTrailingSlash(rawPath);
  if (path == "/") return fail(errorDomain(), ErrorCode::General, "cannot delete root folder");
  auto item = googleDriveItemAtPath(path, delegate);
  if (!item) {
    if (item.error().isErrorWithDomain(errorDomain(), ErrorCode::NotFound)) return {};
    return fail(item.error());
  }
  // The cached listing of the folder would go on naming the item after its deletion. The folder is
  // taken from the item's first listed parent.
  if (auto parents = item->find("parents"); parents != item->end() && parents->is_array() && !parents->empty()) {
    GoogleDriveFolderLister::clearCacheForTargetUUID(targetUUID_, ProviderJSON::stringOrEmpty((*parents)[0], "id"));
  }
  LogDetail("deleting {}", path);
  return deleteItem(ProviderJSON::stringOrEmpty(*item, "id"), delegate);
}

// One attempt: look up the item, then fetch its contents by identifier. The digest compared with
// is the one in the looked-up item, not one from the download's answer.
Result<Bytes> GoogleDrive::download(std::string_view path, DataTransferDelegate* dataTransferDelegate,
                                    TargetConnectionDelegate* delegate, bool checked, bool* digestMatched) {
  // Cleared before anything can fail, so true is seen only after a digest was present and matched.
  if (digestMatched != nullptr) *digestMatched = false;
  LogDetail("getting contents of file {}", path);
  VOG_TRY(item, googleDriveItemAtPath(path, delegate));
  // By identifier on the API host: the bearer token goes to no host a listing names.
  VOG_TRY(data, send("GET", fmt::format("/drive/v2/files/{}", escapedId(ProviderJSON::stringOrEmpty(item, "id"))),
                     std::string("alt=media"), std::nullopt, std::nullopt, dataTransferDelegate, delegate));
  if (checked) {
    // The listing sends the MD5 of every binary file.
    if (auto digest = ContentDigest::fromHex(ContentDigest::Kind::MD5, ProviderJSON::stringOrEmpty(item, "md5Checksum"),
                                             "md5Checksum")) {
      // A mismatch is an error and the bytes are not returned. Where no digest is listed, the
      // bytes are returned and digestMatched stays false.
      VOG_TRYV(digest->check(data, path));
      if (digestMatched != nullptr) *digestMatched = true;
    }
  }
  return data;
}

// Adds one second attempt to download, for an item that was replaced or deleted under a cached
// identifier.
Result<Bytes> GoogleDrive::contentsOfFileAtPath(std::string_view path, DataTransferDelegate* dataTransferDelegate,
                                                TargetConnectionDelegate* delegate, bool checked, bool* digestMatched) {
  auto data = download(path, dataTransferDelegate, delegate, checked, digestMatched);
  if (!data && data.error().isErrorWithDomain(errorDomain(), 404)) {
    // A stale cached identifier: look again from the service.
    GoogleDriveFolderLister::clearCacheForTargetUUID(targetUUID_);
    // The result of the second attempt is final, so a file that is really gone costs one extra
    // look-up and no loop.
    return download(path, dataTransferDelegate, delegate, checked, digestMatched);
  }
  return data;
}

// Where the path already has a file, its contents are replaced under the same identifier, so no
// second file of the title arises.
Result<void> GoogleDrive::writeData(std::span<const std::uint8_t> data, std::string_view mimeType,
                                    std::string_view path, DataTransferDelegate* dataTransferDelegate,
                                    TargetConnectionDelegate* delegate, std::optional<ContentDigest>* storedDigest) {
  return upload(data, mimeType, path, false, dataTransferDelegate, delegate, storedDigest);
}

// Refuses a name that is taken, whether that shows before the upload or only afterwards, when
// another writer's file turns out to be the one used.
Result<void> GoogleDrive::createData(std::span<const std::uint8_t> data, std::string_view mimeType,
                                     std::string_view path, TargetConnectionDelegate* delegate,
                                     std::optional<ContentDigest>* storedDigest) {
  return upload(data, mimeType, path, true, nullptr, delegate, storedDigest);
}

// Resolves or creates the parent folder, looks for a file of the name, and sends metadata and
// contents in one multipart request.
Result<void> GoogleDrive::upload(std::span<const std::uint8_t> data, std::string_view mimeType,
                                 std::string_view rawPath, bool createOnly, DataTransferDelegate* dataTransferDelegate,
                                 TargetConnectionDelegate* delegate, std::optional<ContentDigest>* storedDigest) {
  // Reset first, so that a failure further down cannot leave the digest of an earlier upload in
  // place.
  if (storedDigest != nullptr) storedDigest->reset();
  const std::string path = StringExtra::stringByDeletingTrailingSlash(rawPath);
  if (!path.starts_with("/") || path == "/") {
    return fail(errorDomain(), ErrorCode::General, fmt::format("invalid path '{}'", path));
  }
  const std::string parentPath = SlashPath::parent(path);
  auto parentId = folderIdForPath(parentPath, delegate);
  if (!parentId) {
    if (!parentId.error().isErrorWithDomain(errorDomain(), ErrorCode::NotFound)) return fail(parentId.error());
    parentId = createDirectoryAtPath(parentPath, true, delegate);
    if (!parentId) return fail(parentId.error());
  }
  std::optional<std::string> existingId;
  // A create-only write must not trust a cached listing.
  if (createOnly) GoogleDriveFolderLister::clearCacheForTargetUUID(targetUUID_, *parentId);
  // A create-only write goes on only after a definite NotFound: with any other error it is unknown
  // whether the name is taken.
  if (auto existing = googleDriveItemAtPath(path, delegate); existing) {
    existingId = ProviderJSON::stringOrEmpty(*existing, "id");
  } else if (createOnly && !existing.error().isErrorWithDomain(errorDomain(), ErrorCode::NotFound)) {
    return fail(existing.error());
  }
  if (createOnly && existingId) {
    return fail(errorDomain(), ErrorCode::AlreadyExists, fmt::format("{} already exists", path));
  }
  // Has to come after the look-up, which may have filled the cache again with a listing that lacks
  // the new file or describes the old contents.
  GoogleDriveFolderLister::clearCacheForTargetUUID(targetUUID_, *parentId);
  LogDetail("putting file {}", path);

  const nlohmann::json metadata{{"title", SlashPath::lastComponent(path)},
                                {"mimeType", mimeType},
                                {"parents", nlohmann::json::array({{{"id", *parentId}}})}};
  VOG_TRY(text, JSON::JSONRepresentation(metadata));
  // The boundary must not occur in the data, or the service would end the part too early. A random
  // UUID makes that practically impossible without searching the data.
  const std::string boundary = StringExtra::stringWithRandomUUID();
  // CRLF line ends (RFC 2046): the line break before a delimiter belongs to
  // the delimiter, so data that ends in CR keeps its last byte.
  const std::string head = fmt::format(
      "--{0}\r\nContent-Type: application/json; charset=UTF-8\r\n\r\n{1}\r\n--{0}\r\nContent-Type: {2}\r\n\r\n",
      boundary, text, mimeType);
  // The two hyphens after the boundary mark the end of the last part; a delimiter without them
  // would announce another one.
  const std::string tail = fmt::format("\r\n--{}--\r\n", boundary);
  Bytes body;
  // Reserves the exact sum, so the contents are copied once and the buffer never grows: a head of
  // 300 bytes, 1000 of data and a tail of 40 give 1340.
  body.reserve(head.size() + data.size() + tail.size());
  body.insert(body.end(), head.begin(), head.end());
  body.insert(body.end(), data.begin(), data.end());
  body.insert(body.end(), tail.begin(), tail.end());
  // PUT to the identifier replaces the file, POST makes a new one. The body is moved in both arms,
  // which is fine because only one of them is evaluated.
  VOG_TRY(answer,
          existingId
              ? send("PUT", fmt::format("/upload/drive/v2/files/{}", escapedId(*existingId)),
                     std::string("uploadType=multipart"), std::move(body),
                     fmt::format("multipart/related; boundary=\"{}\"", boundary), dataTransferDelegate, delegate)
              : send("POST", "/upload/drive/v2/files", std::string("uploadType=multipart"), std::move(body),
                     fmt::format("multipart/related; boundary=\"{}\"", boundary), dataTransferDelegate, delegate));
  if (storedDigest != nullptr) {
    // The new file's resource: its md5Checksum is the service's MD5 of what it stored.
    const nlohmann::json made = nlohmann::json::parse(answer.begin(), answer.end(), nullptr, false);
    // An answer that is not a JSON object leaves the digest at none; the upload itself still
    // counts as done.
    if (made.is_object()) {
      *storedDigest = ContentDigest::fromHex(ContentDigest::Kind::MD5, ProviderJSON::stringOrEmpty(made, "md5Checksum"),
                                             "md5Checksum");
    }
  }
  // Only a create can have raced with another writer for the name, so a replacing write ends here.
  if (!createOnly) return {};
  return keepFirstAfterCreate(answer, *parentId, path, delegate);
}

// Settles a create-only race after the fact. Two writers both upload a whole salt, A created at
// 10:00:01 and B at 10:00:02: each lists two files and chooses A's, so A succeeds while B deletes
// its own and answers AlreadyExists.
Result<void> GoogleDrive::keepFirstAfterCreate(const Bytes& answer, const std::string& parentId,
                                               const std::string& path, TargetConnectionDelegate* delegate) {
  // The look before the upload and the upload are two steps: another writer
  // may have added a file of the name in between, or the service may have
  // listed it late. Listed again, the name's first file is the one; a later
  // one is removed, this one too.
  const nlohmann::json made = nlohmann::json::parse(answer.begin(), answer.end(), nullptr, false);
  // Stays empty if the answer cannot be read. This file then cannot be told from the others, so
  // none is deleted below.
  const std::string madeId = made.is_object() ? ProviderJSON::stringOrEmpty(made, "id") : std::string();
  GoogleDriveFolderLister::clearCacheForTargetUUID(targetUUID_, parentId);
  VOG_TRY(items, listing(parentId, SlashPath::lastComponent(path), delegate));
  // With a single file of the name there was no race to settle, and the upload stands.
  if (items.size() < 2) return {};
  LogWarn("{} files named {} after a create-only upload", items.size(), path);
  VOG_TRY(kept, chooseDuplicateFile(items, path));
  // The listing just made names files that may be deleted next, here or by
  // removeOtherCopiesOfFile, so it must not stay in the cache.
  GoogleDriveFolderLister::clearCacheForTargetUUID(targetUUID_, parentId);
  // This file is the one reads use: the others go only once it was read
  // back and confirmed (removeOtherCopiesOfFile).
  if (!madeId.empty() && ProviderJSON::stringOrEmpty(kept, "id") == madeId) return {};
  // Another file is the one: this one never encrypted anything.
  if (!madeId.empty()) {
    LogInfo("deleting item {} at {}: another copy came first", madeId, path);
    VOG_TRYV(deleteItem(madeId, delegate));
  }
  // The same error as for a name taken before the upload, so a caller treats both cases alike and
  // reads the other writer's file.
  return fail(errorDomain(), ErrorCode::AlreadyExists, fmt::format("{} already exists", path));
}

// A folder's size is the sum over its whole subtree, one listing per folder. A file without a
// readable fileSize adds 0, and files that share a title are each counted.
Result<std::uint64_t> GoogleDrive::sizeOfGoogleDriveItem(const nlohmann::json& item,
                                                         TargetConnectionDelegate* delegate) {
  if (!isGoogleDriveFolder(item)) return unsignedMember(item, "fileSize");
  VOG_TRY(children, listing(ProviderJSON::stringOrEmpty(item, "id"), std::nullopt, delegate));
  std::uint64_t total = 0;
  for (const auto& child : children) {
    VOG_TRY(size, sizeOfGoogleDriveItem(child, delegate));
    total += size;
  }
  return total;
}

Result<std::uint64_t> GoogleDrive::sizeOfItemAtPath(std::string_view path, TargetConnectionDelegate* delegate) {
  LogDetail("getting size of {}", path);
  if (StringExtra::stringByDeletingTrailingSlash(path) == "/") {
    // The look-up refuses "/", so an item for the root is made by hand with the two members the
    // calculation reads: the type, to descend, and the identifier, to list.
    return sizeOfGoogleDriveItem(nlohmann::json{{"id", "root"}, {"mimeType", kFolderMimeType}}, delegate);
  }
  auto item = googleDriveItemAtPath(path, delegate);
  if (!item) {
    if (item.error().isErrorWithDomain(errorDomain(), ErrorCode::NotFound)) {
      LogDebug("path {} does not exist; returning size = 0", path);
      return std::uint64_t{0};
    }
    return fail(item.error());
  }
  return sizeOfGoogleDriveItem(*item, delegate);
}

namespace {
// The MD5 the listing sends of every binary file.
std::optional<ContentDigest> listedMD5(const nlohmann::json& item) {
  // Documents in Google's own formats have no stored bytes and so no MD5; for them, as for a value
  // that cannot be read, the result is no digest.
  return ContentDigest::fromHex(ContentDigest::Kind::MD5, ProviderJSON::stringOrEmpty(item, "md5Checksum"),
                                "md5Checksum");
}
}  // namespace

// Walks the tree depth first and builds paths from titles. Folders are not reported themselves,
// and files that share a title are each reported under the same path.
Result<void> GoogleDrive::objectsInDirectory(const std::string& path, const std::string& folderId,
                                             ObjectReceiver& receiver, TargetConnectionDelegate* delegate) {
  VOG_TRY(items, listing(folderId, std::nullopt, delegate));
  for (const auto& item : items) {
    const std::string child = SlashPath::child(path, ProviderJSON::stringOrEmpty(item, "title"));
    if (isGoogleDriveFolder(item)) {
      VOG_TRYV(objectsInDirectory(child, ProviderJSON::stringOrEmpty(item, "id"), receiver, delegate));
      continue;
    }
    // A file whose date cannot be parsed ends the whole listing with an error, instead of being
    // left out of a picture the caller takes as complete.
    VOG_TRY(date, modifiedDateOf(item));
    ObjectMetadata metadata(child, date, static_cast<std::int64_t>(unsignedMember(item, "fileSize")), "STANDARD",
                            ProviderJSON::stringOrEmpty(item, "id"), listedMD5(item));
    // The receiver can stop the walk: its error is returned through all levels of the recursion.
    VOG_TRYV(receiver.receiveObjectMetadata(metadata));
  }
  return {};
}

// Accepts a folder or a single file. A missing path is a success with nothing handed to the
// receiver.
Result<void> GoogleDrive::objectsAtPath(std::string_view rawPath, ObjectReceiver& receiver,
                                        TargetConnectionDelegate* delegate) {
  // A complete picture: listings that decide what exists are never taken from the cache.
  GoogleDriveFolderLister::clearCacheForTargetUUID(targetUUID_);
  LogDetail("getting objects at {}", rawPath);
  const std::string path = StringExtra::stringByDeletingTrailingSlash(rawPath);
  // The root has no item to look up, so the walk starts from its fixed identifier.
  if (path == "/") return objectsInDirectory(path, "root", receiver, delegate);
  auto item = googleDriveItemAtPath(path, delegate);
  if (!item) {
    if (item.error().isErrorWithDomain(errorDomain(), ErrorCode::NotFound)) return {};
    return fail(item.error());
  }
  if (isGoogleDriveFolder(*item))
    return objectsInDirectory(path, ProviderJSON::stringOrEmpty(*item, "id"), receiver, delegate);
  // A path that names a file yields exactly one object, under the path itself.
  VOG_TRY(date, modifiedDateOf(*item));
  return receiver.receiveObjectMetadata(
      ObjectMetadata(path, date, static_cast<std::int64_t>(unsignedMember(*item, "fileSize")), "STANDARD",
                     ProviderJSON::stringOrEmpty(*item, "id"), listedMD5(*item)));
}

// The same walk as objectsInDirectory, collecting paths only. It reads no dates, so an unreadable
// one does not stop it.
Result<void> GoogleDrive::pathsOfObjectsInDirectory(const std::string& path, const std::string& folderId,
                                                    std::vector<std::string>& out, TargetConnectionDelegate* delegate) {
  VOG_TRY(items, listing(folderId, std::nullopt, delegate));
  for (const auto& item : items) {
    const std::string child = SlashPath::child(path, ProviderJSON::stringOrEmpty(item, "title"));
    if (isGoogleDriveFolder(item)) {
      VOG_TRYV(pathsOfObjectsInDirectory(child, ProviderJSON::stringOrEmpty(item, "id"), out, delegate));
    } else {
      out.push_back(child);
    }
  }
  return {};
}

// Unlike objectsAtPath, this may answer from cached listings; they are cleared only when the path
// seems to be missing.
Result<std::vector<std::string>> GoogleDrive::pathsOfObjectsAtPath(std::string_view rawPath,
                                                                   TargetConnectionDelegate* delegate) {
  LogDetail("getting paths of objects at {}", rawPath);
  const std::string path = StringExtra::stringByDeletingTrailingSlash(rawPath);
  std::vector<std::string> out;
  if (path == "/") {
    VOG_TRYV(pathsOfObjectsInDirectory(path, "root", out, delegate));
    return out;
  }
  auto item = googleDriveItemAtPath(path, delegate);
  // googleDriveItemAtPath asks again only for certain record names. This second look covers the
  // rest, such as the folder "/x/refs/heads" itself.
  if (!item && item.error().isErrorWithDomain(errorDomain(), ErrorCode::NotFound)) {
    // Which heads exist is decided here too: "missing" is asked of the service.
    GoogleDriveFolderLister::clearCacheForTargetUUID(targetUUID_);
    item = googleDriveItemAtPath(path, delegate);
  }
  if (!item) {
    if (item.error().isErrorWithDomain(errorDomain(), ErrorCode::NotFound)) return out;
    return fail(item.error());
  }
  if (!isGoogleDriveFolder(*item)) return std::vector<std::string>{path};
  VOG_TRYV(pathsOfObjectsInDirectory(path, ProviderJSON::stringOrEmpty(*item, "id"), out, delegate));
  return out;
}

// The quota belongs to the account, so the path plays no part in the answer.
Result<std::uint64_t> GoogleDrive::freeBytesAtPath(std::string_view, TargetConnectionDelegate* delegate) {
  VOG_TRY(about, aboutWithTargetConnectionDelegate(delegate));
  const std::uint64_t used = unsignedMember(about, "quotaBytesUsedAggregate");
  // A missing member reads as 0, so an answer without a total gives 0 free bytes. With 15 used of
  // 20 the result is 5; with 22 of 20 it is 0, where a plain unsigned subtraction would wrap to a
  // huge number.
  const std::uint64_t total = unsignedMember(about, "quotaBytesTotal");
  LogDebug("Google Drive space for {}: {} of {}", emailAddress_, used, total);
  // More used than the quota (an account over its limit) leaves no space.
  return used >= total ? 0 : total - used;
}

// Deletes by identifier and drops no cached listing; removeItemAtPath and removeOtherCopiesOfFile
// clear the folder's listing themselves.
Result<void> GoogleDrive::deleteItem(const std::string& itemId, TargetConnectionDelegate* delegate) {
  LogDebug("deleting item {}", itemId);
  auto deleted = send("DELETE", fmt::format("/drive/v2/files/{}", escapedId(itemId)), std::nullopt, std::nullopt,
                      std::nullopt, nullptr, delegate);
  // An item that is already gone counts as deleted, so two computers clearing up the same
  // duplicate do not make each other fail.
  if (!deleted && !deleted.error().isErrorWithDomain(errorDomain(), ErrorCode::NotFound)) return fail(deleted.error());
  return {};
}

}  // namespace vog
