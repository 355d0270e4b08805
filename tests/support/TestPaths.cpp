#include "support/TestPaths.h"

#include <linux/magic.h>
#include <spawn.h>
#include <sys/vfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <stdexcept>

#include "support/PeerProcess.h"

namespace vog::test {

std::filesystem::path sourceDir() { return VOG_SOURCE_DIR; }
std::filesystem::path binaryDir() { return VOG_BINARY_DIR; }
std::filesystem::path supportDir() { return sourceDir() / "tests" / "support"; }

namespace {

// Removes a scratch folder whatever it holds. std::filesystem::remove_all
// keeps a descriptor open per level: a tree deeper than the descriptor limit
// (an ordinary user's 1,024, where root may have many more) stays unless rm,
// which does not, takes it.
void removeTree(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
  if (!ec) return;
  const std::string text = path.string();
  char rm[] = "rm";
  char flags[] = "-rf";
  char end[] = "--";
  char* argv[] = {rm, flags, end, const_cast<char*>(text.c_str()), nullptr};
  pid_t pid = 0;
  if (::posix_spawnp(&pid, "rm", nullptr, nullptr, argv, environ) != 0) return;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

// The folders of the ScratchDirs alive, by object.
struct LiveFolders {
  std::mutex mutex;
  std::map<const ScratchDir*, std::filesystem::path> folders;
  pid_t program = ::getpid();
};

void removeFoldersLeft();

LiveFolders& liveFolders() {
  // Never destroyed: ScratchDirs destroyed at exit still find it.
  static LiveFolders* const live = [] {
    auto* made = new LiveFolders;
    std::atexit(removeFoldersLeft);
    return made;
  }();
  return *live;
}

void removeFoldersLeft() {
  LiveFolders& live = liveFolders();
  // A forked child that calls exit() leaves its parent's folders alone.
  if (::getpid() != live.program) return;
  // The peers first: a peer may still write into its folder.
  PeerProcess::stopEveryPeer();
  std::lock_guard lock(live.mutex);
  for (const auto& [dir, path] : live.folders) removeTree(path);
}

}  // namespace

ScratchDir::ScratchDir() : ScratchDir(std::filesystem::temp_directory_path()) {}

ScratchDir::ScratchDir(const std::filesystem::path& under) {
  std::string templ = (under / "vogtest.XXXXXX").string();
  if (!mkdtemp(templ.data())) throw std::runtime_error("mkdtemp failed in " + under.string());
  path_ = templ;
  LiveFolders& live = liveFolders();
  std::lock_guard lock(live.mutex);
  live.folders.emplace(this, path_);
}

ScratchDir::~ScratchDir() {
  {
    LiveFolders& live = liveFolders();
    std::lock_guard lock(live.mutex);
    live.folders.erase(this);
  }
  removeTree(path_);
}

std::filesystem::path tmpfsFolder() {
  const char* given = std::getenv("VOG_TEST_TMPFS_DIR");
  return given != nullptr && *given != '\0' ? std::filesystem::path(given) : std::filesystem::path("/dev/shm");
}

std::string whyNoTmpfsFolder() {
  const std::filesystem::path folder = tmpfsFolder();
  struct statfs fs {};
  if (::statfs(folder.c_str(), &fs) != 0) {
    return "no folder on tmpfs for the test: " + folder.string() + ": " + std::strerror(errno);
  }
  if (fs.f_type != TMPFS_MAGIC) {
    return "no folder on tmpfs for the test: " + folder.string() + " is no tmpfs, and mounting one needs root";
  }
  if (::access(folder.c_str(), W_OK | X_OK) != 0) {
    return "no folder on tmpfs for the test: " + folder.string() + " cannot be written";
  }
  return {};
}

std::filesystem::path socketFolder() {
  const char* given = std::getenv("VOG_TEST_SOCKET_DIR");
  if (given != nullptr && *given != '\0') return given;
  // Room below it for a scratch folder, a folder of a peer's and its socket.
  std::filesystem::path temporary = std::filesystem::temp_directory_path();
  return temporary.string().size() <= 40 ? temporary : std::filesystem::path("/tmp");
}

std::string shellQuoted(std::string_view text) {
  std::string quoted = "'";
  for (const char c : text) {
    if (c == '\'') {
      quoted += "'\\''";
    } else {
      quoted += c;
    }
  }
  return quoted + "'";
}

std::string pythonQuoted(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  for (const char c : text) {
    hex += kHex[static_cast<unsigned char>(c) >> 4];
    hex += kHex[static_cast<unsigned char>(c) & 15];
  }
  return "bytes.fromhex('" + hex + "').decode('utf-8', 'surrogateescape')";
}

std::string urlPath(const std::string& path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string encoded;
  for (const char c : path) {
    const auto byte = static_cast<unsigned char>(c);
    if (std::isalnum(byte) != 0 || c == '-' || c == '.' || c == '_' || c == '~' || c == '/') {
      encoded += c;
    } else {
      encoded += '%';
      encoded += kHex[byte >> 4];
      encoded += kHex[byte & 0x0F];
    }
  }
  return encoded;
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
