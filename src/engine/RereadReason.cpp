#include "engine/RereadReason.h"

namespace vog {

std::string_view RereadReason::phrase(Kind kind) {
  switch (kind) {
    case kWrittenJustBefore: return "written just before the last backup";
    case kNotKnownSettled: return "not known to have been settled when it was last read";
    case kWriterSeen: return "open for writing or mapped by another program";
    case kHeld: return "held by another program at the last backup";
    case kFailed: return "could not be read by the last backup";
    case kNotReached: return "not read by the last backup";
    case kTimesMissWrites: return "on a file system whose times may not show a change (tmpfs)";
  }
  return "not known to have been settled when it was last read";
}

CommitFailedFile RereadReason::storedEntry(std::string path, Kind kind) {
  return CommitFailedFile(std::move(path), std::string(kind == kWriterSeen ? kWriterSeenMessage : kKeptUnreadMessage));
}

bool RereadReason::isStoredEntry(const CommitFailedFile& entry) {
  return entry.errorMessage() == kWriterSeenMessage || entry.errorMessage() == kKeptUnreadMessage;
}

RereadReason::Kind RereadReason::kindOfEntry(const CommitFailedFile& entry) {
  if (entry.errorMessage() == kWriterSeenMessage) return kWriterSeen;
  if (entry.errorMessage() == kKeptUnreadMessage) return kNotReached;
  if (entry.errorMessage() == heldMessage(entry.path())) return kHeld;
  return kFailed;
}

std::string RereadReason::heldMessage(std::string_view path) {
  return std::string(path) + " is in use by another program";
}

}  // namespace vog
