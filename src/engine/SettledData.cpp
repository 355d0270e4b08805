#include "engine/SettledData.h"

#include <algorithm>
#include <charconv>

#include <fmt/format.h>

#include "groundwork/shared/Log.h"
#include "groundwork/shared/UserLibrary.h"
#include "repository/LocalCacheFile.h"

namespace vog {

namespace {

double fileTimeSeconds(std::int64_t sec, std::int64_t nsec) {
  return static_cast<double>(sec) + static_cast<double>(nsec) / 1e9;
}

bool settledBefore(double ctime, const Date& reference) {
  return ctime < reference.timeIntervalSince1970() - SettledData::kSlackSeconds;
}

// A record lists the paths a walk could not read; a folder full of failing
// files makes it long, but never this long.
constexpr std::uint64_t kMaximumRecordSize = 64ULL << 20;
constexpr std::string_view kRecordHeader = "vog-settled 2";

// Whether a walk that has just finished entry b has not reached a yet: the
// walk goes depth first, the names of a folder in byte order (so "/" sorts
// before every byte of a name), and finishes a folder's entry after
// everything below it.
bool comesAfterInWalk(std::string_view a, std::string_view b) {
  if (a.size() > b.size() && a.starts_with(b) && a[b.size()] == '/') return false;
  const std::size_t n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    if (a[i] == b[i]) continue;
    if (a[i] == '/') return false;
    if (b[i] == '/') return true;
    return static_cast<unsigned char>(a[i]) > static_cast<unsigned char>(b[i]);
  }
  return a.size() > b.size();
}

std::optional<std::string_view> pathBelow(std::string_view localPath, std::string_view path) {
  if (path == localPath) return std::string_view();
  if (!path.starts_with(localPath)) return std::nullopt;
  std::string_view rest = path.substr(localPath.size());
  if (!localPath.ends_with('/')) {
    if (!rest.starts_with('/')) return std::nullopt;
    rest.remove_prefix(1);
  }
  return rest;
}

// Paths are bytes: "%" and line ends are escaped so that one fits a line.
std::string escaped(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  for (char c : path) {
    if (c == '%') {
      out += "%25";
    } else if (c == '\n') {
      out += "%0A";
    } else {
      out += c;
    }
  }
  return out;
}

std::optional<std::string> unescaped(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
    } else if (text.substr(i, 3) == "%25") {
      out += '%';
      i += 2;
    } else if (text.substr(i, 3) == "%0A") {
      out += '\n';
      i += 2;
    } else {
      return std::nullopt;
    }
  }
  return out;
}

std::string dateText(const std::optional<Date>& date) {
  return date ? std::to_string(date->millisSince1970()) : std::string("-");
}

// "-" is no date; anything else must be whole milliseconds.
std::optional<std::optional<Date>> parsedDate(std::string_view text) {
  if (text == "-") return std::optional<Date>();
  std::int64_t millis = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), millis);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return std::optional<Date>(Date::fromMillis(millis));
}

}  // namespace

bool SettledData::wasSettledWhenRead(const struct stat& st, const Date& walkStart) {
  return settledBefore(fileTimeSeconds(st.st_ctim.tv_sec, st.st_ctim.tv_nsec), walkStart);
}

std::optional<RereadReason::Kind> SettledData::whyNotTrusted(const Node& node, std::string_view relativePath) const {
  if (!untrusted_.empty()) {
    auto untrustedAt = [&](std::string_view path) -> std::optional<RereadReason::Kind> {
      if (!untrusted_.contains(path)) return std::nullopt;
      const auto reason = reasons_.find(path);
      return reason == reasons_.end() ? RereadReason::kNotKnownSettled : reason->second;
    };
    // The path itself or a folder above it.
    for (std::size_t end = 0;; ++end) {
      end = relativePath.find('/', end);
      if (auto reason = untrustedAt(relativePath.substr(0, end))) return reason;
      if (end == std::string_view::npos) break;
    }
    if (auto reason = untrustedAt(std::string_view())) return reason;
  }
  const std::optional<Date> date = dateAt(relativePath);
  if (!date) return RereadReason::kNotKnownSettled;
  if (!settledBefore(fileTimeSeconds(node.ctime_sec(), node.ctime_nsec()), *date)) {
    return RereadReason::kWrittenJustBefore;
  }
  return std::nullopt;
}

bool SettledData::canTakeOverData(const Node& node, const struct stat& st, std::string_view relativePath) const {
  // The change time too: a file rewritten at the same size with its
  // modification time set back (tools that keep times) changed it.
  return node.dataMatchesStat(st) && node.ctimeMatchesStat(st) && trusts(node, relativePath);
}

std::string_view SettledData::relativePath(std::string_view localPath, std::string_view path) {
  return pathBelow(localPath, path).value_or(path);
}

std::optional<Date> SettledData::dateAt(std::string_view relativePath) const {
  if (lastReached_ && comesAfterInWalk(relativePath, *lastReached_)) return beyond_;
  return reached_;
}

std::optional<Date> SettledData::oldest() const {
  if (!reached_) return std::nullopt;
  if (!lastReached_) return reached_;
  if (!beyond_) return std::nullopt;
  return std::min(*reached_, *beyond_);
}

SettledData SettledData::afterWalk(const Date& walkStart, std::optional<std::string> lastReached,
                                   PathSet untrusted) const {
  SettledData next(walkStart);
  if (lastReached) {
    // The entries after it are the previous tree's, carried over.
    next.lastReached_ = std::move(lastReached);
    next.beyond_ = oldest();
  }
  next.untrusted_ = std::move(untrusted);
  return next;
}

