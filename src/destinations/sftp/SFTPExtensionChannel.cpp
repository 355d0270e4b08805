/*
 * Speaks the small part of SFTP version 3 needed to send two-path extension requests over a raw
 * libssh2 channel. Opening it exchanges the init and version packets and collects the offered
 * extension names; after that a request is one packet sent and one answer read, matched by its id.
 * A packet is a four-byte length followed by a body that starts with a type byte. PacketReader
 * takes the answers apart, and its failure state lets callers read several fields before checking
 * once.
 */
#include "destinations/sftp/SFTPExtensionChannel.h"

#include <libssh2.h>

#include <fmt/format.h>

#include "destinations/sftp/SFTPServer.h"
#include "groundwork/shared/Log.h"
#include "groundwork/shared/Try.h"

namespace vog {
namespace {

// Packet types of the SFTP protocol, the first byte of a body.
constexpr std::uint8_t kInit = 1;
constexpr std::uint8_t kVersion = 2;
constexpr std::uint8_t kStatus = 101;
constexpr std::uint8_t kExtended = 200;
constexpr std::uint32_t kProtocolVersion = 3;
// Answers here are a version list or a status: far below this.
constexpr std::uint32_t kMaxPacketLength = 256 * 1024;

// Highest byte first, as SFTP wants it: 258 becomes 00 00 01 02.
void putUInt32(Bytes& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}

// The length goes first, without a closing zero: "ab" becomes 00 00 00 02 61 62.
void putString(Bytes& out, std::string_view s) {
  putUInt32(out, static_cast<std::uint32_t>(s.size()));
  out.insert(out.end(), s.begin(), s.end());
}

// Reads the fields of one packet body in order; any read past its end makes
// the reader fail for good.
class PacketReader {
 public:
  // The body is held by reference and must outlive the reader.
  explicit PacketReader(const Bytes& body) : body_(body) {}
  bool ok() const { return ok_; }
  bool atEnd() const { return pos_ >= body_.size(); }
  std::uint32_t uint32() {
    // The subtraction cannot wrap, because pos_ never passes the end of the body.
    if (!ok_ || body_.size() - pos_ < 4) return fail32();
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v = (v << 8) | body_[pos_++];
    return v;
  }
  std::uint8_t byte() {
    if (!ok_ || pos_ >= body_.size()) return static_cast<std::uint8_t>(fail32());
    return body_[pos_++];
  }
  std::string string() {
    const std::uint32_t n = uint32();
    // The state is checked as well as the length: a failed length read gives 0, which would
    // otherwise pass for an empty string. Comparing before copying means that a huge claimed
    // length allocates nothing.
    if (!ok_ || body_.size() - pos_ < n) {
      fail32();
      return {};
    }
    std::string s(body_.begin() + static_cast<std::ptrdiff_t>(pos_), body_.begin() + static_cast<std::ptrdiff_t>(pos_ + n));
    pos_ += n;
    return s;
  }

