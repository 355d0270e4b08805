// The packs at one destination that this computer read and found damaged
// as stored: bytes that are not the pack their name says, vouched for by
// the destination's own digest of what it stores or read alike twice. Each
// is kept with what the destination's listing showed of it then (its size,
// digest and date: its identity), so that later jobs, while the destination
// shows it unchanged, do not read it again as a pack (a damaged copy costs
// one read, not one per job), read the copies of its objects that other
// packs hold in its place, and read it only for an object no other pack
// holds: once in a job, taken as the stored bytes, its whole objects each
// checked against their own names. Nothing is removed at the destination
// on this record alone (a whole copy may come back under the same name): a
// cleanup removes such a pack only on the destination's own digest of it
// (PackSet::removeDamagedPacks). A name leaves the record once the
// destination shows it otherwise or not at all, or once this computer
// writes it again or removes it. Kept in this computer's cache folder for
// the destination ("damagedpacks", written whole and atomically, owned by
// the cache owner) and read again whenever the file changed, so that every
// storage layer of a job, and every later job, sees what any of them noted.
// Text: the line "damaged packs 1", then one line per pack: its
// destination path, a tab and its identity. One thread at a time per
// instance.
#pragma once
#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "destinations/Target.h"

namespace vog {

class DamagedPackRecord {
 public:
  static constexpr std::string_view kFirstLine = "damaged packs 1";

  // Nothing is read until the record is asked.
  DamagedPackRecord(const Target& target, std::string_view computerUUID);

  // "<cache folder>/<destination UUID>/<computer UUID>/damagedpacks".
  static std::string pathFor(const Target& target, std::string_view computerUUID);
  const std::string& path() const { return path_; }

  // The identity the pack had when it was found damaged; nullopt for one
  // not recorded.
  std::optional<std::string> identityOf(std::string_view destinationPath);
  // Whether no pack is recorded.
  bool empty();
  void add(std::string_view destinationPath, std::string_view identity);
  void remove(std::string_view destinationPath);
  // Removes every recorded path under `prefix` for which `keep` is false.
  void removeUnder(std::string_view prefix,
                   const std::function<bool(const std::string& path, const std::string& identity)>& keep);

 private:
  struct FileIdentity {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::int64_t size = 0;
    std::int64_t modifiedNanos = 0;
    bool operator==(const FileIdentity&) const = default;
  };
  static FileIdentity fileIdentityOf(const struct stat& st);
  // Reads the file again when it is not the one last read or written.
  void refresh();
  // Writes the packs (removes the file when there are none).
  void save();

  std::string path_;
  std::map<std::string, std::string, std::less<>> packs_;
  std::optional<FileIdentity> seen_;
  bool read_ = false;
};

}  // namespace vog
