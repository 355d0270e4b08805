// Watches whether the storage host can be reached, by a cheap name lookup of
// its host name now and then: every minute while it resolves, and while it
// does not, after 2 seconds, then twice as long each time up to a minute.
// The lookup is asynchronous (glibc's getaddrinfo_a), so the main loop never
// blocks on it and no thread of ours waits for it. The delegate hears the
// first result and every change. An unreachable host only greys the icon.
// Main thread only.
#pragma once
#include <netdb.h>

#include <QObject>
#include <QTimer>
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "agent/ui/AmazonReachabilityDelegate.h"

namespace vog {

class AmazonReachability : public QObject {
  Q_OBJECT

 public:
  static constexpr std::chrono::milliseconds kFirstRetry{2000};
  static constexpr std::chrono::milliseconds kMaxInterval{60000};

  // The host whose name is looked up: $VOG_REACHABILITY_HOST when set (tests
  // point it at a loopback name), else Amazon S3's global endpoint.
  static std::string defaultHostName();

  AmazonReachability(std::string hostName, AmazonReachabilityDelegate& delegate);
  ~AmazonReachability() override;

  // Starts the first lookup.
  void start();

  std::optional<bool> lastResult() const { return lastResult_; }
  std::chrono::milliseconds nextInterval() const { return nextInterval_; }

  // The wait before the next lookup after a result, given the previous
  // result and wait: a minute while reachable, else doubling from 2 s to a
  // minute.
  static std::chrono::milliseconds intervalAfter(bool reachable, std::optional<bool> previousResult,
                                                 std::chrono::milliseconds previous);

 private:
  struct Lookup;
  void beginLookup();
  void pollLookup();
  void finish(bool reachable);

  std::string hostName_;
  AmazonReachabilityDelegate& delegate_;
  QTimer refreshTimer_;
  QTimer pollTimer_;
  std::unique_ptr<Lookup> lookup_;
  std::optional<bool> lastResult_;
  std::chrono::milliseconds nextInterval_{0};
};

}  // namespace vog
