/*
 * Turns the text of /proc/self/mountinfo into entries and answers questions from them. The member
 * functions that look up a path or list volumes reload the entries first, so an answer reflects
 * the mounts at the time of the call and replaces what entries() returned before. Parsing and the
 * longest-match search are static and work on their arguments alone.
 */
#include "groundwork/shared/FSStat.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <functional>

#include <fmt/format.h>

#include "groundwork/shared/FileContents.h"
#include "groundwork/shared/Log.h"
#include "groundwork/shared/Try.h"

namespace vog {

namespace {

// Undoes the kernel's octal escapes of space, tab, newline and backslash.
std::string unescapeMountField(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    // The first digit stops at 3 so that the value fits one byte: \040 gives 0*64 + 4*8 + 0 = 32,
    // a space. A backslash without three such digits after it is copied as it stands.
    if (s[i] == '\\' && s.size() - i >= 4 && s[i + 1] >= '0' && s[i + 1] <= '3' && s[i + 2] >= '0' && s[i + 2] <= '7' && s[i + 3] >= '0' &&
        s[i + 3] <= '7') {
      out += static_cast<char>((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0'));
      i += 3;
    } else {
      out += s[i];
    }
  }
  return out;
}

// The returned views point into the line, so its text must outlive them. Runs of spaces make no
// empty fields.
std::vector<std::string_view> splitFields(std::string_view line) {
  std::vector<std::string_view> fields;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && line[i] == ' ') ++i;
    std::size_t start = i;
    while (i < line.size() && line[i] != ' ') ++i;
    if (i > start) fields.push_back(line.substr(start, i - start));
  }
  return fields;
}

Result<std::string> readProcFile(const char* path) {
  auto text = FileContents::readFile(path);
  if (!text) return fail(unixError(text.error().err, "failed to get filesystem info", "getfsstat"));
  return std::move(*text);
}

}  // namespace

std::vector<FSStat::Entry> FSStat::parseMountInfo(std::string_view text) {
  // Fields: id parent major:minor root mountpoint options [optional...] - fstype source superoptions
  std::vector<Entry> entries;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t eol = text.find('\n', pos);
    if (eol == std::string_view::npos) eol = text.size();
    std::string_view line = text.substr(pos, eol - pos);
    pos = eol + 1;
    auto f = splitFields(line);
    // Six fixed fields and the "-" make seven at least. The search for "-" starts at index 6
    // because the number of optional fields varies, zero included.
    if (f.size() < 7) continue;
    auto dash = std::find(f.begin() + 6, f.end(), std::string_view("-"));
    if (dash == f.end() || f.end() - dash < 3) continue;
    Entry e;
    e.mountPoint = unescapeMountField(f[4]);
    e.fsTypeName = unescapeMountField(dash[1]);
    e.mountedFrom = unescapeMountField(dash[2]);
    unsigned major = 0, minor = 0;
    // Major 8 and minor 1 give (8 << 20) | 1 = 8388609; a field that does not parse leaves 0.
    if (std::sscanf(std::string(f[2]).c_str(), "%u:%u", &major, &minor) == 2) e.fsType = (major << 20) | minor;
    entries.push_back(std::move(e));
  }
  return entries;
}

Result<void> FSStat::loadFSStat() {
  VOG_TRY(text, readProcFile("/proc/self/mountinfo"));
  entries_ = parseMountInfo(text);
  return {};
}

std::string FSStat::mountPointForPath(std::string_view path, std::vector<std::string> mountPoints) {
  // Matching mount points are all prefixes of the same path, and a longer string sorts after its
  // own prefix, so descending order meets the longest match first.
  std::sort(mountPoints.begin(), mountPoints.end(), std::greater<>());
  std::string p(path);
  if (p != "/") p += '/';
  for (const std::string& m : mountPoints) {
    if (m == "/") continue;
    // The added slashes keep the match to whole components: /mnt/data matches /mnt/data/x but not
    // /mnt/database.
    if (p.starts_with(m + "/")) return m;
  }
  return "/";
}

Result<std::string> FSStat::mountPointForPath(std::string_view path) {
  VOG_TRYV(loadFSStat());
  std::vector<std::string> points;
  points.reserve(entries_.size());
  for (const auto& e : entries_) points.push_back(e.mountPoint);
  return mountPointForPath(path, std::move(points));
}

std::string FSStat::volumeNameForPath(std::string_view path) {
  auto mount = mountPointForPath(path);
  if (!mount) return "";
  if (*mount == "/") return "/";
  auto slash = mount->rfind('/');
  return mount->substr(slash + 1);
}

Result<std::string> FSStat::urlForMountPoint(std::string_view mountPoint) {
  if (mountPoint.empty() || mountPoint[0] != '/') {
    return fail(errorDomain(), -1, fmt::format("unable to create URL for {}", mountPoint));
  }
  std::string url = "file://localhost";
  static constexpr char kHex[] = "0123456789ABCDEF";
  // Works byte by byte, so each byte of a multibyte character gets its own escape; a space (0x20)
  // becomes %20 and a percent sign %25.
  for (char ch : mountPoint) {
    unsigned char c = static_cast<unsigned char>(ch);
    bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                 std::string_view("/-._~!$&'()*+,;=:@").find(ch) != std::string_view::npos;
    if (plain) {
      url += ch;
    } else {
      url += '%';
      url += kHex[c >> 4];
      url += kHex[c & 15];
    }
  }
  return url;
}

Result<std::vector<Volume>> FSStat::mountedVolumes() {
  VOG_TRYV(loadFSStat());
  std::vector<Volume> volumes;
  for (const Entry& e : entries_) {
    if (e.mountPoint.empty()) {
      LogDebug("skipping empty mount point");
      continue;
    }
    LogDebug("theFSTypeName={}, theMountPoint={}, diskImagePath={}, theFileSystem={}", e.fsTypeName, e.mountPoint,
             "(null)", e.mountedFrom);
    VOG_TRY(url, urlForMountPoint(e.mountPoint));
    if (e.mountedFrom == "devfs" || e.mountedFrom.starts_with("map ")) continue;
    // The text after the last slash would be empty for the root, so it is named "/".
    std::string name = e.mountPoint == "/" ? "/" : e.mountPoint.substr(e.mountPoint.rfind('/') + 1);
    volumes.emplace_back(url, e.mountPoint, e.mountedFrom, e.fsTypeName, e.fsType, e.owner, name);
  }
  return volumes;
}

}  // namespace vog
