#include "repository/HeldCommitTips.h"

#include <algorithm>
#include <unordered_set>

namespace vog {

HeldCommitTips::HeldCommitTips(std::vector<Commit> commits,
                               const std::vector<std::pair<std::string, std::string>>& rewrites,
                               const std::vector<std::pair<std::string, std::string>>& moves) {
  for (Commit& commit : commits) {
    std::string sha1 = commit.sha1;
    commits_.emplace(std::move(sha1), std::move(commit));
  }
  std::unordered_set<std::string> superseded;
  for (const auto& [sha1, commit] : commits_) {
    if (commit.complete && commit.parent) superseded.insert(*commit.parent);
  }
  for (const auto& [oldHead, newHead] : rewrites) {
    if (oldHead != newHead && commits_.contains(newHead)) superseded.insert(oldHead);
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
  for (const auto& [sha1, commit] : commits_) {
    if (!commit.complete || superseded.contains(sha1)) continue;
    tips_.push_back(Tip{sha1, ancestors(sha1), commit.date});
  }
  std::ranges::sort(tips_, [](const Tip& a, const Tip& b) {
    return a.ancestors != b.ancestors ? a.ancestors > b.ancestors : a.sha1 < b.sha1;
  });
  for (const auto& [oldHead, newHead] : moves) {
    if (oldHead == newHead || commits_.contains(newHead)) continue;
    if (std::ranges::any_of(tips_, [&](const Tip& tip) { return tip.sha1 == oldHead; })) tipMovedOnFrom_ = true;
  }
}

bool HeldCommitTips::reaches(const std::string& from, const std::string& ancestor) const {
  std::optional<std::string> at = from;
  for (std::size_t walked = 0; at && walked <= commits_.size(); ++walked) {
    if (*at == ancestor) return true;
    auto found = commits_.find(*at);
    if (found == commits_.end()) return false;
    at = found->second.parent;
  }
  return false;
}

bool HeldCommitTips::reachesEveryTip(const std::string& from) const {
  return std::ranges::all_of(tips_, [&](const Tip& tip) { return reaches(from, tip.sha1); });
}

}  // namespace vog
