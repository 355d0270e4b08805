/*
 * Holds one folder's configuration: turns it into an XML property list and back, stores it
 * encrypted at a destination, and tells which paths below the folder are selected. Loading goes
 * from stored bytes through decryption, parsing and checks to a Bucket. Saving reads the stored
 * copy again, lays the fields marked in changedFields_ over it and writes the result. During a
 * walk, enteredPath and leftPath must come in nested pairs, as they move entries between
 * ignoredRelativePaths_ and the stack in stringArrayPairs_. The ignore methods change memory only;
 * attaching, detaching, destroying and undeleting also write to the destination.
 */
#include "repository/Bucket.h"

#include <algorithm>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <system_error>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include "groundwork/remote/DamagedReadRetry.h"
#include "destinations/TargetConnection.h"
#include "destinations/UUIDShape.h"
#include "groundwork/crypto/CryptoKey.h"
#include "groundwork/io/BufferedInputStream.h"
#include "groundwork/io/BufferedOutputStream.h"
#include "groundwork/io/DataIO.h"
#include "groundwork/keychain/AppKeychain.h"
#include "groundwork/plist/ArrayNode.h"
#include "groundwork/plist/RealNode.h"
#include "groundwork/plist/StringNode.h"
#include "groundwork/shared/FSStat.h"
#include "groundwork/shared/Log.h"
#include "groundwork/shared/StringExtra.h"
#include "groundwork/shared/Try.h"

namespace vog {

namespace {

// Seconds from 1970 to 1 January 2001, the epoch of the stored dates.
constexpr double kReferenceDateOffset = 978307200.0;

std::string orNull(const std::optional<std::string>& s) { return s ? *s : "(null)"; }

// A view onto the constant's own bytes, without a copy. Encryption and decryption both derive
// their key with it, so changing the salt would make stored configurations unreadable.
std::span<const std::uint8_t> saltBytes() {
  return {reinterpret_cast<const std::uint8_t*>(Bucket::kConfigurationSalt.data()), Bucket::kConfigurationSalt.size()};
}

// Case-insensitive order by ICU case folding; texts equal but for case are
// ordered bytewise, so the order never depends on the input order.
bool caseInsensitiveLess(std::string_view a, std::string_view b) {
  auto ua = icu::UnicodeString::fromUTF8(icu::StringPiece(a.data(), static_cast<std::int32_t>(a.size())));
  auto ub = icu::UnicodeString::fromUTF8(icu::StringPiece(b.data(), static_cast<std::int32_t>(b.size())));
  const std::int8_t c = ua.caseCompare(ub, U_FOLD_CASE_DEFAULT);
  if (c != 0) return c < 0;
  return a < b;
}

// The last component of a path: trailing slashes ignored, "/" for the root.
std::string lastPathComponent(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  // The loop stops at one character, so "/" and "///" both arrive here as "/". An empty path falls
  // through and gives an empty name.
  if (path == "/") return "/";
  const auto slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// Cuts at the last slash: "/a/b" gives "/a", while "/a" and "/" both give "/". The root is thus
// its own parent, so a loop that climbs with this function needs its own stop at "/".
std::string parentPath(std::string_view path) {
  const auto slash = path.rfind('/');
  if (slash == std::string_view::npos || slash == 0) return "/";
  return std::string(path.substr(0, slash));
}

// The root already ends in a slash; joining it like other folders would give "//name", which would
// not match paths built elsewhere.
std::string childPath(std::string_view dir, std::string_view name) {
  return dir == "/" ? fmt::format("/{}", name) : fmt::format("{}/{}", dir, name);
}

// An entry at or below rel ("" being the folder itself).
bool isAtOrBelow(std::string_view entry, std::string_view rel) {
  if (rel.empty()) return true;
  // The character after the prefix must be a slash: "/a/b" is below "/a", but "/ab" is not.
  return entry == rel || (entry.size() > rel.size() && entry.starts_with(rel) && entry[rel.size()] == '/');
}

Result<std::vector<std::string>> directoryEntries(const std::string& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec), end;
  if (ec) return fail(unixError(ec.value(), fmt::format("opendir({})", dir), "opendir"));
  for (; it != end; it.increment(ec)) names.push_back(it->path().filename().string());
  // Reports a failure while advancing, so that a partly read directory is not taken for the whole
  // list. The ignore methods decide from the full set of children.
  if (ec) return fail(unixError(ec.value(), fmt::format("readdir({})", dir), "readdir"));
  std::ranges::sort(names);
  return names;
}

Error invalidConfiguration(std::string_view what) {
  return Error(Bucket::errorDomain(), Bucket::kErrorInvalidConfiguration, what);
}

std::string joined(const std::vector<std::string>& items) {
  std::string out = "(";
  for (std::size_t i = 0; i < items.size(); ++i) out += (i ? ", " : "") + items[i];
  return out + ")";
}

// The password is found by two names: the last component of the endpoint's path, so "vault" for
// "/data/vault", and the computer's UUID.
Result<std::string> keychainPassword(const Target& target, std::string_view computerUUID) {
  return AppKeychain::shared().encryptionPasswordForS3BucketName(Bucket::encryptionPasswordNameForTarget(target),
                                                                 std::string(computerUUID));
}

Result<DictNode> parsePlist(const Bytes& xml, std::string_view computerUUID, std::string_view bucketUUID) {
  auto dict = DictNode::dictNodeWithXMLData(xml);
  if (!dict) {
    LogDebug("error parsing XML data into DictNode: {}", dict.error().description());
    // At most 4096 bytes of the data go into the log, however long it is.
    LogDebug("invalid XML: {}",
             std::string_view(reinterpret_cast<const char*>(xml.data()), std::min<std::size_t>(xml.size(), 4096)));
    // The parser's own error goes to the log only. The code returned here is the one that lets
    // bucketsWithTarget skip this folder and go on with the others.
    return fail(invalidConfiguration(fmt::format("{} {} not valid XML", computerUUID, bucketUUID)));
  }
  return std::move(*dict);
}

// A configuration read from a destination file must name that file's folder:
// its UUID becomes part of destination paths, and saving writes to the file
// it names.
Result<Bucket> bucketFromStoredXML(const Target& target, const Bytes& xml, std::string_view computerUUID,
                                   std::string_view bucketUUID) {
  VOG_TRY(dict, parsePlist(xml, computerUUID, bucketUUID));
  VOG_TRY(bucket, Bucket::createWithTarget(target, dict));
  // The order of the tests matters, as the UUID is dereferenced only once it is known to be there.
  // Letter case is ignored in the comparison, so a folder listed in lower case may hold a
  // configuration that names it in upper case.
  if (!bucket.bucketUUID() || !UUIDShape::isUUID(*bucket.bucketUUID()) ||
      !std::ranges::equal(*bucket.bucketUUID(), bucketUUID,
                          [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) ==
                                                      std::tolower(static_cast<unsigned char>(b)); })) {
    return fail(invalidConfiguration(fmt::format("{} {} names folder {}", computerUUID, bucketUUID,
                                                 orNull(bucket.bucketUUID()))));
  }
  return bucket;
}

}  // namespace

