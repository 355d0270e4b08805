/*
 * Decides whether a path is left out by running an ordered list of conditions in any or all mode,
 * after a fixed test for the user library folder. That folder's path is looked up at construction,
 * and reading a dictionary leaves it alone. Loading or adding a condition does not validate it;
 * validateExcludes does, or matching once it reaches the condition.
 */
#include "repository/Excludes.h"

#include <cassert>
#include <stdexcept>

#include "groundwork/plist/ArrayNode.h"
#include "groundwork/plist/BooleanNode.h"
#include "groundwork/shared/Try.h"
#include "groundwork/shared/UserLibrary.h"

namespace vog {

Excludes::Excludes() : userLibraryPath_(UserLibrary::vogUserLibraryPath()) {}

void Excludes::fromDictNode(const DictNode& plist) {
  enabled_ = plist.booleanValueForKey("Enabled");
  // Without this entry the current value stays, true on a new object; the conditions are replaced
  // even when the plist has none.
  if (plist.containsKey("MatchAny")) matchAny_ = plist.booleanValueForKey("MatchAny");
  excludes_.clear();
  if (const ArrayNode* conditions = plist.arrayNodeForKey("Conditions")) {
    for (std::uint64_t i = 0; i < conditions->size(); ++i) {
      if (const DictNode* d = conditions->dictNodeAtIndex(static_cast<std::int32_t>(i))) excludes_.emplace_back(*d);
    }
  }
}

DictNode Excludes::toDictNode() const {
  DictNode d;
  d.putBoolean(enabled_, "Enabled");
  d.putBoolean(matchAny_, "MatchAny");
  auto conditions = std::make_unique<ArrayNode>();
  for (const auto& e : excludes_) conditions->add(std::make_unique<DictNode>(e.toDictNode()));
  d.put(std::move(conditions), "Conditions");
  return d;
}

Result<bool> Excludes::matchesRelativePath(const std::string& relativePath, const std::string& absolutePath) const {
  // The user library folder holds our own caches: never back it up.
  if (!userLibraryPath_.empty() && absolutePath.starts_with(userLibraryPath_) &&
      (absolutePath.size() == userLibraryPath_.size() || absolutePath[userLibraryPath_.size()] == '/')) {
    // The size and slash tests above keep the prefix to whole components: for "/a/L", "/a/L/x" is
    // left out but "/a/Lib" is not.
    return true;
  }
  // Without this, an empty list in all mode would fall through to true and leave out every path.
  if (excludes_.empty()) return false;
  const auto slash = absolutePath.rfind('/');
  const std::string name = slash == std::string::npos ? absolutePath : absolutePath.substr(slash + 1);
  for (const auto& e : excludes_) {
    // An error ends the walk, but conditions after the deciding one are not evaluated, so their
    // errors do not show.
    VOG_TRY(matches, e.matchesRelativePath(relativePath, name));
    if (matchAny_ && matches) return true;
    if (!matchAny_ && !matches) return false;
  }
  return !matchAny_;
}

void Excludes::removeDummyExclude() {
  if (excludes_.size() == 1) {
    const Exclude& e = excludes_.front();
    if (e.objectType() == Exclude::kName && e.matchType() == Exclude::kIs && e.matchText().empty()) excludes_.clear();
  }
}

Result<void> Excludes::validateExcludes() const {
  for (const auto& e : excludes_) {
    VOG_TRYV(Exclude::validateExclude(e));
  }
  return {};
}

std::string Excludes::description() const {
  std::string out;
  for (const auto& e : excludes_) {
    if (!out.empty()) out += ", ";
    out += e.matchText();
  }
  return out;
}

void Excludes::testAll() const {
  for (const auto& e : excludes_) {
    if (e.objectType() == Exclude::kRelativePath && e.matchType() == Exclude::kStartsWith &&
        !e.matchesRelativePath(e.matchText(), e.matchText()).value_or(false)) {
      throw std::logic_error("must match");
    }
  }
}

}  // namespace vog
