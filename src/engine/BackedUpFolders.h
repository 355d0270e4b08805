// BackedUpFolders is this computer's own record of the folders it has backed
// up to one destination: "<cache folder>/<target UUID>/<computer UUID>/
// backedupfolders.txt", one line per folder: its UUID, a space, its name and,
// after a tab, its path on this computer (both only for messages; a line
// without the tab has no path). The destination's list of folders is the job's only other
// source of which folders exist; this record lets a job see that a folder it
// backed up before has dropped out of that list instead of skipping it as
// if it had never been there. A missing, unreadable or damaged record counts
// as empty (damaged lines are dropped) and is not whole: the job then finds
// the folders it lacks at the destination, by their backups there. Anything
// in its place but a regular file (a named pipe) fails the load and the save. A save
// applies this object's own additions and removals to the record as it is
// stored then, so that a folder forgotten by the agent meanwhile stays
// forgotten; it writes atomically, only when something changed. Not
// thread-safe; the class operation may run beside a job.
#pragma once
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>

#include "groundwork/shared/Error.h"

namespace vog {

class BackedUpFolders {
 public:
  // A record larger than this is not read (counts as empty).
  static constexpr std::uint64_t kMaximumFileSize = 4 * 1024 * 1024;

  // Empty; nothing is read.
  BackedUpFolders(std::string targetUUID, std::string computerUUID);

  static std::string pathForTargetUUID(std::string_view targetUUID, std::string_view computerUUID);
  const std::string& path() const { return path_; }

  // Replaces the entries by the stored ones.
  [[nodiscard]] Result<void> load();
  // Whether the load read a stored record and every line of it: otherwise
  // folders backed up before may be missing from the entries.
  bool isWhole() const { return whole_; }
  struct Folder {
    std::string name;
    std::string path;
    bool operator==(const Folder&) const = default;
  };

  // Folder UUID -> its name and path when it was last backed up.
  const std::map<std::string, Folder>& folders() const { return folders_; }
  // Folder UUID -> its name: what a message names a folder by.
  std::map<std::string, std::string> names() const;
  // Adds or renames a folder; a UUID that is not UUID-shaped is ignored.
  void add(const std::string& bucketUUID, const std::string& name, const std::string& path = {});
  void remove(const std::string& bucketUUID);
  // Applies the adds and removes made since the load or the last save to
  // the stored record and writes it, when they changed anything.
  [[nodiscard]] Result<void> saveIfChanged();

  // Removes the folder from the record of every destination and computer
  // in the cache folder (a folder deleted from this computer is no longer
  // expected anywhere). Failures are logged.
  static void forgetFolderEverywhere(const std::string& bucketUUID);

 private:
  struct Record {
    std::map<std::string, Folder> folders;
    bool whole = false;
  };
  [[nodiscard]] static Result<Record> readRecord(const std::string& path);
  [[nodiscard]] static Result<void> writeRecord(const std::string& path, const std::map<std::string, Folder>& folders);

  std::string path_;
  std::map<std::string, Folder> folders_;
  bool whole_ = false;
  // What this object changed since the load or the last save.
  std::map<std::string, Folder> added_;
  std::set<std::string> removed_;
};

}  // namespace vog
