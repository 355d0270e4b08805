// A second SFTP channel on an SSH session, for the protocol extensions that
// libssh2 1.10 cannot send: it starts the server's SFTP subsystem on a
// channel of its own, reads the extension names the server offers in its
// version answer, and sends "posix-rename@openssh.com" requests (rename(2)
// on the server: the new name replaces an existing file in one step) and
// "hardlink@openssh.com" requests (link(2): never over an existing name). The
// session stays in blocking mode, so every call waits at most the session's
// time-out. Failures of libssh2 are made into errors by the owner's
// function, which knows the session's error shape. Belongs to the SFTPServer
// that made it and is used by one thread at a time.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <string_view>

#include "groundwork/shared/Bytes.h"
#include "groundwork/shared/Error.h"

struct _LIBSSH2_SESSION;
struct _LIBSSH2_CHANNEL;

namespace vog {

class SFTPExtensionChannel {
 public:
  static constexpr std::string_view kPosixRename = "posix-rename@openssh.com";
  // link(2) on the server: fails where the new name exists.
  static constexpr std::string_view kHardlink = "hardlink@openssh.com";
  // Makes the error of the session's last libssh2 failure, "<prefix>: ...".
  using SessionErrorFn = std::function<Error(std::string_view prefix)>;

  // Opens the channel and reads the server's version answer.
  [[nodiscard]] static Result<std::unique_ptr<SFTPExtensionChannel>> open(_LIBSSH2_SESSION* session,
                                                                         SessionErrorFn sessionError);
  ~SFTPExtensionChannel();
  SFTPExtensionChannel(const SFTPExtensionChannel&) = delete;
  SFTPExtensionChannel& operator=(const SFTPExtensionChannel&) = delete;

  bool offers(std::string_view extension) const { return extensions_.contains(std::string(extension)); }
  // The SFTP status of the server's answer (0 when renamed).
  [[nodiscard]] Result<std::uint32_t> posixRename(std::string_view from, std::string_view to);
  // The SFTP status of the server's answer (0 when linked).
  [[nodiscard]] Result<std::uint32_t> hardlink(std::string_view from, std::string_view to);

 private:
  SFTPExtensionChannel(_LIBSSH2_CHANNEL* channel, SessionErrorFn sessionError)
      : channel_(channel), sessionError_(std::move(sessionError)) {}
  // Sends the extension's request with two paths; the status answered.
  Result<std::uint32_t> twoPathRequest(std::string_view extension, std::string_view from, std::string_view to);
  Result<void> send(const Bytes& body);
  // One packet's body (type byte first), its length checked.
  Result<Bytes> receive();
  Result<void> readExactly(std::uint8_t* into, std::size_t count);

  _LIBSSH2_CHANNEL* channel_;
  SessionErrorFn sessionError_;
  std::set<std::string> extensions_;
  std::uint32_t nextRequestId_ = 1;
};

}  // namespace vog
