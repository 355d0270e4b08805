// One reading of the inbound interface byte total and when it was taken: the
// record NetMonitor compares between progress callbacks. A plain value; not
// shared between threads.
#pragma once
#include <cstdint>

namespace vog {

class NetMonSample {
 public:
  double timeInterval() const { return timeInterval_; }
  void setTimeInterval(double t) { timeInterval_ = t; }
  std::uint64_t rawBytesIn() const { return rawBytesIn_; }
  void setRawBytesIn(std::uint64_t b) { rawBytesIn_ = b; }

 private:
  double timeInterval_ = 0;  // seconds since 2001-01-01
  std::uint64_t rawBytesIn_ = 0;
};

}  // namespace vog
