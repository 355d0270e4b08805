#include "repository/Exclude.h"

#include <stdexcept>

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

bool Exclude::matchesRelativePath(const std::string& relativePath, const std::string& name) const {
  const std::string* subject = nullptr;
  if (objectType_ == kName) {
    subject = &name;
  } else if (objectType_ == kRelativePath) {
    subject = &relativePath;
  } else {
    throw std::logic_error("ObjectTypeException: unknown type");
  }
  switch (matchType_) {
    case kContains: return subject->find(matchText_) != std::string::npos;
    case kIs: return *subject == matchText_;
    case kStartsWith: return subject->starts_with(matchText_);
    case kEndsWith: return subject->ends_with(matchText_);
    default: throw std::logic_error("MatchTypeException: unknown match type");
  }
}

Result<void> Exclude::validateExclude(const Exclude& exclude) {
  if (exclude.objectType_ == kName && exclude.matchText_.find('/') != std::string::npos) {
    return fail("ExcludesErrorDomain", -1, fmt::format("file name '{}' may not include '/'", exclude.matchText_));
  }
  return {};
}

std::string Exclude::description() const {
  const char* object = nullptr;
  if (objectType_ == kName) object = "name";
  else if (objectType_ == kRelativePath) object = "relative path";
  else throw std::logic_error("ObjectTypeException: unknown type");
  static constexpr const char* words[] = {"contains", "does not contain", "is", "is not", "starts with", "ends with"};
  if (matchType_ < kContains || matchType_ > kEndsWith) throw std::logic_error("MatchTypeException: unknown match type");
  return fmt::format("{} {} '{}'", object, words[matchType_ - kContains], matchText_);
}

}  // namespace vog
