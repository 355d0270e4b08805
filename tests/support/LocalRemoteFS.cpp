/*
 * Keeps a destination as plain files under root_ and answers the remote file system calls from
 * them, while tests count the calls and bend their results. An operation first passes enter(),
 * which runs a planned action, counts the call and may fail it; only then is its path mapped into
 * root_, so calls refused for a bad path are counted too. Cold marks, further copies and prepared
 * answers live in memory only. mutex_ guards that state and is released before callbacks or other
 * operations run, since those may take it again.
 */
#include "support/LocalRemoteFS.h"

#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <iterator>

#include <fmt/format.h>

#include "groundwork/remote/ContentDigest.h"
#include "groundwork/shared/StringExtra.h"
#include "groundwork/shared/Try.h"

namespace vog::test {
namespace {

namespace fs = std::filesystem;

// Empty parts are dropped, so "/a//b/" gives "a" and "b", and "" or "/" gives nothing. The loop
// may run once with pos at the end, where slash equals pos and no part is added. The views point
// into path, which has to outlive them.
std::vector<std::string_view> componentsOf(std::string_view path) {
  std::vector<std::string_view> parts;
  std::size_t pos = 0;
  while (pos <= path.size()) {
    std::size_t slash = path.find('/', pos);
    if (slash == std::string_view::npos) slash = path.size();
    if (slash > pos) parts.push_back(path.substr(pos, slash - pos));
    pos = slash + 1;
  }
  return parts;
}

// Cuts to whole milliseconds: 5 s and 250999999 ns become 5000 + 250 = 5250.
Date modificationDate(const struct stat& st) {
  return Date::fromMillis(static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000);
}

Error notFound(std::string_view path) {
  return Error(LocalRemoteFS::kErrorDomain, ErrorCode::NotFound, fmt::format("{} not found", path));
}

// A missing file gets the same NotFound error whichever call met it, so callers can test for one
// code; other failures keep their errno value in the Unix domain.
Error fileSystemError(const std::error_code& ec, std::string_view what, std::string_view path) {
  if (ec == std::errc::no_such_file_or_directory) return notFound(path);
  return Error(kUnixErrorDomain, ec.value(), fmt::format("{} {}: {}", what, path, ec.message()));
}

}  // namespace

std::string_view LocalRemoteFS::nameOf(Operation op) {
  // Indexed by the value of the operation, so the names have to stay in the order of the Operation
  // enum.
  static constexpr std::string_view kNames[] = {
      "updateFingerprint", "fileExistsIsDirectory", "fileExists",       "contentsOfDirectory", "contentsOfFile",
      "writeData",         "removeItem",            "createDirectory",  "sizeOfItem",          "listObjects",
      "pathsOfObjects",    "isObjectRestored",      "restoreObject",    "freeBytes",           "createData"};
  return kNames[static_cast<std::size_t>(op)];
}

LocalRemoteFS::LocalRemoteFS(fs::path root) : root_(std::move(root)) {}

// Answers an empty path when the folder cannot be made, which callers have to check. The folder
// lies under root_ because rename() and link() work only within one file system.
fs::path LocalRemoteFS::temporaryFor(const fs::path& local, std::string_view suffix) const {
  // Beside no stored file: a writer killed between its write and its rename
  // leaves the temporary where no listing of the destination's folders finds
  // it, as a server's upload cut short is no object.
  const fs::path folder = root_ / kPartialFolder;
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return {};
  fs::path temporary = folder / local.filename();
  temporary += suffix;
  return temporary;
}

// Refuses "." and ".." instead of resolving them, so that no path climbs out of root_ by its
// spelling. A NUL is refused because the system calls below would end the name there. "/" has no
// parts and gives root_ itself.
Result<fs::path> LocalRemoteFS::localPathForPath(std::string_view path) const {
  if (!path.starts_with('/') || path.find('\0') != std::string_view::npos)
    return fail(kErrorDomain, -1, fmt::format("invalid destination path '{}'", path));
  fs::path local = root_;
  for (std::string_view part : componentsOf(path)) {
    if (part == "." || part == "..")
      return fail(kErrorDomain, -1, fmt::format("destination path '{}' leaves the destination folder", path));
    local /= fs::path(std::string(part));
  }
  return local;
}

// Gives one key for the different spellings of a path, "/a//b/" and "/a/b" alike, and "/" for an
// empty one. The maps and sets by path are keyed with it, so lookups have to go through it as
// well.
std::string LocalRemoteFS::normalized(std::string_view path) const {
  std::string out;
  for (std::string_view part : componentsOf(path)) {
    out += '/';
    out += part;
  }
  return out.empty() ? "/" : out;
}

std::uint64_t LocalRemoteFS::callCount(Operation op) const {
  std::lock_guard lock(mutex_);
  return counts_[static_cast<std::size_t>(op)];
}

std::uint64_t LocalRemoteFS::totalCallCount() const {
  std::lock_guard lock(mutex_);
  std::uint64_t total = 0;
  for (auto c : counts_) total += c;
  return total;
}

void LocalRemoteFS::resetCallCounts() {
  std::lock_guard lock(mutex_);
  counts_.fill(0);
}

// Calls are numbered from 1 since the last resetCallCounts(): after two calls, n = 3 hits the next
// one. A number already passed does not fire until the counts are reset and reach it again.
// emplace keeps the first fault when the same call is given two.
void LocalRemoteFS::failCall(Operation op, std::uint64_t n, Error error) {
  std::lock_guard lock(mutex_);
  faults_.emplace(std::make_pair(op, n), std::move(error));
}

void LocalRemoteFS::failEveryCall(Operation op, std::optional<Error> error) {
  std::lock_guard lock(mutex_);
  if (error)
    persistentFaults_.insert_or_assign(op, std::move(*error));
  else
    persistentFaults_.erase(op);
}

// Answers by path, listing damage, cold marks and further copies stay in place; they have their
// own setters.
void LocalRemoteFS::clearFaults() {
  std::lock_guard lock(mutex_);
  faults_.clear();
  persistentFaults_.clear();
  damagedReads_.clear();
  actions_.clear();
}

void LocalRemoteFS::answerRead(std::uint64_t n, Bytes bytes) {
  std::lock_guard lock(mutex_);
  damagedReads_.insert_or_assign(n, std::move(bytes));
}

void LocalRemoteFS::answerReadsOfPath(std::string_view path, ReadAnswer answer) {
  std::lock_guard lock(mutex_);
  if (answer) {
    readAnswers_.insert_or_assign(normalized(path), std::move(answer));
  } else {
    readAnswers_.erase(normalized(path));
  }
}

void LocalRemoteFS::setCold(std::string_view path, bool cold) {
  std::lock_guard lock(mutex_);
  std::string key = normalized(path);
  // A change in either direction forgets a restore under way, so an object made cold again needs a
  // new one before it can be read.
  restoring_.erase(key);
  if (cold)
    cold_.insert(key);
  else
    cold_.erase(key);
}

void LocalRemoteFS::setOtherCopies(std::string_view path, std::vector<Bytes> copies) {
  std::lock_guard lock(mutex_);
  otherCopies_.insert_or_assign(normalized(path), std::move(copies));
}

void LocalRemoteFS::sendDigestsNotOfTheBytes(bool send) {
  std::lock_guard lock(mutex_);
  digestsNotOfTheBytes_ = send;
}

void LocalRemoteFS::listMD5s(bool list) {
  std::lock_guard lock(mutex_);
  listsMD5s_ = list;
}

Result<Bytes> LocalRemoteFS::checkedContentsOfFileAtPath(std::string_view path, TargetConnectionDelegate* delegate,
                                                         bool* digestMatched) {
  // Cleared before the read, so it is false on a failure as well; nothing here sets it to true,
  // since no digest that fits the bytes is sent.
  if (digestMatched != nullptr) *digestMatched = false;
  VOG_TRY(data, contentsOfFileAtPath(path, nullptr, delegate));
  {
    std::lock_guard lock(mutex_);
    if (!digestsNotOfTheBytes_) return data;
  }
  // The MD5 of nothing this double stores.
  const auto digest =
      ContentDigest::fromHex(ContentDigest::Kind::MD5, "0123456789abcdef0123456789abcdef", "md5Checksum");
  VOG_TRYV(digest->check(data, path));
  return data;
}

Result<std::vector<Bytes>> LocalRemoteFS::contentsOfEveryCopyOfFileAtPath(std::string_view path,
                                                                          TargetConnectionDelegate* delegate) {
  VOG_TRY(data, contentsOfFileAtPath(path, nullptr, delegate));
  std::vector<Bytes> copies{std::move(data)};
  std::lock_guard lock(mutex_);
  if (auto it = otherCopies_.find(normalized(path)); it != otherCopies_.end())
    copies.insert(copies.end(), it->second.begin(), it->second.end());
  return copies;
}

// Settles a file on the confirmed bytes. With A stored and B and C as further copies, confirming A
// only drops B and C, confirming B writes B over A first, and confirming an unknown D changes
// nothing yet succeeds. The copies are dropped last, so a failed write keeps them. Where none are
// recorded, the file is not even read.
Result<void> LocalRemoteFS::removeOtherCopiesOfFileAtPath(std::string_view path,
                                                          std::span<const std::uint8_t> confirmed,
                                                          TargetConnectionDelegate* delegate) {
  std::vector<Bytes> others;
  {
    // Copies the list and lets go of the lock, because the read and the write below take it
    // themselves.
    std::lock_guard lock(mutex_);
    auto it = otherCopies_.find(normalized(path));
    if (it == otherCopies_.end()) return {};
    others = it->second;
  }
  VOG_TRY(data, contentsOfFileAtPath(path, nullptr, delegate));
  if (!std::ranges::equal(data, confirmed)) {
    if (std::ranges::find_if(others, [&](const Bytes& b) { return std::ranges::equal(b, confirmed); }) == others.end())
      return {};
    VOG_TRYV(writeData(confirmed, path, nullptr, delegate));
  }
  std::lock_guard lock(mutex_);
  otherCopies_.erase(normalized(path));
  return {};
}

void LocalRemoteFS::beforeCall(Operation op, std::uint64_t n, std::function<void()> action) {
  std::lock_guard lock(mutex_);
  actions_.insert_or_assign({op, n}, std::move(action));
}

// Gate of the operations. An action or numbered fault is used up by the call it hits, whereas a
// persistent fault stays; if both faults fit, the numbered one wins.
Result<void> LocalRemoteFS::enter(Operation op) {
  std::function<void()> action;
  {
    std::lock_guard lock(mutex_);
    const std::uint64_t next = counts_[static_cast<std::size_t>(op)] + 1;
    if (auto it = actions_.find({op, next}); it != actions_.end()) {
      action = std::move(it->second);
      actions_.erase(it);
    }
  }
  // Run without the lock, so the action may use this object. The call is counted only afterwards:
  // with two calls made and an action planned for the third, a call of the same operation inside
  // the action becomes number 3 and the outer one number 4.
  if (action) action();
  std::lock_guard lock(mutex_);
  std::uint64_t n = ++counts_[static_cast<std::size_t>(op)];
  if (auto it = faults_.find({op, n}); it != faults_.end()) {
    Error error = it->second;
    faults_.erase(it);
    return fail(std::move(error));
  }
  if (auto it = persistentFaults_.find(op); it != persistentFaults_.end()) return fail(it->second);
  return {};
}

#define VOG_ENTER(op) \
  if (auto entered = enter(op); !entered) return fail(entered.error())
// Several statements, with var a reference into varResult, so it has to stand directly in a block
// and not as the body of an if without braces.
#define VOG_LOCAL_PATH(var, path)          \
  auto var##Result = localPathForPath(path); \
  if (!var##Result) return fail(var##Result.error()); \
  const fs::path& var = *var##Result

Result<void> LocalRemoteFS::updateFingerprintWithTargetConnectionDelegate(TargetConnectionDelegate*) {
  VOG_ENTER(Operation::UpdateFingerprint);
  return {};
}

Result<bool> LocalRemoteFS::fileExistsAtPathIsDirectory(std::string_view path, bool* isDirectory,
                                                        TargetConnectionDelegate*) {
  VOG_ENTER(Operation::FileExistsIsDirectory);
  VOG_LOCAL_PATH(local, path);
  struct stat st {};
  if (::lstat(local.c_str(), &st) != 0) {
    // ENOTDIR means that a parent in the path is a file, so the item cannot exist either; both
    // cases are an answer of false, not an error. lstat does not follow links, so a link to a
    // folder is no directory here.
    if (errno != ENOENT && errno != ENOTDIR) return fail(unixError(errno, fmt::format("lstat {}", local.string())));
    if (isDirectory != nullptr) *isDirectory = false;
    return false;
  }
  if (isDirectory != nullptr) *isDirectory = S_ISDIR(st.st_mode);
  return true;
}

Result<bool> LocalRemoteFS::fileExistsAtPath(std::string_view path, std::uint64_t* dataSize,
                                             TargetConnectionDelegate*) {
  VOG_ENTER(Operation::FileExists);
  VOG_LOCAL_PATH(local, path);
  struct stat st {};
  if (::lstat(local.c_str(), &st) != 0) {
    if (errno != ENOENT && errno != ENOTDIR) return fail(unixError(errno, fmt::format("lstat {}", local.string())));
    return false;
  }
  // Folders and links exist with a size of 0, as st_size would not be a length of file data there.
  if (dataSize != nullptr) *dataSize = S_ISREG(st.st_mode) ? static_cast<std::uint64_t>(st.st_size) : 0;
  return true;
}

Result<std::vector<std::string>> LocalRemoteFS::contentsOfDirectoryAtPath(std::string_view path,
                                                                          TargetConnectionDelegate*) {
  VOG_ENTER(Operation::ContentsOfDirectory);
  VOG_LOCAL_PATH(local, path);
  std::vector<std::string> names;
  std::error_code ec;
  fs::directory_iterator it(local, ec);
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory) return names;
    return fail(fileSystemError(ec, "list", path));
  }
  // On an error, increment() turns the iterator into the end iterator, so the loop stops as if
  // finished and only the check of ec after it tells a listing cut short.
  for (; it != fs::directory_iterator(); it.increment(ec)) names.push_back(it->path().filename().string());
  if (ec) return fail(fileSystemError(ec, "list", path));
  // The directory order is unspecified; sorting makes listings repeatable. The damage is applied
  // afterwards, so a disorder it makes reaches the caller.
  std::sort(names.begin(), names.end());
  ListingDamage damage;
  {
    std::lock_guard lock(mutex_);
    damage = listingDamage_;
  }
  if (damage) damage(path, names);
  return names;
}

