/*
 * Works out how many cores this process may really use. It starts from the machine's count,
 * replaces it with the affinity mask's count when that can be read, and lowers it to the tightest
 * CPU quota of the process's control groups. Both quota formats are reduced to a quota and a
 * period and share one rounding rule. Anything unreadable or malformed counts as no limit, and the
 * result is at least 1.
 */
#include "groundwork/shared/CpuBudget.h"

#include <sched.h>

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

namespace vog {

namespace {

std::optional<std::int64_t> parseCount(std::string_view s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.remove_suffix(1);
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  std::int64_t v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The whole text must be a number, so "max", an empty file or trailing characters give no value.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

std::optional<unsigned> coresOf(std::int64_t quota, std::int64_t period) {
  // A quota of -1 is how the v1 files say that there is no limit.
  if (quota <= 0 || period <= 0) return std::nullopt;
  // Rounds up, so a part of a core counts as a whole one: 150000 per 100000 gives (150000 + 99999)
  // / 100000 = 2.
  return static_cast<unsigned>(std::max<std::int64_t>(1, (quota + period - 1) / period));
}

std::optional<std::string> readSmallFile(const std::filesystem::path& p) {
  std::ifstream in(p);
  if (!in) return std::nullopt;
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void keepTighter(std::optional<unsigned>& tightest, std::optional<unsigned> cores) {
  // No value means no limit, so it never replaces a limit already found.
  if (cores && (!tightest || *cores < *tightest)) tightest = cores;
}

}  // namespace

std::optional<unsigned> CpuBudget::coresOfCpuMax(std::string_view cpuMax) {
  const std::size_t space = cpuMax.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  const auto quota = parseCount(cpuMax.substr(0, space));
  const auto period = parseCount(cpuMax.substr(space + 1));
  if (!quota || !period) return std::nullopt;  // "max": no quota
  return coresOf(*quota, *period);
}

std::optional<unsigned> CpuBudget::coresOfCfsQuota(std::string_view quota, std::string_view period) {
  const auto q = parseCount(quota);
  const auto p = parseCount(period);
  if (!q || !p) return std::nullopt;
  return coresOf(*q, *p);
}

std::optional<unsigned> CpuBudget::quotaCores(std::string_view procSelfCgroup, const std::string& cgroupRoot) {
  namespace fs = std::filesystem;
  std::optional<unsigned> tightest;
  // Lines of "id:controllers:path": "0::path" is the v2 group, a line whose
  // controllers include "cpu" the v1 one.
  while (!procSelfCgroup.empty()) {
    const std::size_t eol = procSelfCgroup.find('\n');
    std::string_view line = procSelfCgroup.substr(0, eol);
    procSelfCgroup.remove_prefix(eol == std::string_view::npos ? procSelfCgroup.size() : eol + 1);
    const std::size_t c1 = line.find(':');
    // A line without a first colon passes npos on, so one check below rejects both kinds of
    // malformed line.
    const std::size_t c2 = c1 == std::string_view::npos ? c1 : line.find(':', c1 + 1);
    if (c2 == std::string_view::npos) continue;
    const std::string_view controllers = line.substr(c1 + 1, c2 - c1 - 1);
    const std::string relative(line.substr(c2 + 1));
    bool v1 = false;
    for (std::string_view rest = controllers; !rest.empty();) {
      const std::size_t comma = rest.find(',');
      // Compares whole list entries, so "cpuset" and "cpuacct" do not count as "cpu".
      if (rest.substr(0, comma) == "cpu") v1 = true;
      rest.remove_prefix(comma == std::string_view::npos ? rest.size() : comma + 1);
    }
    // For "0::/a" the second colon is at index 2, which leaves "0:", the id 0 with an empty
    // controller list.
    const bool v2 = line.substr(0, c2) == "0:";
    if (!v1 && !v2) continue;
    // A v1 hierarchy is looked for under its full controller list, such as "cpu,cpuacct", and
    // under plain "cpu" when that folder does not exist.
    fs::path base = v2 ? fs::path(cgroupRoot) : fs::path(cgroupRoot) / std::string(controllers);
    if (v1 && !fs::exists(base)) base = fs::path(cgroupRoot) / "cpu";
    // From the process's own group up to the root of the hierarchy: a
    // quota on any group above it binds too.
    const fs::path below = fs::path(relative).relative_path();
    // The leading slash had to go first, since appending an absolute path would replace base
    // altogether.
    fs::path group = below.empty() ? base : base / below;
    for (;;) {
      if (v2) {
        // A group without this file adds no limit, and the walk goes on to its parent.
        if (auto text = readSmallFile(group / "cpu.max")) keepTighter(tightest, coresOfCpuMax(*text));
      } else {
        auto quota = readSmallFile(group / "cpu.cfs_quota_us");
        auto period = readSmallFile(group / "cpu.cfs_period_us");
        if (quota && period) keepTighter(tightest, coresOfCfsQuota(*quota, *period));
      }
      // Stops once base itself has been read. The other two tests end the walk at the top of the
      // path should base never be met.
      if (group == base || !group.has_relative_path() || group.parent_path() == group) break;
      group = group.parent_path();
    }
  }
  return tightest;
}

unsigned CpuBudget::usableCores() {
  // hardware_concurrency may return 0 when the count is unknown.
  unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  cpu_set_t set;
  CPU_ZERO(&set);
  // If the call fails, the machine's count above stands.
  if (::sched_getaffinity(0, sizeof set, &set) == 0) cores = std::max(1, CPU_COUNT(&set));
  if (auto text = readSmallFile("/proc/self/cgroup")) {
    if (auto quota = quotaCores(*text, "/sys/fs/cgroup")) cores = std::min(cores, *quota);
  }
  return std::max(1u, cores);
}

}  // namespace vog
