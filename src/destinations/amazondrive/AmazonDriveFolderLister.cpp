/*
 * Lists a folder's children by trying the cache files first and then paging through the service's
 * children listing. amazonDriveItems drives the attempts, listItemsOnce makes one of them, and
 * nextPage fetches a single page. The methods work together through two members: nextToken_ says
 * whether another page follows, and expectedTotal_ holds the number that the gathered items must
 * match. The cache lookup sets expectedTotal_ too, so cached and fetched listings go through the
 * same check.
 */
#include "destinations/amazondrive/AmazonDriveFolderLister.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "destinations/ProviderJSON.h"
#include "destinations/amazondrive/AmazonDriveRequest.h"
#include "groundwork/http/RetryEngine.h"
#include "groundwork/io/Streams.h"
#include "groundwork/shared/CacheOwnership.h"
#include "groundwork/shared/FileManagerAdditions.h"
#include "groundwork/shared/JSON.h"
#include "groundwork/shared/Log.h"
#include "groundwork/shared/ProviderErrorDomains.h"
#include "groundwork/shared/Try.h"
#include "groundwork/shared/UserLibrary.h"

namespace vog {

namespace {

// One file-name component from a service identifier or an item name: "/"
// and "%" are escaped, and so is a name that is only dots, so that no
// answer of the service can name a file outside the listing cache.
std::string safeComponent(std::string_view text) {
  // Escaping "%" as well keeps different names in different files: "a/b" becomes "a%2Fb", while a
  // name that is already "a%2Fb" becomes "a%252Fb". A dot is escaped only when the whole name is
  // dots, so ".." becomes "%2E%2E" but "a.txt" stays as it is.
  std::string out;
  bool onlyDots = !text.empty() && text.find_first_not_of('.') == std::string_view::npos;
  for (char c : text) {
    if (c == '/' || c == '%' || c == '\0' || (onlyDots && c == '.')) {
      out += fmt::format("%{:02X}", static_cast<unsigned char>(c));
    } else {
      out += c;
    }
  }
  return out;
}

std::string plural(std::size_t n) { return n == 1 ? "" : "s"; }

}  // namespace

// cachePath_ is built from the members, not from the parameters, which have been moved from by
// then. This relies on targetUUID_, folderId_ and itemName_ being declared before cachePath_,
// because members are initialised in declaration order.
AmazonDriveFolderLister::AmazonDriveFolderLister(std::string refreshToken, std::string targetUUID,
                                                 std::string metadataURL, std::string folderPath,
                                                 std::string folderId, std::optional<std::string> itemName,
                                                 AmazonDriveDelegate& amazonDriveDelegate,
                                                 TargetConnectionDelegate* targetConnectionDelegate)
    : refreshToken_(std::move(refreshToken)),
      targetUUID_(std::move(targetUUID)),
      metadataURL_(std::move(metadataURL)),
      folderPath_(std::move(folderPath)),
      folderId_(std::move(folderId)),
      itemName_(std::move(itemName)),
      amazonDriveDelegate_(amazonDriveDelegate),
      targetConnectionDelegate_(targetConnectionDelegate),
      cachePath_(cachePathForTargetUUID(targetUUID_, folderId_, itemName_)) {}

std::string AmazonDriveFolderLister::escapedQueryValue(std::string_view text) {
  std::string out;
  // The loop variable is unsigned so that bytes from 0x80 up format as two hex digits: "é" in
  // UTF-8 gives "%C3%A9". A signed char would be negative there and print a minus sign.
  for (unsigned char c : text) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~' || c == '+') {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

std::string AmazonDriveFolderLister::cachePathForTargetUUID(const std::string& targetUUID) {
  return fmt::format("{}/{}/amazondrivecache", UserLibrary::vogCachePath(), targetUUID);
}

// The "item_" prefix keeps single-name files apart from the whole-folder file: an item that is
// itself called "fulllisting" is stored as "item_fulllisting".
std::string AmazonDriveFolderLister::cachePathForTargetUUID(const std::string& targetUUID,
                                                            const std::string& folderId,
                                                            const std::optional<std::string>& itemName) {
  return fmt::format("{}/{}/{}", cachePathForTargetUUID(targetUUID), safeComponent(folderId),
                     itemName ? "item_" + safeComponent(*itemName) : std::string("fulllisting"));
}

std::optional<std::vector<nlohmann::json>> AmazonDriveFolderLister::cachedAmazonDriveItemsForPath(
    const std::string& path) {
  struct stat st{};
  // A missing file is the ordinary case and is not logged; other stat failures leave a debug line.
  // Both count as no cache.
  if (::stat(path.c_str(), &st) != 0) {
    if (errno != ENOENT) LogDebug("{}: {}", path, std::strerror(errno));
    return std::nullopt;
  }
  // The limit itself is already stale: a file aged 599 seconds is read, one aged 600 is deleted.
  // The error code from the removal is ignored, since the answer is nullopt either way.
  if (static_cast<double>(std::time(nullptr) - st.st_mtime) >= kCacheLifetimeSeconds) {
    LogDebug("cache file too old: {}", path);
    std::error_code ec;
    std::filesystem::remove(path, ec);
    return std::nullopt;
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    LogError("failed to load {}: {}", path, std::strerror(errno));
    return std::nullopt;
  }
  std::ostringstream text;
  text << in.rdbuf();
  auto doc = JSON::JSONValue(text.str());
  if (!doc || !doc->is_array()) {
    LogError("failed to parse JSON {}: {}", text.str(), doc ? std::string("not an array") : doc.error().localizedDescription());
    return std::nullopt;
  }
  std::vector<nlohmann::json> items;
  // One element that is not an object rejects the whole file, so callers can use find on each
  // record they get.
  for (auto& item : *doc) {
    if (!item.is_object()) {
      LogError("failed to parse JSON {}: {}", text.str(), "not an array of objects");
      return std::nullopt;
    }
    items.push_back(std::move(item));
  }
  return items;
}

// Removes the cached listings of all folders of the destination. Nothing is returned: a missing
// folder is no error, and a failed removal is only logged.
void AmazonDriveFolderLister::clearCacheForTargetUUID(const std::string& targetUUID) {
  const std::string path = cachePathForTargetUUID(targetUUID);
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) return;
  std::filesystem::remove_all(path, ec);
  if (ec) LogError("failed to delete stale cache {}: {}", path, ec.message());
}

// Removes one folder's listings. The id must go through safeComponent as it does in
// cachePathForTargetUUID, or the path would miss the subfolder of an id that contains escaped
// characters.
void AmazonDriveFolderLister::clearCacheForTargetUUID(const std::string& targetUUID, const std::string& folderId) {
  const std::string path = fmt::format("{}/{}", cachePathForTargetUUID(targetUUID), safeComponent(folderId));
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) return;
  std::filesystem::remove_all(path, ec);
  if (ec) LogError("failed to delete stale cache {}: {}", path, ec.message());
}