void LocalRemoteFS::setListingDamage(ListingDamage damage) {
  std::lock_guard lock(mutex_);
  listingDamage_ = std::move(damage);
}

Result<Bytes> LocalRemoteFS::contentsOfFileAtPath(std::string_view path, DataTransferDelegate* dataTransferDelegate,
                                                  TargetConnectionDelegate*) {
  VOG_ENTER(Operation::ContentsOfFile);
  VOG_LOCAL_PATH(local, path);
  {
    std::lock_guard lock(mutex_);
    // Found by the number of reads counted so far, which is this call's own number as long as
    // reads do not overlap. It comes before the cold check and the file itself, so a missing or
    // cold path gets the prepared bytes too.
    if (auto it = damagedReads_.find(counts_[static_cast<std::size_t>(Operation::ContentsOfFile)]);
        it != damagedReads_.end()) {
      Bytes damaged = std::move(it->second);
      damagedReads_.erase(it);
      return damaged;
    }
    std::string key = normalized(path);
    // An object counts as readable as soon as its restore has been asked for; there is no waiting
    // time.
    if (cold_.contains(key) && !restoring_.contains(key))
      return fail(kErrorDomain, -1, fmt::format("{} is in cold storage", path));
  }
  std::ifstream in(local, std::ios::binary);
  if (!in) {
    std::error_code ec;
    if (!fs::exists(local, ec)) return fail(notFound(path));
    return fail(kErrorDomain, -1, fmt::format("cannot read {}", path));
  }
  Bytes data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ReadAnswer answer;
  {
    std::lock_guard lock(mutex_);
    if (auto it = readAnswers_.find(normalized(path)); it != readAnswers_.end()) answer = it->second;
  }
  if (answer) {
    // An answer without a value leaves the bytes of the file as they are.
    if (auto answered = answer(data)) data = std::move(*answered);
  }
  if (dataTransferDelegate != nullptr) {
    std::optional<HTTPThrottle> throttle;
    std::optional<Error> error;
    // Reported once with the full size after the read; a delegate that answers false turns a read
    // that worked into a failure, with its own error if it gave one.
    if (!dataTransferDelegate->dataTransferDidDownloadBytes(data.size(), throttle, error)) {
      dataTransferDelegate->dataTransferDidFail();
      return fail(error.value_or(Error(kErrorDomain, -1, "transfer stopped")));
    }
  }
  return data;
}

