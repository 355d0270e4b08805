// The process-wide owner (user and group) that every cache and state file
// is given, so files written by a helper running as another identity still
// belong to the agent's user. Until setUID is called they are the process's
// own real user and group: a program that never sets them (a tool, a test)
// gives its files to whoever ran it, never to the super-user, and in the
// usual case (real and effective ids equal) no writer needs to change an
// owner at all. A helper made set-user-id root still gives what it writes
// before its job's owner is known to the user who started it. The agent and
// the helper set them explicitly before any worker thread writes a cache
// file. Reads and writes are atomic, so any thread may read them.
#pragma once
#include <atomic>
#include <sys/types.h>

namespace vog {

class CacheOwnership {
 public:
  static CacheOwnership& shared();
  CacheOwnership(const CacheOwnership&) = delete;
  CacheOwnership& operator=(const CacheOwnership&) = delete;

  void setUID(uid_t uid, gid_t gid) {
    uid_.store(uid, std::memory_order_relaxed);
    gid_.store(gid, std::memory_order_relaxed);
  }
  uid_t uid() const { return uid_.load(std::memory_order_relaxed); }
  gid_t gid() const { return gid_.load(std::memory_order_relaxed); }

 private:
  CacheOwnership();
  std::atomic<uid_t> uid_;
  std::atomic<gid_t> gid_;
};

}  // namespace vog
