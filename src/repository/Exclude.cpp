/*
 * Holds one condition as two raw numbers and a text, and tests a file's name or path against it.
 * Construction accepts any numbers, so an unknown type becomes an error only in validation or
 * matching. Both of those accept the same four match types; the two negated ones can be stored and
 * described but not matched.
 */
#include "repository/Exclude.h"

#include <fmt/format.h>

namespace vog {

Exclude::Exclude(const DictNode& node)
    : objectType_(static_cast<std::uint32_t>(node.longlongValueForKey("ObjectTypeId"))),
      matchType_(static_cast<std::uint32_t>(node.longlongValueForKey("MatchTypeId"))),
      matchText_(node.stringValueForKey("MatchText").value_or("")) {}

DictNode Exclude::toDictNode() const {
  DictNode d;
  d.putLongLong(objectType_, "ObjectTypeId");
  d.putLongLong(matchType_, "MatchTypeId");
  d.putString(matchText_, "MatchText");
  return d;
}

namespace {

constexpr std::string_view kErrorDomain = "ExcludesErrorDomain";
constexpr std::string_view kUnknownObjectType = "ObjectTypeException: unknown type";
constexpr std::string_view kUnknownMatchType = "MatchTypeException: unknown match type";

// Must list the same types as the switch in matchesRelativePath; a type accepted only here would
// pass validation and then fail when matched.
bool isMatchable(std::uint32_t matchType) {
  return matchType == Exclude::kContains || matchType == Exclude::kIs || matchType == Exclude::kStartsWith ||
         matchType == Exclude::kEndsWith;
}

}  // namespace

Result<bool> Exclude::matchesRelativePath(const std::string& relativePath, const std::string& name) const {
  const std::string* subject = nullptr;
  if (objectType_ == kName) {
    subject = &name;
  } else if (objectType_ == kRelativePath) {
    subject = &relativePath;
  } else {
    return fail(kErrorDomain, -1, kUnknownObjectType);
  }
  switch (matchType_) {
    // An empty text is found in every subject, as are its prefix and suffix forms, but it equals
    // only an empty one.
    case kContains: return subject->find(matchText_) != std::string::npos;
    case kIs: return *subject == matchText_;
    case kStartsWith: return subject->starts_with(matchText_);
    case kEndsWith: return subject->ends_with(matchText_);
    default: return fail(kErrorDomain, -1, kUnknownMatchType);
  }
}

Result<void> Exclude::validateExclude(const Exclude& exclude) {
  if (exclude.objectType_ != kName && exclude.objectType_ != kRelativePath) {
    return fail(kErrorDomain, -1, kUnknownObjectType);
  }
  if (!isMatchable(exclude.matchType_)) return fail(kErrorDomain, -1, kUnknownMatchType);
  // Excludes passes the part after the last slash as the name, so a text with a slash could never
  // match.
  if (exclude.objectType_ == kName && exclude.matchText_.find('/') != std::string::npos) {
    return fail(kErrorDomain, -1, fmt::format("file name '{}' may not include '/'", exclude.matchText_));
  }
  return {};
}

std::string Exclude::description() const {
  std::string object;
  if (objectType_ == kName) object = "name";
  else if (objectType_ == kRelativePath) object = "relative path";
  else object = fmt::format("unknown type {}", objectType_);
  // Indexed by matchType_ - kContains, so the order must follow the enum: 7 gives index 5, "ends
  // with". The range test below keeps other numbers out of the array.
  static constexpr const char* words[] = {"contains", "does not contain", "is", "is not", "starts with", "ends with"};
  const std::string match = matchType_ < kContains || matchType_ > kEndsWith
                                ? fmt::format("unknown match type {}", matchType_)
                                : std::string(words[matchType_ - kContains]);
  return fmt::format("{} {} '{}'", object, match, matchText_);
}

}  // namespace vog
