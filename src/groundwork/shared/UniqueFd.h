// UniqueFd owns one file descriptor and closes it when it goes away or is
// given another, so that no early return can leak one. Moving hands the
// descriptor on; -1 holds none. One owner, one thread at a time.
#pragma once
#include <unistd.h>

#include <utility>

namespace vog {

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) noexcept : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  explicit operator bool() const { return valid(); }
  // Gives the descriptor up without closing it.
  int release() { return std::exchange(fd_, -1); }
  // Closes the held descriptor now and returns ::close's result (0, or -1
  // with errno set; 0 when none was held), for callers that must report a
  // failed close, such as that of a written file. Holds none afterwards.
  int close() {
    const int fd = release();
    return fd >= 0 ? ::close(fd) : 0;
  }
  // Closes the held descriptor (if any) and holds fd instead.
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

}  // namespace vog
