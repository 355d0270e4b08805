/*
 * Turns slash-separated paths into Microsoft Graph drive calls. Item paths are checked and escaped
 * by itemAPIPath, JSON calls go through call, and file bytes go through download or one of two
 * upload routes, chosen by size. Redirected downloads and upload fragments use pre-authenticated
 * addresses, while the other requests get their token through the delegate, which must outlive the
 * client. A missing item is often an ordinary result (false, an empty list, size 0, a successful
 * delete); other failures are passed up.
 */
#include "destinations/onedrive/OneDrive.h"

#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "destinations/ProviderJSON.h"
#include "destinations/onedrive/OneDriveRequest.h"
#include "groundwork/remote/ContentDigest.h"
#include "groundwork/remote/PathReceiver.h"
#include "groundwork/shared/ISO8601Date.h"
#include "groundwork/shared/Log.h"
#include "groundwork/shared/ProviderErrorDomains.h"
#include "groundwork/shared/SlashPath.h"
#include "groundwork/shared/StringExtra.h"
#include "groundwork/shared/Try.h"

namespace vog {
namespace {

Error oneDriveError(std::string text) { return Error(kOneDriveErrorDomain, ErrorCode::General, text); }

// The domain is tested too, because the same number can mean something else in another domain.
bool isOneDriveNotFound(const Error& e) {
  return e.domain() == kOneDriveErrorDomain && e.code() == ErrorCode::NotFound;
}

// The presence of the object decides; what it contains is not looked at.
bool isOneDriveFolder(const nlohmann::json& item) { return ProviderJSON::optionalObject(item, "folder") != nullptr; }

// Empty both when the date is missing and when it cannot be parsed. fileExistsAtPath fails on
// that, while listings put a default Date in its place.
std::optional<Date> itemDate(const nlohmann::json& item) {
  auto text = ProviderJSON::optionalString(item, "lastModifiedDateTime");
  return text ? ProviderJSON::dateFromISO8601(*text) : std::nullopt;
}

}  // namespace

std::string OneDrive::errorDomain() { return std::string(kOneDriveErrorDomain); }

OneDrive::OneDrive(std::string targetUUID, std::string refreshToken, OneDriveDelegate& delegate)
    : targetUUID_(std::move(targetUUID)), refreshToken_(std::move(refreshToken)), delegate_(delegate) {}

// A low first limit sends small data through sessionUpload. The fragment size must be above zero,
// because sessionUpload advances by it and would otherwise never reach the end.
void OneDrive::setUploadLimitsForTesting(std::uint64_t simpleUploadLimit, std::uint64_t fragmentSize) {
  simpleUploadLimit_ = simpleUploadLimit;
  fragmentSize_ = fragmentSize;
}

// Builds Graph's path address for an item. "/a/b" with the suffix "children" gives
// "/me/drive/root:/a/b:/children", without a suffix "/me/drive/root:/a/b". The root takes no
// colons: "/" with "children" gives "/me/drive/root/children".
Result<std::string> OneDrive::itemAPIPath(std::string_view path, std::string_view suffix) {
  if (!path.starts_with("/")) return fail(oneDriveError(fmt::format("path must begin with /: {}", path)));
  std::string trimmed = StringExtra::stringByDeletingTrailingSlash(path);
  if (trimmed == "/") return suffix.empty() ? std::string("/me/drive/root") : fmt::format("/me/drive/root/{}", suffix);
  std::string out = "/me/drive/root:";
  // The leading slash is skipped, or the first component would be empty and the path refused.
  std::string_view rest = std::string_view(trimmed).substr(1);
  while (true) {
    std::size_t slash = rest.find('/');
    std::string_view component = rest.substr(0, slash);
    // A doubled slash, as in "/a//b", shows up as an empty component. Dot components are refused
    // because resolving them would make the URL name another item than the path does.
    if (component.empty() || component == "." || component == "..") {
      return fail(oneDriveError(fmt::format("invalid OneDrive path {}", path)));
    }
    out += "/";
    // Escaped one component at a time, so that the slashes between components stay separators.
    out += StringExtra::stringByEscapingURLCharacters(component);
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  // The second colon ends the item's path; what follows it names something of the item, not a
  // child.
  if (!suffix.empty()) out += fmt::format(":/{}", suffix);
  return out;
}

// Runs one JSON request with its retries. The body, when given, is sent as JSON, and the answer
// must be a JSON object or empty.
Result<nlohmann::json> OneDrive::call(std::string method, std::string_view apiPath,
                                      std::optional<std::string_view> query, std::optional<nlohmann::json> body,
                                      TargetConnectionDelegate* delegate) {
  VOG_TRY(request, OneDriveRequest::create(std::move(method), apiPath, query, refreshToken_, delegate_, nullptr));
  if (body) {
    std::string text = body->dump();
    request.setRequestBody(Bytes(text.begin(), text.end()));
    request.setRequestHeader("application/json", "Content-Type");
  }
  VOG_TRY(data, request.dataWithTargetConnectionDelegate(delegate));
  // A success without content, as a delete gives, becomes an empty object, so that callers need
  // not treat it apart.
  if (data.empty()) return nlohmann::json::object();
  return ProviderJSON::parseObject(data, kOneDriveErrorDomain, "OneDrive answer");
}

Result<nlohmann::json> OneDrive::itemAtPath(std::string_view path, TargetConnectionDelegate* delegate) {
  VOG_TRY(apiPath, itemAPIPath(path));
  return call("GET", apiPath, std::nullopt, std::nullopt, delegate);
}

// The out parameters may be null, and none is written when the item is missing. The root is
// answered without a request and sets only `isDirectory`, which is why sizeOfItemAtPath asks for
// the root's item itself.
Result<bool> OneDrive::fileExistsAtPath(std::string_view path, bool* isDirectory, std::uint64_t* dataSize,
                                        std::optional<Date>* lastModifiedDate, TargetConnectionDelegate* delegate) {
  if (StringExtra::stringByDeletingTrailingSlash(path) == "/") {
    LogDebug("{} exists", path);
    if (isDirectory) *isDirectory = true;
    return true;
  }
  auto item = itemAtPath(path, delegate);
  if (!item) {
    // Only the service's "not found" means absent. Any other failure leaves the question open and
    // must not read as false.
    if (isOneDriveNotFound(item.error())) return false;
    return fail(item.error());
  }
  if (isDirectory) *isDirectory = isOneDriveFolder(*item);
  if (dataSize) *dataSize = ProviderJSON::optionalUInt64(*item, "size").value_or(0);
  // An unusable date fails only the callers that ask for one.
  if (lastModifiedDate) {
    *lastModifiedDate = itemDate(*item);
    if (!*lastModifiedDate) {
      return fail(oneDriveError(fmt::format("failed to parse lastModifiedDateTime {}",
                                            ProviderJSON::optionalString(*item, "lastModifiedDateTime").value_or(""))));
    }
  }
  return true;
}

// Hands each child of a folder to `visit`, page by page, and stops at the first error, the
// visitor's included. Children of earlier pages have been visited by the time a later page fails,
// so a visitor that collects must allow for a partial result.
Result<void> OneDrive::forEachChild(std::string_view path, const ItemVisitor& visit,
                                    TargetConnectionDelegate* delegate) {
  VOG_TRY(apiPath, itemAPIPath(path, "children"));
  const std::string query = fmt::format("$top={}", pageSize_);
  // Kept as a Result, so that the test at the top of the loop covers the first request and those
  // made from page links.
  auto request = OneDriveRequest::create("GET", apiPath, query, refreshToken_, delegate_, nullptr);
  std::set<std::string> linksSeen;
  while (true) {
    if (!request) return fail(request.error());
    VOG_TRY(data, request->dataWithTargetConnectionDelegate(delegate));
    VOG_TRY(page, ProviderJSON::parseObject(data, kOneDriveErrorDomain, "OneDrive listing"));
    const nlohmann::json* items = ProviderJSON::optionalArray(page, "value");
    if (items == nullptr) return fail(oneDriveError(fmt::format("OneDrive listing of {} has no item list", path)));
    for (const auto& item : *items) {
      // Checked before the visit, because the visitors dereference the name without a test of
      // their own.
      if (!item.is_object() || !ProviderJSON::optionalString(item, "name")) {
        return fail(oneDriveError(fmt::format("OneDrive listing of {} has an item without a name", path)));
      }
      VOG_TRYV(visit(item));
    }
    // The end is told by the missing link, not by the number of items: a short or even empty page
    // with a link is followed by another.
    auto next = ProviderJSON::optionalString(page, "@odata.nextLink");
    if (!next) return {};
    // Without this a service that repeats a link would keep the loop running for ever. With links
    // P, Q, P the listing fails at the second P.
    if (!linksSeen.insert(*next).second) {
      return fail(oneDriveError(fmt::format("the OneDrive listing of {} repeated a page link", path)));
    }
    request = OneDriveRequest::createWithServiceLink("GET", *next, refreshToken_, delegate_, nullptr);
  }
}

Result<std::vector<std::string>> OneDrive::contentsOfDirectoryAtPath(std::string_view path,
                                                                     TargetConnectionDelegate* delegate) {
  LogDetail("getting contents of OneDrive directory {}", path);
  std::vector<std::string> names;
  // Takes files and folders alike, direct children only.
  auto listed = forEachChild(
      StringExtra::stringByDeletingTrailingSlash(path),
      [&](const nlohmann::json& item) -> Result<void> {
        names.push_back(*ProviderJSON::optionalString(item, "name"));
        return {};
      },
      delegate);
  if (!listed) {
    // A missing folder lists as empty. This also holds when it vanishes between two pages: the
    // names gathered so far are dropped.
    if (isOneDriveNotFound(listed.error())) return std::vector<std::string>();
    return fail(listed.error());
  }
  return names;
}

// Succeeds when the folder is already there. Missing parents are made from the top down by
// recursion: for "/a/b/c" with only "/a" present, the call for c finds "/a/b" missing and calls
// itself for it, that call finds "/a" and makes b, and then c is made. The recursion ends at the
// root at the latest.
Result<void> OneDrive::createDirectoryAtPath(std::string_view rawPath, bool withIntermediateDirectories,
                                             TargetConnectionDelegate* delegate) {
  const std::string path = StringExtra::stringByDeletingTrailingSlash(rawPath);
  if (path == "/") return {};
  bool isDirectory = false;
  VOG_TRY(exists, fileExistsAtPath(path, &isDirectory, nullptr, nullptr, delegate));
  if (exists) {
    if (isDirectory) return {};
    return fail(oneDriveError(fmt::format("{} is not a folder", path)));
  }
  const std::string parent = SlashPath::parent(path);
  bool parentIsDirectory = false;
  VOG_TRY(parentExists, fileExistsAtPath(parent, &parentIsDirectory, nullptr, nullptr, delegate));
  // A file in the parent's place cannot be mended by making intermediate folders, so it fails
  // whatever the flag says.
  if (parentExists && !parentIsDirectory) return fail(oneDriveError(fmt::format("{} is not a folder", parent)));
  if (!parentExists) {
    if (!withIntermediateDirectories) {
      return fail(
          oneDriveError(fmt::format("parent folder for {} does not exist and createIntermediates was false", path)));
    }
    VOG_TRYV(createDirectoryAtPath(parent, true, delegate));
  }
  LogDetail("creating OneDrive folder {}", path);
  VOG_TRY(apiPath, itemAPIPath(parent, "children"));
  // With "fail" the service answers 409 for a name already taken, which the code below relies on
  // to notice another writer.
  nlohmann::json body{{"name", SlashPath::lastComponent(path)},
                      {"folder", nlohmann::json::object()},
                      {"@microsoft.graph.conflictBehavior", "fail"}};
  auto created = call("POST", apiPath, std::nullopt, std::move(body), delegate);
  if (created) return {};
  if (created.error().domain() == kOneDriveErrorDomain && created.error().code() == 409) {
    // Another writer made it a moment ago: a folder there is what we wanted.
    bool nowDirectory = false;
    auto now = fileExistsAtPath(path, &nowDirectory, nullptr, nullptr, delegate);
    if (now && *now && nowDirectory) return {};
  }
  // When the second look fails, or finds nothing or a file, the caller gets the error of the
  // creation, not that of the look.
  return fail(created.error());
}

Result<void> OneDrive::removeItemAtPath(std::string_view rawPath, TargetConnectionDelegate* delegate) {
  const std::string path = StringExtra::stringByDeletingTrailingSlash(rawPath);
  // Refused before any request is made.
  if (path == "/") return fail(oneDriveError("cannot delete root folder"));
  VOG_TRY(apiPath, itemAPIPath(path));
  LogDetail("deleting OneDrive item {}", path);
  auto deleted = call("DELETE", apiPath, std::nullopt, std::nullopt, delegate);
  // An item already gone counts as deleted, so that repeating a delete whose answer was lost
  // succeeds.
  if (!deleted && !isOneDriveNotFound(deleted.error())) return fail(deleted.error());
  return {};
}

namespace {
// The strongest of the digests the service lists with a file (file.hashes):
// SHA-256 and SHA-1 as hexadecimal digits, the XOR hash as Base64.
std::optional<ContentDigest> listedDigest(const nlohmann::json& item) {
  // Folders have no "file" object and so no digest.
  auto file = item.find("file");
  if (file == item.end() || !file->is_object()) return std::nullopt;
  auto hashes = file->find("hashes");
  if (hashes == file->end() || !hashes->is_object()) return std::nullopt;
  // Tried from strongest to weakest: a kind that yields no digest lets the next one have its turn,
  // and the result is empty when none does.
  if (auto d = ContentDigest::fromHex(ContentDigest::Kind::SHA256, ProviderJSON::stringOrEmpty(*hashes, "sha256Hash"),
                                      "sha256Hash"))
    return d;
  if (auto d = ContentDigest::fromHex(ContentDigest::Kind::SHA1, ProviderJSON::stringOrEmpty(*hashes, "sha1Hash"),
                                      "sha1Hash"))
    return d;
  return ContentDigest::fromBase64(ContentDigest::Kind::QuickXor, ProviderJSON::stringOrEmpty(*hashes, "quickXorHash"),
                                   "quickXorHash");
}
}  // namespace

// With `checked`, the digest is fetched before the bytes and compared after. `digestMatched`
// becomes true only after a comparison that held, so success with false means that nothing was
// compared.
Result<Bytes> OneDrive::contentsOfFileAtPath(std::string_view path, DataTransferDelegate* dataTransferDelegate,
                                             TargetConnectionDelegate* delegate, bool checked, bool* digestMatched) {
  if (digestMatched != nullptr) *digestMatched = false;
  std::optional<ContentDigest> digest;
  if (checked) {
    // The download carries no digest; the item's metadata lists them.
    auto item = itemAtPath(path, delegate);
    if (item) {
      digest = listedDigest(*item);
    } else if (!isOneDriveNotFound(item.error())) {
      // A missing item is not reported here: the download below is tried all the same and its
      // result tells the caller. Other failures end the call before any bytes are fetched.
      return fail(item.error());
    }
  }
  VOG_TRY(data, download(path, dataTransferDelegate, delegate));
  if (digest) {
    // On a mismatch the caller gets the error and not the data.
    VOG_TRYV(digest->check(data, path));
    if (digestMatched != nullptr) *digestMatched = true;
  }
  return data;
}

Result<Bytes> OneDrive::download(std::string_view path, DataTransferDelegate* dataTransferDelegate,
                                 TargetConnectionDelegate* delegate) {
  LogDetail("getting contents of OneDrive file {}", path);
  VOG_TRY(apiPath, itemAPIPath(path, "content"));
  VOG_TRY(request,
          OneDriveRequest::create("GET", apiPath, std::nullopt, refreshToken_, delegate_, dataTransferDelegate));
  // Set on both requests of a download, since the bytes may come from either one.
  request.setMaximumResponseLength(kMaximumFileLength);
  auto data = request.dataWithTargetConnectionDelegate(delegate);
  // An answer that holds the bytes directly is accepted as well as a redirect.
  if (data) return data;
  const std::int64_t code = data.error().code();
  // A redirect arrives as an error with the HTTP status as its code, so 302 falls in the range and
  // goes on to the Location header. Everything outside 300 to 399, or from another domain, is a
  // real failure.
  if (data.error().domain() != kOneDriveErrorDomain || code < 300 || code > 399) return fail(data.error());
  // The service answers with the address of the bytes, which carries its
  // own authorisation: the token is not sent there.
  auto location = request.responseHeaderForKey("Location");
  if (!location) return fail(oneDriveError(fmt::format("OneDrive redirected the download of {} nowhere", path)));
  VOG_TRY(download, OneDriveRequest::createPreauthenticated("GET", *location, dataTransferDelegate));
  download.setMaximumResponseLength(kMaximumFileLength);
  return download.dataWithTargetConnectionDelegate(delegate);
}

Result<void> OneDrive::writeData(std::span<const std::uint8_t> data, std::string_view path,
                                 DataTransferDelegate* dataTransferDelegate, TargetConnectionDelegate* delegate,
                                 std::optional<ContentDigest>* storedDigest) {
  LogDetail("putting OneDrive file {} ({} bytes)", path, data.size());
  if (StringExtra::stringByDeletingTrailingSlash(path) == "/")
    return fail(oneDriveError("cannot write the root folder"));
  // Data of exactly the limit still goes in one request. Empty data takes this route whatever the
  // limit is, which matters because sessionUpload has no fragment to send for it.
  if (data.size() <= simpleUploadLimit_) return simpleUpload(data, path, dataTransferDelegate, delegate, storedDigest);
  return sessionUpload(data, path, dataTransferDelegate, delegate, storedDigest);
}

// Writes a file only if none is there. Data above the single-request limit is refused, because the
// session route asks the service to replace an existing file.
Result<void> OneDrive::createData(std::span<const std::uint8_t> data, std::string_view path,
                                  TargetConnectionDelegate* delegate, std::optional<ContentDigest>* storedDigest) {
  LogDetail("creating OneDrive file {} ({} bytes)", path, data.size());
  if (StringExtra::stringByDeletingTrailingSlash(path) == "/")
    return fail(oneDriveError("cannot write the root folder"));
  if (data.size() > simpleUploadLimit_)
    return fail(oneDriveError(fmt::format("{} is too large to create at once", path)));
  // The query makes the service refuse a taken name with 409, so that the check and the write are
  // one step and no other writer can come between them.
  auto created = simpleUpload(data, path, nullptr, delegate, storedDigest, "@microsoft.graph.conflictBehavior=fail");
  if (!created && created.error().domain() == kOneDriveErrorDomain && created.error().code() == 409) {
    // Callers can test for one code, and the service's own error stays attached beneath it.
    return fail(Error(kOneDriveErrorDomain, ErrorCode::AlreadyExists, fmt::format("{} already exists", path))
                    .withUnderlyingError(created.error()));
  }
  return created;
}

Result<void> OneDrive::simpleUpload(std::span<const std::uint8_t> data, std::string_view path,
                                    DataTransferDelegate* dataTransferDelegate, TargetConnectionDelegate* delegate,
                                    std::optional<ContentDigest>* storedDigest,
                                    std::optional<std::string_view> queryString) {
  // Cleared first, so that a failed upload does not leave a digest from an earlier one.
  if (storedDigest != nullptr) storedDigest->reset();
  VOG_TRY(apiPath, itemAPIPath(path, "content"));
  VOG_TRY(request,
          OneDriveRequest::create("PUT", apiPath, queryString, refreshToken_, delegate_, dataTransferDelegate));
  request.setRequestBody(Bytes(data.begin(), data.end()));
  request.setRequestHeader("application/octet-stream", "Content-Type");
  VOG_TRY(answer, request.dataWithTargetConnectionDelegate(delegate));
  VOG_TRY(item, ProviderJSON::parseObject(answer, kOneDriveErrorDomain, "OneDrive upload answer"));
  // The digest is what the service lists for the stored file, for the caller to compare with its
  // own. It stays empty when the service lists none.
  if (storedDigest != nullptr) *storedDigest = listedDigest(item);
  return {};
}

// Opens an upload session and sends the data in order, one fragment at a time. When a fragment is
// refused, the session is cancelled and a new one starts from byte 0, up to kUploadSessionTries
// sessions. `data` must not be empty, since only the answer to a last fragment ends the upload.
Result<void> OneDrive::sessionUpload(std::span<const std::uint8_t> data, std::string_view path,
                                     DataTransferDelegate* dataTransferDelegate, TargetConnectionDelegate* delegate,
                                     std::optional<ContentDigest>* storedDigest) {
  if (storedDigest != nullptr) storedDigest->reset();
  VOG_TRY(apiPath, itemAPIPath(path, "createUploadSession"));
  std::optional<Error> lastError;
  for (int session = 1; session <= kUploadSessionTries; ++session) {
    nlohmann::json body{{"item", {{"@microsoft.graph.conflictBehavior", "replace"}}}};
    // A failure to open a session ends the upload at once; only failed fragments lead to another
    // round.
    VOG_TRY(created, call("POST", apiPath, std::nullopt, std::move(body), delegate));
    VOG_TRY(uploadURL,
            ProviderJSON::stringMember(created, "uploadUrl", kOneDriveErrorDomain, "OneDrive upload session"));

    bool finished = false;
    // The loop header has no step: the offset moves only once a fragment has been accepted.
    for (std::uint64_t offset = 0; offset < data.size();) {
      // The last fragment takes what is left. With a fragment size of 10 and 25 bytes of data the
      // lengths are 10, 10 and 5.
      const std::uint64_t length = std::min<std::uint64_t>(fragmentSize_, data.size() - offset);
      VOG_TRY(fragment, OneDriveRequest::createPreauthenticated("PUT", uploadURL, dataTransferDelegate));
      fragment.setRequestBody(Bytes(data.begin() + offset, data.begin() + offset + length));
      // The end of a Content-Range is inclusive, hence the minus one: the last of those fragments
      // is "bytes 20-24/25".
      fragment.setRequestHeader(fmt::format("bytes {}-{}/{}", offset, offset + length - 1, data.size()),
                                "Content-Range");
      auto answer = fragment.dataWithTargetConnectionDelegate(delegate);
      if (!answer) {
        // Kept beyond the loop, where it decides whether a new session is worth opening and is
        // returned when the tries run out.
        lastError = answer.error();
        break;
      }
      offset += length;
      if (offset == data.size()) {
        // The last fragment commits the file; its answer is the new item.
        VOG_TRY(item, ProviderJSON::parseObject(*answer, kOneDriveErrorDomain, "OneDrive upload answer"));
        if (storedDigest != nullptr) *storedDigest = listedDigest(item);
        finished = true;
      }
    }
    if (finished) return {};

    // Whatever the session holds is dropped; the next one starts at byte 0.
    if (auto cancel = OneDriveRequest::createPreauthenticated("DELETE", uploadURL, nullptr); cancel) {
      // Sent without the caller's delegate, and a failure is only logged, because the outcome of
      // the upload rests on `lastError` alone.
      if (auto cancelled = cancel->dataWithTargetConnectionDelegate(nullptr); !cancelled)
        LogDebug("cancelling the upload session of {} failed: {}", path, cancelled.error().description());
    }
    // Only the service's own refusals warrant a new session; a stop request
    // or a lost connection the job gave up on ends the upload.
    if (lastError->domain() != kOneDriveErrorDomain) return fail(*lastError);
    LogWarn("upload session of {} failed ({}); starting again from the beginning", path, lastError->description());
  }
  // Reached only after a fragment failed in each session, so `lastError` holds a value here.
  return fail(*lastError);
}

// A missing item has size 0, as has one whose metadata gives no size, so 0 does not prove that the
// item exists.
Result<std::uint64_t> OneDrive::sizeOfItemAtPath(std::string_view path, TargetConnectionDelegate* delegate) {
  LogDetail("getting size of OneDrive item {}", path);
  std::uint64_t size = 0;
  if (StringExtra::stringByDeletingTrailingSlash(path) == "/") {
    // Asked for directly, because fileExistsAtPath answers for the root without filling in a size.
    VOG_TRY(item, itemAtPath("/", delegate));
    return ProviderJSON::optionalUInt64(item, "size").value_or(0);
  }
  VOG_TRY(exists, fileExistsAtPath(path, nullptr, &size, nullptr, delegate));
  if (!exists) {
    LogDebug("path {} does not exist; returning size = 0", path);
    return 0;
  }
  // A folder item's size is the total of everything below it.
  return size;
}

// Reports every file at or below the path to the receiver. A path that names a file gives that one
// object, folders are walked but not reported themselves, and a missing path gives nothing and
// succeeds.
Result<void> OneDrive::listObjectsAtPath(std::string_view rawPath, ObjectReceiver& receiver,
                                         TargetConnectionDelegate* delegate) {
  LogDetail("getting OneDrive objects at {}", rawPath);
  const std::string path = StringExtra::stringByDeletingTrailingSlash(rawPath);
  // The root is known to be a folder, which saves a request.
  if (path != "/") {
    auto item = itemAtPath(path, delegate);
    if (!item) return isOneDriveNotFound(item.error()) ? Result<void>() : fail(item.error());
    if (!isOneDriveFolder(*item)) {
      // An item without a usable date or size is still reported, with a default Date or 0, so that
      // one odd item does not end the listing.
      return receiver.receiveObjectMetadata(
          ObjectMetadata(path, itemDate(*item).value_or(Date()),
                         static_cast<std::int64_t>(ProviderJSON::optionalUInt64(*item, "size").value_or(0)), "STANDARD",
                         ProviderJSON::optionalString(*item, "id"), listedDigest(*item)));
    }
  }
  // Depth first; only the folders still to visit are held.
  std::vector<std::string> folders{path};
  while (!folders.empty()) {
    // Moved out before the pop, not kept as a reference: the visitor below adds to `folders` while
    // this folder is being listed, which may move the vector's storage.
    const std::string folder = std::move(folders.back());
    folders.pop_back();
    auto listed = forEachChild(
        folder,
        [&](const nlohmann::json& item) -> Result<void> {
          std::string child = SlashPath::child(folder, *ProviderJSON::optionalString(item, "name"));
          if (isOneDriveFolder(item)) {
            // Visited after the current folder is done, last added first: if "/a" holds the file x
            // and then the folders b and c, "/a/x" is reported, then everything in "/a/c", then
            // "/a/b".
            folders.push_back(std::move(child));
            return {};
          }
          return receiver.receiveObjectMetadata(
              ObjectMetadata(std::move(child), itemDate(item).value_or(Date()),
                             static_cast<std::int64_t>(ProviderJSON::optionalUInt64(item, "size").value_or(0)),
                             "STANDARD", ProviderJSON::optionalString(item, "id"), listedDigest(item)));
        },
        delegate);
    // A folder removed since its parent was listed holds nothing any more.
    if (!listed && !isOneDriveNotFound(listed.error())) return fail(listed.error());
  }
  return {};
}

// Collects through the full recursive listing, so it follows the same rules: files only, and no
// error for a missing path. If the listing fails, the paths gathered so far are dropped.
Result<std::vector<std::string>> OneDrive::pathsOfObjectsAtPath(std::string_view path,
                                                                TargetConnectionDelegate* delegate) {
  LogDetail("getting paths of OneDrive objects at {}", path);
  PathReceiver receiver;
  VOG_TRYV(listObjectsAtPath(path, receiver, delegate));
  return receiver.takePaths();
}

// The path is ignored, because the quota belongs to the drive as a whole.
Result<std::uint64_t> OneDrive::freeBytesAtPath(std::string_view, TargetConnectionDelegate* delegate) {
  LogDetail("getting OneDrive free space");
  VOG_TRY(drive, call("GET", "/me/drive", std::nullopt, std::nullopt, delegate));
  const nlohmann::json* quota = ProviderJSON::optionalObject(drive, "quota");
  if (quota == nullptr) return fail(oneDriveError("OneDrive drive information has no quota"));
  // A missing number is an error and not 0, so that an unknown amount is not taken for a full
  // drive.
  VOG_TRY(remaining, ProviderJSON::uint64Member(*quota, "remaining", kOneDriveErrorDomain, "OneDrive quota"));
  LogDebug("available bytes in OneDrive account: {}", remaining);
  return remaining;
}

}  // namespace vog