std::optional<std::vector<nlohmann::json>> AmazonDriveFolderLister::cachedAmazonDriveItems() {
  auto own = cachedAmazonDriveItemsForPath(cachePath_);
  // The total becomes 0 even when no cache file was readable. nextPage depends on this when the
  // service answers "not found" for the first page: it returns no items and leaves the total
  // alone, so 0 matches 0 and the listing is a valid empty one.
  expectedTotal_ = own ? own->size() : 0;
  // An empty cached listing is not taken as an answer. A name lookup goes on to the whole-folder
  // file, and a whole-folder lookup returns nullopt, which sends the caller to the service.
  if (own && !own->empty()) return own;
  if (!itemName_) return std::nullopt;
  LogDebug("no cache found for '{}' item '{}'; checking for cache of entire folder", folderPath_, *itemName_);
  auto whole = cachedAmazonDriveItemsForPath(cachePathForTargetUUID(targetUUID_, folderId_, std::nullopt));
  if (!whole) {
    LogDebug("no cache found for entire folder '{}'", folderPath_);
    return std::nullopt;
  }
  for (auto& item : *whole) {
    auto name = item.find("name");
    // The comparison is exact and case-sensitive, and the first record with the name wins, hence
    // the total of 1.
    if (name != item.end() && name->is_string() && name->get<std::string>() == *itemName_) {
      LogDebug("found cached item for '{}' item '{}' in entire-folder cache file", folderPath_, *itemName_);
      expectedTotal_ = 1;
      return std::vector<nlohmann::json>{std::move(item)};
    }
  }
  // A readable whole listing without the name answers an empty listing.
  expectedTotal_ = 0;
  return std::vector<nlohmann::json>{};
}

