// The ordered exclude rules of one folder configuration, stored as its
// "Excludes" dictionary. Loading also converts the legacy form ("Conditions")
// into rules. A path is left out when any rule matches it. A set is a value
// (copies own copies of the rules); one thread at a time, like its rules.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "groundwork/plist/DictNode.h"
#include "repository/BucketExclude.h"

namespace vog {

class BucketExcludeSet {
 public:
  BucketExcludeSet() = default;
  explicit BucketExcludeSet(std::vector<BucketExclude> bucketExcludes) : bucketExcludes_(std::move(bucketExcludes)) {}

  // Replaces the rules from either form: "excludes" (an array of rule
  // dictionaries) or, when the dictionary has "Conditions", the legacy
  // conditions converted with the folder's local path. Never fails: missing
  // keys give an empty set, unsupported conditions rules that never match.
  void loadFromPlist(const DictNode& plist, std::string_view localPath);
  // {"excludes": [rule dictionaries in list order]}.
  DictNode toPlist() const;

  bool matchesFullPath(std::string_view fullPath, std::string_view filename) const;
  // A new walk begins: rules that ran out of time in the last one are tried again.
  void startWalk();

  const std::vector<BucketExclude>& bucketExcludes() const { return bucketExcludes_; }
  void setExcludes(std::vector<BucketExclude> excludes) { bucketExcludes_ = std::move(excludes); }
  bool containsExcludeWithType(std::uint32_t type, const std::optional<std::string>& text) const;
  // Appends unless an equal rule is present.
  void addExcludeWithType(std::uint32_t type, const std::optional<std::string>& text);
  // Removes the first rule with this type and text.
  void removeExcludeWithType(std::uint32_t type, const std::optional<std::string>& text);
  // Removes every rule whose text is empty or missing; true when any was.
  bool removeEmptyExcludes();
  void clearExcludes() { bucketExcludes_.clear(); }

  bool operator==(const BucketExcludeSet& other) const = default;

  // One legacy condition ("ObjectTypeId", "MatchTypeId", "MatchText") as a
  // rule, for a folder at localPath.
  static BucketExclude bucketExcludeFromLegacyCondition(const DictNode& condition, std::string_view localPath);
  // The legacy escaping: backslashes doubled, then a backslash before each
  // of ^ $ . * | + ? { ( (closing and square brackets stay as they are).
  static std::string escapedForRegex(std::string_view text);

 private:
  std::vector<BucketExclude> bucketExcludes_;
};

}  // namespace vog
