// The SFTP client's side of bench/sftp_bench.sh: uploads one local file to a
// path at an SFTP destination through SFTPRemoteFS (the whole client: login,
// temporary file, rename), or lists every object below a path and prints the
// count and the seconds the listing took.
//
//   sftp_tool upload ENDPOINT KEY_FILE LOCAL_FILE REMOTE_PATH
//   sftp_tool list   ENDPOINT KEY_FILE REMOTE_PATH
//
// The key file's passphrase must be empty; the host key is pinned under
// $XDG_DATA_HOME/Vog/fingerprints as by the agent.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

#include "destinations/sftp/SFTPRemoteFS.h"
#include "destinations/sftp/SFTPTargetConnection.h"
#include "groundwork/keychain/InMemoryKeychain.h"
#include "groundwork/keychain/KeychainFactory.h"

using namespace vog;

namespace {

class CountingReceiver final : public ObjectReceiver {
 public:
  Result<void> receiveObjectMetadata(const ObjectMetadata&) override {
    ++count;
    return {};
  }
  std::size_t count = 0;
};

int usage() {
  std::fprintf(stderr, "usage: sftp_tool upload ENDPOINT KEY LOCAL REMOTE | list ENDPOINT KEY REMOTE\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) return usage();
  const std::string mode = argv[1];
  auto endpoint = EndpointURL::createWithString(argv[2]);
  if (!endpoint) return usage();
  static InMemoryKeychain keychain;
  KeychainFactory::setKeychainMakerForTesting([] { return std::make_unique<InMemoryKeychain>(keychain); });
  Target target("5D6E7F80-1A2B-4C3D-8E9F-0A1B2C3D4E5F", *endpoint, TargetSchedule(), false);
  if (!target.setSecret(argv[3], {})) return 1;
  SFTPRemoteFS remote(target, SFTPTargetConnection::tempDirForEndpoint(*endpoint));

  if (mode == "upload" && argc == 6) {
    // Mapped rather than read into a buffer: the client is handed the bytes
    // in memory, as the repository hands it a pack, and the copy into a
    // buffer of our own would be measured as if it were the upload.
    int fd = ::open(argv[4], O_RDONLY | O_CLOEXEC);
    struct stat st{};
    if (fd < 0 || ::fstat(fd, &st) != 0) return 1;
    const auto size = static_cast<std::size_t>(st.st_size);
    void* mapped = size ? ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0) : nullptr;
    if (mapped == MAP_FAILED) return 1;
    auto written = remote.writeData(std::span(static_cast<const std::uint8_t*>(mapped), size), argv[5], nullptr,
                                    nullptr);
    if (size) ::munmap(mapped, size);
    ::close(fd);
    if (!written) {
      std::fprintf(stderr, "upload failed: %s\n", written.error().localizedDescription().c_str());
      return 1;
    }
    return 0;
  }
  if (mode == "list" && argc == 5) {
    if (!remote.connectWithTargetConnectionDelegate(nullptr)) return 1;
    CountingReceiver receiver;
    const auto start = std::chrono::steady_clock::now();
    auto listed = remote.listObjectsAtPath(argv[4], receiver, nullptr);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!listed) {
      std::fprintf(stderr, "listing failed: %s\n", listed.error().localizedDescription().c_str());
      return 1;
    }
    std::printf("listed %zu objects in %.3f s\n", receiver.count, seconds);
    return 0;
  }
  return usage();
}