Result<void> AmazonDriveFolderLister::cacheAmazonDriveItems(const std::vector<nlohmann::json>& items) {
  // Whole-folder listings are not written; the call succeeds without doing anything.
  if (!itemName_) return {};
  VOG_TRY(text, ProviderJSON::listingCacheText(
                    nlohmann::json(items),
                    {"id", "name", "kind", "status", "parents", "modifiedDate", "contentProperties"},
                    kAmazonDriveErrorDomain));
  const uid_t uid = CacheOwnership::shared().uid();
  const gid_t gid = CacheOwnership::shared().gid();
  // This comes before the write because cachePath_ lies in a subfolder of its own for each folder
  // id.
  VOG_TRYV(FileManagerAdditions::ensureParentPathExistsForPath(cachePath_, uid, gid));
  return Streams::writeData(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()), cachePath_, uid,
                            gid);
}

// Fetches the page that nextToken_ points to, or the first page when it is empty, then replaces
// nextToken_ and expectedTotal_ with what the answer says. The caller repeats the call for as long
// as nextToken_ is set.
Result<std::vector<nlohmann::json>> AmazonDriveFolderLister::nextPage() {
  if (folderId_.empty()) return fail(kAmazonDriveErrorDomain, ErrorCode::General, "folderId is nil!");
  std::string url = fmt::format("{}nodes/{}/children", metadataURL_, escapedQueryValue(folderId_));
  // The first parameter needs "?" and a later one "&". The filter therefore follows "?" on the
  // first page and "&" on pages that carry a startToken.
  char separator = '?';
  if (nextToken_) {
    url += fmt::format("{}startToken={}", separator, escapedQueryValue(*nextToken_));
    separator = '&';
  }
  if (itemName_) {
    std::string name;
    for (char c : *itemName_) {
      if (c == ' ') name += '\\';
      name += c;
    }
    url += fmt::format("{}filters=name:{}", separator, escapedQueryValue(name));
  }
  AmazonDriveRequest request("GET", url, refreshToken_, amazonDriveDelegate_, nullptr);
  auto data = request.dataWithTargetConnectionDelegate(targetConnectionDelegate_);
  if (!data) {
    // "Not found" is treated as a page without items. Clearing the token ends the caller's loop,
    // which would otherwise ask for the same page again.
    if (data.error().isErrorWithDomain(kAmazonDriveErrorDomain, ErrorCode::NotFound)) {
      nextToken_.reset();
      return std::vector<nlohmann::json>{};
    }
    return fail(data.error());
  }
  VOG_TRY(doc, JSON::JSONValue(std::string_view(reinterpret_cast<const char*>(data->data()), data->size())));
  if (!doc.is_object()) return fail(JSON::errorDomain(), ErrorCode::General, "children page is not a JSON object");
  std::vector<nlohmann::json> items;
  if (auto it = doc.find("data"); it != doc.end() && it->is_array()) {
    for (auto& item : *it)
      if (item.is_object()) items.push_back(std::move(item));
  }
  LogDebug("found {} items for token {}", items.size(), nextToken_.value_or("(null)"));
  // Only a non-negative integer is accepted as the total. With anything else the total is unset,
  // which amazonDriveItems treats as a mismatch. Each page overwrites the value, so the last
  // page's count is the one compared.
  auto count = doc.find("count");
  if (count != doc.end() && count->is_number_unsigned())
    expectedTotal_ = count->get<std::size_t>();
  else if (count != doc.end() && count->is_number_integer() && count->get<std::int64_t>() >= 0)
    expectedTotal_ = static_cast<std::size_t>(count->get<std::int64_t>());
  else
    expectedTotal_.reset();
  auto token = doc.find("nextToken");
  if (token != doc.end() && token->is_string())
    nextToken_ = token->get<std::string>();
  else nextToken_.reset();
  LogDebug("'count'={} nextToken={}", expectedTotal_ ? fmt::format("{}", *expectedTotal_) : std::string("(null)"),
           nextToken_.value_or("(null)"));
  return items;
}

