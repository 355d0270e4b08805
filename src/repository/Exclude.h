// One condition of the older exclude form ("Conditions" in a folder
// configuration): a name or relative-path comparison. Kept so that old
// configurations can be read and written; new rules are BucketExclude values.
// An immutable value.
#pragma once
#include <cstdint>
#include <string>

#include "groundwork/plist/DictNode.h"
#include "groundwork/shared/Error.h"

namespace vog {

class Exclude {
 public:
  enum ObjectType : std::uint32_t { kName = 1, kRelativePath = 2 };
  enum MatchType : std::uint32_t {
    kContains = 2,
    kDoesNotContain = 3,
    kIs = 4,
    kIsNot = 5,
    kStartsWith = 6,
    kEndsWith = 7,
  };

  Exclude(std::uint32_t objectType, std::uint32_t matchType, std::string matchText)
      : objectType_(objectType), matchType_(matchType), matchText_(std::move(matchText)) {}
  // "ObjectTypeId", "MatchTypeId", "MatchText"; missing values read as 0 or "".
  explicit Exclude(const DictNode& node);
  DictNode toDictNode() const;

  std::uint32_t objectType() const { return objectType_; }
  std::uint32_t matchType() const { return matchType_; }
  const std::string& matchText() const { return matchText_; }

  // Compares the name (object type 1) or the relative path (2), case-
  // sensitively, for the match types contains, is, starts with and ends with.
  // The types come from configuration files, so any other type is an error
  // ("ExcludesErrorDomain" -1, "ObjectTypeException: unknown type" or
  // "MatchTypeException: unknown match type"), never an exception.
  [[nodiscard]] Result<bool> matchesRelativePath(const std::string& relativePath, const std::string& name) const;
  // A name condition may not hold "/", and the types must be ones that
  // can be matched: "ExcludesErrorDomain" -1.
  [[nodiscard]] static Result<void> validateExclude(const Exclude& exclude);
  // "<name|relative path> <match words> '<text>'"; an unknown type is named
  // by its number ("unknown type 9", "unknown match type 9").
  std::string description() const;

  bool operator==(const Exclude&) const = default;

 private:
  std::uint32_t objectType_;
  std::uint32_t matchType_;
  std::string matchText_;
};

}  // namespace vog
