#include "groundwork/shared/ExePath.h"

#include <unistd.h>

#include <stdexcept>
#include <vector>

namespace vog {

std::string ExePath::exePath() {
  std::vector<char> buf(4096);
  for (;;) {
    ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
    if (n < 0) throw std::logic_error("readlink(/proc/self/exe): must be zero");
    if (static_cast<std::size_t>(n) < buf.size()) return std::string(buf.data(), static_cast<std::size_t>(n));
    buf.resize(buf.size() * 2);
  }
}

}  // namespace vog