Result<void> LocalRemoteFS::writeData(std::span<const std::uint8_t> data, std::string_view path,
                                      DataTransferDelegate* dataTransferDelegate, TargetConnectionDelegate*) {
  VOG_ENTER(Operation::WriteData);
  VOG_LOCAL_PATH(local, path);
  if (dataTransferDelegate != nullptr) {
    std::optional<HTTPThrottle> throttle;
    std::optional<Error> error;
    // Asked before the disk is touched, so a stopped transfer leaves the earlier file as it was.
    if (!dataTransferDelegate->dataTransferDidUploadBytes(data.size(), throttle, error)) {
      dataTransferDelegate->dataTransferDidFail();
      return fail(error.value_or(Error(kErrorDomain, -1, "transfer stopped")));
    }
  }
  std::error_code ec;
  fs::create_directories(local.parent_path(), ec);
  if (ec) return fail(fileSystemError(ec, "create folder for", path));
  // Temporary file and rename, as atomic as the real thing; no fsync, since
  // test folders need no durability and the engine tests write many files.
  static std::atomic<std::uint64_t> counter{0};
  // The pid keeps processes apart and the counter, shared by the instances in this process, keeps
  // writes apart: "f" becomes "f.tmp4711-0", then "f.tmp4711-1". Two writers of one path thus
  // never share a temporary.
  const fs::path temporary = temporaryFor(local, fmt::format(".tmp{}-{}", ::getpid(), counter++));
  if (temporary.empty()) return fail(kErrorDomain, -1, fmt::format("cannot make a temporary for {}", path));
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
    if (!out) return fail(kErrorDomain, -1, fmt::format("cannot write {}", path));
  }
  fs::rename(temporary, local, ec);
  if (ec) {
    fs::remove(temporary, ec);
    return fail(fileSystemError(ec, "rename onto", path));
  }
  // A fresh write replaces the object, so it is readable whatever its mark was. setCold() takes
  // mutex_, so this may not move under the lock.
  setCold(path, false);
  return {};
}

