/*
 * Serves typed reads and writes of a property list from one in-memory copy guarded by mutex_. A
 * read first compares the file's stamp with the one remembered, reparses only on a difference,
 * then converts the node it finds to the type asked for. A write goes through modify, which
 * refreshes, changes the copy and saves the whole file under one lock. The copy is then reloaded
 * from disk, so it reflects the file and not the attempted change.
 */
#include "groundwork/settings/UserDefaults.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>

#include <fmt/format.h>

#include "groundwork/plist/BooleanNode.h"
#include "groundwork/plist/IntegerNode.h"
#include "groundwork/plist/RealNode.h"
#include "groundwork/plist/StringNode.h"
#include "groundwork/shared/FileManagerAdditions.h"
#include "groundwork/shared/Log.h"
#include "groundwork/shared/UserLibrary.h"

namespace vog {

// A relative XDG_CONFIG_HOME is ignored. One trailing slash of the home folder is dropped, so
// "/home/x/" gives "/home/x/.config/vog/defaults.plist", and a home of "/" gives
// "/.config/vog/defaults.plist" without a doubled slash.
std::string UserDefaults::standardPath() {
  if (const char* config = std::getenv("XDG_CONFIG_HOME"); config && config[0] == '/') {
    return std::string(config) + "/vog/defaults.plist";
  }
  std::string home = UserLibrary::homeDirectory();
  if (home.size() > 1 && home.back() == '/') home.pop_back();
  return (home == "/" ? std::string() : home) + "/.config/vog/defaults.plist";
}

UserDefaults& UserDefaults::standardUserDefaults() {
  // Never deleted, so code that runs while statics are destroyed at exit can still read settings.
  static UserDefaults* instance = new UserDefaults(standardPath());
  return *instance;
}

UserDefaults::UserDefaults(std::string path) : path_(std::move(path)) {}

void UserDefaults::refreshLocked() {
  Stamp now;
  struct stat st {};
  if (::stat(path_.c_str(), &st) == 0) {
    now = Stamp{true, st.st_dev, st.st_ino, st.st_size, static_cast<std::int64_t>(st.st_mtim.tv_sec),
                st.st_mtim.tv_nsec};
  }
  // A missing file has a stamp too, the default one, so reads without a file end here after one
  // stat. loaded_ is kept apart from the stamp so that saveLocked can force a reparse even when
  // the stamp is unchanged.
  if (loaded_ && now == stamp_) return;
  loaded_ = true;
  // The stamp was taken before parsing. If the file is replaced in between, the next stat differs
  // from it and the file is read again.
  stamp_ = now;
  // Emptied before the checks below, so a missing or unparsable file reads as having no keys
  // instead of keeping old values.
  cache_.removeAllObjects();
  if (!now.exists) return;
  auto dict = DictNode::dictNodeWithContentsOfXMLFile(path_);
  if (!dict) {
    // Logged once per change of the file, since the stamp is kept.
    LogWarn("ignoring user defaults {}: {}", path_, dict.error().localizedDescription());
    return;
  }
  cache_ = std::move(*dict);
}

std::int64_t UserDefaults::integerForKey(std::string_view key) {
  std::lock_guard lock(mutex_);
  refreshLocked();
  const PListNode* node = cache_.nodeForKey(key);
  if (!node) return 0;
  switch (node->type()) {
    case PLN_INTEGER: return static_cast<const IntegerNode*>(node)->longlongValue();
    case PLN_BOOLEAN: return static_cast<const BooleanNode*>(node)->booleanValue() ? 1 : 0;
    case PLN_REAL: {
      double d = static_cast<const RealNode*>(node)->doubleValue();
      // Written as a negation so that NaN fails it too. The bound lies just under 2^63 (about
      // 9.223e18), past which the cast is undefined. Within it the fraction is cut towards zero:
      // -2.9 gives -2.
      if (!(std::fabs(d) < 9.2e18)) return 0;
      return static_cast<std::int64_t>(d);
    }
    case PLN_STRING: {
      const auto& s = static_cast<const StringNode*>(node)->stringValue();
      if (!s) return 0;
      auto n = IntegerNode::createWithString(*s);
      return n ? n->longlongValue() : 0;
    }
    default: return 0;
  }
}

double UserDefaults::doubleForKey(std::string_view key) {
  std::lock_guard lock(mutex_);
  refreshLocked();
  const PListNode* node = cache_.nodeForKey(key);
  if (!node) return 0.0;
  switch (node->type()) {
    case PLN_REAL: return static_cast<const RealNode*>(node)->doubleValue();
    case PLN_INTEGER: return static_cast<double>(static_cast<const IntegerNode*>(node)->longlongValue());
    case PLN_BOOLEAN: return static_cast<const BooleanNode*>(node)->booleanValue() ? 1.0 : 0.0;
    case PLN_STRING: {
      const auto& s = static_cast<const StringNode*>(node)->stringValue();
      if (!s) return 0.0;
      auto n = RealNode::createWithString(*s);
      return n ? n->doubleValue() : 0.0;
    }
    default: return 0.0;
  }
}

std::optional<std::string> UserDefaults::stringForKey(std::string_view key) {
  std::lock_guard lock(mutex_);
  refreshLocked();
  const PListNode* node = cache_.nodeForKey(key);
  if (!node) return std::nullopt;
  switch (node->type()) {
    case PLN_STRING: return static_cast<const StringNode*>(node)->stringValue();
    case PLN_INTEGER: return std::to_string(static_cast<const IntegerNode*>(node)->longlongValue());
    case PLN_REAL: {
      auto n = static_cast<const RealNode*>(node)->doubleValue();
      return fmt::format("{}", n);
    }
    // Booleans and containers have no text form here and read as no string, although hasKey is
    // true for them.
    default: return std::nullopt;
  }
}

// Tells a stored 0 from a missing key, which the numeric reads cannot.
bool UserDefaults::hasKey(std::string_view key) {
  std::lock_guard lock(mutex_);
  refreshLocked();
  return cache_.containsKey(key);
}

Result<void> UserDefaults::saveLocked() {
  Result<void> r = FileManagerAdditions::ensureParentPathExistsForPath(path_);
  if (r) r = cache_.writeXMLToFile(path_, ::getuid(), ::getgid());
  // Read back what is now on disk: the new file, or the old one after a
  // failed save (so the cache never holds a value the file lacks).
  loaded_ = false;
  refreshLocked();
  return r;
}

template <class F>
Result<void> UserDefaults::modify(F&& change) {
  // Held from the refresh to the end of the save, so two threads that set different keys cannot
  // overwrite each other's change.
  std::lock_guard lock(mutex_);
  refreshLocked();
  change(cache_);
  return saveLocked();
}

Result<void> UserDefaults::setInteger(std::int64_t value, std::string_view key) {
  return modify([&](DictNode& d) { d.putLongLong(value, key); });
}
Result<void> UserDefaults::setDouble(double value, std::string_view key) {
  return modify([&](DictNode& d) { d.putDouble(value, key); });
}
Result<void> UserDefaults::setString(std::string_view value, std::string_view key) {
  return modify([&](DictNode& d) { d.putString(std::string(value), key); });
}
Result<void> UserDefaults::removeObjectForKey(std::string_view key) {
  return modify([&](DictNode& d) { d.removeKey(key); });
}

}  // namespace vog
