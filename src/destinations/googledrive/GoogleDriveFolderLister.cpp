/*
 * Returns the entries of one Drive folder, from a local cache file when a fresh one exists and
 * otherwise page by page from the service. A full run tries the cache, then asks for pages until
 * none is announced, then stores the joined result if the lister has a title. The page token is
 * the state that ties the page calls together: each answer sets or clears it, and the next query
 * carries it. Cache trouble is treated as a miss or logged, so only the service calls can make a
 * listing fail.
 */
#include "destinations/googledrive/GoogleDriveFolderLister.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <nlohmann/json.hpp>

#include "destinations/ProviderJSON.h"
#include "destinations/googledrive/GoogleDriveRequest.h"
#include "groundwork/crypto/SHA1Hash.h"
#include "groundwork/http/HTTPFormEncoding.h"
#include "groundwork/io/Streams.h"
#include "groundwork/shared/CacheOwnership.h"
#include "groundwork/shared/Date.h"
#include "groundwork/shared/FileManagerAdditions.h"
#include "groundwork/shared/Log.h"
#include "groundwork/shared/ProviderErrorDomains.h"
#include "groundwork/shared/Try.h"
#include "groundwork/shared/UserLibrary.h"

namespace vog {

namespace {
// A name safe in a local path whatever the text it stands for.
std::string digestName(std::string_view text) {
  // The digest is a fixed-form name, so a slash or a quote in the text cannot reach the path. If
  // hashing fails, a fixed word takes its place.
  auto digest = SHA1Hash::hashData(text);
  return digest ? *digest : std::string("invalid");
}

// The destination UUID is ours, but keep anything odd out of the path too.
std::string safeTargetComponent(std::string_view targetUUID) {
  // An empty name, "." or ".." would make the path point at another directory level, a slash would
  // add a level, and a NUL would cut the path short in C calls. Such a value is replaced by its
  // digest; an ordinary UUID is kept as it stands.
  const bool plain = !targetUUID.empty() && targetUUID != "." && targetUUID != ".." &&
                     targetUUID.find('/') == std::string_view::npos && targetUUID.find('\0') == std::string_view::npos;
  return plain ? std::string(targetUUID) : digestName(targetUUID);
}

// The error_code overload reports failure without throwing. A path that does not exist is no
// error, so clearing an unused cache stays silent, and a real failure is logged but not passed to
// the caller.
void removeTree(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
  if (ec) LogError("failed to delete stale cache {}: {}", path, ec.message());
}
}  // namespace

std::string GoogleDriveFolderLister::cachePathForTargetUUID(std::string_view targetUUID) {
  return fmt::format("{}/{}/googledrivecache", UserLibrary::vogCachePath(), safeTargetComponent(targetUUID));
}

std::string GoogleDriveFolderLister::cachePathForTargetUUID(std::string_view targetUUID, std::string_view folderId,
                                                            const std::optional<std::string>& itemName) {
  // Each folder gets its own directory, which lets one folder's cache be removed as a unit. The
  // "item_" prefix keeps a title's file apart from "fulllisting", as in "googledrivecache/<folder
  // digest>/item_<title digest>".
  return fmt::format("{}/{}/{}", cachePathForTargetUUID(targetUUID), digestName(folderId),
                     itemName ? "item_" + digestName(*itemName) : std::string("fulllisting"));
}

void GoogleDriveFolderLister::clearCacheForTargetUUID(std::string_view targetUUID) {
  removeTree(cachePathForTargetUUID(targetUUID));
}

// Removes the folder's directory and with it the cached answers for every title looked up in that
// folder. The name must be built the same way as in cachePathForTargetUUID, or the wrong directory
// would be named.
void GoogleDriveFolderLister::clearCacheForTargetUUID(std::string_view targetUUID, std::string_view folderId) {
  removeTree(fmt::format("{}/{}", cachePathForTargetUUID(targetUUID), digestName(folderId)));
}

// The cache path is computed from the members, because the parameters have been moved from by
// then. This relies on cachePath_ being declared after targetUUID_, folderId_ and fileName_, since
// members are initialised in declaration order.
GoogleDriveFolderLister::GoogleDriveFolderLister(std::string targetUUID, std::string emailAddress,
                                                 std::string refreshToken, std::string folderId,
                                                 std::optional<std::string> name,
                                                 GoogleDriveDelegate* googleDriveDelegate,
                                                 TargetConnectionDelegate* targetConnectionDelegate)
    : targetUUID_(std::move(targetUUID)),
      emailAddress_(std::move(emailAddress)),
      refreshToken_(std::move(refreshToken)),
      folderId_(std::move(folderId)),
      fileName_(std::move(name)),
      googleDriveDelegate_(googleDriveDelegate),
      targetConnectionDelegate_(targetConnectionDelegate),
      cachePath_(cachePathForTargetUUID(targetUUID_, folderId_, fileName_)) {}

// An unescaped quote would end the quoted value inside the search expression. For example, O'Brien
// becomes O\'Brien, and a single backslash becomes two.
std::string GoogleDriveFolderLister::quotedTitle(std::string_view title) {
  std::string out;
  for (char c : title) {
    if (c == '\'' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

Result<nlohmann::json> GoogleDriveFolderLister::googleDriveItems() {
  // Any failure here, whether no file, an old one or unreadable JSON, counts as a miss and leads
  // to a fresh listing.
  if (auto cached = cachedGoogleDriveItems(); cached) {
    LogDebug("using cached google drive items for folder ID {}", folderId_);
    return cached;
  }
  // Starting from an array rather than null makes an empty folder return an empty array.
  nlohmann::json items = nlohmann::json::array();
  // The first request has no token, so the loop body must run before the token is tested. A folder
  // of 2500 items served in full pages takes three rounds: 1000, 1000 and 500.
  do {
    // A failed page ends the whole listing with its error, so a partial result is neither returned
    // nor cached.
    VOG_TRY(page, nextPage());
    for (auto& item : page) items.push_back(std::move(item));
  } while (pageToken_);
  // The listing is complete at this point, so a failed cache write costs only a later request and
  // is just logged.
  if (auto cached = cacheGoogleDriveItems(items); !cached) {
    LogError("error caching google drive items for folder {}: {}", folderId_, cached.error().localizedDescription());
  }
  LogDebug("returning {} items for folder ID {}", items.size(), folderId_);
  return items;
}

Result<nlohmann::json> GoogleDriveFolderLister::nextPage() {
  if (folderId_.empty()) return fail(kGoogleDriveErrorDomain, ErrorCode::General, "folderId is nil!");
  // "trashed" is the search term for items in the trash; the service refuses
  // item fields that are not search terms.
  std::string expression = fmt::format("trashed = false and '{}' in parents", quotedTitle(folderId_));
  // Drive allows several items with the same title in one folder, so even a title look-up can
  // return more than one item.
  if (fileName_) expression += fmt::format(" and title = '{}'", quotedTitle(*fileName_));
  // Every value is escaped in full, so that a title cannot add parameters.
  std::string query = fmt::format("maxResults={}&q={}", kMaxResults, HTTPFormEncoding::percentEscaped(expression));
  if (pageToken_) query += "&pageToken=" + HTTPFormEncoding::percentEscaped(*pageToken_);
  VOG_TRY(request, GoogleDriveRequest::create(emailAddress_, "GET", "/drive/v2/files", query, refreshToken_,
                                              googleDriveDelegate_, nullptr));
  VOG_TRY(data, request->dataWithTargetConnectionDelegate(targetConnectionDelegate_));
  // With the last argument false, bad JSON gives a discarded value instead of an exception, which
  // the next test turns into an error.
  nlohmann::json json = nlohmann::json::parse(data.begin(), data.end(), nullptr, false);
  if (json.is_discarded() || !json.is_object()) {
    return fail(kGoogleDriveErrorDomain, ErrorCode::General, "files list answer is not a JSON object");
  }
  // The old token is dropped only once a usable answer has arrived. Without a new token it stays
  // empty, and that is what ends the loop in googleDriveItems.
  pageToken_.reset();
  if (auto token = json.find("nextPageToken"); token != json.end() && token->is_string() &&
                                               !token->get_ref<const std::string&>().empty()) {
    // insert reports false for a token already seen. Tokens A, B, A would therefore fail on the
    // third answer, where following them would loop without end. The set is not emptied between
    // pages.
    if (!seenPageTokens_.insert(token->get<std::string>()).second) {
      return fail(kGoogleDriveErrorDomain, ErrorCode::General, "files list answer repeated a page token");
    }
    pageToken_ = token->get<std::string>();
  }
  nlohmann::json items = nlohmann::json::array();
  if (auto found = json.find("items"); found != json.end() && found->is_array()) {
    for (auto& item : *found) {
      // Only items with a string identifier and title can be used.
      if (item.is_object() && item.contains("id") && item["id"].is_string() && item.contains("title") &&
          item["title"].is_string()) {
        // Moving is fine because the parsed answer is local and dropped on return. Items that fail
        // the test are left out without an error, and an answer without an "items" array counts as
        // an empty page.
        items.push_back(std::move(item));
      }
    }
  }
  return items;
}

Result<nlohmann::json> GoogleDriveFolderLister::cachedGoogleDriveItems() {
  struct stat st {};
  if (::stat(cachePath_.c_str(), &st) != 0) {
    // errno is copied first because the logging call may change it.
    const int e = errno;
    LogDebug("no cache file for {}", folderId_);
    return fail(kUnixErrorDomain, e, "no cache file");
  }
  const double modified = static_cast<double>(st.st_mtim.tv_sec) + st.st_mtim.tv_nsec / 1e9;
  // The age is the current time less the file's modification time. A file aged 3599 seconds is
  // used; at 3600 it is deleted and reported as a miss.
  if (Date::now().timeIntervalSince1970() - modified >= kCacheLifetimeSeconds) {
    LogDebug("cache file too old: {}", cachePath_);
    ::unlink(cachePath_.c_str());
    return fail(kGoogleDriveErrorDomain, ErrorCode::General, "Google drive items cache file too old");
  }
  // If the file cannot be opened, the text stays empty, fails to parse and ends as a miss like any
  // damaged file.
  std::ifstream in(cachePath_, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  nlohmann::json json = nlohmann::json::parse(text.str(), nullptr, false);
  if (json.is_discarded() || !json.is_array()) {
    return fail(kGoogleDriveErrorDomain, ErrorCode::General, "Google drive items cache file is not a JSON array");
  }
  return json;
}

Result<void> GoogleDriveFolderLister::cacheGoogleDriveItems(const nlohmann::json& items) {
  // Only title look-ups are stored. A full listing returns success here with nothing written.
  if (!fileName_) return {};
  VOG_TRY(text,
          ProviderJSON::listingCacheText(
              items, {"id", "title", "mimeType", "parents", "fileSize", "modifiedDate", "createdDate", "md5Checksum"},
              kGoogleDriveErrorDomain));
  // The parent directories and the file are given the same owner and group, and the directories
  // must exist before the file is written.
  auto& owner = CacheOwnership::shared();
  VOG_TRYV(FileManagerAdditions::ensureParentPathExistsForPath(cachePath_, owner.uid(), owner.gid()));
  return Streams::writeData(
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()), cachePath_,
      owner.uid(), owner.gid());
}

}  // namespace vog
