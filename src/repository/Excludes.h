// The older form of a folder's exclude conditions: an ordered list of
// Exclude conditions combined with "any" or "all", plus the rule that the
// user library folder is always left out. Read and written as the
// "Enabled", "MatchAny" and "Conditions" entries of a dictionary. A plain
// value; one thread at a time.
#pragma once
#include <string>
#include <vector>

#include "groundwork/plist/DictNode.h"
#include "repository/Exclude.h"

namespace vog {

class Excludes {
 public:
  Excludes();
  explicit Excludes(const DictNode& plist) : Excludes() { fromDictNode(plist); }

  // Reads "Enabled", "MatchAny" (only when present) and "Conditions".
  void fromDictNode(const DictNode& plist);
  DictNode toDictNode() const;

  // YES for any absolute path under the user library folder; otherwise the
  // conditions in order: with matchAny the first match answers YES, without
  // it the first mismatch answers NO; an exhausted list answers !matchAny,
  // an empty one NO. `enabled` is not consulted. A condition of an unknown
  // type fails the answer with its error.
  [[nodiscard]] Result<bool> matchesRelativePath(const std::string& relativePath, const std::string& absolutePath) const;

  // Empties a list whose only condition is the placeholder name "is" "".
  void removeDummyExclude();
  [[nodiscard]] Result<void> validateExcludes() const;

  bool enabled() const { return enabled_; }
  void setEnabled(bool enabled) { enabled_ = enabled; }
  bool matchAny() const { return matchAny_; }
  void setMatchAny(bool matchAny) { matchAny_ = matchAny; }
  std::string matchAnyDescription() const { return matchAny_ ? "any" : "all"; }

  std::size_t count() const { return excludes_.size(); }
  const Exclude& excludeAtIndex(std::size_t index) const { return excludes_.at(index); }
  void add(Exclude exclude) { excludes_.push_back(std::move(exclude)); }
  void removeAll() { excludes_.clear(); }

  // The conditions' texts joined with ", ".
  std::string description() const;
  // Self-test: a relative-path "starts with" condition matches its own text.
  void testAll() const;

 private:
  std::string userLibraryPath_;
  std::vector<Exclude> excludes_;
  bool enabled_ = true;
  bool matchAny_ = true;
};

}  // namespace vog