// ---- Making

Bucket::Bucket(Target target, std::optional<std::string> bucketUUID, std::optional<std::string> bucketName,
               std::optional<std::string> computerUUID, std::optional<std::string> localPath,
               std::optional<std::string> localMountPoint, StorageType storageType)
    : Bucket(std::move(target), std::move(bucketUUID), std::move(bucketName), std::move(computerUUID),
             std::move(localPath), std::move(localMountPoint), storageType, {}, BucketExcludeSet(), {},
             std::nullopt, std::nullopt, std::nullopt, false) {}

// Stores its arguments as given. The rules for UUIDs and the local path are enforced in
// createWithTarget, so a caller that comes here directly has to keep them itself.
Bucket::Bucket(Target target, std::optional<std::string> bucketUUID, std::optional<std::string> bucketName,
               std::optional<std::string> computerUUID, std::optional<std::string> localPath,
               std::optional<std::string> localMountPoint, StorageType storageType,
               std::vector<std::string> ignoredRelativePaths, BucketExcludeSet excludeSet,
               std::vector<StringArrayPair> stringArrayPairs, std::optional<std::string> vaultName,
               std::optional<Date> vaultCreatedDate, std::optional<Date> plistDeletedDate, bool skipDuringBackup)
    : target_(std::move(target)),
      bucketUUID_(std::move(bucketUUID)),
      bucketName_(std::move(bucketName)),
      computerUUID_(std::move(computerUUID)),
      localPath_(std::move(localPath)),
      localMountPoint_(std::move(localMountPoint)),
      storageType_(storageType),
      ignoredRelativePaths_(std::move(ignoredRelativePaths)),
      excludeSet_(std::move(excludeSet)),
      stringArrayPairs_(std::move(stringArrayPairs)),
      vaultName_(std::move(vaultName)),
      vaultCreatedDate_(vaultCreatedDate),
      plistDeletedDate_(plistDeletedDate),
      skipDuringBackup_(skipDuringBackup) {}

// Accepts "/" and paths such as "/a/b"; a relative path, a trailing slash, an empty component, "."
// and ".." are refused. It looks at the text alone and does not touch the file system.
bool Bucket::isAbsoluteNormalisedPath(std::string_view path) {
  if (path.empty() || path.front() != '/') return false;
  if (path == "/") return true;
  if (path.back() == '/') return false;
  std::size_t start = 1;
  // start is the first character of a component. For "/a/b" it goes from 1 to 3 to 5, and the loop
  // ends because 5 is beyond the length of 4.
  while (start <= path.size()) {
    auto end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view component = path.substr(start, end - start);
    if (component.empty() || component == "." || component == "..") return false;
    // C file calls end a path at a NUL, so they would open another path than the one checked here.
    if (component.find('\0') != std::string_view::npos) return false;
    start = end + 1;
  }
  return true;
}

