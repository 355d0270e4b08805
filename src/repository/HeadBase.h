// HeadBase is what a job's head moves start from: the newest head the job
// knows by name (the head it read, or a newer one this computer wrote and
// the destination took), or none at all for a first backup, with what the
// destination showed as the head when the job began. A head is written only
// over its base (or over what the destination showed, where that is older
// than the base), to a commit that descends from the base; where the
// destination showed anything but the base, the head is written even where
// the folder did not change. Repo keeps that rule at every head write.
#pragma once
#include <optional>
#include <string>
#include <vector>

#include "repository/BlobKey.h"

namespace vog {

struct HeadBase {
  // The head the job goes on from; none: a first backup.
  std::optional<BlobKey> head;
  // The destination's version of `head` as read or written; "" where not
  // known.
  std::string version = {};
  // The head the destination showed when the job began: `head` itself, an
  // older head (a late answer), or none (absent, or damaged).
  std::optional<BlobKey> shown = {};
  // Where several lines were named and none descends from the others: the
  // tips of those not gone on from, recorded as rewritten into the new head
  // so that they stay with the recent history that cleanup keeps.
  std::vector<BlobKey> otherTips = {};
  // The head shown is not gone on from though no late answer: it names a
  // commit that is lost (damaged at the destination: the job goes on from
  // the commit before it) or nothing known at all. The head is written over
  // the version shown, and `shown` is among otherTips.
  bool replacesShown = false;
  // `head` is this computer's own head write that went unanswered (it went
  // forward from `shown`): whether the destination holds it is told only
  // by a write over its version, and a read that shows `shown` is no late
  // answer.
  bool unanswered = false;

  // The head as read whole.
  static HeadBase read(BlobKey head, std::string version = {}) {
    HeadBase base{head, std::move(version)};
    base.shown = std::move(head);
    return base;
  }
  // Whether the destination showed the base itself.
  bool shownIsHead() const { return head && shown && shown->sha1() == head->sha1(); }
};

}  // namespace vog
