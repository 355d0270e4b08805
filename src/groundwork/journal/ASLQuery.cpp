/*
 * Holds a list of conditions, at most one per key, and runs them against the journal in two
 * passes. execute hands plain equalities to the journal as matches, then gives the handle and a
 * copy of the query to an ASLResponse. That object calls matches for the entries it reads, and
 * there the conditions are joined by "and", with conditionHolds deciding each one.
 */
#include "groundwork/journal/ASLQuery.h"

#include <systemd/sd-journal.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <regex>

#include "groundwork/shared/StringExtra.h"
#include "groundwork/shared/Base64.h"
#include "groundwork/journal/ASLResponse.h"
#include "groundwork/shared/Log.h"

namespace vog {

namespace {

// Journal fields behind the standard keys that can be matched exactly.
std::optional<std::string_view> journalFieldForKey(std::string_view key) {
  // Time has no field here, so a condition on it is decided by matches alone.
  if (key == ASLQuery::hostKey()) return "_HOSTNAME";
  if (key == ASLQuery::senderKey()) return "SYSLOG_IDENTIFIER";
  if (key == ASLQuery::facilityKey()) return "SYSLOG_FACILITY";
  if (key == ASLQuery::pidKey()) return "_PID";
  if (key == ASLQuery::uidKey()) return "_UID";
  if (key == ASLQuery::gidKey()) return "_GID";
  if (key == ASLQuery::levelKey()) return "PRIORITY";
  if (key == ASLQuery::messageKey()) return "MESSAGE";
  return std::nullopt;
}

// A leading number is enough: "12abc" gives 12, while "abc" gives nullopt.
std::optional<long double> numberOf(std::string_view s) {
  long double v = 0;
  std::string text(s);
  char* end = nullptr;
  v = std::strtold(text.c_str(), &end);
  if (end == text.c_str()) return std::nullopt;
  return v;
}

// Takes the base operation without modifier bits; an unknown base such as 0 never holds.
bool compareOrdered(int cmp, std::uint32_t op) {
  switch (op) {
    case ASLQueryOp::Equal: return cmp == 0;
    case ASLQueryOp::Greater: return cmp > 0;
    case ASLQueryOp::GreaterEqual: return cmp >= 0;
    case ASLQueryOp::Less: return cmp < 0;
    case ASLQueryOp::LessEqual: return cmp <= 0;
    case ASLQueryOp::NotEqual: return cmp != 0;
    case ASLQueryOp::True: return true;
    default: return false;
  }
}

bool conditionHolds(const ASLQuery::Condition& c, std::string_view actualRaw) {
  const std::uint32_t base = c.operation & 0x000f;
  // Tested before the modifiers, so True holds whatever other bits are set.
  if (base == ASLQueryOp::True) return true;
  const bool fold = (c.operation & ASLQueryOp::CaseFold) != 0;
  std::string actual = fold ? StringExtra::lowerCased(actualRaw) : std::string(actualRaw);
  std::string wanted = fold ? StringExtra::lowerCased(c.value) : c.value;

  // Modifiers are tried in a fixed order: Regex outranks Numeric, which outranks the substring
  // kinds.
  if (c.operation & ASLQueryOp::Regex) {
    // The pattern comes from our own caller, never from the log itself.
    try {
      auto flags = std::regex::extended | std::regex::nosubs;
      if (fold) flags |= std::regex::icase;
      // The whole value must match: "ssh" does not match "sshd", but "ssh.*" does. The pattern is
      // c.value, not the lowered copy, as icase covers the folding.
      bool found = std::regex_match(actual, std::regex(c.value, flags));
      return base == ASLQueryOp::NotEqual ? !found : found;
    } catch (const std::regex_error&) {
      LogWarn("invalid regular expression {} for key {}", c.value, c.key);
      // A broken pattern fails the condition even under NotEqual.
      return false;
    }
  }
  if (c.operation & ASLQueryOp::Numeric) {
    auto a = numberOf(actual);
    auto w = numberOf(wanted);
    if (!a || !w) return false;
    // Here 9 is less than 10; compared as text, "9" would come after "10".
    return compareOrdered(*a < *w ? -1 : (*a > *w ? 1 : 0), base);
  }
  // Substring (0x60) is Prefix (0x20) and Suffix (0x40) together, so the kinds are told apart by
  // equality, not by testing single bits. With an ordering operation these bits are ignored and
  // the plain text comparison below applies.
  const std::uint32_t part = c.operation & ASLQueryOp::Substring;
  if (part != 0 && (base == ASLQueryOp::Equal || base == ASLQueryOp::NotEqual)) {
    bool found = false;
    if (part == ASLQueryOp::Prefix) found = actual.starts_with(wanted);
    else if (part == ASLQueryOp::Suffix) found = actual.ends_with(wanted);
    else found = actual.find(wanted) != std::string::npos;
    return base == ASLQueryOp::Equal ? found : !found;
  }
  return compareOrdered(actual.compare(wanted), base);
}

}  // namespace

void ASLQuery::setObject(const ASLQueryValue& value, std::string_view key, std::uint32_t operation) {
  std::string text;
  if (auto* s = std::get_if<std::string>(&value)) {
    text = *s;
  } else if (auto* i = std::get_if<std::int64_t>(&value)) {
    text = std::to_string(*i);
  } else if (auto* d = std::get_if<double>(&value)) {
    char buf[64];
    // Gives the shortest text that reads back as the same double, independent of the locale; 0.5
    // becomes "0.5".
    auto r = std::to_chars(buf, buf + sizeof buf, *d);
    text.assign(buf, r.ptr);
  } else if (auto* b = std::get_if<Bytes>(&value)) {
    text = Base64::encodeBase64(*b);
  } else {
    LogWarn("ignoring query parameter {}: unsupported object type", key);
    // Leaves before the removal below, so an earlier condition on this key stays in force.
    return;
  }
  // Replaces any condition on the key, so a second bound on the same key drops the first, and the
  // new one goes to the end of the list.
  removeObjectForKey(key);
  conditions_.push_back({std::string(key), std::move(text), operation});
}

void ASLQuery::removeObjectForKey(std::string_view key) {
  std::erase_if(conditions_, [&](const Condition& c) { return c.key == key; });
}

// A query without conditions matches every entry.
bool ASLQuery::matches(const ASLFields& fields) const {
  for (const auto& c : conditions_) {
    auto it = fields.find(c.key);
    if (it == fields.end()) {
      if ((c.operation & 0x000f) != ASLQueryOp::True) return false;
      continue;
    }
    if (!conditionHolds(c, it->second)) return false;
  }
  return true;
}

std::unique_ptr<ASLResponse> ASLQuery::execute() const {
  sd_journal* journal = nullptr;
  int rc = sd_journal_open(&journal, SD_JOURNAL_LOCAL_ONLY);
  if (rc < 0) {
    LogError("sd_journal_open error {}", -rc);
    return nullptr;
  }
  // Plain equalities narrow the search inside the journal; the rest is
  // filtered as entries are read.
  for (const auto& c : conditions_) {
    // Compares the whole code, modifiers included: Equal with CaseFold is 0x11 and stays out,
    // because the journal matches exact bytes and would drop entries that differ in case.
    if (c.operation != ASLQueryOp::Equal) continue;
    auto field = journalFieldForKey(c.key);
    if (!field) continue;
    std::string match = std::string(*field) + "=" + c.value;
    if (sd_journal_add_match(journal, match.data(), match.size()) < 0) {
      // A refused match only widens what the journal returns; matches still filters it.
      LogWarn("journal refused match on {}", c.key);
    }
  }
  sd_journal_seek_head(journal);
  return std::make_unique<ASLResponse>(journal, *this);
}

}  // namespace vog
