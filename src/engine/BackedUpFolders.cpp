/*
 * Holds the folder list as a map from UUID to name and path, with the text file as its stored
 * form. load fills the map and empties added_ and removed_; add and remove change the map at once
 * and note the change in one of those two sets; saveIfChanged reads the file again and replays
 * just the noted changes on it. readRecord and writeRecord do all parsing and formatting, so the
 * line format lives in these two. forgetFolderEverywhere edits the files directly and does not
 * touch objects already loaded.
 */
#include "engine/BackedUpFolders.h"

#include <filesystem>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "destinations/UUIDShape.h"
#include "groundwork/shared/Log.h"
#include "groundwork/shared/Try.h"
#include "groundwork/shared/UserLibrary.h"
#include "repository/LocalCacheFile.h"

namespace vog {

namespace {

// 32 hex digits and 4 hyphens. In a line the UUID fills indexes 0 to 35, the space is at 36 and
// the name starts at 37.
constexpr std::size_t kUUIDLength = 36;
constexpr std::string_view kFileName = "backedupfolders.txt";

// A name or path is part of one line of the record: line breaks, tabs and
// other control bytes become spaces (they are only ever shown).
std::string oneLine(std::string_view name) {
  std::string line(name);
  for (char& c : line) {
    // The cast matters where char is signed: the bytes of a UTF-8 letter such as é would be
    // negative there, count as below 0x20 and be blanked.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
  }
  return line;
}

}  // namespace

BackedUpFolders::BackedUpFolders(std::string targetUUID, std::string computerUUID)
    : path_(pathForTargetUUID(targetUUID, computerUUID)) {}

std::string BackedUpFolders::pathForTargetUUID(std::string_view targetUUID, std::string_view computerUUID) {
  return fmt::format("{}/{}/{}/{}", UserLibrary::vogCachePath(), targetUUID, computerUUID, kFileName);
}

Result<BackedUpFolders::Record> BackedUpFolders::readRecord(const std::string& path) {
  Record record;
  std::map<std::string, Folder>& folders = record.folders;
  auto stored = LocalCacheFile::read(path, kMaximumFileSize);
  if (!stored) {
    // This error alone is passed on; after other read failures the caller gets an empty record
    // with whole still false.
    if (LocalCacheFile::isNotARegularFileError(stored.error())) return std::unexpected(stored.error());
    LogError("failed to read {}: {}", path, stored.error().description());
    return record;
  }
  if (!*stored) return record;
  const std::string_view text(reinterpret_cast<const char*>((*stored)->data()), (*stored)->size());
  std::size_t dropped = 0;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    // A last line without a line break runs to the end of the text; start then becomes size + 1,
    // which ends the loop.
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = text.substr(start, end - start);
    start = end + 1;
    if (line.empty()) continue;
    const std::string_view uuid = line.substr(0, kUUIDLength);
    // A bare UUID of 36 characters is accepted and gives an empty name; a longer line needs the
    // space at index 36.
    if (!UUIDShape::isUUID(uuid) || (line.size() > kUUIDLength && line[kUUIDLength] != ' ')) {
      ++dropped;
      continue;
    }
    const std::string_view rest = line.size() > kUUIDLength ? line.substr(kUUIDLength + 1) : std::string_view();
    // The first tab ends the name. add has turned tabs in names into spaces, so a name it stored
    // cannot be cut short here. Without a tab, substr(0, npos) takes the whole rest as the name.
    const std::size_t tab = rest.find('\t');
    Folder folder{std::string(rest.substr(0, tab)),
                  tab == std::string_view::npos ? std::string() : std::string(rest.substr(tab + 1))};
    // When a UUID appears on two lines, the later line wins.
    folders.insert_or_assign(std::string(uuid), std::move(folder));
  }
  if (dropped > 0) LogWarn("{}: dropped {} damaged line{}", path, dropped, dropped == 1 ? "" : "s");
  record.whole = dropped == 0;
  return record;
}

