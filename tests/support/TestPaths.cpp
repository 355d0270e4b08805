#include "support/TestPaths.h"

#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <stdexcept>

namespace vog::test {

std::filesystem::path sourceDir() { return VOG_SOURCE_DIR; }
std::filesystem::path binaryDir() { return VOG_BINARY_DIR; }
std::filesystem::path supportDir() { return sourceDir() / "tests" / "support"; }

ScratchDir::ScratchDir() {
  std::string templ = (std::filesystem::temp_directory_path() / "vogtest.XXXXXX").string();
  if (!mkdtemp(templ.data())) throw std::runtime_error("mkdtemp failed");
  path_ = templ;
}

ScratchDir::~ScratchDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::string runCommand(const std::string& command, int* status) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (!p) throw std::runtime_error("popen failed");
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  int rc = pclose(p);
  if (status) *status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  return out;
}

}  // namespace vog::test
