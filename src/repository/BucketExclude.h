// One exclude rule of a folder configuration: a type and a text that decide
// whether a file or folder is left out of the folder's backups, by its name
// (equals, contains, starts with, ends with, all without regard to case) or
// by an ICU regular expression searched in its full path. The text is folded
// or compiled once, when the rule is made. A rule is a value; its regular-
// expression matcher is reused between calls, so one rule (and each copy)
// must be used by one thread at a time, like the folder configuration that
// holds it.
#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "groundwork/plist/DictNode.h"

namespace vog {

inline constexpr std::uint32_t kBucketExcludeTypeFileNameIs = 1;
inline constexpr std::uint32_t kBucketExcludeTypeFileNameContains = 2;
inline constexpr std::uint32_t kBucketExcludeTypeFileNameStartsWith = 3;
inline constexpr std::uint32_t kBucketExcludeTypeFileNameEndsWith = 4;
inline constexpr std::uint32_t kBucketExcludeTypePathMatchesRegex = 5;

class BucketExcludeRegex;

class BucketExclude {
 public:
  // Time allowed to one search of a type-5 expression, in ICU's steps (about
  // a millisecond each): a pathological expression gives up and counts as no
  // match instead of stalling a backup.
  static constexpr std::int32_t kRegexTimeLimitSteps = 200;

  BucketExclude(std::uint32_t type, std::optional<std::string> text);
  // A rule dictionary: "type" (integer) and "text" (string); a missing value
  // gives type 0 or no text.
  static BucketExclude createWithPlist(const DictNode& plist);

  BucketExclude(const BucketExclude& other);
  BucketExclude& operator=(const BucketExclude& other);
  BucketExclude(BucketExclude&&) noexcept;
  BucketExclude& operator=(BucketExclude&&) noexcept;
  ~BucketExclude();

  // "type", then "text" (left out when the rule has none).
  DictNode toPlist() const;

  // The full path and its last path component. Rules of an unknown type, and
  // rules without text, never match; neither does an expression that did not
  // compile (logged once when the rule is made) or one whose search ran out
  // of time: that rule is skipped for the rest of the walk (one log line).
  bool matchesFullPath(std::string_view fullPath, std::string_view filename) const;
  // A new walk begins: an expression that ran out of time is tried again.
  void startWalk();

  std::uint32_t type() const { return type_; }
  const std::optional<std::string>& text() const { return text_; }

  // "<BucketExclude: type={} text={}>" with the type's name ("" for an
  // unknown type) and the text.
  std::string description() const;
  static std::string nameForType(std::uint32_t type);

  // Same type and text.
  bool operator==(const BucketExclude& other) const { return type_ == other.type_ && text_ == other.text_; }

 private:
  void prepare();

  std::uint32_t type_ = 0;
  std::optional<std::string> text_;
  std::string foldedText_;                    // types 1-4: the text folded for comparison
  std::unique_ptr<BucketExcludeRegex> regex_;  // type 5 with text
};

}  // namespace vog
