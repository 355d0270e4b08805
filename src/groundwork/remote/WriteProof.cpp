#include "groundwork/remote/WriteProof.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <vector>

#include <fmt/format.h>

#include "groundwork/http/RetryEngine.h"
#include "groundwork/shared/Log.h"
#include "groundwork/shared/StringExtra.h"
#include "groundwork/shared/Try.h"

namespace vog {

namespace {

constexpr double kInitialReadPause = 0.5;
constexpr double kReadPauseGrowth = 1.5;
constexpr double kMaximumReadPause = 5.0;

// The cold class is told once: every write to such storage meets it.
std::atomic<bool> coldToldOnce{false};

std::size_t indexOf(ContentDigest::Kind kind) { return static_cast<std::size_t>(kind); }

// What the answer says, in words, where it does not show the bytes whole.
Result<std::string> reasonOf(WriteProof::Sent& sent, const WriteProof::Answer& answer) {
  if (!answer.digest) {
    if (!answer.withoutDigest.empty()) return answer.withoutDigest;
    return fmt::format("its answer carries no digest of the {} bytes sent", sent.data().size());
  }
  const ContentDigest& digest = *answer.digest;
  VOG_TRY(mine, sent.digest(digest.kind()));
  return fmt::format("the {} {} of its answer is not the {} ({}) of the {} bytes sent", digest.name(),
                     answer.shown.empty() ? digest.sentText() : answer.shown, ContentDigest::nameOf(digest.kind()),
                     StringExtra::hexStringWithData(mine), sent.data().size());
}

Result<Bytes> md5Of(std::span<const std::uint8_t> data) {
  return ContentDigest::digestOf(ContentDigest::Kind::MD5, data);
}

std::string secondsText(double seconds) { return fmt::format("{:g} s", seconds); }

std::unexpected<Error> damagedWrite(std::string_view errorDomain, const std::string& text) {
  LogWarn("{}", text);
  return fail(errorDomain, ErrorCode::DamagedWrite, text);
}

}  // namespace

Result<Bytes> WriteProof::Sent::digest(ContentDigest::Kind kind) {
  std::optional<Bytes>& slot = digests_.at(indexOf(kind));
  if (!slot) {
    VOG_TRY(made, ContentDigest::digestOf(kind, data_));
    slot = std::move(made);
  }
  return *slot;
}

void WriteProof::Sent::knowDigest(ContentDigest::Kind kind, Bytes value) {
  digests_.at(indexOf(kind)) = std::move(value);
}

Result<WriteProof::Stored> WriteProof::check(std::string_view errorDomain, std::string_view path, Sent& sent,
                                             const Answer& answer, const Steps& steps,
                                             TargetConnectionDelegate* delegate) {
  const std::span<const std::uint8_t> data = sent.data();
  auto damaged = [&](const std::string& text) -> Result<Stored> { return damagedWrite(errorDomain, text); };
  if (answer.storedSize && *answer.storedSize != data.size()) {
    return damaged(
        fmt::format("the write of {} arrived damaged: the destination holds {} bytes of it, not the {} "
                    "bytes sent",
                    path, *answer.storedSize, data.size()));
  }
  if (answer.digest) {
    VOG_TRY(mine, sent.digest(answer.digest->kind()));
    if (mine == answer.digest->value()) return Stored{Proof::AnswerDigest, {}};
  }
  // The service checked what it was sent, and says its digest is not of the bytes.
  if (answer.checkedByService) return Stored{Proof::CheckedByService, {}};
  VOG_TRY(reason, reasonOf(sent, answer));
  if (answer.digest && answer.digestIsOfTheBytes)
    return damaged(fmt::format("the write of {} arrived damaged: {}", path, reason));
  if (answer.guardedOnTheWay || !steps.readBack) return Stored{Proof::Size, {}};
  // The answer proves nothing: only the bytes tell, read back whole, however
  // large (a damaged pack listed as stored would never be written again).
  return proveByReadingBack(errorDomain, path, sent, answer, reason, steps, delegate);
}

Result<WriteProof::Stored> WriteProof::proveByReadingBack(std::string_view errorDomain, std::string_view path,
                                                          Sent& sent, const Answer& answer, const std::string& reason,
                                                          const Steps& steps, TargetConnectionDelegate* delegate) {
  const std::span<const std::uint8_t> data = sent.data();
  auto damaged = [&](const std::string& text) -> Result<Stored> { return damagedWrite(errorDomain, text); };
  std::size_t waits = 0;
  double waited = 0;
  int otherReads = 0;
  double pause = kInitialReadPause;
  std::vector<Bytes> othersSeen;  // the MD5s of the other bytes reads showed
  auto notKnown = [&](const std::string& what, const std::optional<Error>& underlying) -> Result<Stored> {
    const std::string text =
        fmt::format("the write of {} is not known to be stored whole: {}, and {}", path, reason, what);
    LogError("{}", text);
    Error error(errorDomain, ErrorCode::General, text);
    if (underlying) error = error.withUnderlyingError(*underlying);
    return fail(std::move(error));
  };
  // A pause the delegate agrees to (a stop request gets in); none without one.
  auto pauseFor = [&](double seconds, const std::string& what) -> Result<void> {
    Error error(errorDomain, ErrorCode::General,
                fmt::format("the write of {} is not known to be stored whole: {}, and {}", path, reason, what));
    if (delegate == nullptr || !delegate->targetConnectionShouldRetryOnTransientError(error)) {
      LogError("{}", error.description());
      return fail(std::move(error));
    }
    RetryEngine::sleep(seconds);
    return {};
  };
  // Another read of other bytes, within the bound.
  auto readAgain = [&](const std::string& what) -> Result<void> {
    if (otherReads >= kMaximumReads) {
      return fail(notKnown(fmt::format("each of {} reads back showed other bytes, no two alike (damaged on the way)",
                                       otherReads),
                           std::nullopt)
                      .error());
    }
    VOG_TRYV(pauseFor(pause, what));
    pause = std::min(pause * kReadPauseGrowth, kMaximumReadPause);
    return {};
  };
  // The destination does not show the write yet: waited for, within the bound.
  auto waitToShow = [&](const std::string& what) -> Result<bool> {
    if (waits >= kLatencyWaits.size()) return false;
    const double seconds = kLatencyWaits.at(waits++);
    LogInfo("{} {} right after its write; waiting {} for the destination to show the write", path, what,
            secondsText(seconds));
    VOG_TRYV(pauseFor(seconds, what));
    waited += seconds;
    return true;
  };

  for (;;) {
    auto back = steps.readBack();
    if (!back) {
      if (back.error().code() != ErrorCode::DigestMismatch)
        return notKnown(fmt::format("reading it back failed: {}", back.error().description()), back.error());
      // Bytes that fail the digest the service sent with them: damaged on the way.
      ++otherReads;
      LogWarn("the read-back of {} arrived damaged on the way ({}); reading it again", path,
              back.error().description());
      VOG_TRYV(readAgain("its read-back arrived damaged on the way"));
      continue;
    }
    if (back->state == ReadBack::State::Cold) {
      // The digest sent guards the bytes only where the service checks it;
      // an answer's digest that disagrees says this one may not have.
      if (answer.digest && answer.digestBelievedOfTheBytes) {
        return damaged(fmt::format(
            "the write of {} arrived damaged: {}, and it cannot be read back at once (its storage class keeps it "
            "cold) to show otherwise",
            path, reason));
      }
      if (!coldToldOnce.exchange(true)) {
        LogInfo(
            "{} cannot be read back at once (its storage class keeps it cold): the digest sent with its write "
            "guards its bytes, and writes to such storage are not read back",
            path);
      }
      return Stored{Proof::Unreadable, {}};
    }
    // A new object not shown yet, at the first read: where the caller takes
    // it, proven later with other such writes rather than waited for alone.
    // (Another version read back is waited for here: a write over an
    // object, rare, that may be one a failed write left. So is a write
    // whose answer's digest, believed of the bytes, already disagrees with
    // them: shown damaged, it is made again in this write.)
    const bool answerShowsDamage = answer.digest.has_value() && answer.digestBelievedOfTheBytes;
    const bool versionBefore = steps.laterOverOtherVersions && back->state == ReadBack::State::Bytes &&
                               !answer.version.empty() && !back->version.empty() && back->version != answer.version &&
                               !std::ranges::equal(back->bytes, data);
    if ((back->state == ReadBack::State::Missing || versionBefore) && steps.later != nullptr && waits == 0 &&
        otherReads == 0 && !answerShowsDamage) {
      VOG_TRY(md5, sent.digest(ContentDigest::Kind::MD5));
      steps.later->add(Later::Pending{std::string(path), data.size(), std::move(md5), answer.version, reason,
                                      answer.digest.has_value() && answer.digestBelievedOfTheBytes});
      LogInfo("{} is not shown yet right after its write; it is proven with the other writes not shown yet, later",
              path);
      return Stored{Proof::Later, {}};
    }
    if (back->state == ReadBack::State::Missing) {
      VOG_TRY(waited_, waitToShow("reads back as missing"));
      if (waited_) continue;
      // A lag longer than the waits, not damage: nothing else was shown.
      return notKnown(fmt::format("it is not yet shown by the destination: nothing was read back, also after "
                                  "waiting {}",
                                  secondsText(waited)),
                      std::nullopt);
    }
    if (std::ranges::equal(back->bytes, data)) {
      if (otherReads > 0) LogInfo("{} read back whole after {} reads damaged on the way", path, otherReads);
      return Stored{Proof::ReadBack, std::move(back->version)};
    }
    if (!answer.version.empty() && !back->version.empty() && back->version != answer.version) {
      // An older version the destination still shows (or a later write).
      VOG_TRY(waited_, waitToShow(fmt::format("reads back as another version ({})", back->version)));
      if (waited_) continue;
      return damaged(
          fmt::format("the write of {} arrived damaged: {}, and it read back as another version ({}, {} "
                      "bytes), also after waiting {}",
                      path, reason, back->version, back->bytes.size(), secondsText(waited)));
    }
    if (back->vouched) {
      return damaged(
          fmt::format("the write of {} arrived damaged: {}, and {} other bytes were read back, which the "
                      "service's own digest of what it stores vouches for",
                      path, reason, back->bytes.size()));
    }
    VOG_TRY(md5, md5Of(back->bytes));
    if (std::ranges::find(othersSeen, md5) != othersSeen.end()) {
      return damaged(
          fmt::format("the write of {} arrived damaged: {}, and {} other bytes were read back, the same "
                      "on two reads",
                      path, reason, back->bytes.size()));
    }
    if (othersSeen.empty() && otherReads == 0) {
      LogInfo("the read-back of {} showed {} other bytes; reading it again", path, back->bytes.size());
    } else {
      LogWarn("reads back of {} showed other bytes, no two the same: damaged on the way; reading it again", path);
    }
    othersSeen.push_back(std::move(md5));
    ++otherReads;
    VOG_TRYV(readAgain(fmt::format("{} other bytes were read back", back->bytes.size())));
  }
}

bool WriteProof::Later::contains(std::string_view path) const {
  return std::ranges::any_of(pending_, [&](const Pending& p) { return p.path == path; });
}

void WriteProof::Later::add(Pending pending) {
  std::erase_if(pending_, [&](const Pending& p) { return p.path == pending.path; });
  pending_.push_back(std::move(pending));
}

Result<WriteProof::LaterOutcome> WriteProof::proveLater(std::string_view errorDomain, Later& later,
                                                        const std::function<Steps(std::string_view path)>& stepsFor,
                                                        TargetConnectionDelegate* delegate) {
  struct Proving {
    Later::Pending pending;
    int otherReads = 0;
    std::vector<Bytes> othersSeen;  // the MD5s of the other bytes reads showed
    std::string notShown;           // what the last read showed, where it showed nothing whole yet
  };
  std::vector<Proving> proving;
  for (Later::Pending& pending : later.take()) proving.push_back(Proving{std::move(pending), 0, {}, {}});
  LaterOutcome outcome;
  if (proving.empty()) return outcome;
  LogInfo("proving {} writes that the destination did not show right after them", proving.size());
  auto failWith = [&](Proving& p, std::int64_t code, const std::string& text) {
    LogError("{}", text);
    outcome.failed.emplace_back(p.pending.path, Error(errorDomain, code, text));
  };
  std::size_t waits = 0;
  for (;;) {
    std::vector<Proving> next;
    for (Proving& p : proving) {
      const std::string& path = p.pending.path;
      const std::string& reason = p.pending.reason;
      auto back = stepsFor(path).readBack();
      if (!back) {
        if (back.error().code() != ErrorCode::DigestMismatch) {
          failWith(p, ErrorCode::General,
                   fmt::format("the write of {} is not known to be stored whole: {}, and reading it back failed: {}",
                               path, reason, back.error().description()));
          continue;
        }
        // Damaged on the way: read again in the next round.
        p.notShown = "its read-back arrived damaged on the way";
        if (++p.otherReads >= kMaximumReads) {
          failWith(p, ErrorCode::General,
                   fmt::format("the write of {} is not known to be stored whole: {}, and each of {} reads back "
                               "showed other bytes, no two alike (damaged on the way)",
                               path, reason, p.otherReads));
          continue;
        }
        next.push_back(std::move(p));
        continue;
      }
      if (back->state == ReadBack::State::Cold) {
        if (p.pending.coldIsDamage) {
          failWith(p, ErrorCode::DamagedWrite,
                   fmt::format("the write of {} arrived damaged: {}, and it cannot be read back at once (its storage "
                               "class keeps it cold) to show otherwise",
                               path, reason));
        } else {
          outcome.proven.push_back(path);
        }
        continue;
      }
      if (back->state == ReadBack::State::Missing) {
        p.notShown = "nothing was read back";
        next.push_back(std::move(p));
        continue;
      }
      VOG_TRY(md5, md5Of(back->bytes));
      if (back->bytes.size() == p.pending.size && md5 == p.pending.md5) {
        outcome.proven.push_back(path);
        continue;
      }
      if (!p.pending.version.empty() && !back->version.empty() && back->version != p.pending.version) {
        p.notShown = fmt::format("it read back as another version ({}, {} bytes)", back->version, back->bytes.size());
        next.push_back(std::move(p));
        continue;
      }
      if (back->vouched) {
        failWith(p, ErrorCode::DamagedWrite,
                 fmt::format("the write of {} arrived damaged: {}, and {} other bytes were read back, which the "
                             "service's own digest of what it stores vouches for",
                             path, reason, back->bytes.size()));
        continue;
      }
      if (std::ranges::find(p.othersSeen, md5) != p.othersSeen.end()) {
        failWith(p, ErrorCode::DamagedWrite,
                 fmt::format("the write of {} arrived damaged: {}, and {} other bytes were read back, the same on "
                             "two reads",
                             path, reason, back->bytes.size()));
        continue;
      }
      p.othersSeen.push_back(std::move(md5));
      p.notShown = fmt::format("{} other bytes were read back", back->bytes.size());
      if (++p.otherReads >= kMaximumReads) {
        failWith(p, ErrorCode::General,
                 fmt::format("the write of {} is not known to be stored whole: {}, and each of {} reads back showed "
                             "other bytes, no two alike (damaged on the way)",
                             path, reason, p.otherReads));
        continue;
      }
      next.push_back(std::move(p));
    }
    proving = std::move(next);
    if (proving.empty()) break;
    if (waits >= kLatencyWaits.size()) {
      // Not shown after every wait: a lag longer than the waits (reads
      // that showed other bytes, no two alike, were damaged on the way),
      // not known to be stored whole; its next write replaces it.
      for (Proving& p : proving) {
        failWith(p, ErrorCode::General,
                 fmt::format("the write of {} is not yet shown stored whole by the destination: {}, and {}, also "
                             "after waiting {}",
                             p.pending.path, p.pending.reason, p.notShown, secondsText(outcome.waited)));
      }
      break;
    }
    const double seconds = kLatencyWaits.at(waits++);
    Error error(errorDomain, ErrorCode::General,
                fmt::format("{} writes are not known to be stored whole: the destination does not show them yet",
                            proving.size()));
    if (delegate == nullptr || !delegate->targetConnectionShouldRetryOnTransientError(error)) {
      LogError("{}", error.description());
      return fail(std::move(error));
    }
    LogInfo("{} writes are not shown yet; waiting {} for the destination to show them", proving.size(),
            secondsText(seconds));
    RetryEngine::sleep(seconds);
    outcome.waited += seconds;
  }
  if (!outcome.proven.empty()) {
    LogInfo("{} writes shown late are stored whole (waited {} in all)", outcome.proven.size(),
            secondsText(outcome.waited));
  }
  return outcome;
}

Result<WriteProof::Stored> WriteProof::write(std::string_view errorDomain, std::string_view path,
                                             std::span<const std::uint8_t> data, const Steps& steps,
                                             DataTransferDelegate* dataTransferDelegate,
                                             TargetConnectionDelegate* delegate) {
  Sent sent(data);
  // A write whose answer does not show the bytes stored whole is made
  // again, a bounded number of times and only while the delegate agrees (so
  // that a stop request gets in); any other failure is the request's, which
  // has retried what a retry can cure.
  bool damaged = false;
  RetryPolicy policy;
  policy.maximumAttempts = kMaximumWrites;
  policy.maximumCountedFailures = kMaximumWrites + 1;  // the attempt bound alone ends the writes
  policy.initialPause = 0.5;
  policy.pauseGrowth = 1.5;
  policy.maximumPause = 5.0;
  policy.pauseJitter = 0;
  policy.classify = [&damaged](const Error&) -> RetryDecision {
    if (!damaged) return RetryAction::Fail;
    return {RetryAction::AskDelegate, true};
  };
  auto written = RetryEngine::run(
      policy, fmt::format("write of {}", path),
      [&](RetryAttemptInfo&) -> Result<Stored> {
        damaged = false;
        VOG_TRY(answer, steps.write(sent));
        auto stored = check(errorDomain, path, sent, answer, steps, delegate);
        if (!stored) {
          damaged = stored.error().code() == ErrorCode::DamagedWrite;
          // The progress counted for the damaged exchange is taken back.
          if (damaged && dataTransferDelegate != nullptr) dataTransferDelegate->dataTransferDidFail();
          return fail(stored.error());
        }
        if (steps.commit) VOG_TRYV(steps.commit());
        return stored;
      },
      {}, delegate);
  // What the damaged writes left stays: reads that agree can be a cache
  // serving one damaged copy of a whole object (which other backups may
  // need), and the caller's record of the failed write has its next write
  // replace it.
  return written;
}

Result<WriteProof::Stored> WriteProof::create(std::string_view errorDomain, std::string_view path,
                                              std::span<const std::uint8_t> data, const Steps& steps,
                                              TargetConnectionDelegate* delegate) {
  Sent sent(data);
  VOG_TRY(answer, steps.write(sent));
  // Not made again: what the destination stored can only be replaced by a
  // plain write, and that could replace what another writer put there since.
  VOG_TRY(stored, check(errorDomain, path, sent, answer, steps, delegate));
  if (steps.commit) VOG_TRYV(steps.commit());
  return stored;
}

}  // namespace vog
