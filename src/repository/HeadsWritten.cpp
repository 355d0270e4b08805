/*
 * Turns one small text file into a list of head entries and back. Nothing is held in memory
 * between calls: each note method reads the whole record through heads(), changes or appends the
 * last entry, and store() writes the list back whole. What store() prints, parse() must accept,
 * since one line it does not know makes the entire record count as empty. Both forms are read but
 * only the second is written, so the first note converts an older record.
 */
#include "repository/HeadsWritten.h"

#include <span>

#include <fmt/format.h>

#include "groundwork/shared/Log.h"
#include "groundwork/shared/Try.h"
#include "groundwork/shared/UserLibrary.h"
#include "repository/LocalCacheFile.h"

namespace vog {

namespace {

constexpr std::string_view kHeader = "heads written 2";
constexpr std::string_view kFirstHeader = "heads written 1";

// The suffix carries the stretched flag through the text; parseHead tells the two cases apart by
// length, 40 or 41.
std::string headText(const BlobKey& head) { return head.sha1() + (head.stretchEncryptionKey() ? "Y" : ""); }

std::optional<BlobKey> parseHead(std::string_view text) {
  if (text.size() != 40 && text.size() != 41) return std::nullopt;
  const bool stretched = text.size() == 41;
  if (stretched && text[40] != 'Y') return std::nullopt;
  auto key = BlobKey::createWithSHA1(std::string(text.substr(0, 40)), StorageType::S3, stretched, false);
  if (!key) return std::nullopt;
  return std::move(*key);
}

// The line's words, split at single spaces.
std::vector<std::string_view> words(std::string_view line) {
  // Two spaces in a row give an empty word, so stray spacing changes the count and parse() refuses
  // the line.
  std::vector<std::string_view> out;
  while (true) {
    const std::size_t space = line.find(' ');
    out.push_back(line.substr(0, space));
    if (space == std::string_view::npos) return out;
    line.remove_prefix(space + 1);
  }
}

// A line break is not looked for here: parse() has already split at it, and noteWritten checks for
// it itself.
bool isToken(std::string_view text) { return !text.empty() && text.find_first_of(" \r\t") == std::string_view::npos; }

// nullopt for anything but the record's own forms.
std::optional<std::vector<HeadsWritten::Written>> parse(std::string_view text) {
  std::vector<HeadsWritten::Written> heads;
  std::optional<int> form;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    // A last line without its line break may be cut short, so the whole record is refused.
    if (end == std::string_view::npos) return std::nullopt;
    const std::string_view line = text.substr(0, end);
    text.remove_prefix(end + 1);
    if (!form) {
      if (line == kHeader) {
        form = 2;
      } else if (line == kFirstHeader) {
        form = 1;
      } else {
        return std::nullopt;
      }
      continue;
    }
    std::vector<std::string_view> parts = words(line);
    // The zeros only fill the field; the parsed head replaces them before the entry is kept.
    HeadsWritten::Written written{*BlobKey::createWithSHA1(std::string(40, '0'), StorageType::S3, true, false), {}};
    // Taken off first, so that the word counts below hold with or without it: a second-form line
    // has 4 words, or 5 when damaged.
    if (parts.back() == "damaged") {
      written.damaged = true;
      parts.pop_back();
    }
    auto head = parseHead(parts.front());
    if (!head) return std::nullopt;
    written.head = std::move(*head);
    std::string_view version;
    if (*form == 1) {
      if (parts.size() != 2 || !isToken(parts[1])) return std::nullopt;
      version = parts[1];
      // The first form noted no answer: only a version shows one came.
      written.taken = version != "-";
    } else {
      if (parts.size() != 4 || (parts[1] != "taken" && parts[1] != "writing") || !isToken(parts[2])) {
        return std::nullopt;
      }
      written.taken = parts[1] == "taken";
      version = parts[2];
      if (parts[3] != "-") {
        auto base = parseHead(parts[3]);
        if (!base) return std::nullopt;
        written.base = std::move(*base);
      }
    }
    if (version != "-") written.version = std::string(version);
    heads.push_back(std::move(written));
  }
  // An empty file has no first line and is refused; a first line alone is a valid record of no
  // heads.
  if (!form) return std::nullopt;
  return heads;
}

}  // namespace

