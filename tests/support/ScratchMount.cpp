/*
 * Mounts something at a folder for as long as a ScratchMount object lives. Each factory mounts
 * first and builds the object only on success, so the destructor does not touch a folder whose
 * mount failed; failures come back as errors that say why. Overlays, plain file systems and binds
 * go straight to mount(2), while bindfs needs a running daemon, which the object owns as a peer.
 */
#include "support/ScratchMount.h"

#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>

namespace vog::test {

namespace {

// Keeps errno as the error's code and adds a hint for common causes: EPERM from a bind gives
// "cannot bind a at b: Operation not permitted (mounting needs root)".
std::unexpected<Error> refused(const std::string& what, int e) {
  std::string why = what + ": " + std::strerror(e);
  if (e == EPERM || e == EACCES) why += " (mounting needs root)";
  if (e == ENODEV) why += " (this kernel has no such file system)";
  return fail("ScratchMountErrorDomain", e, why);
}

// A layer's path as an overlay option: a backslash before each character
// that would end it or that overlayfs would take as an escape.
std::string overlayOption(const std::string& path) {
  std::string out;
  for (const char c : path) {
    if (c == ',' || c == ':' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

}  // namespace

Result<std::unique_ptr<ScratchMount>> ScratchMount::overlay(const std::filesystem::path& lower,
                                                            const std::filesystem::path& upper,
                                                            const std::filesystem::path& work,
                                                            const std::filesystem::path& at) {
  std::string options = "lowerdir=" + lower.string();
  // Without an upper layer there is nowhere to write, so `work` is ignored and the mount is
  // read-only. With one, overlayfs wants `work` to be an empty folder on the same file system as
  // `upper`.
  if (!upper.empty()) {
    options += ",upperdir=" + overlayOption(upper.string()) + ",workdir=" + overlayOption(work.string());
  }
  const unsigned long flags = upper.empty() ? MS_RDONLY : 0;
  if (::mount("overlay", at.c_str(), "overlay", flags, options.c_str()) != 0) {
    return refused("cannot mount an overlay at " + at.string(), errno);
  }
  return std::unique_ptr<ScratchMount>(new ScratchMount(at));
}

Result<std::unique_ptr<ScratchMount>> ScratchMount::fileSystem(const std::string& type,
                                                               const std::filesystem::path& at) {
  // The type also fills the source argument, since no device is given: this suits file systems
  // such as tmpfs that need none.
  if (::mount(type.c_str(), at.c_str(), type.c_str(), 0, nullptr) != 0) {
    return refused("cannot mount " + type + " at " + at.string(), errno);
  }
  return std::unique_ptr<ScratchMount>(new ScratchMount(at));
}

Result<std::unique_ptr<ScratchMount>> ScratchMount::bind(const std::filesystem::path& from,
                                                         const std::filesystem::path& at) {
  // Without MS_REC, mounts below `from` do not show up at `at`.
  if (::mount(from.c_str(), at.c_str(), nullptr, MS_BIND, nullptr) != 0) {
    return refused("cannot bind " + from.string() + " at " + at.string(), errno);
  }
  return std::unique_ptr<ScratchMount>(new ScratchMount(at));
}

bool ScratchMount::bindfsInstalled() {
  const char* path = std::getenv("PATH");
  // An unset or empty PATH falls back to the usual folders. Empty entries are skipped:
  // "/usr/bin::/bin" tries two folders.
  std::istringstream dirs(path != nullptr && *path != '\0' ? path : "/usr/local/bin:/usr/bin:/bin");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    if (!dir.empty() && ::access((dir + "/bindfs").c_str(), X_OK) == 0) return true;
  }
  return false;
}

Result<std::unique_ptr<ScratchMount>> ScratchMount::bindfs(const std::filesystem::path& behind,
                                                           const std::filesystem::path& at) {
  if (::access("/dev/fuse", R_OK | W_OK) != 0) return refused("cannot use /dev/fuse", errno);
  // bindfs stays in the foreground as the peer; the shell tells when the
  // mount is there, or gives up when bindfs ended or ten seconds passed.
  const std::string script =
      "bindfs -f \"$0\" \"$1\" & b=$!; i=0; while [ $i -lt 200 ]; do "
      "if mountpoint -q \"$1\"; then echo 'PORT 0'; wait $b; exit $?; fi; "
      "kill -0 $b 2>/dev/null || exit 1; sleep 0.05; i=$((i + 1)); done; exit 1";
  PeerOptions options;
  // After -c and the script, sh takes the next words as $0 and $1, so the paths are not parsed as
  // shell text, whatever characters they hold.
  options.argv = {"sh", "-c", script, behind.string(), at.string()};
  // Longer than the script's own limit of 200 rounds of 0.05 s, about ten seconds, so the script
  // normally gives up first.
  options.timeout = std::chrono::seconds(15);
  auto daemon = PeerProcess::startWithReadyLine(options);
  if (!daemon) return fail("ScratchMountErrorDomain", -1, "bindfs did not mount: " + daemon.error().description());
  std::unique_ptr<ScratchMount> mount(new ScratchMount(at));
  mount->daemon_ = std::move(*daemon);
  return mount;
}

ScratchMount::~ScratchMount() {
  // A busy mount is detached instead: it leaves the folder at once, and the kernel releases it
  // when its last user is done.
  if (::umount2(at_.c_str(), 0) != 0 && errno == EBUSY) ::umount2(at_.c_str(), MNT_DETACH);
  // bindfs ends once its mount is gone; stopping it is for one that did not.
  daemon_.reset();
}

}  // namespace vog::test
