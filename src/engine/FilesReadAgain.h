// FilesReadAgain sums up, for a user, the files a backup reads again though
// their size and times are those of their previous backup: how many, their
// bytes, how many for each reason, and the first few paths with theirs.
// Reasons are kept as their phrases (RereadReason::phrase), so that the
// helper's pipe and every owner pass on a new reason without a change of
// their own. Once the files were read, a summary made by the backup counts
// those whose data had changed apart (a write through a mapping that moved
// no time): they are changed files, not unchanged ones. A value type.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vog {

class FilesReadAgain {
 public:
  // Paths kept with their reasons; the rest are counted only.
  static constexpr std::size_t kFirstPathsKept = 5;
  // Reasons counted apart; files of a reason beyond them count under the last.
  static constexpr std::size_t kMaxReasons = 16;

  struct ReasonCount {
    std::string reason;
    std::uint64_t count = 0;
    bool operator==(const ReasonCount&) const = default;
  };
  struct Item {
    std::string path;
    std::string reason;
    bool operator==(const Item&) const = default;
  };

  FilesReadAgain() = default;
  // As another process summed them up: the lists are cut to the limits
  // above.
  FilesReadAgain(std::uint64_t count, std::uint64_t bytes, std::vector<ReasonCount> reasons, std::vector<Item> items,
                 std::uint64_t changedCount = 0, std::uint64_t changedBytes = 0);

  // A file read again whose data had not changed.
  void add(std::string_view path, std::uint64_t size, std::string_view reason);
  // A file read again whose data had changed.
  void addChanged(std::uint64_t size);
  // Another folder's files.
  void add(const FilesReadAgain& other);

  // No unchanged file read again (changed ones may have been counted).
  bool empty() const { return count_ == 0; }
  std::uint64_t count() const { return count_; }
  std::uint64_t bytes() const { return bytes_; }
  std::uint64_t changedCount() const { return changedCount_; }
  std::uint64_t changedBytes() const { return changedBytes_; }
  // In the order each reason was first met.
  const std::vector<ReasonCount>& reasons() const { return reasons_; }
  const std::vector<Item>& firstItems() const { return items_; }

  // The reason when all have one ("open for writing or mapped by another
  // program"), else how many have which ("2 open for writing or mapped by
  // another program, 1 written just before the last backup").
  std::string reasonsText() const;
  // A path with its reason: "PATH (reason)".
  static std::string itemText(const Item& item);
  // "2 unchanged files read again (REASONS): PATH (reason), PATH (reason)",
  // with ", ..." when there are more than the paths kept.
  std::string description() const;

  bool operator==(const FilesReadAgain&) const = default;

 private:
  void count(std::string_view reason, std::uint64_t files);

  std::uint64_t count_ = 0;
  std::uint64_t bytes_ = 0;
  std::vector<ReasonCount> reasons_;
  std::vector<Item> items_;
  std::uint64_t changedCount_ = 0;
  std::uint64_t changedBytes_ = 0;
};

}  // namespace vog