Result<SettledData> SettledData::forHead(const BucketView& bucket, const std::optional<Commit>& head,
                                         const std::function<std::optional<Date>()>& parentDate, const Date& notAfter) {
  if (!head) return SettledData();
  const std::string path = recordPath(bucket);
  const std::string localPath = bucket.localPath();
  auto stored = LocalCacheFile::read(path, kMaximumRecordSize);
  if (stored && *stored) {
    const std::string_view text(reinterpret_cast<const char*>((*stored)->data()), (*stored)->size());
    if (auto recorded = fromRecordText(text, head->treeBlobKey(), notAfter)) {
      recorded->untrustWhatTheHeadStillLists(*head, localPath);
      recorded->takeReasonsFrom(*head, localPath);
      return std::move(*recorded);
    }
  } else if (!stored) {
    if (LocalCacheFile::isNotARegularFileError(stored.error())) return std::unexpected(stored.error());
    LogWarn("failed to read {}: {}", path, stored.error().description());
  }
  // Checkpoints carry over the unread rest of an older tree, whose date is
  // not known here.
  if (!head->isComplete()) return SettledData();
  std::optional<Date> parent = parentDate ? parentDate() : std::nullopt;
  if (parent && *parent > notAfter) parent.reset();
  SettledData fallback(parent);
  if (head->commitFailedFiles()) {
    for (const CommitFailedFile& failed : *head->commitFailedFiles()) {
      const auto below = pathBelow(localPath, failed.path());
      // The folder moved since: which nodes failed is not known.
      if (!below) return {};
      fallback.untrusted_.emplace(*below);
    }
  }
  fallback.takeReasonsFrom(*head, localPath);
  return fallback;
}

void SettledData::untrustWhatTheHeadStillLists(const Commit& head, std::string_view localPath) {
  if (!head.commitFailedFiles()) return;
  for (const CommitFailedFile& listed : *head.commitFailedFiles()) {
    if (!RereadReason::isStoredEntry(listed)) continue;
    const auto below = pathBelow(localPath, listed.path());
    if (below) untrusted_.emplace(*below);
  }
}

void SettledData::takeReasonsFrom(const Commit& head, std::string_view localPath) {
  if (!head.commitFailedFiles()) return;
  for (const CommitFailedFile& failed : *head.commitFailedFiles()) {
    const auto below = pathBelow(localPath, failed.path());
    if (below && untrusted_.contains(*below)) {
      reasons_.insert_or_assign(std::string(*below), RereadReason::kindOfEntry(failed));
    }
  }
}

std::string SettledData::recordPath(const BucketView& bucket) {
  // Beside the previous versions' "<folder>", which said less and is never
  // read again.
  return fmt::format("{}/{}/{}/settled/{}.v2", UserLibrary::vogCachePath(), bucket.target().targetUUID(),
                     bucket.computerUUID(), bucket.bucketUUID());
}

std::string SettledData::recordText(const BlobKey& tree) const {
  std::string text = fmt::format("{}\ntree {}\nreached {}\n", kRecordHeader, tree.sha1(), dateText(reached_));
  if (lastReached_) text += fmt::format("beyond {} {}\n", dateText(beyond_), escaped(*lastReached_));
  for (const std::string& path : untrusted_) text += fmt::format("untrusted {}\n", escaped(path));
  return text;
}

std::optional<SettledData> SettledData::fromRecordText(std::string_view text, const BlobKey& tree,
                                                       const Date& notAfter) {
  SettledData data;
  bool sawTree = false;
  bool sawReached = false;
  std::size_t lineNumber = 0;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    if (end == std::string_view::npos) return std::nullopt;  // cut short
    const std::string_view line = text.substr(0, end);
    text.remove_prefix(end + 1);
    if (lineNumber++ == 0) {
      if (line != kRecordHeader) return std::nullopt;
      continue;
    }
    const std::size_t space = line.find(' ');
    if (space == std::string_view::npos) return std::nullopt;
    const std::string_view key = line.substr(0, space);
    const std::string_view value = line.substr(space + 1);
    if (key == "tree") {
      if (value != tree.sha1()) return std::nullopt;
      sawTree = true;
    } else if (key == "reached") {
      auto date = parsedDate(value);
      if (!date) return std::nullopt;
      data.reached_ = *date;
      sawReached = true;
    } else if (key == "beyond") {
      const std::size_t split = value.find(' ');
      if (split == std::string_view::npos) return std::nullopt;
      auto date = parsedDate(value.substr(0, split));
      auto path = unescaped(value.substr(split + 1));
      if (!date || !path) return std::nullopt;
      data.beyond_ = *date;
      data.lastReached_ = std::move(*path);
    } else if (key == "untrusted") {
      auto path = unescaped(value);
      if (!path) return std::nullopt;
      data.untrusted_.insert(std::move(*path));
    } else {
      return std::nullopt;
    }
  }
  if (!sawTree || !sawReached) return std::nullopt;
  if ((data.reached_ && *data.reached_ > notAfter) || (data.beyond_ && *data.beyond_ > notAfter)) {
    return std::nullopt;
  }
  return data;
}

void SettledData::record(const BucketView& bucket, const BlobKey& tree) const {
  const std::string text = recordText(tree);
  const std::string path = recordPath(bucket);
  if (auto written = LocalCacheFile::write(
          path, std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
      !written) {
    LogError("failed to write {}: {}", path, written.error().description());
    // A record of an older tree is never believed for this one.
    return;
  }
  // The previous versions' record: a walk that starts from an older version
  // after this one must not take what it says for the present tree.
  const std::string older = path.substr(0, path.size() - 3);
  if (auto removed = LocalCacheFile::remove(older); !removed) {
    LogWarn("failed to remove {}: {}", older, removed.error().description());
  }
}

}  // namespace vog
