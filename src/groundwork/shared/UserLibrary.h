// Where the system keeps its local files: the user library folder
// ($XDG_DATA_HOME/Vog, by default ~/.local/share/Vog) and its cache folder
// "Cache.noindex" inside it (the backup walk skips it as a whole). Paths are
// computed from the environment on every call and nothing is created; safe
// from any thread.
#pragma once
#include <string>

namespace vog {

class UserLibrary {
 public:
  static std::string vogUserLibraryPath();
  static std::string vogCachePath();

  // The instance form holds one path; nothing in the system makes one.
  explicit UserLibrary(std::string path) : path_(std::move(path)) {}
  const std::string& path() const { return path_; }

  // The user's home folder: $HOME, else the password database.
  static std::string homeDirectory();

 private:
  std::string path_;
};

}  // namespace vog
