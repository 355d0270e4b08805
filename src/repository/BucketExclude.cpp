/*
 * Tells whether one exclude rule covers a path. The constructor passes the text through prepare(),
 * which normalises its case for the four name rules or compiles it for the expression rule;
 * matchesFullPath() later treats the filename the same way and compares, or searches the full
 * path. The expression object carries state between calls: a matcher that is reused and a time-out
 * flag that silences the rule. startWalk() clears that flag, so it has to run before a new walk if
 * a silenced rule is to be tried again.
 */
#include "repository/BucketExclude.h"

#include <atomic>
#include <unicode/regex.h>
#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include "groundwork/plist/IntegerNode.h"
#include "groundwork/plist/StringNode.h"
#include "groundwork/shared/Log.h"

namespace vog {

namespace {

bool isASCII(std::string_view s) {
  // Reading the bytes as unsigned char matters: where plain char is signed, UTF-8 bytes above 0x7F
  // would be negative and pass for ASCII.
  for (unsigned char c : s)
    if (c >= 0x80) return false;
  return true;
}

// Case folding for "ignoring case"; names are nearly always ASCII, which
// skips the round trip through UTF-16.
std::string folded(std::string_view s) {
  std::string out;
  if (isASCII(s)) {
    out.assign(s);
    for (char& c : out)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
  }
  // Full case folding can change the length of a text: "Straße" becomes "strasse", so a rule with
  // either spelling matches the other. Bytes that are not valid UTF-8 turn into U+FFFD here, so
  // names that differ just in broken bytes can compare equal.
  icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<std::int32_t>(s.size())))
      .foldCase(U_FOLD_CASE_DEFAULT)
      .toUTF8String(out);
  return out;
}

// Lowercasing in the root locale, for the prefix and suffix rules.
std::string lowercased(std::string_view s) {
  std::string out;
  if (isASCII(s)) {
    out.assign(s);
    for (char& c : out)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
  }
  // Lowercasing keeps "ß", so unlike the folding above, a prefix rule "straße" does not match
  // "STRASSE.txt". The root locale keeps the result independent of the user's language; Turkish
  // rules would turn "I" into a dotless i and disagree with the ASCII branch.
  icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<std::int32_t>(s.size())))
      .toLower(icu::Locale::getRoot())
      .toUTF8String(out);
  return out;
}

}  // namespace

// The compiled expression is shared by copies of a rule (ICU patterns are
// immutable and may serve several matchers); each rule object has a matcher
// of its own, reused from call to call.
class BucketExcludeRegex {
 public:
  struct Shared {
    std::unique_ptr<icu::RegexPattern> pattern;  // null when it did not compile
    std::string text;
  };

  explicit BucketExcludeRegex(const std::string& text) : shared_(std::make_shared<Shared>()) {
    shared_->text = text;
    UParseError parseError{};
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::RegexPattern> pattern(icu::RegexPattern::compile(
        icu::UnicodeString::fromUTF8(text), UREGEX_CASE_INSENSITIVE, parseError, status));
    // On failure the object stays usable with a null pattern, which find() reads as no match, so a
    // bad expression never stops the rule from being loaded or saved.
    if (U_FAILURE(status)) {
      LogError("exclude rule expression '{}' does not compile ({} at offset {}); the rule never matches", text,
               u_errorName(status), parseError.offset);
      return;
    }
    shared_->pattern = std::move(pattern);
  }
  explicit BucketExcludeRegex(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}

  // The clone shares the compiled pattern but begins without a matcher and with the time-out flag
  // unset, so a copy of a silenced rule searches again.
  std::unique_ptr<BucketExcludeRegex> clone() const { return std::make_unique<BucketExcludeRegex>(shared_); }

  void forgetTimeOut() { timedOut_ = false; }

  bool find(std::string_view fullPath) {
    if (!shared_->pattern || timedOut_) return false;
    UErrorCode status = U_ZERO_ERROR;
    // The matcher keeps a reference to this string instead of a copy, so the path goes into a
    // member; a local would leave the reused matcher pointing at a dead object.
    input_ = icu::UnicodeString::fromUTF8(
        icu::StringPiece(fullPath.data(), static_cast<std::int32_t>(fullPath.size())));
    if (!matcher_) {
      matcher_.reset(shared_->pattern->matcher(input_, status));
      if (U_FAILURE(status)) {
        matcher_.reset();
        return false;
      }
      matcher_->setTimeLimit(BucketExclude::kRegexTimeLimitSteps, status);
    } else {
      // The text behind the reference has changed, so the matcher must be reset to drop its old
      // position and bounds.
      matcher_->reset(input_);
    }
    status = U_ZERO_ERROR;
    // A search, not a full match: the expression "tmp" finds "/a/TMP/b" as well, unless it is
    // anchored with ^ and $.
    const bool found = matcher_->find(status);
    if (status == U_REGEX_TIME_OUT) {
      // Such an expression usually runs out of time on every path: trying
      // it again would cost the time limit per path for the whole walk.
      timedOut_ = true;
      LogError("exclude rule expression '{}' took too long on {}; skipped for the rest of this walk", shared_->text,
               fullPath);
      return false;
    }
    // Other ICU errors also count as no match, but leave timedOut_ alone, so the next path is
    // searched again.
    return U_SUCCESS(status) && found;
  }

