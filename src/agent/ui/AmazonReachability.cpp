/*
 * Resolves the host name through glibc's asynchronous resolver and turns the outcome into a
 * reachable or unreachable state. A poll timer checks the pending request every 100 ms; its result
 * sets the wait on a single-shot refresh timer, which begins the next lookup. One lookup at most
 * is pending.
 */
#include "agent/ui/AmazonReachability.h"

#include <cstdlib>
#include <cstring>

#include "groundwork/aws/AWSRegion.h"
#include "groundwork/shared/Log.h"

namespace vog {

// One asynchronous lookup; glibc fills it in from its own thread.
struct AmazonReachability::Lookup {
  std::string host;
  addrinfo hints{};
  gaicb request{};
  // Points into this same object, as the request does to host and hints, so a Lookup must stay at
  // one address until glibc is done.
  gaicb* list[1] = {&request};
};

std::string AmazonReachability::defaultHostName() {
  if (const char* host = std::getenv("VOG_REACHABILITY_HOST"); host && *host) return host;
  return "s3." + std::string(kAWSDomain);
}

AmazonReachability::AmazonReachability(std::string hostName, AmazonReachabilityDelegate& delegate)
    : hostName_(std::move(hostName)), delegate_(delegate) {
  refreshTimer_.setSingleShot(true);
  connect(&refreshTimer_, &QTimer::timeout, this, &AmazonReachability::beginLookup);
  pollTimer_.setInterval(100);
  connect(&pollTimer_, &QTimer::timeout, this, &AmazonReachability::pollLookup);
}

AmazonReachability::~AmazonReachability() {
  if (!lookup_) return;
  // Cancelled or already finished means glibc no longer touches the request, so its result list
  // can be freed.
  if (gai_cancel(&lookup_->request) == EAI_CANCELED || gai_error(&lookup_->request) != EAI_INPROGRESS) {
    if (lookup_->request.ar_result) freeaddrinfo(lookup_->request.ar_result);
    return;
  }
  // glibc still writes into the request: leave it to glibc rather than
  // free memory that is in use.
  (void)lookup_.release();
}

std::chrono::milliseconds AmazonReachability::intervalAfter(bool reachable, std::optional<bool> previousResult,
                                                            std::chrono::milliseconds previous) {
  if (reachable) return kMaxInterval;
  // The first failure after a success (or at start) is retried soon.
  if (previousResult != false) return kFirstRetry;
  // Repeated failures wait 2, 4, 8, 16 and 32 s, then 60 s, since 64 is capped.
  return std::min(previous * 2, kMaxInterval);
}

void AmazonReachability::start() { beginLookup(); }

void AmazonReachability::beginLookup() {
  if (lookup_) return;
  auto lookup = std::make_unique<Lookup>();
  lookup->host = hostName_;
  lookup->hints.ai_family = AF_UNSPEC;
  lookup->hints.ai_socktype = SOCK_STREAM;
  lookup->request.ar_name = lookup->host.c_str();
  lookup->request.ar_request = &lookup->hints;
  int rc = getaddrinfo_a(GAI_NOWAIT, lookup->list, 1, nullptr);
  if (rc != 0) {
    // Unreadable reachability counts as reachable.
    LogError("unable to determine reachability to {}", hostName_);
    finish(true);
    return;
  }
  lookup_ = std::move(lookup);
  pollTimer_.start();
}

void AmazonReachability::pollLookup() {
  if (!lookup_) {
    pollTimer_.stop();
    return;
  }
  int rc = gai_error(&lookup_->request);
  if (rc == EAI_INPROGRESS) return;
  pollTimer_.stop();
  // The address list belongs to the caller and is not freed with the Lookup.
  if (lookup_->request.ar_result) freeaddrinfo(lookup_->request.ar_result);
  lookup_.reset();
  LogTrace("name lookup of {}: {}", hostName_, rc == 0 ? "ok" : gai_strerror(rc));
  finish(rc == 0);
}

void AmazonReachability::finish(bool reachable) {
  // Compared before lastResult_ is overwritten; intervalAfter needs the old value too. With no
  // earlier result, the first one counts as a change.
  bool changed = !lastResult_ || *lastResult_ != reachable;
  nextInterval_ = intervalAfter(reachable, lastResult_, nextInterval_);
  lastResult_ = reachable;
  refreshTimer_.start(nextInterval_);
  if (changed) delegate_.amazonReachabilityDidChange(reachable);
}

}  // namespace vog