// Keeps the first slash of each run, then drops one at the end unless it is all that is left:
// "/a//b/" becomes "/a/b" and "//" becomes "/".
std::string Bucket::withoutRedundantSlashes(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  for (const char c : path) {
    if (c == '/' && !out.empty() && out.back() == '/') continue;
    out += c;
  }
  if (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

// UUIDs and a local path may be missing, but when present they must be well formed. A refusal made
// here carries kErrorInvalidConfiguration, which bucketsWithTarget treats as a problem of this one
// folder.
Result<Bucket> Bucket::createWithTarget(Target target, const DictNode& plist) {
  auto bucketUUID = plist.stringValueForKey("BucketUUID");
  auto computerUUID = plist.stringValueForKey("ComputerUUID");
  auto localPath = plist.stringValueForKey("LocalPath");
  if (bucketUUID && !UUIDShape::isUUID(*bucketUUID))
    return fail(invalidConfiguration(fmt::format("invalid BucketUUID '{}'", *bucketUUID)));
  // The computer UUID names folders in the cache and at the destination.
  if (computerUUID && !UUIDShape::isUUID(*computerUUID))
    return fail(invalidConfiguration(fmt::format("invalid ComputerUUID '{}'", *computerUUID)));
  // "/a/b/" and "/a//b" name the same folder as "/a/b"; other forms that do
  // not name one folder plainly ("relative", "/a/../b") stay refused.
  if (localPath && localPath->starts_with('/')) localPath = withoutRedundantSlashes(*localPath);
  if (localPath && !isAbsoluteNormalisedPath(*localPath))
    return fail(invalidConfiguration(
        fmt::format("{}: LocalPath '{}' is not an absolute normalised path", orNull(bucketUUID), *localPath)));

  StorageType storageType = StorageType::S3;
  // A missing type means S3, whereas a stored one has to be known; an unknown number does not fall
  // back to S3.
  if (plist.containsKey("StorageType")) {
    auto stored = storageTypeFromValue(plist.longlongValueForKey("StorageType"));
    if (!stored)
      return fail(
          invalidConfiguration(fmt::format("{}: {}", orNull(bucketUUID), stored.error().localizedDescription())));
    storageType = *stored;
  }
  std::optional<Date> vaultCreatedDate, plistDeletedDate;
  // Times are seconds since 2001; one that is no date at all (NaN, infinite,
  // beyond the years 1 to 9999) refuses the configuration.
  for (auto [key, date] : {std::pair{"VaultCreatedTime", &vaultCreatedDate}, std::pair{"PlistDeletedTime", &plistDeletedDate}}) {
    // A key without a real number leaves its date absent. A stored 0 is a date like others: 0 +
    // 978307200 is 1 January 2001 in seconds since 1970.
    const RealNode* r = plist.realNodeForKey(key);
    if (!r) continue;
    *date = Date::fromSecondsIfValid(r->doubleValue() + kReferenceDateOffset);
    if (!*date) {
      return fail(invalidConfiguration(fmt::format("{}: {} {} is not a valid date", orNull(bucketUUID), key,
                                                   r->doubleValue())));
    }
  }

  std::vector<std::string> ignored;
  if (const ArrayNode* a = plist.arrayNodeForKey("IgnoredRelativePaths")) {
    // Entries that are not strings are left out and do not refuse the configuration.
    for (std::size_t i = 0; i < a->size(); ++i)
      if (const StringNode* s = a->stringNodeAtIndex(static_cast<std::int32_t>(i)); s && s->stringValue())
        ignored.push_back(*s->stringValue());
  }
  // Loaded before localPath is moved into the Bucket below, and with the path already freed of
  // redundant slashes.
  BucketExcludeSet excludeSet;
  if (const DictNode* excludes = plist.dictNodeForKey("Excludes"))
    excludeSet.loadFromPlist(*excludes, localPath.value_or(""));

  Bucket bucket(std::move(target), std::move(bucketUUID), plist.stringValueForKey("BucketName"),
                std::move(computerUUID), std::move(localPath),
                plist.stringValueForKey("LocalMountPoint"), storageType, std::move(ignored), std::move(excludeSet),
                {}, plist.stringValueForKey("VaultName"), vaultCreatedDate, plistDeletedDate,
                plist.booleanValueForKey("SkipDuringBackup"));
  // Sorting does not mark the ignored paths as changed, so a later save of an unedited Bucket
  // keeps the list stored at that time.
  bucket.sortIgnoredRelativePaths();
  return bucket;
}

Result<Bucket> Bucket::createWithBufferedInputStream(BufferedInputStream& is) {
  // The target comes first and the XML second, the order in which writeTo puts them. The target
  // from the stream is the one used; the Endpoint entry in the plist is not read back.
  VOG_TRY(target, Target::createWithBufferedInputStream(is));
  VOG_TRY(xml, DataIO::read(is));
  auto dict = DictNode::dictNodeWithXMLData(xml);
  if (!dict) return fail(invalidConfiguration(fmt::format("folder configuration not valid XML: {}",
                                                          dict.error().description())));
  return createWithTarget(std::move(target), *dict);
}

Result<void> Bucket::writeTo(BufferedOutputStream& os) const {
  VOG_TRYV(target_.writeTo(os));
  // The marks in changedFields_ are not part of this form, so edits not yet saved come back as
  // plain values without their marks.
  return DataIO::write(toXMLData(), os);
}

// ---- Accessors and forms

std::set<std::string> Bucket::ignoredRelativePaths() const {
  // Joins the current list with the entries set aside on the walk's stack, so a walk in progress
  // does not change the answer. An entry found in both appears once.
  std::set<std::string> out(ignoredRelativePaths_.begin(), ignoredRelativePaths_.end());
  for (const StringArrayPair& pair : stringArrayPairs_) out.insert(pair.right().begin(), pair.right().end());
  return out;
}

void Bucket::setIgnoredRelativePaths(const std::set<std::string>& paths) {
  ignoredRelativePaths_.assign(paths.begin(), paths.end());
  // Without this mark the next save would keep the stored list and drop the new one.
  changedFields_ |= kChangedIgnoredRelativePaths;
}

void Bucket::sortIgnoredRelativePaths() {
  std::ranges::sort(ignoredRelativePaths_,
                    [](const std::string& a, const std::string& b) { return StringExtra::compareByLength(a, b) < 0; });
  // unique compares neighbours only, which is why it comes after the sort.
  auto dup = std::ranges::unique(ignoredRelativePaths_);
  ignoredRelativePaths_.erase(dup.begin(), dup.end());
}

// Optional fields are written only when present, so that reading them back gives an absent value
// again. The key names must match those in createWithTarget.
DictNode Bucket::toPlist() const {
  DictNode d;
  d.putString(target_.endpoint().absoluteString(), "Endpoint");
  if (bucketUUID_) d.putString(*bucketUUID_, "BucketUUID");
  if (bucketName_) d.putString(*bucketName_, "BucketName");
  if (computerUUID_) d.putString(*computerUUID_, "ComputerUUID");
  if (localPath_) d.putString(*localPath_, "LocalPath");
  if (localMountPoint_) d.putString(*localMountPoint_, "LocalMountPoint");
  d.putLongLong(storageTypeValue(storageType_), "StorageType");
  if (vaultName_) d.putString(*vaultName_, "VaultName");
  // Takes off the offset that reading adds: a date 978307200 seconds after 1970 is stored as 0.
  if (vaultCreatedDate_)
    d.putDouble(vaultCreatedDate_->timeIntervalSince1970() - kReferenceDateOffset, "VaultCreatedTime");
  if (plistDeletedDate_)
    d.putDouble(plistDeletedDate_->timeIntervalSince1970() - kReferenceDateOffset, "PlistDeletedTime");
  d.putBoolean(skipDuringBackup_, "SkipDuringBackup");
  // Entries set aside by the walk's path stack are still ignored paths.
  const std::set<std::string> all = ignoredRelativePaths();
  std::vector<std::string> sorted(all.begin(), all.end());
  // Replaces the set's byte order. The order depends on the entries alone, so equal sets give
  // equal arrays whatever order they were edited in.
  std::ranges::sort(sorted, caseInsensitiveLess);
  auto array = std::make_unique<ArrayNode>();
  for (std::string& p : sorted) array->add(std::make_unique<StringNode>(std::move(p)));
  d.put(std::move(array), "IgnoredRelativePaths");
  d.put(std::make_unique<DictNode>(excludeSet_.toPlist()), "Excludes");
  return d;
}

Bytes Bucket::toXMLData() const { return toPlist().XMLData(); }

std::string Bucket::description() const {
  // Counted over the joined set, so entries set aside during a walk are included.
  const std::size_t n = ignoredRelativePaths().size();
  return fmt::format("<Bucket {}: {} ({} ignored path{})>", orNull(bucketUUID_), orNull(localPath_), n,
                     n == 1 ? "" : "s");
}

std::string Bucket::encryptionPasswordNameForTarget(const Target& target) {
  return lastPathComponent(target.endpoint().path());
}

// ---- Path selection

std::string Bucket::relativePath(std::string_view path) const {
  // Without a local path nothing is cut off, and the path comes back whole.
  const std::string_view lp = localPath_ ? std::string_view(*localPath_) : std::string_view();
  // Under the root every path keeps its leading "/", like paths under any
  // other folder; only the folder itself is "".
  if (lp == "/") return path == "/" ? std::string() : std::string(path);
  // Only the length of the folder's path is cut off; that the path lies below the folder is the
  // caller's part. With "/Users/a" as the folder, "/Users/a/b" gives "/b" and the folder itself
  // gives "".
  if (path.size() <= lp.size()) return {};
  return std::string(path.substr(lp.size()));
}

std::int32_t Bucket::stateForPath(const std::string& path, bool ignoreExcludes) {
  // An empty entry stands for the folder itself and so deselects everything in it. The stack is
  // searched too, because enteredPath sets this entry aside once the walk goes below the folder.
  if (std::ranges::find(ignoredRelativePaths_, std::string()) != ignoredRelativePaths_.end()) return kNotSelected;
  for (const StringArrayPair& pair : stringArrayPairs_)
    if (std::ranges::find(pair.right(), std::string()) != pair.right().end()) return kNotSelected;

  const std::string rel = relativePath(path);
  std::int32_t result = kSelected;
  // The first match decides, so an entry equal to or above the path must stand before one below
  // it. With "/a" and "/a/b" both ignored, "/a" has to meet its own entry first; meeting "/a/b"
  // first would make it partly selected.
  for (const std::string& e : ignoredRelativePaths_) {
    if (rel == e) {
      result = kNotSelected;
      break;
    }
    // The path lies below an ignored entry. The slash test keeps "/a" from deselecting "/ab".
    if (rel.size() > e.size() && rel.starts_with(e) && rel[e.size()] == '/') {
      result = kNotSelected;
      break;
    }
    // An ignored entry lies below the path, so only part of it is selected: "/a" when "/a/b" is
    // ignored. For the folder itself rel is empty and the first entry in the list is enough.
    if ((e.starts_with(rel) || rel.empty()) && e.size() > rel.size() &&
        (rel.empty() || rel == "/" || e[rel.size()] == '/')) {
      result = kPartlySelected;
      break;
    }
  }
  // A matching exclude rule outweighs both selected and partly selected. The ignore methods pass
  // true to leave these rules out, since they work on the ignored list alone.
  if (!ignoreExcludes && excludeSet_.matchesFullPath(path, lastPathComponent(path))) return kNotSelected;
  return result;
}

void Bucket::enteredPath(const std::string& path) {
  // The folder itself is the start of a walk. Its pair holds no entries but is still pushed, so
  // that the matching leftPath finds it on the stack.
  if (localPath_ && path == *localPath_) {
    excludeSet_.startWalk();
    stringArrayPairs_.emplace_back(path, std::vector<std::string>());
    return;
  }
  const std::string rel = relativePath(path);
  std::vector<std::string> kept, moved;
  // Only entries at or below the entered directory stay in the list. With "/a/x" and "/b/y"
  // ignored, entering "/a" keeps "/a/x" and sets "/b/y" aside, so until leftPath runs,
  // stateForPath should be asked about paths inside "/a" only.
  for (std::string& e : ignoredRelativePaths_) (isAtOrBelow(e, rel) ? kept : moved).push_back(std::move(e));
  ignoredRelativePaths_ = std::move(kept);
  stringArrayPairs_.emplace_back(path, std::move(moved));
}

// Undoes the latest enteredPath. The path must be the one on top of the stack; another path, or an
// empty stack, is a caller's error and throws.
void Bucket::leftPath(const std::string& path) {
  if (stringArrayPairs_.empty() || stringArrayPairs_.back().left() != path)
    throw std::logic_error("must leave last path on the stack!");
  const std::vector<std::string>& right = stringArrayPairs_.back().right();
  // The entries are put back before the pop, because right refers into the pair that the pop
  // destroys.
  ignoredRelativePaths_.insert(ignoredRelativePaths_.end(), right.begin(), right.end());
  stringArrayPairs_.pop_back();
}

// ---- Stored form

Result<Bytes> Bucket::encryptedPlistData(const Bytes& xml, std::string_view encryptionPassword) {
  VOG_TRY(key, CryptoKey::createWithPassword(encryptionPassword, saltBytes()));
  VOG_TRY(ciphertext, key.encrypt(xml));
  // The prefix stays readable in front of the ciphertext; plistDataFromStoredData tells the
  // encrypted form by it and cuts it off again.
  Bytes out(kEncryptedPrefix.begin(), kEncryptedPrefix.end());
  out.insert(out.end(), ciphertext.begin(), ciphertext.end());
  return out;
}

Result<Bucket::StoredPlist> Bucket::plistDataFromStoredData(const Bytes& stored,
                                                            std::string_view encryptionPassword) {
  // The length is tested first, as the comparison would read past the end of data shorter than the
  // prefix.
  const bool encrypted = stored.size() >= kEncryptedPrefix.size() &&
                         std::equal(kEncryptedPrefix.begin(), kEncryptedPrefix.end(), stored.begin());
  // Data without the prefix is taken as plain XML and the password is not used. The flag lets the
  // loader store it again in encrypted form.
  if (!encrypted) return StoredPlist{.xml = stored, .wasEncrypted = false};
  VOG_TRY(key, CryptoKey::createWithPassword(encryptionPassword, saltBytes()));
  VOG_TRY(xml, key.decrypt(std::span(stored).subspan(kEncryptedPrefix.size())));
  return StoredPlist{.xml = std::move(xml), .wasEncrypted = true};
}

// ---- Loading

Result<Bucket::BucketList> Bucket::bucketsWithTarget(const Target& target, std::string_view computerUUID,
                                                     bool rewriteUnencryptedPlists,
                                                     TargetConnectionDelegate* delegate) {
  LogDebug("bucketsWithTarget: theTarget={} endpoint={} path={}", target.description(),
           target.endpoint().absoluteString(), target.endpoint().path());
  auto password = keychainPassword(target, computerUUID);
  if (!password) {
    LogDebug("failed to read encryption password for target {} computer {}: {}", target.description(), computerUUID,
             password.error().description());
    return fail(password.error());
  }
  return bucketsWithTarget(target, computerUUID, *password, rewriteUnencryptedPlists, delegate);
}

// One connection and one password serve the whole list. The folders are loaded one after another
// in the order in which the destination lists them, and sorted at the end.
Result<Bucket::BucketList> Bucket::bucketsWithTarget(const Target& target, std::string_view computerUUID,
                                                     std::string_view encryptionPassword,
                                                     bool rewriteUnencryptedPlists,
                                                     TargetConnectionDelegate* delegate) {
  VOG_TRY(connection, target.newConnection());
  auto uuids = connection->bucketUUIDsForComputerUUID(computerUUID, false, delegate);
  if (!uuids) {
    LogDebug("failed to load bucketUUIDs for target {} computer {}: {}", target.description(), computerUUID,
             uuids.error().description());
    return fail(uuids.error());
  }
  BucketList list;
  for (const std::string& uuid : *uuids) {
    auto bucket = bucketWithTarget(target, *connection, computerUUID, uuid, encryptionPassword,
                                   rewriteUnencryptedPlists, delegate);
    if (!bucket) {
      LogError("failed to load bucket plist for {}/{}: {}", computerUUID, uuid, bucket.error().description());
      // An invalid configuration concerns this folder alone, so it is noted in skippedBuckets with
      // its error. Another code ends the whole load, so that a list cut short by a failing
      // destination is not taken for the full one.
      if (bucket.error().code() != kErrorInvalidConfiguration) return fail(bucket.error());
      list.skippedBuckets.push_back(SkippedBucket{uuid, bucket.error()});
      continue;
    }
    list.buckets.push_back(std::move(*bucket));
  }
  // A missing name counts as empty and sorts first. The sort is stable, so folders with the same
  // name keep the order of the UUID list.
  std::ranges::stable_sort(list.buckets, [](const Bucket& a, const Bucket& b) {
    return caseInsensitiveLess(a.bucketName_.value_or(""), b.bucketName_.value_or(""));
  });
  return list;
}

Result<Bucket> Bucket::bucketWithTarget(const Target& target, TargetConnection& connection,
                                        std::string_view computerUUID, std::string_view bucketUUID,
                                        std::string_view encryptionPassword, bool rewriteUnencryptedPlists,
                                        TargetConnectionDelegate* delegate) {
  VOG_TRY(key, CryptoKey::createWithPassword(encryptionPassword, saltBytes()));
  bool wasEncrypted = false;
  // A configuration that does not decrypt or parse arrived damaged far more
  // often than it was stored so (an answer cut short, a flipped byte): it
  // is read again before it is given up.
  auto decode = [&](Bytes& stored) -> Result<Bucket> {
    VOG_TRY(plist, plistDataFromStoredData(stored, encryptionPassword));
    // Set again on each decoding, so it describes the copy that was decoded last, not the first
    // one read.
    wasEncrypted = plist.wasEncrypted;
    return bucketFromStoredXML(target, plist.xml, computerUUID, bucketUUID);
  };
  auto read = [&] { return connection.bucketPlistDataForComputerUUID(computerUUID, bucketUUID, false, delegate); };
  auto loaded =
      DamagedReadRetry::run(fmt::format("folder configuration {}/{}", computerUUID, bucketUUID), read, decode, delegate);
  if (!loaded) return std::unexpected(loaded.error());
  Bucket bucket = std::move(*loaded);
  if (!wasEncrypted) LogWarn("folder configuration {}/{} is stored unencrypted", computerUUID, bucketUUID);
  // Done only when asked for, and only after the configuration has parsed. Nothing has been edited
  // since loading, so the save reads the stored copy again and writes the same settings back
  // encrypted. If that fails, the whole load of this folder fails.
  if (rewriteUnencryptedPlists && !wasEncrypted) {
    LogInfo("storing folder configuration {}/{} encrypted", computerUUID, bucketUUID);
    VOG_TRYV(bucket.saveWithPassword(encryptionPassword, nullptr));
  }
  return bucket;
}

// Reads the deleted area, which the true arguments select. The first folder that cannot be read,
// decrypted or parsed ends the call with an error; there is no list of skipped folders here.
Result<std::vector<Bucket>> Bucket::deletedBucketsWithTarget(const Target& target, std::string_view computerUUID,
                                                             TargetConnectionDelegate* delegate) {
  LogDebug("deletedBucketsWithTarget: theTarget={} endpoint={} path={}", target.description(),
           target.endpoint().absoluteString(), target.endpoint().path());
  VOG_TRY(password, keychainPassword(target, computerUUID));
  VOG_TRY(connection, target.newConnection());
  VOG_TRY(uuids, connection->bucketUUIDsForComputerUUID(computerUUID, true, delegate));
  std::vector<Bucket> buckets;
  for (const std::string& uuid : uuids) {
    VOG_TRY(stored, connection->bucketPlistDataForComputerUUID(computerUUID, uuid, true, delegate));
    VOG_TRY(plist, plistDataFromStoredData(stored, password));
    auto bucket = bucketFromStoredXML(target, plist.xml, computerUUID, uuid);
    if (!bucket)
      return fail(errorDomain(), -1, fmt::format("error parsing bucket plist {} {}: {}", computerUUID, uuid,
                                                 bucket.error().description()));
    buckets.push_back(std::move(*bucket));
  }
  std::ranges::stable_sort(buckets, [](const Bucket& a, const Bucket& b) {
    return caseInsensitiveLess(a.bucketName_.value_or(""), b.bucketName_.value_or(""));
  });
  return buckets;
}

Result<std::vector<std::string>> Bucket::bucketUUIDsWithTarget(const Target& target, std::string_view computerUUID,
                                                               TargetConnectionDelegate* delegate) {
  VOG_TRY(connection, target.newConnection());
  // Lists the live area only and reads no configuration, so no password is needed.
  return connection->bucketUUIDsForComputerUUID(computerUUID, false, delegate);
}

// ---- Saving

Result<void> Bucket::saveWithTargetConnectionDelegate(TargetConnectionDelegate* delegate) {
  VOG_TRY(password, keychainPassword(target_, computerUUID_.value_or("")));
  return saveWithPassword(password, delegate);
}

Result<void> Bucket::saveWithEncryptionPassword(std::string_view encryptionPassword,
                                                TargetConnectionDelegate* delegate) {
  return saveWithPassword(encryptionPassword, delegate);
}

// Copies just the marked fields; the others keep the value stored at the destination. A method
// that edits a field without setting its mark would lose the edit at the next save.
void Bucket::applyChangedFieldsTo(Bucket& other) const {
  if (changedFields_ & kChangedBucketName) other.bucketName_ = bucketName_;
  if (changedFields_ & kChangedLocalPath) other.localPath_ = localPath_;
  if (changedFields_ & kChangedLocalMountPoint) other.localMountPoint_ = localMountPoint_;
  if (changedFields_ & kChangedIgnoredRelativePaths) {
    // Taken from the joined set, so that a save in the middle of a walk also carries the entries
    // set aside on the stack.
    const std::set<std::string> all = ignoredRelativePaths();
    other.ignoredRelativePaths_.assign(all.begin(), all.end());
    other.sortIgnoredRelativePaths();
  }
  if (changedFields_ & kChangedPlistDeletedDate) other.plistDeletedDate_ = plistDeletedDate_;
  if (changedFields_ & kChangedSkipDuringBackup) other.skipDuringBackup_ = skipDuringBackup_;
}

Result<void> Bucket::saveWithPassword(std::string_view encryptionPassword, TargetConnectionDelegate* delegate,
                                      TargetConnection* provenLater) {
  LogDebug("[Bucket save]: theTarget={} endpoint={} path={}", target_.description(),
           target_.endpoint().absoluteString(), target_.endpoint().path());
  const std::string computerUUID = computerUUID_.value_or("");
  const std::string bucketUUID = bucketUUID_.value_or("");
  // Both UUIDs become part of destination paths, so their shape is checked before a connection is
  // used. A Bucket made without them gets an empty text here.
  VOG_TRYV(UUIDShape::check(computerUUID, "computer UUID", errorDomain()));
  VOG_TRYV(UUIDShape::check(bucketUUID, "folder UUID", errorDomain()));
  // The deletion date alone chooses the area: with a date the deleted area is read and written,
  // without one the live area.
  const bool deleted = plistDeletedDate_.has_value();
  std::unique_ptr<TargetConnection> own;
  // A connection passed in is only borrowed. Otherwise a new one is made and kept in own, which
  // closes over the whole method.
  if (provenLater == nullptr) {
    VOG_TRY(made, target_.newConnection());
    own = std::move(made);
  }
  TargetConnection* connection = provenLater != nullptr ? provenLater : own.get();

  // The main application may have edited the configuration since this job
  // read it: write this process's changes onto the copy stored now. A move
  // between the live and the deleted area writes this copy whole.
  Bytes xml;
  // After a change of the deletion date nothing is read. The NotFound made up here leads to the
  // branch that writes this object whole, because the copy to merge with would be in the other
  // area.
  auto stored = (changedFields_ & kChangedPlistDeletedDate)
                    ? Result<Bytes>(std::unexpected(Error("", ErrorCode::NotFound, "area changed")))
                    : connection->bucketPlistDataForComputerUUID(computerUUID, bucketUUID, deleted, delegate);
  if (stored) {
    // A stored copy that does not decrypt, parse or name this folder ends the save here, before it
    // could be overwritten.
    VOG_TRY(storedPlist, plistDataFromStoredData(*stored, encryptionPassword));
    VOG_TRY(latest, bucketFromStoredXML(target_, storedPlist.xml, computerUUID, bucketUUID));
    applyChangedFieldsTo(latest);
    // The merged result goes to the destination only; this object does not take over edits made by
    // others.
    xml = latest.toXMLData();
  } else if (stored.error().code() == ErrorCode::NotFound) {
    // Nothing to merge with, so the fields are written whether marked or not.
    xml = toXMLData();
  } else {
    // The stored copy may exist but could not be read. Writing now could undo another process's
    // edits, so the save stops.
    return fail(stored.error());
  }
  VOG_TRY(data, encryptedPlistData(xml, encryptionPassword));
  if (provenLater != nullptr) {
    VOG_TRYV(connection->saveBucketPlistDataProvenLater(data, computerUUID, bucketUUID, deleted, delegate));
  } else {
    VOG_TRYV(connection->saveBucketPlistData(data, computerUUID, bucketUUID, deleted, delegate));
  }
  // Reached only after the write has succeeded; a failed save keeps the marks, and the next one
  // tries the same fields again.
  changedFields_ = 0;
  return {};
}

Result<void> Bucket::updateLocalMountPointWithTargetConnectionDelegate(TargetConnectionDelegate* delegate,
                                                                       TargetConnection* provenLater) {
  // A mount point that is already known is left alone, so repeated calls cost no request.
  if (localMountPoint_) return {};
  LogDetail("setting bucket's localMountPoint");
  if (!localPath_) return fail(errorDomain(), -1, "missing bucket local path!");
  FSStat fsStat;
  VOG_TRY(mountPoint, fsStat.mountPointForPath(*localPath_));
  localMountPoint_ = mountPoint;
  // Marked before saving, because the save carries over marked fields only.
  changedFields_ |= kChangedLocalMountPoint;
  VOG_TRY(password, keychainPassword(target_, computerUUID_.value_or("")));
  return saveWithPassword(password, delegate, provenLater);
}

// ---- Editing (the main application's operations)

Result<void> Bucket::ignorePath(const std::string& path) {
  // For the root the test is given "" in place of "/": the check for a slash behind the prefix
  // would otherwise refuse "/a". A path outside the folder is a caller's error and throws.
  if (!localPath_ || (path != *localPath_ && !isAtOrBelow(path, *localPath_ == "/" ? "" : *localPath_)))
    throw std::logic_error("thePath must start with localPath");
  LogTrace("entered ignorePath:{}", path);
  VOG_TRYV(ignorePathInternal(path));
  LogTrace("localPath: {}, ignoredRelativePaths: {}", *localPath_, joined(ignoredRelativePaths_));
  LogTrace("leaving ignorePath");
  return {};
}

// Ignores the path, then climbs: when a parent has no selected child left, the parent is ignored
// in place of its children. With "/a/x" ignored in the folder "/f", where "/f/a" holds only x and
// y, ignoring "/f/a/y" leaves the single entry "/a".
Result<void> Bucket::ignorePathInternal(const std::string& path) {
  const std::string rel = relativePath(path);
  // Entries at or below the path are covered by the new one, so they go first. This is also how a
  // parent's entry replaces those of its children.
  std::erase_if(ignoredRelativePaths_, [&](const std::string& e) { return isAtOrBelow(e, rel); });
  ignoredRelativePaths_.push_back(rel);
  sortIgnoredRelativePaths();
  changedFields_ |= kChangedIgnoredRelativePaths;
  // The folder is the top of the climb; its parent is outside the configuration.
  if (path == *localPath_) return {};
  const std::string parent = parentPath(path);
  VOG_TRY(names, directoryEntries(parent));
  // One child that is selected or partly selected is enough to stop the climb. Exclude rules are
  // left out here, so a child that is merely excluded still counts as selected.
  for (const std::string& name : names)
    if (stateForPath(childPath(parent, name), true) != kNotSelected) return {};
  return ignorePathInternal(parent);
}

// Selects a path again. If an ancestor was ignored, its entry goes and the other children on the
// way down are ignored one by one. With "/a" ignored in "/f", where "/f/a" holds x and y,
// unignoring "/f/a/x" removes "/a" and adds "/a/y".
Result<void> Bucket::unignorePath(const std::string& path) {
  if (!localPath_ || (path != *localPath_ && !isAtOrBelow(path, *localPath_ == "/" ? "" : *localPath_)))
    throw std::logic_error("thePath must start with localPath");
  LogTrace("entered unignorePath:{}", path);
  const std::string rel = relativePath(path);
  std::vector<std::string> pathsToRemove;
  for (std::string item = path;; item = parentPath(item)) {
    // Recorded before the stop test, so the folder's own entry is in the list too.
    pathsToRemove.push_back(relativePath(item));
    if (item == *localPath_ || item == "/") break;
  }
  LogTrace("pathsToRemove: {}", joined(pathsToRemove));
  std::vector<std::string> pathsToIgnoreSiblingsOf;
  // Worked out before the list is changed, since the states depend on the entries removed below.
  // In the example, "/f/a" is not selected, so x is recorded; "/f" is only partly selected, which
  // ends the loop before "/f/a" is.
  for (std::string item = path; item != *localPath_ && item != "/"; item = parentPath(item)) {
    if (stateForPath(parentPath(item), true) != kNotSelected) break;
    pathsToIgnoreSiblingsOf.push_back(item);
  }
  LogTrace("pathsToIgnoreSiblingsOf: {}", joined(pathsToIgnoreSiblingsOf));
  LogTrace("removing child paths from ignoredRelativePaths: {}", rel);
  std::erase_if(ignoredRelativePaths_, [&](const std::string& e) { return isAtOrBelow(e, rel); });
  for (const std::string& item : pathsToIgnoreSiblingsOf) {
    const std::string parent = parentPath(item);
    VOG_TRY(names, directoryEntries(parent));
    for (const std::string& name : names) {
      const std::string sibling = childPath(parent, name);
      // The item lies on the way to the path and has to stay selected.
      if (sibling == item) continue;
      LogTrace("ignoring sibling of ancestor {}: {}", item, sibling);
      ignoredRelativePaths_.push_back(relativePath(sibling));
    }
  }
  for (const std::string& r : pathsToRemove) {
    LogTrace("removing {} from ignoredRelativePaths", r);
    // Removes exact matches only, so the siblings just added stay in the list.
    std::erase(ignoredRelativePaths_, r);
  }
  // Neither spelling of the whole folder may remain: an empty entry makes stateForPath deselect
  // everything.
  std::erase(ignoredRelativePaths_, std::string());
  std::erase(ignoredRelativePaths_, std::string("/"));
  sortIgnoredRelativePaths();
  changedFields_ |= kChangedIgnoredRelativePaths;
  LogTrace("leaving unignorePath -- localPath: {}, ignoredRelativePaths: {}", *localPath_,
           joined(ignoredRelativePaths_));
  return {};
}

Result<void> Bucket::ignoreAllButPath(const std::string& path) {
  if (!localPath_ || (path != *localPath_ && !isAtOrBelow(path, *localPath_ == "/" ? "" : *localPath_)))
    throw std::logic_error("thePath must be subset of localPath");
  // Earlier choices are dropped, not merged. The new list stays in memory, marked as changed,
  // until a save.
  ignoredRelativePaths_.clear();
  changedFields_ |= kChangedIgnoredRelativePaths;
  std::vector<std::string> chain;  // the path and its ancestors up to the folder
  // For the folder itself the chain is empty, so nothing is ignored and everything is selected.
  for (std::string item = path; item != *localPath_ && item != "/"; item = parentPath(item)) chain.push_back(item);
  // Goes from the top down and ignores each child that does not lead to the path. With "/f" as the
  // folder and "/f/a/b" as the path, the children of "/f" other than a come first, then those of
  // "/f/a" other than b.
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    const std::string dir = parentPath(*it);
    VOG_TRY(names, directoryEntries(dir));
    for (const std::string& name : names) {
      const std::string child = childPath(dir, name);
      if (child != *it) ignoredRelativePaths_.push_back(relativePath(child));
    }
  }
  sortIgnoredRelativePaths();
  return {};
}

Result<void> Bucket::attachToPath(const std::string& path) {
  if (!isAbsoluteNormalisedPath(path))
    return fail(errorDomain(), -1, fmt::format("'{}' is not an absolute normalised path", path));
  FSStat fsStat;
  // Looked up before a field is touched, so a failure here leaves the object as it was.
  VOG_TRY(mountPoint, fsStat.mountPointForPath(path));
  const std::string name = lastPathComponent(path);
  if (name != bucketName_.value_or(""))
    LogInfo("changing name of bucket {} from {} to {}", orNull(bucketUUID_), orNull(bucketName_), name);
  // The old values and marks are kept because a failed save must leave the object matching what is
  // stored.
  auto oldName = bucketName_;
  auto oldPath = localPath_;
  auto oldMount = localMountPoint_;
  const bool oldSkip = skipDuringBackup_;
  const std::uint32_t oldChanged = changedFields_;
  bucketName_ = name;
  localPath_ = path;
  localMountPoint_ = mountPoint;
  // Clears the flag that detach sets.
  skipDuringBackup_ = false;
  changedFields_ |= kChangedBucketName | kChangedLocalPath | kChangedLocalMountPoint | kChangedSkipDuringBackup;
  auto saved = saveWithTargetConnectionDelegate(nullptr);
  if (!saved) {
    bucketName_ = std::move(oldName);
    localPath_ = std::move(oldPath);
    localMountPoint_ = std::move(oldMount);
    skipDuringBackup_ = oldSkip;
    // Restores earlier marks instead of clearing them, as there may be other edits still waiting
    // for a save.
    changedFields_ = oldChanged;
  }
  return saved;
}

// Sets the skip flag and saves it. The path and the ignored entries stay, and a failed save takes
// the flag back.
Result<void> Bucket::detach() {
  const bool old = skipDuringBackup_;
  const std::uint32_t oldChanged = changedFields_;
  skipDuringBackup_ = true;
  changedFields_ |= kChangedSkipDuringBackup;
  auto saved = saveWithTargetConnectionDelegate(nullptr);
  if (!saved) {
    skipDuringBackup_ = old;
    changedFields_ = oldChanged;
  }
  return saved;
}

Result<void> Bucket::destroy() {
  const std::string computerUUID = computerUUID_.value_or("");
  const std::string bucketUUID = bucketUUID_.value_or("");
  // Opened before the state changes, so a destination that gives no connection leaves the object
  // untouched. The save below makes its own.
  VOG_TRY(connection, target_.newConnection());
  if (storageType_ == StorageType::Glacier && !plistDeletedDate_) {
    // Stored in the deleted area before the live copy goes, so that a failed
    // step never leaves the folder without a configuration.
    const std::uint32_t oldChanged = changedFields_;
    // The date turns the save towards the deleted area, and the mark makes it write the
    // configuration whole.
    plistDeletedDate_ = Date::now();
    changedFields_ |= kChangedPlistDeletedDate;
    auto saved = saveWithTargetConnectionDelegate(nullptr);
    if (!saved) {
      plistDeletedDate_.reset();
      changedFields_ = oldChanged;
      return saved;
    }
    // false names the live area, although this object now carries a deletion date.
    return connection->deleteBucketPlistDataForComputerUUID(computerUUID, bucketUUID, false, nullptr);
  }
  // Removes the configuration from the area it is in now: the deleted one if a deletion date is
  // set, the live one if not.
  return connection->deleteBucketPlistDataForComputerUUID(computerUUID, bucketUUID, plistDeletedDate_.has_value(),
                                                          nullptr);
}

Result<void> Bucket::undelete() {
  const std::string computerUUID = computerUUID_.value_or("");
  const std::string bucketUUID = bucketUUID_.value_or("");
  VOG_TRY(connection, target_.newConnection());
  // Saved into the live area before the deleted copy is removed.
  const auto oldDate = plistDeletedDate_;
  const std::uint32_t oldChanged = changedFields_;
  // Without the date the save goes to the live area; the mark makes it write this object whole.
  plistDeletedDate_.reset();
  changedFields_ |= kChangedPlistDeletedDate;
  auto saved = saveWithTargetConnectionDelegate(nullptr);
  if (!saved) {
    plistDeletedDate_ = oldDate;
    changedFields_ = oldChanged;
    return saved;
  }
  // true names the deleted area, which the object itself no longer points to once its date is
  // gone.
  return connection->deleteBucketPlistDataForComputerUUID(computerUUID, bucketUUID, true, nullptr);
}

}  // namespace vog