 private:
  // Declared before matcher_ and so destroyed after it; the matcher refers to both the pattern
  // held here and input_.
  std::shared_ptr<Shared> shared_;
  icu::UnicodeString input_;  // the matcher refers to it
  std::unique_ptr<icu::RegexMatcher> matcher_;
  bool timedOut_ = false;  // in the current walk
};

BucketExclude::BucketExclude(std::uint32_t type, std::optional<std::string> text)
    : type_(type), text_(std::move(text)) {
  prepare();
}

void BucketExclude::startWalk() {
  if (regex_) regex_->forgetTimeOut();
}

void BucketExclude::prepare() {
  // Without text nothing is prepared; matchesFullPath() makes the same test first, so the empty
  // foldedText_ is not compared.
  if (!text_ || text_->empty()) return;
  switch (type_) {
    case kBucketExcludeTypeFileNameIs:
    case kBucketExcludeTypeFileNameContains:
      foldedText_ = folded(*text_);
      break;
    case kBucketExcludeTypeFileNameStartsWith:
    case kBucketExcludeTypeFileNameEndsWith:
      foldedText_ = lowercased(*text_);
      break;
    case kBucketExcludeTypePathMatchesRegex:
      regex_ = std::make_unique<BucketExcludeRegex>(*text_);
      break;
    default:
      break;
  }
}

BucketExclude BucketExclude::createWithPlist(const DictNode& plist) {
  // A negative type wraps to a large unsigned value, for example -1 to 4294967295, and is then
  // handled as an unknown type.
  return BucketExclude(static_cast<std::uint32_t>(plist.intValueForKey("type")), plist.stringValueForKey("text"));
}

BucketExclude::BucketExclude(const BucketExclude& other)
    : type_(other.type_),
      text_(other.text_),
      foldedText_(other.foldedText_),
      regex_(other.regex_ ? other.regex_->clone() : nullptr) {}

BucketExclude& BucketExclude::operator=(const BucketExclude& other) {
  // Assigning a rule to itself would otherwise replace regex_ with a clone and lose the matcher
  // and the time-out flag.
  if (this != &other) {
    type_ = other.type_;
    text_ = other.text_;
    foldedText_ = other.foldedText_;
    regex_ = other.regex_ ? other.regex_->clone() : nullptr;
  }
  return *this;
}

// These are defaulted here and not in the header because unique_ptr needs the complete
// BucketExcludeRegex to delete it. A move hands over the pointer, so input_ keeps its address and
// the matcher stays valid.
BucketExclude::BucketExclude(BucketExclude&&) noexcept = default;
BucketExclude& BucketExclude::operator=(BucketExclude&&) noexcept = default;
BucketExclude::~BucketExclude() = default;

DictNode BucketExclude::toPlist() const {
  DictNode d;
  d.putLongLong(type_, "type");
  // Writes the text as it was given, not foldedText_, so saving a rule keeps its upper and lower
  // case.
  if (text_) d.putString(*text_, "text");
  return d;
}

bool BucketExclude::matchesFullPath(std::string_view fullPath, std::string_view filename) const {
  // This guard is needed for the contains, prefix and suffix rules: an empty text is part of every
  // name and would exclude everything.
  if (!text_ || text_->empty()) return false;
  switch (type_) {
    case kBucketExcludeTypeFileNameIs:
      return folded(filename) == foldedText_;
    case kBucketExcludeTypeFileNameContains:
      return folded(filename).find(foldedText_) != std::string::npos;
    case kBucketExcludeTypeFileNameStartsWith:
      return lowercased(filename).starts_with(foldedText_);
    case kBucketExcludeTypeFileNameEndsWith:
      return lowercased(filename).ends_with(foldedText_);
    case kBucketExcludeTypePathMatchesRegex:
      // Although this method is const, find() changes the matcher and the time-out flag behind the
      // pointer, so even const calls on one rule must not overlap.
      return regex_ && regex_->find(fullPath);
    default:
      return false;
  }
}

std::string BucketExclude::nameForType(std::uint32_t type) {
  switch (type) {
    case kBucketExcludeTypeFileNameIs: return "kBucketExcludeTypeFileNameIs";
    case kBucketExcludeTypeFileNameContains: return "kBucketExcludeTypeFileNameContains";
    case kBucketExcludeTypeFileNameStartsWith: return "kBucketExcludeTypeFileNameStartsWith";
    case kBucketExcludeTypeFileNameEndsWith: return "kBucketExcludeTypeFileNameEndsWith";
    case kBucketExcludeTypePathMatchesRegex: return "kBucketExcludeTypePathMatchesRegex";
    default: return "";
  }
}

std::string BucketExclude::description() const {
  return fmt::format("<BucketExclude: type={} text={}>", nameForType(type_), text_ ? *text_ : "(null)");
}

}  // namespace vog
