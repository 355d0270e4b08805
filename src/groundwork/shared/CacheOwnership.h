// The process-wide owner (user and group) that every cache and state file
// is given, so files written by a helper running as another identity still
// belong to the agent's user. Both are 0 until setUID is called; every
// process sets them once, before any worker thread writes a cache file.
// Reads and writes are atomic, so any thread may read them.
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
  CacheOwnership() = default;
  std::atomic<uid_t> uid_{0};
  std::atomic<gid_t> gid_{0};
};

}  // namespace vog