HeadsWritten::HeadsWritten(std::string_view targetUUID, std::string_view computerUUID, std::string_view bucketUUID)
    : path_(fmt::format("{}/{}/{}/headswritten-{}.txt", UserLibrary::vogCachePath(), targetUUID, computerUUID,
                        bucketUUID)) {}

Result<std::vector<HeadsWritten::Written>> HeadsWritten::heads() const {
  auto stored = LocalCacheFile::read(path_, kMaximumFileSize);
  if (!stored) {
    // Only this failure reaches the caller, and it stops a note before it writes; other read
    // failures are logged and count as no heads.
    if (LocalCacheFile::isNotARegularFileError(stored.error())) return std::unexpected(stored.error());
    LogError("failed to read {}: {}", path_, stored.error().description());
    return std::vector<Written>();
  }
  if (!*stored) return std::vector<Written>();
  auto parsed = parse(std::string_view(reinterpret_cast<const char*>((*stored)->data()), (*stored)->size()));
  if (!parsed) {
    LogWarn("{} is damaged; it counts as no heads written here", path_);
    return std::vector<Written>();
  }
  return std::move(*parsed);
}

Result<std::optional<HeadsWritten::Written>> HeadsWritten::last() const {
  VOG_TRY(all, heads());
  if (all.empty()) return std::optional<Written>();
  return std::optional<Written>(std::move(all.back()));
}

// With A taken, B taken and C still being written, this gives B where last() gives C.
Result<std::optional<HeadsWritten::Written>> HeadsWritten::lastTaken() const {
  VOG_TRY(all, heads());
  for (auto it = all.rbegin(); it != all.rend(); ++it) {
    if (it->taken) return std::optional<Written>(std::move(*it));
  }
  return std::optional<Written>();
}

Result<void> HeadsWritten::store(const std::vector<Written>& heads) const {
  std::string text = fmt::format("{}\n", kHeader);
  // With 203 heads the loop starts at index 3, dropping the three oldest.
  const std::size_t from = heads.size() > kMaximumHeads ? heads.size() - kMaximumHeads : 0;
  for (std::size_t i = from; i < heads.size(); ++i) {
    const Written& written = heads[i];
    text += fmt::format("{} {} {} {}{}\n", headText(written.head), written.taken ? "taken" : "writing",
                        written.version.empty() ? "-" : written.version,
                        written.base ? headText(*written.base) : std::string("-"), written.damaged ? " damaged" : "");
  }
  return LocalCacheFile::write(
      path_, std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

Result<void> HeadsWritten::noteWriting(const BlobKey& head, const std::optional<BlobKey>& base) const {
  VOG_TRY(all, heads());
  // A write tried again (after a refusal, or by the next job) is one entry.
  if (!all.empty() && !all.back().taken && all.back().head.isEqualToBlobKey(head)) {
    all.back().base = base;
    // The new try has not been judged yet, so an earlier try's mark must not stay on it.
    all.back().damaged = false;
  } else {
    // Also reached when the newest entry is this same head but already taken: that entry stays as
    // it is.
    all.push_back(Written{head, {}, false, false, base});
  }
  return store(all);
}

Result<void> HeadsWritten::noteWritten(const BlobKey& head, std::string_view version) const {
  VOG_TRY(all, heads());
  // A version is one token of the record; one that is not is kept as none.
  const bool usable = isToken(version) && version != "-" && version.find('\n') == std::string_view::npos;
  // Where the newest entry is another head, the answer gets an entry of its own, which has no
  // base.
  if (all.empty() || !all.back().head.isEqualToBlobKey(head)) all.push_back(Written{head, {}});
  all.back().version = usable ? std::string(version) : std::string();
  all.back().taken = true;
  return store(all);
}

Result<void> HeadsWritten::noteDamaged(const BlobKey& head) const {
  VOG_TRY(all, heads());
  if (all.empty() || !all.back().head.isEqualToBlobKey(head)) all.push_back(Written{head, {}});
  // Taken and version stay as they were, so a write answered first and then shown damaged is still
  // found by lastTaken().
  all.back().damaged = true;
  return store(all);
}

}  // namespace vog
