/*
 * Keeps a map from pack paths to identities in step with a small text file that other instances
 * may also rewrite. Queries and changes first call refresh, which compares the file's identity
 * with the one last seen and parses it again only when they differ. Changes then go through save,
 * which rewrites the whole file and notes its new identity, so that the next refresh does not read
 * back what was just written.
 */
#include "repository/DamagedPackRecord.h"

#include <sys/stat.h>

#include <span>

#include <fmt/format.h>

#include "groundwork/shared/Log.h"
#include "groundwork/shared/UserLibrary.h"
#include "repository/LocalCacheFile.h"

namespace vog {

namespace {
// Far more packs than are ever found damaged; a longer file is no record.
constexpr std::uint64_t kMaximumDamagedRecordLength = 16 << 20;
}  // namespace

DamagedPackRecord::FileIdentity DamagedPackRecord::fileIdentityOf(const struct stat& st) {
  // The time is folded into nanoseconds, so 1 s and 5 ns becomes 1000000005. Together with the
  // inode, it can reveal a replacement of the same length.
  return FileIdentity{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino), st.st_size,
                      static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec};
}

DamagedPackRecord::DamagedPackRecord(const Target& target, std::string_view computerUUID)
    : path_(pathFor(target, computerUUID)) {}

std::string DamagedPackRecord::pathFor(const Target& target, std::string_view computerUUID) {
  return fmt::format("{}/{}/{}/damagedpacks", UserLibrary::vogCachePath(), target.targetUUID(), computerUUID);
}

void DamagedPackRecord::refresh() {
  struct stat st {};
  if (::lstat(path_.c_str(), &st) != 0) {
    // No file: what this process noted and could not keep stays.
    if (read_ && !seen_) return;
    // Either this is the first look, or a file seen earlier has gone, which is how save leaves an
    // empty record.
    packs_.clear();
    seen_.reset();
    read_ = true;
    return;
  }
  const FileIdentity identity = fileIdentityOf(st);
  if (read_ && seen_ == identity) return;
  read_ = true;
  // Noted before reading: if the file is replaced in between, the next refresh finds another
  // identity and reads again. It also means that a file which failed to read is not tried again
  // until it changes.
  seen_ = identity;
  packs_.clear();
  auto stored = LocalCacheFile::read(path_, kMaximumDamagedRecordLength);
  // Both outcomes leave the map empty, but only a real read error is logged.
  if (!stored || !*stored) {
    if (!stored) LogWarn("the record of damaged packs {} cannot be read: {}", path_, stored.error().description());
    return;
  }
  std::string_view rest(reinterpret_cast<const char*>((*stored)->data()), (*stored)->size());
  const auto lineEnd = rest.find('\n');
  if (rest.substr(0, lineEnd) != kFirstLine) {
    LogWarn("the record of damaged packs {} is not one this version reads; ignoring it", path_);
    return;
  }
  rest.remove_prefix(lineEnd == std::string_view::npos ? rest.size() : lineEnd + 1);
  while (!rest.empty()) {
    const auto end = rest.find('\n');
    // A line cut short by a full disk names nothing.
    if (end == std::string_view::npos) break;
    const std::string_view line = rest.substr(0, end);
    const auto tab = line.find('\t');
    // The first tab splits the line, so an identity may itself hold tabs. Lines without a tab or
    // with an empty path are skipped, and for a repeated path the last line wins.
    if (tab != std::string_view::npos && tab > 0) packs_.insert_or_assign(std::string(line.substr(0, tab)),
                                                                          std::string(line.substr(tab + 1)));
    rest.remove_prefix(end + 1);
  }
}

std::optional<std::string> DamagedPackRecord::identityOf(std::string_view destinationPath) {
  refresh();
  auto it = packs_.find(destinationPath);
  if (it == packs_.end()) return std::nullopt;
  return it->second;
}

bool DamagedPackRecord::empty() {
  refresh();
  return packs_.empty();
}

void DamagedPackRecord::add(std::string_view destinationPath, std::string_view identity) {
  if (destinationPath.find_first_of("\t\n") != std::string_view::npos ||
      identity.find('\n') != std::string_view::npos) {
    LogError("cannot record the damaged pack {}: its name holds a tab or a line end", destinationPath);
    return;
  }
  // Picks up what other instances noted since, because save writes the whole map and would
  // otherwise drop their entries.
  refresh();
  auto [it, added] = packs_.try_emplace(std::string(destinationPath), identity);
  // An entry that already says the same costs no write; a new or changed identity does.
  if (!added && it->second == identity) return;
  it->second = identity;
  save();
}

void DamagedPackRecord::remove(std::string_view destinationPath) {
  refresh();
  auto it = packs_.find(destinationPath);
  if (it == packs_.end()) return;
  packs_.erase(it);
  save();
}

void DamagedPackRecord::removeUnder(
    std::string_view prefix, const std::function<bool(const std::string& path, const std::string& identity)>& keep) {
  refresh();
  const std::size_t before = packs_.size();
  // The map is sorted, so paths sharing a prefix stand together: the loop starts at the first one
  // and stops at the first path without it.
  for (auto it = packs_.lower_bound(prefix); it != packs_.end() && it->first.starts_with(prefix);) {
    if (keep(it->first, it->second)) {
      ++it;
    } else {
      LogInfo("the destination no longer shows the damaged pack {} as it was; it will be read again", it->first);
      // Erasing returns the next entry, which keeps the iterator valid.
      it = packs_.erase(it);
    }
  }
  // The loop can only remove, so an equal size means that the file is still right.
  if (packs_.size() != before) save();
}

void DamagedPackRecord::save() {
  Result<void> kept;
  if (packs_.empty()) {
    kept = LocalCacheFile::remove(path_);
  } else {
    std::string text(kFirstLine);
    text += '\n';
    for (const auto& [name, identity] : packs_) text += fmt::format("{}\t{}\n", name, identity);
    kept = LocalCacheFile::write(
        path_, std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  }
  if (!kept) {
    // Believed in this process while the file is the one read.
    LogError("could not update the record of damaged packs {}: {}", path_, kept.error().localizedDescription());
    return;
  }
  struct stat st {};
  if (::lstat(path_.c_str(), &st) != 0) {
    // With no identity noted, the next refresh reads the file if it is there and otherwise keeps
    // the map as it is.
    seen_.reset();
    return;
  }
  seen_ = fileIdentityOf(st);
}

}  // namespace vog
