/*
 * Keeps a list of exclude rules and answers whether any of them covers a path, stopping at the
 * first that does. Loading fills the list from either of two dictionary forms; the older one is
 * translated condition by condition into ordinary rules, so matching and saving know a single
 * form. Editing finds rules by exact type and text, while startWalk() passes the start of a walk
 * on to the rules.
 */
#include "repository/BucketExcludeSet.h"

#include <algorithm>

#include "groundwork/plist/ArrayNode.h"
#include "groundwork/plist/StringNode.h"
#include <fmt/format.h>

namespace vog {

void BucketExcludeSet::loadFromPlist(const DictNode& plist, std::string_view localPath) {
  bucketExcludes_.clear();
  // The mere presence of "Conditions" selects the legacy form: "excludes" is then ignored, even if
  // "Conditions" is empty or not an array.
  if (!plist.containsKey("Conditions")) {
    if (const ArrayNode* excludes = plist.arrayNodeForKey("excludes")) {
      for (std::size_t i = 0; i < excludes->size(); ++i)
        if (const DictNode* d = excludes->dictNodeAtIndex(static_cast<std::int32_t>(i)))
          bucketExcludes_.push_back(BucketExclude::createWithPlist(*d));
    }
    return;
  }
  // The legacy form: every condition becomes a rule, whatever "MatchAny" says.
  if (const ArrayNode* conditions = plist.arrayNodeForKey("Conditions")) {
    for (std::size_t i = 0; i < conditions->size(); ++i)
      if (const DictNode* d = conditions->dictNodeAtIndex(static_cast<std::int32_t>(i)))
        bucketExcludes_.push_back(bucketExcludeFromLegacyCondition(*d, localPath));
  }
}

std::string BucketExcludeSet::escapedForRegex(std::string_view text) {
  std::string out;
  out.reserve(text.size() * 2);
  for (char c : text) {
    // One pass handles both escapes, so the backslashes added here are not doubled again: a.b\c
    // becomes a\.b\\c.
    if (c == '\\') {
      out += "\\\\";
    } else {
      if (std::string_view("^$.*|+?{(").find(c) != std::string_view::npos) out += '\\';
      out += c;
    }
  }
  return out;
}

BucketExclude BucketExcludeSet::bucketExcludeFromLegacyCondition(const DictNode& condition,
                                                                 std::string_view localPath) {
  const std::optional<std::string> text = condition.stringValueForKey("MatchText");
  const std::int32_t match = condition.intValueForKey("MatchTypeId");
  const std::int32_t object = condition.intValueForKey("ObjectTypeId");
  const std::string p = escapedForRegex(localPath);
  const std::string t = escapedForRegex(text.value_or(""));
  std::uint32_t type = 0;
  // An unsupported MatchTypeId leaves type 0 and no expression, so either return below yields a
  // rule that never matches.
  std::optional<std::string> expression;
  switch (match) {
    case 2:
      type = kBucketExcludeTypeFileNameContains;
      // The [^/]* on both sides keeps the text within the last path component: with "tmp",
      // /data/x/mytmp1 matches but /data/tmp/x does not.
      expression = fmt::format("^{}.*/[^/]*{}[^/]*$", p, t);
      break;
    case 4:
      type = kBucketExcludeTypeFileNameIs;
      expression = fmt::format("^{}.*/{}$", p, t);
      break;
    case 6:
      type = kBucketExcludeTypeFileNameStartsWith;
      expression = fmt::format("^{}.*/{}[^/]*$", p, t);
      break;
    case 7:
      type = kBucketExcludeTypeFileNameEndsWith;
      expression = fmt::format("^{}/.*{}$", p, t);
      break;
    default:
      break;
  }
  if (object == 2) return BucketExclude(kBucketExcludeTypePathMatchesRegex, expression);
  return BucketExclude(type, text);
}

DictNode BucketExcludeSet::toPlist() const {
  auto array = std::make_unique<ArrayNode>();
  for (const BucketExclude& e : bucketExcludes_) array->add(std::make_unique<DictNode>(e.toPlist()));
  DictNode d;
  // The result is always in the newer form, so a set loaded from legacy conditions is saved
  // converted; an empty set gives an empty array.
  d.put(std::move(array), "excludes");
  return d;
}

bool BucketExcludeSet::matchesFullPath(std::string_view fullPath, std::string_view filename) const {
  for (const BucketExclude& e : bucketExcludes_)
    if (e.matchesFullPath(fullPath, filename)) return true;
  return false;
}

void BucketExcludeSet::startWalk() {
  for (BucketExclude& e : bucketExcludes_) e.startWalk();
}

bool BucketExcludeSet::containsExcludeWithType(std::uint32_t type, const std::optional<std::string>& text) const {
  // The comparison is exact: "TMP" and "tmp" are different rules here although they match the same
  // names, and a missing text differs from an empty one.
  return std::ranges::any_of(bucketExcludes_,
                             [&](const BucketExclude& e) { return e.type() == type && e.text() == text; });
}

void BucketExcludeSet::addExcludeWithType(std::uint32_t type, const std::optional<std::string>& text) {
  // Duplicates are refused here alone; loading and setExcludes() take the list as it comes.
  if (!containsExcludeWithType(type, text)) bucketExcludes_.emplace_back(type, text);
}

void BucketExcludeSet::removeExcludeWithType(std::uint32_t type, const std::optional<std::string>& text) {
  auto it = std::ranges::find_if(bucketExcludes_,
                                 [&](const BucketExclude& e) { return e.type() == type && e.text() == text; });
  // Just one rule goes, so a duplicate that was loaded stays. The test is needed because erasing
  // end() is undefined.
  if (it != bucketExcludes_.end()) bucketExcludes_.erase(it);
}

bool BucketExcludeSet::removeEmptyExcludes() {
  const auto removed = std::erase_if(bucketExcludes_, [](const BucketExclude& e) { return !e.text() || e.text()->empty(); });
  return removed > 0;
}

}  // namespace vog