Result<void> LocalRemoteFS::createData(std::span<const std::uint8_t> data, std::string_view path,
                                       TargetConnectionDelegate*) {
  VOG_ENTER(Operation::CreateData);
  VOG_LOCAL_PATH(local, path);
  std::error_code ec;
  fs::create_directories(local.parent_path(), ec);
  if (ec) return fail(fileSystemError(ec, "create folder for", path));
  static std::atomic<std::uint64_t> counter{0};
  const fs::path temporary = temporaryFor(local, fmt::format(".new{}-{}", ::getpid(), counter++));
  if (temporary.empty()) return fail(kErrorDomain, -1, fmt::format("cannot make a temporary for {}", path));
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
    if (!out) return fail(kErrorDomain, -1, fmt::format("cannot write {}", path));
  }
  // link() fails where the name exists, like an exclusive open, but the file
  // it gives the name to is already complete.
  const int linked = ::link(temporary.c_str(), local.c_str());
  // Saved at once, because removing the temporary may change errno. The temporary goes in either
  // case: after a successful link the file lives on under its real name.
  const int linkError = errno;
  fs::remove(temporary, ec);
  if (linked != 0) {
    if (linkError == EEXIST) {
      return fail(kErrorDomain, ErrorCode::AlreadyExists, fmt::format("{} already exists", path));
    }
    return fail(fileSystemError(std::error_code(linkError, std::generic_category()), "create", path));
  }
  setCold(path, false);
  return {};
}

