/*
 * Each path builds on a shorter one: the cache folder on the library folder, and that on the home
 * folder unless XDG_DATA_HOME is absolute.
 */
#include "groundwork/shared/UserLibrary.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace vog {

std::string UserLibrary::homeDirectory() {
  if (const char* home = std::getenv("HOME"); home && *home) return home;
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf gives -1 when the system names no limit; 16384 bytes serve then.
  std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
  struct passwd pw {};
  struct passwd* result = nullptr;
  // A user without an entry gives 0 with a null result, so both are tested. pw_dir points into buf
  // and is copied out on return.
  if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &result) == 0 && result && result->pw_dir) {
    return result->pw_dir;
  }
  return "/";
}

std::string UserLibrary::vogUserLibraryPath() {
  // The XDG base-directory rules ignore a relative XDG_DATA_HOME.
  if (const char* data = std::getenv("XDG_DATA_HOME"); data && data[0] == '/') return std::string(data) + "/Vog";
  std::string home = homeDirectory();
  // "/home/u/" and "/home/u" both give "/home/u/.local/share/Vog"; a home of "/" counts as empty,
  // so the path does not start with "//".
  if (home.size() > 1 && home.back() == '/') home.pop_back();
  return (home == "/" ? std::string() : home) + "/.local/share/Vog";
}

std::string UserLibrary::vogCachePath() { return vogUserLibraryPath() + "/Cache.noindex"; }

}  // namespace vog
