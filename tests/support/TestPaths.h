// Where tests find the source tree, and scratch folders that clean up after
// themselves.
#pragma once
#include <filesystem>
#include <string>

namespace vog::test {

std::filesystem::path sourceDir();
std::filesystem::path supportDir();  // tests/support
std::filesystem::path binaryDir();   // the build folder

// A fresh folder under the system temporary folder, removed on destruction.
class ScratchDir {
 public:
  ScratchDir();
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// Runs a shell command and returns its standard output; the exit status goes
// to *status when given.
std::string runCommand(const std::string& command, int* status = nullptr);

}  // namespace vog::test