Result<void> LocalRemoteFS::removeItemAtPath(std::string_view path, TargetConnectionDelegate*) {
  VOG_ENTER(Operation::RemoveItem);
  VOG_LOCAL_PATH(local, path);
  // "." parts are refused and empty ones dropped, so "/", "//" and "" differ only in the leading
  // slash check, and a path without parts leaves local equal to root_; remove_all would then wipe
  // the destination.
  if (local == root_) return fail(kErrorDomain, -1, "refusing to remove the destination folder itself");
  std::error_code ec;
  fs::remove_all(local, ec);
  // Removing what is not there succeeds, so a removal can be repeated.
  if (ec && ec != std::errc::no_such_file_or_directory) return fail(fileSystemError(ec, "remove", path));
  return {};
}

Result<void> LocalRemoteFS::createDirectoryAtPath(std::string_view path, bool withIntermediateDirectories,
                                                  TargetConnectionDelegate*) {
  VOG_ENTER(Operation::CreateDirectory);
  VOG_LOCAL_PATH(local, path);
  std::error_code ec;
  if (withIntermediateDirectories)
    fs::create_directories(local, ec);
  else
    fs::create_directory(local, ec);
  // An existing folder is no error in either branch; without the intermediate ones, a missing
  // parent gives NotFound.
  if (ec) return fail(fileSystemError(ec, "create folder", path));
  return {};
}

