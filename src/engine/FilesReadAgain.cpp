/*
 * Gathers counts, bytes, reasons and a few sample paths, then turns them into one line of text.
 * Single files, whole summaries and lists from another process go through the same private count
 * method, which merges equal reasons and keeps their number bounded. The totals go on growing
 * after the lists are full, so they can exceed what the lists show.
 */
#include "engine/FilesReadAgain.h"

#include <fmt/format.h>

namespace vog {

FilesReadAgain::FilesReadAgain(std::uint64_t count, std::uint64_t bytes, std::vector<ReasonCount> reasons,
                               std::vector<Item> items, std::uint64_t changedCount, std::uint64_t changedBytes)
    : count_(count), bytes_(bytes), changedCount_(changedCount), changedBytes_(changedBytes) {
  // Passing the reasons through the method joins duplicates and applies the limit. The explicit
  // this is needed because the parameter count hides the method of that name.
  for (const ReasonCount& reason : reasons) this->count(reason.reason, reason.count);
  if (items.size() > kFirstPathsKept) items.resize(kFirstPathsKept);
  items_ = std::move(items);
}

void FilesReadAgain::count(std::string_view reason, std::uint64_t files) {
  for (ReasonCount& known : reasons_) {
    if (known.reason == reason) {
      known.count += files;
      return;
    }
  }
  if (reasons_.size() < kMaxReasons) {
    reasons_.push_back(ReasonCount{std::string(reason), files});
  } else {
    // A new reason beyond the limit adds to the last entry: with 16 known, a 17th with 2 files
    // raises the 16th by 2. The sum over the reasons thus stays complete.
    reasons_.back().count += files;
  }
}

void FilesReadAgain::add(std::string_view path, std::uint64_t size, std::string_view reason) {
  ++count_;
  bytes_ += size;
  count(reason, 1);
  if (items_.size() < kFirstPathsKept) items_.push_back(Item{std::string(path), std::string(reason)});
}

void FilesReadAgain::addChanged(std::uint64_t size) {
  ++changedCount_;
  changedBytes_ += size;
}

void FilesReadAgain::add(const FilesReadAgain& other) {
  count_ += other.count_;
  bytes_ += other.bytes_;
  changedCount_ += other.changedCount_;
  changedBytes_ += other.changedBytes_;
  for (const ReasonCount& reason : other.reasons_) count(reason.reason, reason.count);
  for (const Item& item : other.items_) {
    // This summary's own paths come first: with 3 here and 4 in the other, the first 2 of the
    // other are added.
    if (items_.size() >= kFirstPathsKept) break;
    items_.push_back(item);
  }
}

std::string FilesReadAgain::reasonsText() const {
  // A single reason needs no number, as description gives the total in front of it.
  if (reasons_.size() == 1) return reasons_.front().reason;
  std::string text;
  for (const ReasonCount& reason : reasons_) {
    text += fmt::format("{}{} {}", text.empty() ? "" : ", ", reason.count, reason.reason);
  }
  return text;
}

std::string FilesReadAgain::itemText(const Item& item) { return fmt::format("{} ({})", item.path, item.reason); }

std::string FilesReadAgain::description() const {
  std::string text = fmt::format("{} unchanged file{} read again", count_, count_ == 1 ? "" : "s");
  if (!reasons_.empty()) text += fmt::format(" ({})", reasonsText());
  for (std::size_t i = 0; i < items_.size(); ++i) text += (i == 0 ? ": " : ", ") + itemText(items_[i]);
  // Seven files with five kept paths end in ", ...". With no paths kept there is no list to
  // continue, so nothing is added.
  if (count_ > items_.size() && !items_.empty()) text += ", ...";
  return text;
}

}  // namespace vog
