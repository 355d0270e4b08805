// RereadReason says why a backup reads a file again whose size and times
// are those of its previous backup: what made that backup's data untrusted.
// Each kind has a phrase for the user ("1 unchanged, read again (open for
// writing or mapped by another program)"); a new reason is one more kind
// and one more phrase.
//
// It also names the entries a commit's failed files gain for files that
// were stored, or kept, without being settled: they are no failures (the
// job does not report them), but a walk that has lost this computer's
// settled record still finds them there and reads them again. Such an entry
// carries a fixed message without the path, which no failure's description
// is; the previous versions read it as a failed file (they re-scan the
// folder and read the file again, which is what it asks for).
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

#include "engine/WriterVisibility.h"
#include "repository/CommitFailedFile.h"

namespace vog {

class RereadReason {
 public:
  enum Kind : std::uint8_t {
    // Its change time was within the slack of the start of the walk that
    // read it: a write may still have been copying.
    kWrittenJustBefore,
    // No walk is known to have found it settled (no record of the walk
    // that read it, and a head that the fallback does not trust).
    kNotKnownSettled,
    // Another program had it open for writing or mapped writable when it
    // was read.
    kWriterSeen,
    // Another program held it (its open was refused) at the last backup.
    kHeld,
    // The last backup could not read it.
    kFailed,
    // The last backup kept its earlier data without reading it (a folder
    // that went away during the walk, a walk stopped before it).
    kNotReached,
    // It lies on a file system where a write through a mapping need not
    // move its times (tmpfs and the like), or on one that could not be
    // told: read by every backup.
    kTimesMissWrites,
  };

  // The words of kTimesMissWrites name what the file system's verdict knows
  // (cause); the other kinds have one phrase each.
  static std::string_view phrase(Kind kind, WriterVisibility::Cause cause = WriterVisibility::Cause::kTimesShowWrites);

  // The commit's entry of a file stored while a writer was present
  // (kWriterSeen), or kept unread (any other kind).
  static CommitFailedFile storedEntry(std::string path, Kind kind);
  // Whether an entry of a commit's failed files is one of storedEntry's
  // rather than a file that could not be backed up.
  static bool isStoredEntry(const CommitFailedFile& entry);
  // Why a file listed in a commit's failed files is read again.
  static Kind kindOfEntry(const CommitFailedFile& entry);
  // The failure a file gets that other programs held for the whole wait.
  static std::string heldMessage(std::string_view path);

  // The messages of storedEntry, for the readers that tell them apart.
  static constexpr std::string_view kWriterSeenMessage =
      "stored while another program could write it; read again by the next backup";
  static constexpr std::string_view kKeptUnreadMessage =
      "kept from an earlier backup without being read again; read again by the next backup";
};

}  // namespace vog
