/*
 * Carries out file-system operations on absolute slash paths as Dropbox HTTP calls. Paths pass
 * through apiPath first; metadata work then goes through rpc, which posts JSON and expects a JSON
 * object back, while file bytes go through contentCall, which moves the argument into a header.
 * Larger operations rest on smaller ones: forEachEntry pages through one folder, listObjectsAtPath
 * walks a tree with it, and sizes and path lists are gathered from that walk. Failures are told
 * apart by error domain, code and the service's summary text, which decides whether a missing item
 * or a conflict is a failure or an expected outcome.
 */
#include "destinations/dropbox/Dropbox.h"

#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "destinations/ProviderJSON.h"
#include "destinations/dropbox/DropboxErrorResult.h"
#include "destinations/dropbox/DropboxRequest.h"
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

Error dropboxError(std::string text) { return Error(kDropboxErrorDomain, ErrorCode::General, text); }

bool isDropboxNotFound(const Error& e) { return e.domain() == kDropboxErrorDomain && e.code() == ErrorCode::NotFound; }

// Errors from other domains, and those without a summary, give an empty string, so the prefix
// tests on conflict summaries simply fail for them.
std::string summaryOf(const Error& e) {
  return e.domain() == kDropboxErrorDomain ? e.userInfoString(DropboxErrorResult::kErrorSummaryKey).value_or("") : "";
}

std::string tagOf(const nlohmann::json& entry) { return ProviderJSON::optionalString(entry, ".tag").value_or(""); }

// The client's own modification time wins; the server's is used when the first is missing or does
// not parse. Folder entries carry neither, so nullopt is an ordinary result for them.
std::optional<Date> entryDate(const nlohmann::json& entry) {
  for (const char* key : {"client_modified", "server_modified"}) {
    auto text = ProviderJSON::optionalString(entry, key);
    if (text) {
      if (auto date = ProviderJSON::dateFromISO8601(*text)) return date;
    }
  }
  return std::nullopt;
}

// The service wants the argument header in ASCII: everything else escaped.
std::string headerArgument(const nlohmann::json& argument) {
  return argument.dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
}

}  // namespace

std::string Dropbox::errorDomain() { return std::string(kDropboxErrorDomain); }

Dropbox::Dropbox(std::string targetUUID, std::string refreshToken, DropboxDelegate& delegate)
    : targetUUID_(std::move(targetUUID)), refreshToken_(std::move(refreshToken)), delegate_(delegate) {}

// Data longer than the first limit goes up in a session, cut into pieces of the second. With
// limits of 10 and 4, a write of 11 bytes is sent as 4, 4 and 3.
void Dropbox::setUploadLimitsForTesting(std::uint64_t singleUploadLimit, std::uint64_t fragmentSize) {
  singleUploadLimit_ = singleUploadLimit;
  fragmentSize_ = fragmentSize;
}

