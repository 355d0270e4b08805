// HeldCommitTips tells, from the commits a folder's trees packs hold, which
// of them no other supersedes: the tips of the folder's lines. A commit is
// superseded by a complete commit whose parent it is; by a copy of the same
// backup (a rewrite copies every field but the parent: thinning, the
// budget) that a later backup continued; and by the new head of a reflog
// entry that rewrote a chain ending at it. Tips that are copies of one
// backup are one line (the copy with the most ancestors held stands for
// it). A commit in progress (incomplete) is never a tip: the complete
// commit that follows it takes its parent, not it. Which tip is newer is
// told only by parents: a line that holds more of the heads this computer
// wrote comes first (its own writes follow one another), then the count of
// ancestors held; where neither tells them apart, nothing does, and the
// name only makes the order the same everywhere. Dates, rewrites and reflog
// names decide nothing. Used only where nothing names a head at all. A pure
// value, built once per question.
#pragma once
#include <cstddef>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "groundwork/shared/Date.h"

namespace vog {

class HeldCommitTips {
 public:
  struct Commit {
    std::string sha1;
    std::optional<std::string> parent;
    Date date;
    bool complete = true;
    // The backup the commit records, whatever its parent: two copies of one
    // backup have the same (Commit::backupDigest); "" where not known.
    std::string backup = {};
  };
  struct Tip {
    std::string sha1;
    std::size_t ancestors = 0;
    Date date;  // for words only
    // The heads this computer wrote that the line holds.
    std::size_t writtenHere = 0;
  };

  // `rewrites`: (old head, new head) of the reflog's rewrite entries.
  // `ownHeads`: the heads this computer wrote (HeadsWritten), any order.
  HeldCommitTips(std::vector<Commit> commits, const std::vector<std::pair<std::string, std::string>>& rewrites,
                 const std::vector<std::string>& ownHeads = {});

  const std::vector<Tip>& tips() const { return tips_; }
  bool empty() const { return tips_.empty(); }
  bool holds(const std::string& sha1) const { return commits_.contains(sha1); }

 private:
  std::unordered_map<std::string, Commit> commits_;
  std::vector<Tip> tips_;
};

}  // namespace vog