Result<void> BackedUpFolders::writeRecord(const std::string& path, const std::map<std::string, Folder>& folders) {
  std::string text;
  for (const auto& [uuid, folder] : folders) {
    text += folder.path.empty() ? fmt::format("{} {}\n", uuid, folder.name)
                                : fmt::format("{} {}\t{}\n", uuid, folder.name, folder.path);
  }
  return LocalCacheFile::write(
      path, std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

Result<void> BackedUpFolders::load() {
  // A failed read returns here, before the entries and the pending changes are touched.
  VOG_TRY(record, readRecord(path_));
  folders_ = std::move(record.folders);
  whole_ = record.whole;
  added_.clear();
  removed_.clear();
  return {};
}

void BackedUpFolders::add(const std::string& bucketUUID, const std::string& name, const std::string& path) {
  if (!UUIDShape::isUUID(bucketUUID)) return;
  Folder folder{oneLine(name), oneLine(path)};
  // Keeps a UUID out of both sets at once: after remove(U) and then add(U), removed_ no longer
  // holds U and added_ does, so the save stores it.
  removed_.erase(bucketUUID);
  const auto it = folders_.find(bucketUUID);
  // An unchanged folder is not noted, so a job that adds the same folders again causes no write.
  if (it != folders_.end() && it->second == folder) return;
  folders_.insert_or_assign(bucketUUID, folder);
  added_.insert_or_assign(bucketUUID, std::move(folder));
}

void BackedUpFolders::remove(const std::string& bucketUUID) {
  added_.erase(bucketUUID);
  // Removing a UUID that is not among the entries notes nothing and so causes no save.
  if (folders_.erase(bucketUUID) > 0) removed_.insert(bucketUUID);
}

Result<void> BackedUpFolders::saveIfChanged() {
  if (added_.empty() && removed_.empty()) return {};
  // The merge starts from the file, not from folders_. Say A and B were loaded, A was forgotten in
  // the file since, and C was added here: the file's B plus C is written, and A does not come
  // back.
  VOG_TRY(record, readRecord(path_));
  std::map<std::string, Folder>& stored = record.folders;
  for (const std::string& uuid : removed_) stored.erase(uuid);
  for (const auto& [uuid, name] : added_) stored.insert_or_assign(uuid, name);
  // A failed write returns here with added_ and removed_ intact, so a later save can try the same
  // changes again.
  VOG_TRYV(writeRecord(path_, stored));
  // The entries now also show what others changed in the file. whole_ is left alone and still
  // describes the last load.
  folders_ = std::move(stored);
  added_.clear();
  removed_.clear();
  return {};
}

void BackedUpFolders::forgetFolderEverywhere(const std::string& bucketUUID) {
  if (!UUIDShape::isUUID(bucketUUID)) return;
  namespace fs = std::filesystem;
  // The UUID-named subfolders of a folder; none when it cannot be read.
  auto uuidFolders = [](const fs::path& dir) {
    std::vector<fs::path> found;
    std::error_code ec;
    // The error_code forms keep the walk from throwing on a folder it cannot read; an error ends
    // the loop and the subfolders found so far are returned.
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      if (UUIDShape::isUUID(it->path().filename().string())) found.push_back(it->path());
    }
    return found;
  };
  // <cache>/<target UUID>/<computer UUID>/backedupfolders.txt
  for (const fs::path& target : uuidFolders(UserLibrary::vogCachePath())) {
    for (const fs::path& computer : uuidFolders(target)) {
      const std::string path = (computer / kFileName).string();
      auto record = readRecord(path);
      if (!record) {
        LogError("failed to read {}: {}", path, record.error().description());
        // One record that cannot be read does not keep the folder from being removed from the
        // others.
        continue;
      }
      // A missing file reads as an empty record and stops here, so no file is created for it.
      if (record->folders.erase(bucketUUID) == 0) continue;
      if (auto written = writeRecord(path, record->folders); !written) {
        LogError("failed to write {}: {}", path, written.error().description());
      } else {
        LogInfo("folder {} was deleted; no longer expected in {}", bucketUUID, path);
      }
    }
  }
}

std::map<std::string, std::string> BackedUpFolders::names() const {
  std::map<std::string, std::string> names;
  for (const auto& [uuid, folder] : folders_) names.emplace(uuid, folder.name);
  return names;
}

}  // namespace vog