// Produces the form the service expects: the root becomes an empty string, so callers test
// p.empty() to recognise it, and other paths keep their leading slash but lose a trailing one.
// Relative paths are refused.
Result<std::string> Dropbox::apiPath(std::string_view path) {
  if (!path.starts_with("/")) return fail(dropboxError(fmt::format("path must begin with /: {}", path)));
  std::string trimmed = StringExtra::stringByDeletingTrailingSlash(path);
  if (trimmed == "/") return std::string();
  std::string_view rest = std::string_view(trimmed).substr(1);
  // Walks the components one at a time. "/a//b" gives "a" and then an empty component, which
  // fails, as "." and ".." do; the service would otherwise receive a path that names no definite
  // item.
  while (true) {
    std::size_t slash = rest.find('/');
    std::string_view component = rest.substr(0, slash);
    if (component.empty() || component == "." || component == "..")
      return fail(dropboxError(fmt::format("invalid Dropbox path {}", path)));
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  return trimmed;
}

// Each call makes its own request, so no header or body carries over from an earlier one. An
// answer that is not a JSON object is reported as a Dropbox error naming the endpoint.
Result<nlohmann::json> Dropbox::rpc(std::string_view endpoint, const nlohmann::json& argument,
                                    TargetConnectionDelegate* delegate) {
  VOG_TRY(request, DropboxRequest::create("POST", fmt::format("{}/2/{}", DropboxRequest::kAPIHost, endpoint),
                                          refreshToken_, delegate_, nullptr));
  // Non-ASCII characters stay as UTF-8 here, because this text travels in the body and not in a
  // header.
  std::string text = argument.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  request.setRequestBody(Bytes(text.begin(), text.end()));
  request.setRequestHeader("application/json", "Content-Type");
  VOG_TRY(data, request.dataWithTargetConnectionDelegate(delegate));
  return ProviderJSON::parseObject(data, kDropboxErrorDomain, fmt::format("Dropbox {}", endpoint));
}

// The body is the raw file content, so the JSON argument has to travel in the Dropbox-API-Arg
// header. For a download the roles turn round: the answer body is the file and its metadata comes
// back in a header, which the caller can ask for through apiResult.
Result<Bytes> Dropbox::contentCall(std::string_view endpoint, const nlohmann::json& argument,
                                   std::span<const std::uint8_t> body, DataTransferDelegate* dataTransferDelegate,
                                   TargetConnectionDelegate* delegate, std::optional<std::string>* apiResult) {
  VOG_TRY(request, DropboxRequest::create("POST", fmt::format("{}/2/{}", DropboxRequest::kContentHost, endpoint),
                                          refreshToken_, delegate_, dataTransferDelegate));
  request.setRequestHeader(headerArgument(argument), "Dropbox-API-Arg");
  // Downloads carry no body and, as the service asks, no content type.
  if (endpoint != "files/download") request.setRequestHeader("application/octet-stream", "Content-Type");
  // The bytes are copied into the request, so an upload takes up memory twice while it is being
  // sent.
  request.setRequestBody(Bytes(body.begin(), body.end()));
  request.setMaximumResponseLength(kMaximumFileLength);
  VOG_TRY(data, request.dataWithTargetConnectionDelegate(delegate));
  // Written only after a successful call; a failure has already returned and leaves the caller's
  // value as it was.
  if (apiResult != nullptr) *apiResult = request.responseHeaderForKey("Dropbox-API-Result");
  return data;
}

// A missing item is the result false, not an error; errors are kept for calls that could not
// settle the question. The output pointers may be null, and they are left untouched when the item
// does not exist.
Result<bool> Dropbox::fileExistsAtPath(std::string_view path, bool* isDirectory, std::uint64_t* dataSize,
                                       std::optional<Date>* lastModifiedDate, TargetConnectionDelegate* delegate) {
  VOG_TRY(p, apiPath(path));
  // The root is answered without a request, since the service has no metadata for it. Only
  // isDirectory is written in this case, so callers must initialise the size and date themselves.
  if (p.empty()) {
    LogDebug("{} exists", path);
    if (isDirectory) *isDirectory = true;
    return true;
  }
  LogDetail("getting metadata for Dropbox file {}", path);
  auto entry = rpc("files/get_metadata", {{"path", p}}, delegate);
  if (!entry) {
    if (isDropboxNotFound(entry.error())) {
      LogDebug("{} does not exist", path);
      return false;
    }
    return fail(entry.error());
  }
  const std::string tag = tagOf(*entry);
  if (tag == "deleted") {
    LogDebug("{} exists but is deleted", path);
    return false;
  }
  if (tag != "file" && tag != "folder")
    return fail(dropboxError(fmt::format("unknown Dropbox item kind for {}", path)));
  if (isDirectory) *isDirectory = tag == "folder";
  // Folders have no size member and therefore report 0; sizeOfItemAtPath adds up their contents
  // separately.
  if (dataSize) *dataSize = ProviderJSON::optionalUInt64(*entry, "size").value_or(0);
  if (lastModifiedDate) {
    *lastModifiedDate = entryDate(*entry);
    if (!*lastModifiedDate && tag == "file") LogError("failed to parse date {}", entry->value("client_modified", ""));
  }
  return true;
}

// Visits the direct children of one folder, page by page, without holding more than one page. An
// error from the visitor stops the listing and is returned as it is, so entries already visited
// are not undone.
Result<void> Dropbox::forEachEntry(std::string_view path, const EntryVisitor& visit,
                                   TargetConnectionDelegate* delegate) {
  VOG_TRY(p, apiPath(path));
  auto page = rpc("files/list_folder", {{"path", p}, {"recursive", false}, {"limit", pageSize_}}, delegate);
  std::set<std::string> cursorsSeen;
  while (true) {
    if (!page) return fail(page.error());
    const nlohmann::json* entries = ProviderJSON::optionalArray(*page, "entries");
    if (entries == nullptr) return fail(dropboxError(fmt::format("Dropbox listing of {} has no entries", path)));
    for (const auto& entry : *entries) {
      // Checking the name here is what lets the visitors dereference it without a test of their
      // own.
      if (!entry.is_object() || !ProviderJSON::optionalString(entry, "name")) {
        return fail(dropboxError(fmt::format("Dropbox listing of {} has an entry without a name", path)));
      }
      if (tagOf(entry) == "deleted") continue;
      VOG_TRYV(visit(entry));
    }
    auto more = page->find("has_more");
    if (more == page->end() || !more->is_boolean() || !more->get<bool>()) return {};
    VOG_TRY(cursor, ProviderJSON::stringMember(*page, "cursor", kDropboxErrorDomain, "Dropbox listing"));
    // A cursor seen before would lead through the same pages again without end, so the listing
    // fails instead.
    if (!cursorsSeen.insert(cursor).second) {
      return fail(dropboxError(fmt::format("the Dropbox listing of {} repeated a cursor", path)));
    }
    // A failure of this call is picked up at the top of the loop, in the same place as a failure
    // of the first page.
    page = rpc("files/list_folder/continue", {{"cursor", cursor}}, delegate);
  }
}

Result<std::vector<std::string>> Dropbox::contentsOfDirectoryAtPath(std::string_view path,
                                                                    TargetConnectionDelegate* delegate) {
  std::vector<std::string> names;
  auto listed = forEachEntry(
      path,
      [&](const nlohmann::json& entry) -> Result<void> {
        names.push_back(*ProviderJSON::optionalString(entry, "name"));
        return {};
      },
      delegate);
  if (!listed) {
    // A folder that does not exist reads as an empty one. Any other failure discards the names
    // collected so far, so a partial list is not mistaken for a full one.
    if (isDropboxNotFound(listed.error())) return std::vector<std::string>();
    return fail(listed.error());
  }
  return names;
}

// Looks before it creates, so an existing folder is success and an existing file is an error.
// Without withIntermediateDirectories the parent is not examined and the service decides what
// happens.
Result<void> Dropbox::createDirectoryAtPath(std::string_view rawPath, bool withIntermediateDirectories,
                                            TargetConnectionDelegate* delegate) {
  VOG_TRY(p, apiPath(rawPath));
  if (p.empty()) return {};
  bool isDirectory = false;
  VOG_TRY(exists, fileExistsAtPath(p, &isDirectory, nullptr, nullptr, delegate));
  if (exists) {
    if (isDirectory) return {};
    return fail(dropboxError(fmt::format("{} exists and is not a directory", p)));
  }
  if (withIntermediateDirectories) {
    const std::string parent = SlashPath::parent(p);
    bool parentIsDirectory = false;
    VOG_TRY(parentExists, fileExistsAtPath(parent, &parentIsDirectory, nullptr, nullptr, delegate));
    if (parentExists && !parentIsDirectory)
      return fail(dropboxError(fmt::format("{} exists and is not a directory", parent)));
    if (!parentExists) {
      // Each recursion goes one level up. For "/a/b/c" with nothing present, "/a" is created
      // first, then "/a/b", then the folder itself; the climb ends at the root, which
      // fileExistsAtPath reports as a directory without asking.
      VOG_TRYV(createDirectoryAtPath(parent, true, delegate));
    }
  }
  LogDetail("creating Dropbox folder {}", p);
  auto created = rpc("files/create_folder_v2", {{"path", p}, {"autorename", false}}, delegate);
  // Another client may have made the folder after the check above, which is as good as having made
  // it here. A conflict with a file has a different summary and remains an error.
  if (!created && summaryOf(created.error()).starts_with("path/conflict/folder")) return {};
  if (!created) return fail(created.error());
  return {};
}

// Deleting a folder takes its contents with it, which is why the root is refused. An item that is
// already gone counts as deleted, so a repeated call succeeds.
Result<void> Dropbox::removeItemAtPath(std::string_view path, TargetConnectionDelegate* delegate) {
  VOG_TRY(p, apiPath(path));
  if (p.empty()) return fail(dropboxError("cannot delete root folder"));
  LogDetail("deleting Dropbox item {}", p);
  auto deleted = rpc("files/delete_v2", {{"path", p}}, delegate);
  if (!deleted && !isDropboxNotFound(deleted.error())) return fail(deleted.error());
  return {};
}

Result<void> Dropbox::moveItemAtPath(std::string_view fromPath, std::string_view toPath,
                                     TargetConnectionDelegate* delegate) {
  VOG_TRY(from, apiPath(fromPath));
  VOG_TRY(to, apiPath(toPath));
  if (from.empty() || to.empty()) return fail(dropboxError("cannot move the root folder"));
  LogDetail("moving Dropbox item {} to {}", from, to);
  const nlohmann::json argument{{"from_path", from}, {"to_path", to}, {"autorename", false}};
  auto moved = rpc("files/move_v2", argument, delegate);
  if (!moved && summaryOf(moved.error()).starts_with("to/conflict")) {
    // Replace what is in the way, as a rename on a file system would.
    VOG_TRYV(removeItemAtPath(to, delegate));
    // Tried once more only. If something else has taken the destination in the meantime, that
    // conflict goes to the caller.
    moved = rpc("files/move_v2", argument, delegate);
  }
  if (!moved) return fail(moved.error());
  return {};
}

// With checked set, the bytes are compared with the hash in the answer's header, and a mismatch
// returns an error in place of the data. digestMatched separates verified data from data that came
// without a usable hash, since both are returned as success.
Result<Bytes> Dropbox::contentsOfFileAtPath(std::string_view path, DataTransferDelegate* dataTransferDelegate,
                                            TargetConnectionDelegate* delegate, bool checked, bool* digestMatched) {
  if (digestMatched != nullptr) *digestMatched = false;
  VOG_TRY(p, apiPath(path));
  LogDetail("getting Dropbox file {}", p);
  if (!checked) return contentCall("files/download", {{"path", p}}, {}, dataTransferDelegate, delegate);
  std::optional<std::string> result;
  VOG_TRY(data, contentCall("files/download", {{"path", p}}, {}, dataTransferDelegate, delegate, &result));
  // The answer's metadata carries the documented block hash of the bytes.
  if (result) {
    // Parsing without exceptions turns malformed text into a value that is not an object, so a bad
    // header skips the check and does not fail the download.
    const nlohmann::json metadata = nlohmann::json::parse(*result, nullptr, false);
    if (metadata.is_object()) {
      if (auto digest = ContentDigest::fromHex(ContentDigest::Kind::BlockSHA256,
                                               ProviderJSON::stringOrEmpty(metadata, "content_hash"), "content_hash")) {
        VOG_TRYV(digest->check(data, path));
        if (digestMatched != nullptr) *digestMatched = true;
      }
    }
  }
  return data;
}

// A digest made earlier is used as it stands, without comparing it with the data, to save a second
// pass over the bytes. It must therefore be the block hash of exactly these bytes.
Result<std::string> Dropbox::contentHashOf(std::span<const std::uint8_t> data, const std::optional<Bytes>& made) {
  if (made) return StringExtra::hexStringWithData(*made);
  VOG_TRY(hash, ContentDigest::digestOf(ContentDigest::Kind::BlockSHA256, data));
  return StringExtra::hexStringWithData(hash);
}

std::optional<ContentDigest> Dropbox::listedContentHash(const nlohmann::json& metadata) {
  if (!metadata.is_object()) return std::nullopt;
  return ContentDigest::fromHex(ContentDigest::Kind::BlockSHA256, ProviderJSON::stringOrEmpty(metadata, "content_hash"),
                                "content_hash");
}

Result<void> Dropbox::writeData(std::span<const std::uint8_t> data, std::string_view, std::string_view path,
                                DataTransferDelegate* dataTransferDelegate, TargetConnectionDelegate* delegate,
                                std::optional<ContentDigest>* storedDigest, std::optional<Bytes> contentHash) {
  // Cleared before anything can fail, so a digest left from an earlier call is not taken for the
  // result of this one.
  if (storedDigest != nullptr) storedDigest->reset();
  VOG_TRY(p, apiPath(path));
  if (p.empty()) return fail(dropboxError("cannot write the root folder"));
  LogDetail("putting Dropbox file {} ({} bytes)", p, data.size());
  // The ready-made hash is not passed on, because it covers the whole file while a session needs
  // one for each piece.
  if (data.size() > singleUploadLimit_) return sessionUpload(data, p, dataTransferDelegate, delegate, storedDigest);
  VOG_TRY(hash, contentHashOf(data, contentHash));
  const nlohmann::json argument{
      {"path", p}, {"mode", "overwrite"}, {"autorename", false}, {"mute", true}, {"content_hash", hash}};
  VOG_TRY(answer, contentCall("files/upload", argument, data, dataTransferDelegate, delegate));
  VOG_TRY(metadata, ProviderJSON::parseObject(answer, kDropboxErrorDomain, "Dropbox upload"));
  // This is the hash the service reports for what it stored, not the one computed here, so a
  // caller can compare the two.
  if (storedDigest != nullptr) *storedDigest = listedContentHash(metadata);
  return {};
}

// Differs from writeData in its mode: "add" without renaming makes the service refuse a
// conflicting path, where "overwrite" would replace the file.
Result<void> Dropbox::createData(std::span<const std::uint8_t> data, std::string_view path,
                                 TargetConnectionDelegate* delegate, std::optional<ContentDigest>* storedDigest,
                                 std::optional<Bytes> contentHash) {
  if (storedDigest != nullptr) storedDigest->reset();
  VOG_TRY(p, apiPath(path));
  if (p.empty()) return fail(dropboxError("cannot write the root folder"));
  // There is no fallback to sessionUpload, because its commit overwrites and would break the
  // promise to create only.
  if (data.size() > singleUploadLimit_) return fail(dropboxError(fmt::format("{} is too large to create at once", p)));
  LogDetail("creating Dropbox file {} ({} bytes)", p, data.size());
  VOG_TRY(hash, contentHashOf(data, contentHash));
  const nlohmann::json argument{
      {"path", p}, {"mode", "add"}, {"autorename", false}, {"mute", true}, {"content_hash", hash}};
  auto answer = contentCall("files/upload", argument, data, nullptr, delegate);
  if (!answer) {
    // Gives the conflict a code of its own, so callers can recognise it without reading summary
    // text; the service's answer stays attached as the underlying error.
    if (summaryOf(answer.error()).starts_with("path/conflict")) {
      return fail(Error(kDropboxErrorDomain, ErrorCode::AlreadyExists, fmt::format("{} already exists", p))
                      .withUnderlyingError(answer.error()));
    }
    return fail(answer.error());
  }
  VOG_TRY(metadata, ProviderJSON::parseObject(*answer, kDropboxErrorDomain, "Dropbox upload"));
  if (storedDigest != nullptr) *storedDigest = listedContentHash(metadata);
  return {};
}

// Sends the data as start, append and finish calls, and the file appears at its path only with the
// finish. A refused append or finish abandons the session and begins a new one at offset 0, up to
// kUploadSessionTries times.
Result<void> Dropbox::sessionUpload(std::span<const std::uint8_t> data, const std::string& path,
                                    DataTransferDelegate* dataTransferDelegate, TargetConnectionDelegate* delegate,
                                    std::optional<ContentDigest>* storedDigest) {
  std::optional<Error> lastError;
  for (int session = 1; session <= kUploadSessionTries; ++session) {
    // Each call carries the hash of its own bytes.
    const std::uint64_t first = std::min<std::uint64_t>(fragmentSize_, data.size());
    VOG_TRY(firstHash, contentHashOf(data.first(first)));
    // A failed start returns from the method at once; only append and finish failures reach the
    // retry decision at the end of the loop.
    VOG_TRY(started, contentCall("files/upload_session/start", {{"close", false}, {"content_hash", firstHash}},
                                 data.first(first), dataTransferDelegate, delegate));
    VOG_TRY(answer, ProviderJSON::parseObject(started, kDropboxErrorDomain, "Dropbox upload session"));
    VOG_TRY(sessionID, ProviderJSON::stringMember(answer, "session_id", kDropboxErrorDomain, "Dropbox upload session"));

    std::uint64_t offset = first;
    Result<Bytes> step = Bytes();
    // The strict comparison leaves the last piece, even a full one, for the finishing call. With
    // fragments of 4, 12 bytes go as start 4, append 4, finish 4; 3 bytes go as start 3 and an
    // empty finish.
    while (step && data.size() - offset > fragmentSize_) {
      const auto fragment = data.subspan(offset, fragmentSize_);
      VOG_TRY(hash, contentHashOf(fragment));
      step = contentCall(
          "files/upload_session/append_v2",
          {{"cursor", {{"session_id", sessionID}, {"offset", offset}}}, {"close", false}, {"content_hash", hash}},
          fragment, dataTransferDelegate, delegate);
      // The offset must equal what the session has already received, so it advances only after an
      // accepted piece.
      if (step) offset += fragmentSize_;
    }
    if (step) {
      // The finishing call carries the rest and commits the file in one go.
      VOG_TRY(hash, contentHashOf(data.subspan(offset)));
      const nlohmann::json argument{
          {"cursor", {{"session_id", sessionID}, {"offset", offset}}},
          {"commit", {{"path", path}, {"mode", "overwrite"}, {"autorename", false}, {"mute", true}}},
          {"content_hash", hash}};
      step = contentCall("files/upload_session/finish", argument, data.subspan(offset), dataTransferDelegate,
                         delegate);
      if (step) {
        // The file is committed by now, so an unreadable answer returns its error directly and
        // does not start another session.
        VOG_TRY(metadata, ProviderJSON::parseObject(*step, kDropboxErrorDomain, "Dropbox upload"));
        if (storedDigest != nullptr) *storedDigest = listedContentHash(metadata);
        return {};
      }
    }
    lastError = step.error();
    // An unfinished session is never committed; the service drops it.
    // Only the service's own refusals warrant a new session; a stop request
    // or a lost connection the job gave up on ends the upload.
    if (lastError->domain() != kDropboxErrorDomain || lastError->code() == ErrorCode::AccessRevoked)
      return fail(*lastError);
    LogWarn("upload session of {} failed ({}); starting again from the beginning", path, lastError->description());
  }
  // Reached when the last permitted session was refused too; the error of that session is the one
  // reported.
  return fail(*lastError);
}

Result<std::uint64_t> Dropbox::sizeOfItemAtPath(std::string_view path, TargetConnectionDelegate* delegate) {
  bool isDirectory = false;
  std::uint64_t size = 0;
  VOG_TRY(exists, fileExistsAtPath(path, &isDirectory, &size, nullptr, delegate));
  if (!exists) {
    LogDebug("path {} does not exist; returning size = 0", path);
    return 0;
  }
  if (!isDirectory) return size;
  std::uint64_t total = 0;
  // Adds up sizes as the walk delivers them, so the tree's metadata is not collected first. Files
  // of 3 and 5 bytes in different subfolders give 8.
  class SizeReceiver final : public ObjectReceiver {
   public:
    explicit SizeReceiver(std::uint64_t& total) : total_(total) {}
    Result<void> receiveObjectMetadata(const ObjectMetadata& m) override {
      total_ += static_cast<std::uint64_t>(m.size());
      return {};
    }

   private:
    std::uint64_t& total_;
  } receiver(total);
  VOG_TRYV(listObjectsAtPath(path, receiver, delegate));
  return total;
}

// Reports files only, at any depth below the path. A missing path is an empty listing, and a path
// that is itself a file yields one record. A receiver's error normally ends the walk.
Result<void> Dropbox::listObjectsAtPath(std::string_view rawPath, ObjectReceiver& receiver,
                                        TargetConnectionDelegate* delegate) {
  VOG_TRY(p, apiPath(rawPath));
  // The walk needs "/" to build child paths, whereas the service wants an empty string;
  // forEachEntry converts it back through apiPath.
  const std::string path = p.empty() ? std::string("/") : p;
  if (path != "/") {
    auto entry = rpc("files/get_metadata", {{"path", p}}, delegate);
    if (!entry) return isDropboxNotFound(entry.error()) ? Result<void>() : fail(entry.error());
    if (tagOf(*entry) == "file") {
      return receiver.receiveObjectMetadata(
          ObjectMetadata(path, entryDate(*entry).value_or(Date()),
                         static_cast<std::int64_t>(ProviderJSON::optionalUInt64(*entry, "size").value_or(0)),
                         "STANDARD", std::nullopt, listedContentHash(*entry)));
    }
    if (tagOf(*entry) != "folder") return {};
  }
  // Depth first; only the folders still to visit are held.
  std::vector<std::string> folders{path};
  // The vector serves as a stack: if the root lists folders a and then b, b is visited first,
  // together with everything below it.
  while (!folders.empty()) {
    // The name is moved out before the pop because the visitor appends to the same vector, which
    // may reallocate while this folder is being listed.
    const std::string folder = std::move(folders.back());
    folders.pop_back();
    auto listed = forEachEntry(
        folder,
        [&](const nlohmann::json& entry) -> Result<void> {
          std::string child = SlashPath::child(folder, *ProviderJSON::optionalString(entry, "name"));
          const std::string tag = tagOf(entry);
          if (tag == "folder") {
            folders.push_back(std::move(child));
            return {};
          }
          if (tag != "file") return {};
          // A missing date becomes a default Date and a missing size 0, so incomplete metadata
          // does not drop the file from the listing.
          return receiver.receiveObjectMetadata(
              ObjectMetadata(std::move(child), entryDate(entry).value_or(Date()),
                             static_cast<std::int64_t>(ProviderJSON::optionalUInt64(entry, "size").value_or(0)),
                             "STANDARD", std::nullopt, listedContentHash(entry)));
        },
        delegate);
    // A folder removed since its parent was listed holds nothing any more.
    if (!listed && !isDropboxNotFound(listed.error())) return fail(listed.error());
  }
  return {};
}

Result<std::vector<std::string>> Dropbox::pathsOfObjectsAtPath(std::string_view path,
                                                               TargetConnectionDelegate* delegate) {
  PathReceiver receiver;
  VOG_TRYV(listObjectsAtPath(path, receiver, delegate));
  return receiver.takePaths();
}

// The path is ignored, since the figures apply to the account and not to a folder.
Result<std::uint64_t> Dropbox::freeBytesAtPath(std::string_view, TargetConnectionDelegate* delegate) {
  // The null argument is sent as the JSON text "null", as this endpoint takes no parameters.
  VOG_TRY(usage, rpc("users/get_space_usage", nullptr, delegate));
  VOG_TRY(used, ProviderJSON::uint64Member(usage, "used", kDropboxErrorDomain, "Dropbox space usage"));
  const nlohmann::json* allocation = ProviderJSON::optionalObject(usage, "allocation");
  auto allocated = allocation ? ProviderJSON::optionalUInt64(*allocation, "allocated") : std::nullopt;
  if (!allocated) return fail(dropboxError("Dropbox space usage has no allocation"));
  // Both values are unsigned, so an account over its quota needs this test: 100 allocated and 120
  // used gives 0, where plain subtraction would wrap to a huge number.
  const std::uint64_t free = *allocated > used ? *allocated - used : 0;
  LogDetail("Dropbox usage: used={} allocated={}; free={}", used, *allocated, free);
  return free;
}

}  // namespace vog