Result<std::uint64_t> LocalRemoteFS::sizeOfItemAtPath(std::string_view path, TargetConnectionDelegate*) {
  VOG_ENTER(Operation::SizeOfItem);
  VOG_LOCAL_PATH(local, path);
  std::error_code ec;
  auto status = fs::symlink_status(local, ec);
  // A missing item has size 0 and is no error. A folder's size is the sum of the regular files
  // below it, at any depth.
  if (ec || !fs::exists(status)) return std::uint64_t{0};
  if (fs::is_regular_file(status)) return static_cast<std::uint64_t>(fs::file_size(local, ec));
  std::uint64_t total = 0;
  for (fs::recursive_directory_iterator it(local, ec), end; !ec && it != end; it.increment(ec))
    if (it->is_regular_file()) total += it->file_size();
  if (ec) return fail(fileSystemError(ec, "size of", path));
  return total;
}

// Lists by name prefix as an object store does, not by folder. "/a/pre" splits into folder "/a"
// and name start "pre", so it yields the file "/a/prefix" and also what lies below a folder
// "/a/pre1". "/a/" has an empty name start and takes all of "/a". For "/pre" the folder is "/",
// and base becomes empty so that paths do not begin with two slashes.
Result<std::vector<ObjectMetadata>> LocalRemoteFS::objectsUnder(std::string_view pathPrefix) {
  if (!pathPrefix.starts_with('/'))
    return fail(kErrorDomain, -1, fmt::format("invalid destination path '{}'", pathPrefix));
  std::size_t slash = pathPrefix.rfind('/');
  std::string dirPart = normalized(pathPrefix.substr(0, slash));
  std::string_view namePrefix = pathPrefix.substr(slash + 1);
  auto dirResult = localPathForPath(dirPart);
  if (!dirResult) return fail(dirResult.error());
  std::string base = dirPart == "/" ? "" : dirPart;

  std::vector<ObjectMetadata> objects;
  std::set<std::string> cold;
  bool listsMD5s = false;
  {
    // Copied once, so the walk over the disk runs without the lock and sees one state of the marks
    // throughout.
    std::lock_guard lock(mutex_);
    cold = cold_;
    listsMD5s = listsMD5s_;
  }
  auto add = [&](const fs::path& file, const std::string& destinationPath) {
    struct stat st {};
    // Only regular files are objects; folders, links and files gone since the listing are left
    // out.
    if (::lstat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return;
    std::optional<ContentDigest> md5;
    if (listsMD5s) {
      std::ifstream in(file, std::ios::binary);
      const Bytes data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      if (auto digest = ContentDigest::digestOf(ContentDigest::Kind::MD5, data)) {
        md5 = ContentDigest::fromHex(ContentDigest::Kind::MD5, StringExtra::hexStringWithData(*digest), "ETag");
      }
    }
    // The class follows the cold mark alone, so an object being restored is still listed as
    // GLACIER although it can be read.
    objects.emplace_back(destinationPath, modificationDate(st), static_cast<std::int64_t>(st.st_size),
                         cold.contains(destinationPath) ? "GLACIER" : "STANDARD", std::nullopt, std::move(md5));
  };
  std::error_code ec;
  fs::directory_iterator it(*dirResult, ec);
  if (ec) {
    // A prefix in a folder that does not exist matches nothing, which is an empty listing and not
    // a failure.
    if (ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory) return objects;
    return fail(fileSystemError(ec, "list", dirPart));
  }
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (!name.starts_with(namePrefix)) continue;
    std::string destinationPath = base + "/" + name;
    // A link to a folder is not walked into; it goes to add(), which drops it as no regular file.
    if (it->is_directory(ec) && !it->is_symlink(ec)) {
      for (fs::recursive_directory_iterator sub(it->path(), ec), end; !ec && sub != end; sub.increment(ec))
        add(sub->path(), destinationPath + "/" + fs::relative(sub->path(), it->path()).generic_string());
    } else {
      add(it->path(), destinationPath);
    }
  }
  if (ec) return fail(fileSystemError(ec, "list", pathPrefix));
  // Sorted over the full paths, because the walk goes folder by folder in no fixed order.
  std::sort(objects.begin(), objects.end(),
            [](const ObjectMetadata& a, const ObjectMetadata& b) { return a.path() < b.path(); });
  return objects;
}

