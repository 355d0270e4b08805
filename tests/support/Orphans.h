// For tests of what a process leaves behind when it ends: its orphans come to
// the test program, which can see whether they end and reap them.
#pragma once
#include <sys/prctl.h>
#include <sys/types.h>

#include <fstream>
#include <string>

namespace vog::test {

// Makes this program the subreaper of its descendants while it lives.
class Subreaper {
 public:
  Subreaper() { ::prctl(PR_SET_CHILD_SUBREAPER, 1); }
  ~Subreaper() { ::prctl(PR_SET_CHILD_SUBREAPER, 0); }
  Subreaper(const Subreaper&) = delete;
  Subreaper& operator=(const Subreaper&) = delete;
};

// The state letter of a process ('T' stopped, 'Z' ended but not reaped), or
// 0 when there is no such process.
inline char processState(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return 0;
  const auto close = line.rfind(')');
  return close == std::string::npos || close + 2 >= line.size() ? 0 : line[close + 2];
}

}  // namespace vog::test