Result<std::vector<nlohmann::json>> AmazonDriveFolderLister::listItemsOnce() {
  const std::string name = itemName_.value_or("");
  if (auto cached = cachedAmazonDriveItems()) {
    if (itemName_) {
      LogDebug("found {} cached item{} for '{}' item '{}'", cached->size(), plural(cached->size()), folderPath_, name);
    } else {
      LogDebug("found {} cached item{} for '{}'", cached->size(), plural(cached->size()), folderPath_);
    }
    return std::move(*cached);
  }
  if (itemName_) {
    LogDebug("querying for '{}' child '{}'", folderPath_, name);
  } else {
    LogDebug("querying for '{}' children", folderPath_);
  }
  std::vector<nlohmann::json> items;
  // The body runs at least once because nextToken_ is empty for the first page. If a page fails,
  // the error is returned at once and the items gathered so far are dropped.
  do {
    VOG_TRY(page, nextPage());
    for (auto& item : page) items.push_back(std::move(item));
  } while (nextToken_);
  if (!itemName_ && !items.empty() && items.size() % 200 == 0)
    LogDebug("nextToken is nil for folder {} item {} and count is {}", folderPath_, "(null)", items.size());
  // Failing to write the cache does not fail the listing, as the items are already in hand.
  if (auto cached = cacheAmazonDriveItems(items); !cached)
    LogError("error caching amazon drive items for folder {}: {}", folderId_, cached.error().localizedDescription());
  LogDebug("returning {} items for {} ({})", items.size(), folderPath_, folderId_);
  return items;
}

// Runs listItemsOnce until the item count equals expectedTotal_ or the restarts are used up. The
// counter starts at 0 and the limit is 4, so there are at most five attempts with four pauses
// between them; after that the last error is returned.
Result<std::vector<nlohmann::json>> AmazonDriveFolderLister::amazonDriveItems() {
  for (int restarts = 0;; ++restarts) {
    auto attempt = listItemsOnce();
    std::optional<Error> error;
    if (attempt) {
      // An unset total never matches, and the message then shows it as -1.
      if (expectedTotal_ && attempt->size() == *expectedTotal_) return attempt;
      error = Error(kAmazonDriveErrorDomain, ErrorCode::General,
                    fmt::format("actual total {} is not equal to expected total {}", attempt->size(),
                                expectedTotal_ ? static_cast<std::int64_t>(*expectedTotal_) : -1));
      LogWarn("{}", error->localizedDescription());
    } else {
      error = attempt.error();
    }
    // A stop request ends the query rather than restarting it.
    if (restarts >= kMaximumRestarts || error->code() == ErrorCode::AbortRequested) return fail(*error);
    RetryEngine::sleep(kRestartPause);
    LogDebug("restarting listing of folder {} item {} due to transient error: {}", folderPath_,
             itemName_.value_or("(null)"), error->localizedDescription());
    // An attempt that failed on a later page leaves that page's token behind. Without the reset,
    // the next attempt would begin in the middle of the listing.
    nextToken_.reset();
    expectedTotal_.reset();
  }
}

Result<nlohmann::json> AmazonDriveFolderLister::amazonDriveItem() {
  VOG_TRY(items, amazonDriveItems());
  const std::string name = itemName_.value_or("");
  if (items.empty())
    return fail(kAmazonDriveErrorDomain, ErrorCode::NotFound,
                fmt::format("Amazon Drive item {}/{} not found", folderPath_, name));
  // More than one record with the name is an error rather than a choice of the first, since
  // nothing here tells which one is meant. Past this check exactly one record is left.
  if (items.size() > 1)
    return fail(kAmazonDriveErrorDomain, ErrorCode::General,
                fmt::format("multiple items named {} found at {}", name, folderPath_));
  return std::move(items.front());
}

}  // namespace vog