Result<void> LocalRemoteFS::listObjectsAtPath(std::string_view pathPrefix, ObjectReceiver& receiver,
                                              TargetConnectionDelegate*) {
  // A listing of packsets counts as PathsOfObjects, so counts and faults for that operation cover
  // both ways of listing them.
  VOG_ENTER(pathPrefix.find("/packsets/") != std::string_view::npos ? Operation::PathsOfObjects
                                                                    : Operation::ListObjects);
  auto objects = objectsUnder(pathPrefix);
  if (!objects) return fail(objects.error());
  // The receiver's first error ends the listing and is handed to the caller as it is.
  for (const auto& object : *objects)
    if (auto received = receiver.receiveObjectMetadata(object); !received) return received;
  return {};
}

Result<std::vector<std::string>> LocalRemoteFS::pathsOfObjectsAtPath(std::string_view pathPrefix,
                                                                     TargetConnectionDelegate*) {
  VOG_ENTER(Operation::PathsOfObjects);
  auto objects = objectsUnder(pathPrefix);
  if (!objects) return fail(objects.error());
  std::vector<std::string> paths;
  paths.reserve(objects->size());
  for (const auto& object : *objects) paths.push_back(object.path());
  return paths;
}

Result<bool> LocalRemoteFS::isObjectRestoredAtPath(std::string_view path, TargetConnectionDelegate*) {
  VOG_ENTER(Operation::IsObjectRestored);
  VOG_LOCAL_PATH(local, path);
  std::error_code ec;
  if (!fs::is_regular_file(local, ec)) return fail(notFound(path));
  std::lock_guard lock(mutex_);
  std::string key = normalized(path);
  // True for an object that was never cold and for a cold one whose restore has been asked for,
  // matching what a read accepts.
  return !cold_.contains(key) || restoring_.contains(key);
}

Result<void> LocalRemoteFS::restoreObjectAtPath(std::string_view path, std::uint64_t, bool* alreadyRestoredOrRestoring,
                                                TargetConnectionDelegate*) {
  VOG_ENTER(Operation::RestoreObject);
  VOG_LOCAL_PATH(local, path);
  std::error_code ec;
  if (!fs::is_regular_file(local, ec)) return fail(notFound(path));
  std::lock_guard lock(mutex_);
  std::string key = normalized(path);
  // Taken before the insert, so it tells the state the call found: the first restore of a cold
  // object reports false and the second true. An object that is not cold reports true and gets no
  // restore mark.
  bool already = !cold_.contains(key) || restoring_.contains(key);
  if (cold_.contains(key)) restoring_.insert(key);
  if (alreadyRestoredOrRestoring != nullptr) *alreadyRestoredOrRestoring = already;
  return {};
}

Result<std::uint64_t> LocalRemoteFS::freeBytesAtPath(std::string_view, TargetConnectionDelegate*) {
  VOG_ENTER(Operation::FreeBytes);
  struct statvfs sv {};
  if (::statvfs(root_.c_str(), &sv) != 0) return fail(unixError(errno, fmt::format("statvfs {}", root_.string())));
  // f_bavail counts the blocks open to unprivileged users in units of f_frsize: 1000 blocks of
  // 4096 give 4096000 bytes. The cast makes the product 64 bits wide. The path has no influence,
  // as the answer is for root_.
  return static_cast<std::uint64_t>(sv.f_bavail) * sv.f_frsize;
}

}  // namespace vog::test