 private:
  std::uint32_t fail32() {
    ok_ = false;
    return 0;
  }
  const Bytes& body_;
  std::size_t pos_ = 0;
  bool ok_ = true;
};

Error malformed(std::string_view what) {
  return Error(SFTPServer::kErrorDomain, -1, fmt::format("sftp extension channel: malformed {} from the server", what));
}

// The same error, its description behind a prefix that names the request.
Error prefixed(const Error& error, std::string_view prefix) {
  // The userInfo entries are copied over, so the libssh2 code that readExactly stores under
  // kLibssh2SessionErrorKey is still there for the caller.
  Error named(error.domain(), error.code(), fmt::format("{}: {}", prefix, error.description()));
  for (const auto& [key, value] : error.userInfo()) named = named.withUserInfo(key, value);
  return named;
}

}  // namespace

Result<std::unique_ptr<SFTPExtensionChannel>> SFTPExtensionChannel::open(LIBSSH2_SESSION* session,
                                                                        SessionErrorFn sessionError) {
  LIBSSH2_CHANNEL* channel = libssh2_channel_open_session(session);
  if (channel == nullptr) return fail(sessionError("sftp extension channel open error"));
  // From here on the object owns the channel, so a failed step below frees it through the
  // destructor. The error function has been moved in as well and must be called through the
  // object.
  std::unique_ptr<SFTPExtensionChannel> made(new SFTPExtensionChannel(channel, std::move(sessionError)));
  if (libssh2_channel_subsystem(channel, "sftp") != 0)
    return fail(made->sessionError_("sftp extension channel subsystem error"));
  // The init packet carries no request id: its body is 01 00 00 00 03.
  Bytes init{kInit};
  putUInt32(init, kProtocolVersion);
  VOG_TRYV(made->send(init));
  VOG_TRY(answer, made->receive());
  PacketReader reader(answer);
  if (reader.byte() != kVersion) return fail(malformed("version answer"));
  (void)reader.uint32();
  // The rest of the answer is pairs of name and data, of which the names are kept. A pair cut
  // short ends the loop with the reader failed, and the check below then refuses the whole answer.
  while (reader.ok() && !reader.atEnd()) {
    std::string name = reader.string();
    (void)reader.string();
    if (reader.ok()) made->extensions_.insert(std::move(name));
  }
  if (!reader.ok()) return fail(malformed("version answer"));
  return made;
}

// Freeing a channel uses its session, so this object must go before the session does.
SFTPExtensionChannel::~SFTPExtensionChannel() {
  if (channel_ != nullptr) libssh2_channel_free(channel_);
}

Result<std::uint32_t> SFTPExtensionChannel::posixRename(std::string_view from, std::string_view to) {
  return twoPathRequest(kPosixRename, from, to);
}

Result<std::uint32_t> SFTPExtensionChannel::hardlink(std::string_view from, std::string_view to) {
  return twoPathRequest(kHardlink, from, to);
}

// A status other than 0 is a successful result here, which the caller must look at; errors mean
// that no usable answer came.
Result<std::uint32_t> SFTPExtensionChannel::twoPathRequest(std::string_view extension, std::string_view from,
                                                           std::string_view to) {
  const std::uint32_t id = nextRequestId_++;
  Bytes request{kExtended};
  putUInt32(request, id);
  putString(request, extension);
  putString(request, from);
  putString(request, to);
  std::string_view name = extension.substr(0, extension.find('@'));
  const std::string prefix = fmt::format("sftp {}({}, {}) error", name, from, to);
  if (auto sent = send(request); !sent) return fail(prefixed(sent.error(), prefix));
  auto received = receive();
  if (!received) return fail(prefixed(received.error(), prefix));
  const Bytes& answer = *received;
  PacketReader reader(answer);
  const std::uint8_t type = reader.byte();
  const std::uint32_t answerId = reader.uint32();
  const std::uint32_t status = reader.uint32();
  // The status packet's message text is left unread. Comparing the id keeps the answer to another
  // request from being taken for this one's.
  if (!reader.ok() || type != kStatus || answerId != id) return fail(malformed(fmt::format("{} answer", extension)));
  return status;
}

Result<void> SFTPExtensionChannel::send(const Bytes& body) {
  Bytes packet;
  packet.reserve(body.size() + 4);
  putUInt32(packet, static_cast<std::uint32_t>(body.size()));
  packet.insert(packet.end(), body.begin(), body.end());
  std::size_t sent = 0;
  // libssh2 may take only part of the data, so the loop goes on from the first byte not yet taken.
  while (sent < packet.size()) {
    const ssize_t n =
        libssh2_channel_write(channel_, reinterpret_cast<const char*>(packet.data() + sent), packet.size() - sent);
    if (n < 0) return fail(sessionError_("sftp extension channel write error"));
    sent += static_cast<std::size_t>(n);
  }
  return {};
}

Result<void> SFTPExtensionChannel::readExactly(std::uint8_t* into, std::size_t count) {
  std::size_t got = 0;
  while (got < count) {
    const ssize_t n = libssh2_channel_read(channel_, reinterpret_cast<char*>(into + got), count - got);
    if (n < 0) return fail(sessionError_("sftp extension channel read error"));
    if (n == 0) {
      // The server went away (or shut its side) before it answered: what
      // the request did there is unknown, and a new connection may retry it.
      if (libssh2_channel_eof(channel_))
        return fail(Error(SFTPServer::kErrorDomain, LIBSSH2_ERROR_CHANNEL_CLOSED,
                          "the server closed the channel before it answered")
                        .withUserInfo(kLibssh2SessionErrorKey, std::int64_t{LIBSSH2_ERROR_CHANNEL_CLOSED}));
      continue;
    }
    got += static_cast<std::size_t>(n);
  }
  return {};
}

Result<Bytes> SFTPExtensionChannel::receive() {
  std::uint8_t header[4];
  VOG_TRYV(readExactly(header, sizeof header));
  const std::uint32_t length = (std::uint32_t{header[0]} << 24) | (std::uint32_t{header[1]} << 16) |
                               (std::uint32_t{header[2]} << 8) | header[3];
  // Checked before the buffer is allocated, since the length is the server's word. Zero is refused
  // because a body needs at least its type byte; a bare status has 9 bytes: type, id and code.
  if (length == 0 || length > kMaxPacketLength) return fail(malformed(fmt::format("packet length {}", length)));
  Bytes body(length);
  VOG_TRYV(readExactly(body.data(), body.size()));
  return body;
}

}  // namespace vog
