/*
 * Maps each reason to its user phrase, and translates between reasons and the messages in a
 * commit's failed files. The message text is the only thing that carries the reason there, so
 * storedEntry and heldMessage write what isStoredEntry and kindOfEntry later compare in full.
 */
#include "engine/RereadReason.h"

namespace vog {

namespace {

// Returns views of string literals, which stay valid for the life of the process.
std::string_view timesMissWritesPhrase(WriterVisibility::Cause cause) {
  using Cause = WriterVisibility::Cause;
  switch (cause) {
    case Cause::kTmpfs: return "on a file system whose times may not show a change (tmpfs)";
    case Cause::kRamfs: return "on a file system whose times may not show a change (ramfs)";
    case Cause::kHugetlbfs: return "on a file system whose times may not show a change (hugetlbfs)";
    case Cause::kOverlayOnTmpfs:
      return "on a file system whose times may not show a change (an overlay whose upper layer is on tmpfs)";
    case Cause::kOverlayOnRamfs:
      return "on a file system whose times may not show a change (an overlay whose upper layer is on ramfs)";
    case Cause::kOverlayOnHugetlbfs:
      return "on a file system whose times may not show a change (an overlay whose upper layer is on hugetlbfs)";
    case Cause::kOverlayUpperNotFound: return "on an overlay whose upper layer could not be identified";
    case Cause::kOverlayUpperPathNewer:
      return "on an overlay whose upper layer could not be identified (its path leads into a later mount)";
    case Cause::kOverlayUpperNotTheLayer:
      return "on an overlay whose upper layer could not be identified (its path leads to another folder)";
    case Cause::kNotAsked: return "on a file system that could not be asked whether its times show a change";
    // Also the default argument of phrase, so a caller that names no cause gets the general
    // wording below.
    case Cause::kTimesShowWrites: break;
  }
  return "on a file system whose times may not show a change";
}

}  // namespace

std::string_view RereadReason::phrase(Kind kind, WriterVisibility::Cause cause) {
  switch (kind) {
    case kWrittenJustBefore: return "written just before the last backup";
    case kNotKnownSettled: return "not known to have been settled when it was last read";
    case kWriterSeen: return "open for writing or mapped by another program";
    case kHeld: return "held by another program at the last backup";
    case kFailed: return "could not be read by the last backup";
    case kNotReached: return "not read by the last backup";
    case kTimesMissWrites: return timesMissWritesPhrase(cause);
  }
  // Reached only by a value that is none of the enumerators.
  return "not known to have been settled when it was last read";
}

// Every kind but kWriterSeen shares one message, so the exact kind is not kept: an entry stored
// with kHeld comes back from kindOfEntry as kNotReached.
CommitFailedFile RereadReason::storedEntry(std::string path, Kind kind) {
  return CommitFailedFile(std::move(path), std::string(kind == kWriterSeen ? kWriterSeenMessage : kKeptUnreadMessage));
}

bool RereadReason::isStoredEntry(const CommitFailedFile& entry) {
  return entry.errorMessage() == kWriterSeenMessage || entry.errorMessage() == kKeptUnreadMessage;
}

// The held message contains the path, so it is rebuilt from the entry before comparing: for path
// "a/b" only "a/b is in use by another program" gives kHeld. Any other text counts as kFailed.
RereadReason::Kind RereadReason::kindOfEntry(const CommitFailedFile& entry) {
  if (entry.errorMessage() == kWriterSeenMessage) return kWriterSeen;
  if (entry.errorMessage() == kKeptUnreadMessage) return kNotReached;
  if (entry.errorMessage() == heldMessage(entry.path())) return kHeld;
  return kFailed;
}

// Changing this wording would make held entries in commits already written read as kFailed.
std::string RereadReason::heldMessage(std::string_view path) {
  return std::string(path) + " is in use by another program";
}

}  // namespace vog
