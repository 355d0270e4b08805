#include "repository/HeldCommitTips.h"

#include <algorithm>
#include <tuple>
#include <unordered_set>

namespace vog {

HeldCommitTips::HeldCommitTips(std::vector<Commit> commits,
                               const std::vector<std::pair<std::string, std::string>>& rewrites,
                               const std::vector<std::string>& ownHeads) {
  for (Commit& commit : commits) {
    std::string sha1 = commit.sha1;
    commits_.emplace(std::move(sha1), std::move(commit));
  }
  std::unordered_set<std::string> superseded;
  for (const auto& [sha1, commit] : commits_) {
    if (commit.complete && commit.parent) superseded.insert(*commit.parent);
  }
  // A backup a later backup continued (it is a complete commit's parent),
  // in any copy of it: every other copy of it is replaced. A rewrite
  // replacing a chain continues nothing: its new head is a copy of the
  // same backup.
  std::unordered_set<std::string> continued;
  for (const std::string& sha1 : superseded) {
    auto found = commits_.find(sha1);
    if (found != commits_.end() && !found->second.backup.empty()) continued.insert(found->second.backup);
  }
  for (const auto& [oldHead, newHead] : rewrites) {
    if (oldHead != newHead && commits_.contains(newHead)) superseded.insert(oldHead);
  }
  for (const auto& [sha1, commit] : commits_) {
    if (!commit.backup.empty() && continued.contains(commit.backup)) superseded.insert(sha1);
  }
  // The ancestors held of each tip, each commit's count found once along
  // its line (iteratively: a line may be long, and may loop in a damaged
  // store).
  std::unordered_map<std::string, std::size_t> counted;
  auto ancestors = [&](const std::string& start) {
    std::vector<std::string> path;
    std::unordered_set<std::string> onPath;
    std::size_t base = 0;
    std::optional<std::string> at = commits_.at(start).parent;
    while (at) {
      if (auto known = counted.find(*at); known != counted.end()) {
        base = known->second + 1;
        break;
      }
      auto found = commits_.find(*at);
      if (found == commits_.end() || !onPath.insert(*at).second) break;
      path.push_back(*at);
      at = found->second.parent;
    }
    // path[i]'s ancestors are those of path[i+1] plus one.
    for (auto it = path.rbegin(); it != path.rend(); ++it) {
      counted[*it] = base;
      ++base;
    }
    return base;
  };
  // The heads this computer wrote, as backups too: a head it wrote that a
  // rewrite copied counts on the copy's line.
  std::unordered_set<std::string> own(ownHeads.begin(), ownHeads.end());
  std::unordered_set<std::string> ownBackups;
  for (const std::string& sha1 : ownHeads) {
    auto found = commits_.find(sha1);
    if (found != commits_.end() && !found->second.backup.empty()) ownBackups.insert(found->second.backup);
  }
  auto writtenHere = [&](const std::string& tip) {
    std::size_t count = 0;
    std::optional<std::string> at = tip;
    for (std::size_t walked = 0; at && walked <= commits_.size(); ++walked) {
      auto found = commits_.find(*at);
      if (found == commits_.end()) break;
      if (own.contains(*at) || (!found->second.backup.empty() && ownBackups.contains(found->second.backup))) ++count;
      at = found->second.parent;
    }
    return count;
  };
  std::unordered_map<std::string, std::size_t> byBackup;
  for (const auto& [sha1, commit] : commits_) {
    if (!commit.complete || superseded.contains(sha1)) continue;
    Tip tip{sha1, ancestors(sha1), commit.date, own.empty() ? 0 : writtenHere(sha1)};
    if (!commit.backup.empty()) {
      // Copies of one backup are one line: the copy with the most held.
      auto [at, inserted] = byBackup.emplace(commit.backup, tips_.size());
      if (!inserted) {
        Tip& kept = tips_[at->second];
        if (std::tie(tip.writtenHere, tip.ancestors) > std::tie(kept.writtenHere, kept.ancestors) ||
            (std::tie(tip.writtenHere, tip.ancestors) == std::tie(kept.writtenHere, kept.ancestors) &&
             tip.sha1 < kept.sha1)) {
          kept = std::move(tip);
        }
        continue;
      }
    }
    tips_.push_back(std::move(tip));
  }
  std::ranges::sort(tips_, [](const Tip& a, const Tip& b) {
    if (a.writtenHere != b.writtenHere) return a.writtenHere > b.writtenHere;
    return a.ancestors != b.ancestors ? a.ancestors > b.ancestors : a.sha1 < b.sha1;
  });
}

}  // namespace vog
