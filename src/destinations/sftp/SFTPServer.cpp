/*
 * Carries out file operations on one SFTP server over a single libssh2 session and socket.
 * create() runs connect(), which checks the host key against the pinned fingerprint before it logs
 * in and opens the SFTP channel that the file operations then use. Libssh2 failures become errors
 * in sessionError(), which keeps the server's SFTP status in the user info, so callers can tell a
 * refusal by the server from a failed transport; the latter sets transportBroken_, which stops
 * clean-up requests. Recursive removal, size sums and object listings share walkDirectory(), whose
 * entries come from readEntry() under budgets for names, bytes and time.
 */
#include "destinations/sftp/SFTPServer.h"

#include <libssh2.h>
#include <libssh2_sftp.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>

#include <fmt/format.h>

#include "groundwork/shared/Base64.h"
#include "groundwork/http/HTTPThrottle.h"
#include "groundwork/http/NetMonitor.h"
#include "groundwork/io/Streams.h"
#include "groundwork/shared/FileContents.h"
#include "groundwork/shared/FileManagerAdditions.h"
#include "groundwork/shared/Log.h"
#include "groundwork/shared/SlashPath.h"
#include "groundwork/shared/StringExtra.h"
#include "groundwork/shared/Try.h"
#include "groundwork/shared/UserLibrary.h"

namespace vog {
namespace {

// Size of the stack buffers that take one directory entry's name or one slice of a file read. A
// name that does not fit makes readEntry() fail the whole listing.
constexpr std::size_t kBufferSize = 32'768;
// A pin holds one "SHA256:..." line; more is no pin this program wrote.
constexpr std::size_t kMaximumPinSize = 4096;
// The most one libssh2 write call is handed. libssh2 copies what it is given
// into packets and keeps them until the server acknowledges them, so a whole
// large file in one call doubles its memory and slows every later call; a
// megabyte keeps the pipeline full.
constexpr std::size_t kMaxWriteSlice = 1024 * 1024;
// With TRUNC a write over a longer file leaves no tail of the old contents, but the old contents
// are gone as soon as the open succeeds.
constexpr unsigned long kWriteFlags = LIBSSH2_FXF_WRITE | LIBSSH2_FXF_CREAT | LIBSSH2_FXF_TRUNC;
// A create's temporary is always a new name: opening one that is there (a
// link an earlier attempt made to the final file) must fail, never truncate.
constexpr unsigned long kCreateTemporaryFlags = LIBSSH2_FXF_WRITE | LIBSSH2_FXF_CREAT | LIBSSH2_FXF_EXCL;

// These bounds belong to the process, not to one server object. The timeout is read once per
// connect() and the path bound once per pathsOfObjectsAtPath(); the others are loaded at each
// check, so a change applies to a walk that is already running. The setters below take 0 to mean
// the built-in default.
std::atomic<int> gSessionTimeout{SFTPServer::kDefaultSessionTimeoutMilliseconds};
std::atomic<std::uint64_t> gListingNames{SFTPServer::kMaximumListingNames};
std::atomic<std::uint64_t> gListingBytes{SFTPServer::kMaximumListingBytes};
std::atomic<std::uint64_t> gWalkNames{SFTPServer::kMaximumWalkNames};
std::atomic<std::uint64_t> gWalkFolders{SFTPServer::kMaximumWalkFolders};
std::atomic<std::uint64_t> gWalkPathBytes{SFTPServer::kMaximumWalkPathBytes};

// libssh2_init must not run in two threads at once, so the first connect in the process runs it
// and the others wait for that call to end.
void initLibssh2Once() {
  static std::once_flag once;
  std::call_once(once, [] { libssh2_init(0); });
}

// As SlashPath::parent, but a name without any "/" has no parent (""): there
// is no folder to make for it.
std::string parentOfSFTPPath(const std::string& path) {
  // "/a/b" gives "/a", "/a" gives "/", and "a" gives "". The root is its own parent, so code that
  // climbs by this function has to stop at "/" itself.
  std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return "";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// The top four bits of a POSIX mode hold the file type: a folder with mode 040755 is 0x41ED, which
// masks to 0x4000, and a link with mode 0120777 is 0xA1FF, which masks to 0xA000.
bool isDirectoryMode(unsigned long permissions) { return (permissions & 0xF000) == 0x4000; }
bool isLinkMode(unsigned long permissions) { return (permissions & 0xF000) == 0xA000; }
// Servers that give no file type leave the bits 0.
bool isOtherThanRegularFile(unsigned long permissions) {
  // Only a type that is given and is not 0x8000 counts: 0100644 (0x81A4) is a regular file, 020666
  // (0x21B6) is a character device and gives true, and type 0 gives false, so files on servers
  // that send bare permission bits can still be read.
  const unsigned long type = permissions & 0xF000;
  return type != 0 && type != 0x8000;
}

// "host:port" as a user would write it to reach the server.
std::string hostAndPort(const std::string& host, std::int32_t port) {
  // A colon in the host can only come from an IPv6 address, which needs brackets to keep the port
  // apart: "::1" with port 22 becomes "[::1]:22".
  return host.find(':') != std::string::npos ? fmt::format("[{}]:{}", host, port) : fmt::format("{}:{}", host, port);
}

// Carries none of the libssh2 user info keys, so code that looks for kLibssh2SFTPErrorKey, such as
// the retry in writeData(), does not take it for a refusal by the server.
Error plainError(std::int64_t code, std::string_view description) {
  return Error(SFTPServer::kErrorDomain, code, description);
}

// The fingerprint a store file holds, or nullopt when its text is not one.
std::optional<std::string> parseStoredFingerprint(std::string text) {
  // One line end is allowed, so a pin that was written or edited with a trailing newline still
  // matches the text fingerprintText() makes.
  if (text.ends_with('\n')) text.pop_back();
  constexpr std::string_view kPrefix = "SHA256:";
  // A SHA-256 digest has 32 bytes, which is 44 characters of Base64 with one "=" at the end;
  // fingerprintText() strips that, so 43 remain and a whole pin has 7 + 43 = 50 characters.
  if (!text.starts_with(kPrefix) || text.size() != kPrefix.size() + 43) return std::nullopt;
  for (char c : std::string_view(text).substr(kPrefix.size())) {
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '/')) return std::nullopt;
  }
  return text;
}

}  // namespace

// ---------------------------------------------------------------- connection

std::string SFTPServer::descriptionForSFTPStatusCode(std::uint64_t status) {
  // Indexed by the status number, from 0 (OK) to 21 (Link loop), so the order of the entries is
  // fixed by the protocol and none may be left out or moved.
  static constexpr std::string_view kTexts[] = {
      "OK",           "EOF",           "No such file",      "Permission denied", "Failure",
      "Bad message",  "No connection", "Connection lost",   "Op unsupported",    "Invalid handle",
      "No such path", "File already exists", "Write protect", "No media",        "No space on filesystem",
      "Quota exceeded", "Unknown principle", "Lock conflict", "Dir not empty",  "Not a directory",
      "Invalid filename", "Link loop"};
  if (status < std::size(kTexts)) return std::string(kTexts[status]);
  return "Unknown SFTP error code";
}

std::string SFTPServer::fingerprintText(std::span<const std::uint8_t> sha256) {
  // The padding is dropped to give the form OpenSSH prints, so that a user can compare the two by
  // eye. parseStoredFingerprint() accepts only this unpadded form.
  std::string b64 = Base64::encodeBase64(sha256);
  while (b64.ends_with('=')) b64.pop_back();
  return "SHA256:" + b64;
}

Result<std::string> SFTPServer::fingerprintPathForHost(std::string_view hostname, std::int32_t port) {
  // The host name comes from the endpoint: it must stay one file name inside
  // the store folder.
  if (hostname.empty() || hostname == "." || hostname == ".." || hostname.find('/') != std::string_view::npos ||
      hostname.find('\0') != std::string_view::npos)
    return fail(kErrorDomain, -1, fmt::format("invalid host name '{}' for the fingerprint store", hostname));
  // Two servers on different ports of one host have different keys, so each gets its own pin: port
  // 22 uses the bare name "host", port 2222 the name "[host]:2222". Changing this scheme would
  // orphan the existing pins, and the next connect would accept whatever key it is offered as a
  // first one.
  std::string key = port == 22 ? std::string(hostname) : fmt::format("[{}]:{}", hostname, port);
  return fmt::format("{}/fingerprints/{}", UserLibrary::vogUserLibraryPath(), key);
}

void SFTPServer::setListingBoundsForTesting(std::uint64_t names, std::uint64_t bytes) {
  gListingNames = names > 0 ? names : kMaximumListingNames;
  gListingBytes = bytes > 0 ? bytes : kMaximumListingBytes;
}

void SFTPServer::setWalkBoundsForTesting(std::uint64_t names, std::uint64_t folders) {
  gWalkNames = names > 0 ? names : kMaximumWalkNames;
  gWalkFolders = folders > 0 ? folders : kMaximumWalkFolders;
}

void SFTPServer::setWalkPathBytesForTesting(std::uint64_t bytes) {
  gWalkPathBytes = bytes > 0 ? bytes : kMaximumWalkPathBytes;
}

void SFTPServer::setSessionTimeoutForTesting(int milliseconds) {
  gSessionTimeout = milliseconds > 0 ? milliseconds : kDefaultSessionTimeoutMilliseconds;
}

// Opens nothing. The file operations use sftp_ without checking it, so none may be called before
// connect() has succeeded; create() makes sure of that for its callers.
SFTPServer::SFTPServer(const EndpointURL& url, std::optional<std::string> password,
                       std::optional<std::string> privateKeyPath, std::optional<std::string> passphrase)
    : dateCreated_(Date::now()),
      port_(url.port()),
      username_(url.user().value_or("")),
      password_(std::move(password)),
      privateKeyPath_(std::move(privateKeyPath)),
      passphrase_(std::move(passphrase)),
      hostname_(url.host()),
      env_(ThrottleEnvironment::system()) {}

Result<std::unique_ptr<SFTPServer>> SFTPServer::create(const EndpointURL& url, std::optional<std::string> password,
                                                       std::optional<std::string> privateKeyPath,
                                                       std::optional<std::string> passphrase,
                                                       bool updateFingerprint) {
  std::unique_ptr<SFTPServer> server(
      new SFTPServer(url, std::move(password), std::move(privateKeyPath), std::move(passphrase)));
  // When connect() fails, the unique_ptr destroys the half-built server and the destructor frees
  // whatever was set up by then. Callers therefore get a logged-in server or an error, nothing in
  // between.
  VOG_TRYV(server->connect(updateFingerprint));
  return server;
}

// Gives an empty string, not an error, for a host name that fingerprintPathForHost() refuses.
std::string SFTPServer::fingerprintPath() const {
  auto path = fingerprintPathForHost(hostname_, port_);
  return path ? *path : std::string();
}

Result<void> SFTPServer::connect(bool updateFingerprintFlag) {
  initLibssh2Once();
  LogDetail("{}: connecting SFTPServer {}:{}", static_cast<const void*>(this), hostname_, port_);

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(static_cast<std::uint16_t>(port_));
  if (getaddrinfo(hostname_.c_str(), service.c_str(), &hints, &found) != 0 || found == nullptr)
    return fail(kUnixErrorDomain, 49, fmt::format("unable to resolve host {}", hostname_));
  // Owns the list from here on, so that every return below frees it.
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> addresses(found, &freeaddrinfo);

  sock_.reset(::socket(found->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!sock_) {
    // errno is copied first, because the formatting that follows may itself change it.
    int err = errno;
    return fail(kErrorDomain, err, fmt::format("Failed to create socket: {}", std::strerror(err)));
  }
  if (::connect(sock_.get(), found->ai_addr, found->ai_addrlen) != 0) {
    int err = errno;
    return fail(kUnixErrorDomain, err,
                fmt::format("Failed to connect to {} at port {}: {}", hostname_, port_, std::strerror(err)));
  }

  // The last argument becomes the session's abstract pointer, which libssh2 hands to
  // keyboardInteractiveResponse() so that it can find the password. The object must therefore stay
  // at its address while the session lives. The three null allocators select malloc and free, on
  // which that callback relies.
  session_ = libssh2_session_init_ex(nullptr, nullptr, nullptr, this);
  if (session_ == nullptr) return fail(kErrorDomain, -1, "libssh2_session_init failed");
  // Blocking mode lets each call below run to its end without a wait loop; the timeout then turns
  // a silent server into an error, which sessionError() counts as a broken transport.
  libssh2_session_set_blocking(session_, 1);
  libssh2_session_set_timeout(session_, gSessionTimeout.load());

  if (libssh2_session_handshake(session_, sock_.get()) != 0) {
    char* message = nullptr;
    int code = libssh2_session_last_error(session_, &message, nullptr, 0);
    LogError("libssh2_session_handshake error {}: {}", code, message ? message : "");
    return fail(sessionError("SFTP"));
  }

  // The hash is 32 raw bytes, not a C string, and its memory belongs to the session, hence the
  // fixed length and the immediate conversion to text.
  const char* hash = libssh2_hostkey_hash(session_, LIBSSH2_HOSTKEY_HASH_SHA256);
  if (hash == nullptr) return fail(kErrorDomain, -1, "failed to get host fingerprint");
  const std::string fingerprint =
      fingerprintText(std::span(reinterpret_cast<const std::uint8_t*>(hash), 32));

  // The new pin is written before the comparison, so fingerprintOK() then reads back the key just
  // accepted and also proves that the pin can be read.
  if (updateFingerprintFlag) {
    VOG_TRYV(updateFingerprint(fingerprint));
  }
  // The key check must stay ahead of authenticate(): the other way round, the password would
  // already have gone to a server whose key does not match the pin.
  VOG_TRYV(fingerprintOK(fingerprint));
  VOG_TRYV(authenticate());

  sftp_ = libssh2_sftp_init(session_);
  if (sftp_ == nullptr) {
    int code = libssh2_session_last_error(session_, nullptr, nullptr, 0);
    LogError("libssh2_sftp_init session error: {}", code);
    Error error = sessionError("sftp init error");
    LogError("libssh2_sftp_init: {}", error.localizedDescription());
    return fail(error);
  }
  return {};
}

// Compares the offered key with the host's pin. The same key returns success, a different or
// unreadable pin fails with kFingerprintChanged, and a host without a pin has the offered key
// stored as its first one.
Result<void> SFTPServer::fingerprintOK(const std::string& fingerprint) {
  VOG_TRY(path, fingerprintPathForHost(hostname_, port_));
  std::error_code ec;
  // An error from exists() counts as a pin that is there. Were it read as "no pin", a store folder
  // that cannot be searched would make every key look like a first one and be accepted.
  if (std::filesystem::exists(path, ec) || ec) {
    // A pin that cannot be read or parsed is refused like a changed one: the
    // user accepts the server's key through the update path, never silently.
    // Opened without blocking: a named pipe in the pin's place would hold
    // the connection for ever; it and anything else but a file is unreadable.
    std::optional<std::string> stored;
    if (auto text = FileContents::readFile(path, kMaximumPinSize, {.nonBlocking = true, .regularOnly = true})) {
      stored = parseStoredFingerprint(*text);
    }
    if (!stored) {
      LogError("error reading fingerprint from file {}: not a readable SHA256 fingerprint", path);
    } else if (*stored == fingerprint) {
      return {};
    }
    // Everything the user needs to check the new key with the server's
    // administrator and to find the pin to remove.
    const std::string pin = stored ? fmt::format("the key pinned in {} is {}", path, *stored)
                                   : fmt::format("the pin in {} cannot be read", path);
    return fail(kErrorDomain, kFingerprintChanged,
                fmt::format("host fingerprint for {} has changed: {} now offers the key {}, but {}. If the server's "
                            "key was changed on purpose, remove that file to accept the new key.",
                            hostname_, hostAndPort(hostname_, port_), fingerprint, pin));
  }
  // Reached only when exists() said plainly that there is no pin, which is the first connection to
  // this host and port.
  return updateFingerprint(fingerprint);
}

Result<void> SFTPServer::updateFingerprint(const std::string& fingerprint) {
  VOG_TRY(path, fingerprintPathForHost(hostname_, port_));
  VOG_TRYV(FileManagerAdditions::ensureParentPathExistsForPath(path));
  Bytes data(fingerprint.begin(), fingerprint.end());
  // Writes the 50 characters without a newline. parseStoredFingerprint() takes them with or
  // without one.
  return Streams::writeData(data, path, getuid(), getgid());
}

namespace {

// libssh2 calls this during the keyboard-interactive login. authenticate() registers it only when
// there is a password, which is why password() is dereferenced without a check. A round with no
// prompts, which servers may send to close the exchange, returns here with nothing to answer.
void keyboardInteractiveResponse(const char*, int, const char*, int, int promptCount,
                                 const LIBSSH2_USERAUTH_KBDINT_PROMPT*, LIBSSH2_USERAUTH_KBDINT_RESPONSE* responses,
                                 void** abstract) {
  // Answers only a single prompt (the password); anything else gets no answer.
  if (promptCount != 1 || abstract == nullptr || *abstract == nullptr) return;
  const auto* server = static_cast<const SFTPServer*>(*abstract);
  const std::string& password = *server->password();
  // The copy has to come from malloc because the session was made with libssh2's default
  // allocator, which releases it with free. The final zero byte is not counted in the length.
  char* copy = static_cast<char*>(std::malloc(password.size() + 1));  // libssh2 frees it
  if (copy == nullptr) return;
  std::memcpy(copy, password.data(), password.size());
  copy[password.size()] = '\0';
  responses[0].text = copy;
  responses[0].length = static_cast<unsigned int>(password.size());
}

}  // namespace

// Tries keyboard-interactive, then password, then the private key, and returns at the first that
// succeeds. An empty password or key path counts as not given. A server that lists
// "publickey,password" skips the first step; when no list comes back, keyboard-interactive is
// tried anyway.
Result<void> SFTPServer::authenticate() {
  const char* methods =
      libssh2_userauth_list(session_, username_.c_str(), static_cast<unsigned int>(username_.size()));
  const bool hasPassword = password_ && !password_->empty();
  const bool hasKey = privateKeyPath_ && !privateKeyPath_->empty();
  if (!hasPassword && !hasKey) return fail(kErrorDomain, -1, "SFTP: no password or private key path given");

  std::optional<Error> lastError;
  // Has to run straight after the failed call, since the next libssh2 call replaces the session's
  // last error. Only the error of the last attempt reaches the caller; the earlier ones are just
  // logged.
  auto attemptFailed = [&](std::string_view call) {
    char* message = nullptr;
    int code = libssh2_session_last_error(session_, &message, nullptr, 0);
    LogDetail("{} error {}: {}", call, code, message ? message : "");
    lastError = sessionError("SFTP");
  };
  if (hasPassword && (methods == nullptr || std::strstr(methods, "keyboard-interactive") != nullptr)) {
    if (libssh2_userauth_keyboard_interactive_ex(session_, username_.c_str(),
                                                 static_cast<unsigned int>(username_.size()),
                                                 &keyboardInteractiveResponse) == 0)
      return {};
    attemptFailed("libssh2_userauth_keyboard_interactive");
  }
  if (hasPassword) {
    if (libssh2_userauth_password_ex(session_, username_.c_str(), static_cast<unsigned int>(username_.size()),
                                     password_->c_str(), static_cast<unsigned int>(password_->size()),
                                     nullptr) == 0)
      return {};
    attemptFailed("libssh2_userauth_password_ex");
  }
  if (hasKey) {
    // A null public key path makes libssh2 derive the public key from the private one, so no
    // ".pub" file is needed beside it. A null passphrase means the item was not given.
    if (libssh2_userauth_publickey_fromfile_ex(session_, username_.c_str(),
                                               static_cast<unsigned int>(username_.size()), nullptr,
                                               privateKeyPath_->c_str(),
                                               passphrase_ ? passphrase_->c_str() : nullptr) == 0)
      return {};
    attemptFailed("libssh2_userauth_publickey_fromfile_ex");
  }
  // lastError is set here: a password or a key was given, and each of those branches records its
  // failure before falling through.
  LogError("SFTP login failed: {}", lastError->localizedDescription());
  return fail(*lastError);
}

// Turns the session's last error into an Error, so no other libssh2 call may come in between. With
// a status from the server the code is that status: a refusal with status 3 gives code 3,
// "Permission denied", the session key -31 and the SFTP key 3. Otherwise the code is libssh2's own
// and the SFTP key is absent, and callers use that absence to tell the two kinds apart.
Error SFTPServer::sessionError(std::string_view prefix) {
  char* message = nullptr;
  int code = session_ != nullptr ? libssh2_session_last_error(session_, &message, nullptr, 0) : -1;
  // libssh2 reports an answer that breaks the protocol (a short read, for
  // one) as a protocol error too, but with no status from the server: its
  // own message says what happened, the status text would say "OK".
  if (code == LIBSSH2_ERROR_SFTP_PROTOCOL && sftp_ != nullptr && libssh2_sftp_last_error(sftp_) != LIBSSH2_FX_OK) {
    unsigned long status = libssh2_sftp_last_error(sftp_);
    return Error(kErrorDomain, static_cast<std::int64_t>(status),
                 fmt::format("{}: {}", prefix, descriptionForSFTPStatusCode(status)))
        .withUserInfo(kLibssh2SessionErrorKey, std::int64_t{LIBSSH2_ERROR_SFTP_PROTOCOL})
        .withUserInfo(kLibssh2SFTPErrorKey, static_cast<std::int64_t>(status));
  }
  // The codes listed are answers after which the session can still carry requests. Any other code,
  // such as a timeout or a socket error, marks the transport as broken. The mark stays for the
  // life of the object, except where offersAtomicReplace() puts back the earlier value after a
  // refused channel.
  if (code != LIBSSH2_ERROR_SFTP_PROTOCOL && code != LIBSSH2_ERROR_NONE && code != LIBSSH2_ERROR_EAGAIN &&
      code != LIBSSH2_ERROR_PUBLICKEY_UNVERIFIED && code != LIBSSH2_ERROR_AUTHENTICATION_FAILED &&
      code != LIBSSH2_ERROR_FILE && code != LIBSSH2_ERROR_METHOD_NONE)
    transportBroken_ = true;
  return Error(kErrorDomain, code, fmt::format("{}: {}", prefix, message ? message : ""))
      .withUserInfo(kLibssh2SessionErrorKey, std::int64_t{code});
}

// For failed file operations: also sets errorOccurred_, which the login and the opening of the
// extension channel leave alone by calling sessionError() directly.
Error SFTPServer::sftpError(std::string_view prefix) {
  errorOccurred_ = true;
  return sessionError(prefix);
}

std::optional<std::uint64_t> SFTPServer::lastSFTPStatus() const {
  if (session_ == nullptr || sftp_ == nullptr) return std::nullopt;
  // libssh2 keeps the last SFTP status until another one replaces it, so it counts only when the
  // session's last error is a protocol error. Without this check a timeout after a lookup that
  // ended in status 2 would read as "no such file".
  if (libssh2_session_last_errno(session_) != LIBSSH2_ERROR_SFTP_PROTOCOL) return std::nullopt;
  return libssh2_sftp_last_error(sftp_);
}

SFTPServer::~SFTPServer() {
  if (transportBroken_ && sock_) {
    // Nothing can travel on a connection whose transport failed: closing the
    // socket's directions first keeps the SFTP shutdown from waiting on it.
    ::shutdown(sock_.get(), SHUT_RDWR);
  }
  // The extension channel belongs to the session and must go before it. The SFTP channel follows,
  // then the session, and the socket last, because the steps before it may still send on it.
  extensions_.reset();
  if (sftp_ != nullptr) {
    LogDetail("{}: disconnected from SFTP server {}:{}", static_cast<const void*>(this), hostname_, port_);
    if (libssh2_sftp_shutdown(sftp_) < 0) LogError("libssh2_sftp_shutdown failed");
    sftp_ = nullptr;
  }
  if (session_ != nullptr) {
    libssh2_session_free(session_);
    session_ = nullptr;
  }
  sock_.reset();
}

// ---------------------------------------------------------------- file operations

Result<bool> SFTPServer::fileExistsAtPath(std::string_view pathArg, bool* isDirectory, std::uint64_t* dataSize,
                                          Date* lastModifiedDate) {
  // Asks with LSTAT, so a link is described itself and not what it points to. A link to a folder
  // is therefore no directory here, and removeItemAtPath() unlinks it and leaves the folder alone.
  const std::string path = StringExtra::stringByDeletingTrailingSlash(pathArg);
  LogDebug("libssh2_sftp_lstat({})", path);
  LIBSSH2_SFTP_ATTRIBUTES attrs{};
  if (libssh2_sftp_stat_ex(sftp_, path.data(), static_cast<unsigned int>(path.size()), LIBSSH2_SFTP_LSTAT, &attrs) !=
      0) {
    auto status = lastSFTPStatus();
    // Permission denied counts as "not there", so false does not prove that the name is free.
    if (status && (*status == LIBSSH2_FX_NO_SUCH_FILE || *status == LIBSSH2_FX_PERMISSION_DENIED)) return false;
    return fail(sftpError(fmt::format("sftp lstat({}) error", path)));
  }
  if (!(attrs.flags & LIBSSH2_SFTP_ATTR_PERMISSIONS)) return fail(plainError(-1, "Permissions attribute not available"));
  const bool directory = isDirectoryMode(attrs.permissions);
  if (isDirectory != nullptr) *isDirectory = directory;
  // A folder leaves *dataSize as it was, so callers set it to 0 beforehand. A server that gives no
  // size is an error only when the caller asked for one.
  if (dataSize != nullptr && !directory) {
    VOG_TRY(size, fileSize(path, attrs));
    *dataSize = size;
  }
  if (lastModifiedDate != nullptr) {
    if (!(attrs.flags & LIBSSH2_SFTP_ATTR_ACMODTIME)) return fail(plainError(-1, "Last modified time not available"));
    *lastModifiedDate = Date::fromMillis(static_cast<std::int64_t>(attrs.mtime) * 1000);
  }
  return true;
}

// Unlike fileExistsAtPath() this follows links, reports a missing file as a NotFound error, and
// treats an absent size as a valid answer (nullopt), which createData() passes on to its check.
Result<std::optional<std::uint64_t>> SFTPServer::sizeOfFileAtPath(std::string_view pathArg) {
  const std::string path(pathArg);
  LogDebug("libssh2_sftp_stat({})", path);
  LIBSSH2_SFTP_ATTRIBUTES attrs{};
  if (libssh2_sftp_stat_ex(sftp_, path.data(), static_cast<unsigned int>(path.size()), LIBSSH2_SFTP_STAT, &attrs) !=
      0) {
    auto status = lastSFTPStatus();
    if (status && *status == LIBSSH2_FX_NO_SUCH_FILE)
      return fail(kErrorDomain, ErrorCode::NotFound, fmt::format("{} not found", path));
    return fail(sftpError(fmt::format("sftp stat({}) error", path)));
  }
  if (!(attrs.flags & LIBSSH2_SFTP_ATTR_SIZE)) return std::optional<std::uint64_t>();
  return std::optional<std::uint64_t>(attrs.filesize);
}

// The gate for sizes used in lookups, sums and object records: a figure above kMaximumReadLength
// fails the operation here, before it can enter a total or a record.
Result<std::uint64_t> SFTPServer::fileSize(const std::string& path, const LIBSSH2_SFTP_ATTRIBUTES& attrs) {
  if (!(attrs.flags & LIBSSH2_SFTP_ATTR_SIZE)) return fail(plainError(-1, "Size attribute not available"));
  if (attrs.filesize > kMaximumReadLength) {
    errorOccurred_ = true;
    return fail(plainError(kSizeMismatch, fmt::format("size mismatch for {}: the server gives {} bytes, more than the "
                                                      "{} bytes such a file may have",
                                                      path, attrs.filesize, kMaximumReadLength)));
  }
  return attrs.filesize;
}

// The caller owns the handle and has to give it to a guard that ends in closeHandle().
Result<LIBSSH2_SFTP_HANDLE*> SFTPServer::openDirectory(const std::string& path) {
  LogDebug("libssh2_sftp_opendir({})", path);
  LIBSSH2_SFTP_HANDLE* handle = libssh2_sftp_open_ex(sftp_, path.data(), static_cast<unsigned int>(path.size()), 0, 0,
                                                     LIBSSH2_SFTP_OPENDIR);
  if (handle == nullptr) return fail(sftpError(fmt::format("sftp opendir({}) error", path)));
  return handle;
}

void SFTPServer::closeHandle(LIBSSH2_SFTP_HANDLE* handle) {
  // Runs from the guards' destructors, which cannot return an error, so the flag is all that
  // records a failed close.
  if (libssh2_sftp_close_handle(handle) != 0) errorOccurred_ = true;
}

// Ends a listing that went past one of its limits. The connection itself still works, so
// transportBroken_ stays as it is.
Error SFTPServer::beyondBounds(const std::string& message) {
  errorOccurred_ = true;
  LogError("{}", message);
  return plainError(kListingBeyondBounds, message);
}

// Fetches the next entry other than "." and ".." into `name` and `attrs`; false means the listing
// has ended. `budget` covers this one folder, while `walk`, when given, adds up over every folder
// of the walk, so many small listings cannot slip past the limits of a single one.
Result<bool> SFTPServer::readEntry(LIBSSH2_SFTP_HANDLE* handle, const std::string& path, std::string& name,
                                   LIBSSH2_SFTP_ATTRIBUTES& attrs, ListingBudget& budget, WalkBudget* walk) {
  char buffer[kBufferSize];
  for (;;) {
    attrs = {};
    // Only the wait for the server is timed. What the caller does between two entries, such as
    // deleting files or handing records on, does not use up the time allowed.
    const double started = env_.now();
    int length = libssh2_sftp_readdir_ex(handle, buffer, sizeof(buffer), nullptr, 0, &attrs);
    const double took = env_.now() - started;
    budget.seconds += took;
    if (walk != nullptr) walk->seconds += took;
    if (length == LIBSSH2_ERROR_BUFFER_TOO_SMALL) {
      // libssh2 passes over such a name and leaves no message of its own.
      errorOccurred_ = true;
      return fail(plainError(kListingBeyondBounds, fmt::format("the server lists a name in {} longer than the {} "
                                                               "bytes a name may have",
                                                               path, sizeof(buffer) - 1)));
    }
    if (length < 0) return fail(sftpError(fmt::format("sftp readdir({}) error", path)));
    // The walk's time is checked at the end of a listing too: a server that
    // answers each of many short listings slowly spends it as surely.
    if (walk != nullptr && walk->seconds > kMaximumWalkSeconds)
      return fail(beyondBounds(fmt::format("the server takes more than {:.0f} hours to list the folders below {}",
                                           kMaximumWalkSeconds / 3600, walk->top)));
    if (length == 0) return false;
    // Entries are counted before "." and ".." are skipped below. Counted afterwards, a server that
    // repeats "." without end would keep this loop running with no limit on names.
    budget.names += 1;
    budget.bytes += static_cast<std::uint64_t>(length);
    if (budget.names > gListingNames.load())
      return fail(beyondBounds(fmt::format("the server lists more than {} names in {}", gListingNames.load(), path)));
    if (budget.bytes > gListingBytes.load())
      return fail(beyondBounds(
          fmt::format("the names the server lists in {} take more than {} bytes", path, gListingBytes.load())));
    if (budget.seconds > kMaximumListingSeconds)
      return fail(beyondBounds(
          fmt::format("the server takes more than {:.0f} hours to list {}", kMaximumListingSeconds / 3600, path)));
    if (walk != nullptr && ++walk->names > gWalkNames.load())
      return fail(
          beyondBounds(fmt::format("the server lists more than {} names below {}, more than any repository "
                                   "holds",
                                   gWalkNames.load(), walk->top)));
    name.assign(buffer, static_cast<std::size_t>(length));
    if (name == "." || name == "..") continue;
    return true;
  }
}

// An open handle that is closed when it goes.
using SFTPHandleGuard = std::unique_ptr<LIBSSH2_SFTP_HANDLE, std::function<void(LIBSSH2_SFTP_HANDLE*)>>;

// Closes a directory handle when the walk leaves its scope.
#define VOG_DIRECTORY_GUARD(handle) \
  SFTPHandleGuard handle##Guard(handle, [this](LIBSSH2_SFTP_HANDLE* h) { closeHandle(h); })

Result<std::vector<std::string>> SFTPServer::contentsOfDirectoryAtPath(std::string_view pathArg,
                                                                       const NameFilter& keep) {
  const std::string path = StringExtra::stringByDeletingTrailingSlash(pathArg);
  auto opened = openDirectory(path);
  if (!opened) {
    // A folder that is missing or may not be read gives an empty list and success, so an empty
    // result does not prove that the folder exists.
    if (auto s = opened.error().userInfoInt(kLibssh2SFTPErrorKey);
        s && (*s == LIBSSH2_FX_NO_SUCH_FILE || *s == LIBSSH2_FX_PERMISSION_DENIED))
      return std::vector<std::string>{};
    return fail(opened.error());
  }
  LIBSSH2_SFTP_HANDLE* handle = *opened;
  VOG_DIRECTORY_GUARD(handle);
  // Blocks of packed names, each filled up to kPackedBlock bytes (a name is
  // far shorter); where each name ends in its block, and how many names
  // each block holds.
  constexpr std::size_t kPackedBlock = 1024 * 1024;
  std::vector<std::string> blocks;
  std::vector<std::uint32_t> ends;
  std::vector<std::size_t> namesInBlock;
  std::string name;
  LIBSSH2_SFTP_ATTRIBUTES attrs{};
  ListingBudget budget;
  for (;;) {
    VOG_TRY(more, readEntry(handle, path, name, attrs, budget));
    if (!more) break;
    // Names the filter turns away take no memory here, but readEntry() has already charged them to
    // the budget.
    if (keep && !keep(name)) continue;
    // Each block is reserved at full size and a new one starts before a name would overflow it, so
    // a block is never reallocated while it fills. It also keeps the offsets in `ends` within 1
    // MiB, well inside 32 bits.
    if (blocks.empty() || blocks.back().size() + name.size() > kPackedBlock) {
      blocks.emplace_back().reserve(kPackedBlock);
      namesInBlock.push_back(0);
    }
    blocks.back() += name;
    ends.push_back(static_cast<std::uint32_t>(blocks.back().size()));
    ++namesInBlock.back();
  }
  std::vector<std::string> names;
  // The count is known by now, so the result is allocated once at its final size and does not grow
  // by repeated doubling beside the packed names.
  names.reserve(ends.size());
  std::size_t next = 0;
  for (std::size_t block = 0; block < blocks.size(); ++block) {
    std::uint32_t start = 0;
    // `start` begins again at 0 in each block while `next` runs on through all of them. For the
    // names "ab" and "cde" the block is "abcde" with the ends 2 and 5, which gives (0, length 2)
    // and then (2, length 3).
    for (std::size_t i = 0; i < namesInBlock[block]; ++i, ++next) {
      names.emplace_back(blocks[block], start, ends[next] - start);
      start = ends[next];
    }
    std::string().swap(blocks[block]);  // each block goes as soon as its names are out
  }
  return names;
}

// Settles how many bytes a read of the open file may return, and does so before the first one is
// read. With a ceiling of 4096, a given size of 100 yields 100, no size yields 4096 with
// *sizeGiven false, and a size of 5000 fails with kSizeMismatch.
Result<std::uint64_t> SFTPServer::readLimit(LIBSSH2_SFTP_HANDLE* handle, const std::string& path, std::uint64_t ceiling,
                                            bool* sizeGiven) {
  LIBSSH2_SFTP_ATTRIBUTES attrs{};
  if (libssh2_sftp_fstat_ex(handle, &attrs, 0) != 0 || !(attrs.flags & LIBSSH2_SFTP_ATTR_SIZE)) {
    // No size for the handle: the size of what the path names now.
    LogDebug("no size from fstat of {}; asking stat", path);
    attrs = {};
    if (libssh2_sftp_stat_ex(sftp_, path.data(), static_cast<unsigned int>(path.size()), LIBSSH2_SFTP_STAT,
                             &attrs) != 0)
      attrs = {};
  }
  // A device, a pipe or a folder has no size worth trusting: /dev/zero never ends.
  if ((attrs.flags & LIBSSH2_SFTP_ATTR_PERMISSIONS) && isOtherThanRegularFile(attrs.permissions)) {
    errorOccurred_ = true;
    return fail(plainError(kSizeMismatch, fmt::format("{} is not a regular file (mode 0{:o})", path,
                                                      attrs.permissions)));
  }
  *sizeGiven = (attrs.flags & LIBSSH2_SFTP_ATTR_SIZE) != 0;
  if (!*sizeGiven) return ceiling;
  if (attrs.filesize > ceiling) {
    errorOccurred_ = true;
    return fail(plainError(kSizeMismatch, fmt::format("size mismatch for {}: the server gives {} bytes, more than "
                                                      "the {} bytes such a file may have",
                                                      path, attrs.filesize, ceiling)));
  }
  return attrs.filesize;
}

Result<Bytes> SFTPServer::contentsOfFileAtPath(std::string_view pathArg, DataTransferDelegate* delegate,
                                               std::uint64_t ceiling) {
  const std::string path = StringExtra::stringByDeletingTrailingSlash(pathArg);
  LogDebug("libssh2_sftp_open_ex({}) for reading", path);
  LIBSSH2_SFTP_HANDLE* handle =
      libssh2_sftp_open_ex(sftp_, path.data(), static_cast<unsigned int>(path.size()), LIBSSH2_FXF_READ, 0,
                           LIBSSH2_SFTP_OPENFILE);
  if (handle == nullptr) {
    auto status = lastSFTPStatus();
    // Permission denied is reported as NotFound too, in line with fileExistsAtPath(), which calls
    // such a path absent.
    if (status && (*status == LIBSSH2_FX_NO_SUCH_FILE || *status == LIBSSH2_FX_PERMISSION_DENIED)) {
      errorOccurred_ = true;
      return fail(kErrorDomain, ErrorCode::NotFound, fmt::format("{} not found", path));
    }
    return fail(sftpError(fmt::format("sftp open({}) for reading error", path)));
  }
  Bytes data;
  std::optional<Error> readError;
  {
    VOG_DIRECTORY_GUARD(handle);
    bool sizeGiven = false;
    VOG_TRY(limit, readLimit(handle, path, ceiling, &sizeGiven));
    // At most 8 x 32,768 = 262,144 bytes are reserved up front. Beyond that, memory grows with the
    // bytes that really arrive and not with the size the server claims.
    data.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(limit, 8 * kBufferSize)));
    char buffer[kBufferSize];
    for (;;) {
      // Ask for one byte more than the limit allows at most: that byte is
      // the proof of a server that serves more than it said.
      const std::uint64_t wanted = std::min<std::uint64_t>(sizeof(buffer), limit + 1 - data.size());
      ssize_t n = libssh2_sftp_read(handle, buffer, static_cast<std::size_t>(wanted));
      if (n < 0) {
        readError = sftpError(fmt::format("sftp read({}) error", path));
        // The protocol error code without a status key is the case in which the server refused
        // nothing but sent too little, so the generic text is replaced by one that says so.
        if (readError->code() == LIBSSH2_ERROR_SFTP_PROTOCOL && !readError->userInfoInt(kLibssh2SFTPErrorKey))
          readError = Error(kErrorDomain, readError->code(),
                            fmt::format("sftp read({}) error: the server answered a read with fewer bytes than asked "
                                        "before the end of the file",
                                        path))
                          .withUserInfo(kLibssh2SessionErrorKey, std::int64_t{LIBSSH2_ERROR_SFTP_PROTOCOL});
        break;
      }
      if (n == 0) break;
      if (data.size() + static_cast<std::size_t>(n) > limit) {
        errorOccurred_ = true;
        if (!sizeGiven)
          return fail(plainError(kSizeMismatch, fmt::format("size mismatch for {}: the server gives no size and "
                                                            "serves more than the {} bytes such a file may have",
                                                            path, limit)));
        return fail(plainError(kSizeMismatch, fmt::format("size mismatch for {}: the server serves more than the {} "
                                                          "bytes it gives as its size",
                                                          path, limit)));
      }
      data.insert(data.end(), buffer, buffer + n);
      if (delegate != nullptr) {
        std::optional<HTTPThrottle> throttle;
        std::optional<Error> error;
        if (!delegate->dataTransferDidDownloadBytes(static_cast<std::uint64_t>(n), throttle, error)) {
          return fail(error.value_or(plainError(ErrorCode::AbortRequested, "abort requested")));
        }
      }
    }
  }
  // Bytes that came in before a read error are never returned as the contents; such a read goes on
  // to the error cases below.
  if (!data.empty() && !readError) return data;
  // A read that timed out or lost the connection says so: nothing more can
  // be asked over that connection.
  if (readError && transportBroken_) return fail(*readError);
  // Nothing read: an empty file, a failed read, or a file that went away.
  std::uint64_t size = 0;
  // Looking again lets a file that was deleted during the read come back as NotFound, which
  // callers can handle, where the bare read error would hide the reason.
  VOG_TRY(exists, fileExistsAtPathDataSize(path, &size));
  if (!exists) return fail(kErrorDomain, ErrorCode::NotFound, fmt::format("{} not found", path));
  if (readError) return fail(*readError);
  return data;
}

Result<void> SFTPServer::writeData(std::span<const std::uint8_t> data, std::string_view pathArg,
                                   DataTransferDelegate* delegate) {
  const std::string path = StringExtra::stringByDeletingTrailingSlash(pathArg);
  auto first = writeDataOnce(data, path, delegate);
  if (first) return first;
  // Only a refusal on an SFTP status (typically a missing folder) is worth a
  // second attempt; a broken transport or the delegate's stop is final.
  if (!first.error().userInfoInt(kLibssh2SFTPErrorKey)) return first;
  // The second pass starts again at the first byte, so the delegate may be told of some bytes
  // twice if the first pass failed part way.
  VOG_TRYV(ensureParentPathExistsForPath(path));
  return writeDataOnce(data, path, delegate);
}

Result<void> SFTPServer::createData(
    std::span<const std::uint8_t> data, std::string_view pathArg, std::string_view tempPathArg,
    const std::function<Result<void>(std::optional<std::uint64_t> storedSize)>& checkStored) {
  const std::string path = StringExtra::stringByDeletingTrailingSlash(pathArg);
  const std::string tempPath(tempPathArg);
  LogDebug("creating {} bytes at {}:{} by way of {}", data.size(), hostname_, path, tempPath);
  // Opening the path itself would leave a short or empty file there when the
  // connection dies before the write ends, and a server that ignores the
  // exclusive flag would truncate a file that is there.
  bool opened = false;
  // `opened` records whether this call made the temporary. It decides below whether the write may
  // be repeated and whether the name may be removed.
  auto written = writeDataOnce(data, tempPath, nullptr, kCreateTemporaryFlags, &opened);
  // Only a refused open is tried again, after making the folder. Once the temporary exists, a
  // second exclusive open of the same name would fail on this call's own file.
  if (!written && !opened && written.error().userInfoInt(kLibssh2SFTPErrorKey)) {
    VOG_TRYV(ensureParentPathExistsForPath(tempPath));
    written = writeDataOnce(data, tempPath, nullptr, kCreateTemporaryFlags, &opened);
  }
  if (written && checkStored) {
    // What the server holds is checked before it is moved into place.
    auto size = sizeOfFileAtPath(tempPath);
    written = size ? checkStored(*size) : Result<void>(fail(size.error()));
  }
  if (!written) {
    // A temporary this call did not open may belong to something else and is left alone. On a
    // broken transport the request could not get through, so the file stays on the server.
    if (opened && !transportBroken_) (void)removeFileAtPath(tempPath);
    return written;
  }
  // From here on the temporary may be a second name of the final file: it
  // is only ever removed.
  auto moved = moveWithoutReplacing(tempPath, path);
  if (!transportBroken_) {
    // After a hard link the temporary is still there as a second name; after a plain rename it is
    // gone, so "no such file" is the normal answer then. Any other failure is only logged, because
    // the result of the move is what the caller needs to know.
    if (auto removed = removeFileAtPath(tempPath);
        !removed && removed.error().userInfoInt(kLibssh2SFTPErrorKey) != LIBSSH2_FX_NO_SUCH_FILE) {
      LogError("could not remove {}: {}", tempPath, removed.error().localizedDescription());
    }
  }
  return moved;
}

Result<bool> SFTPServer::offersHardlink() {
  VOG_TRYV(offersAtomicReplace());  // opens the extension channel, once
  // extensions_ stays null when the server refused the extra channel, and the answer is then no,
  // even though the call above succeeded.
  return extensions_ != nullptr && extensions_->offers(SFTPExtensionChannel::kHardlink);
}

// Moves a finished temporary to its final name but never over an existing file. A hard link is
// tried first because making one fails when the name is taken, so the check and the move are one
// step on the server.
Result<void> SFTPServer::moveWithoutReplacing(const std::string& from, const std::string& to) {
  auto alreadyThere = [&]() -> Result<bool> { return fileExistsAtPathDataSize(to, nullptr); };
  auto exists = [&] { return fail(kErrorDomain, ErrorCode::AlreadyExists, fmt::format("{} already exists", to)); };
  VOG_TRY(hardlinks, offersHardlink());
  if (hardlinks) {
    LogDebug("hardlink({}, {})", from, to);
    VOG_TRY(status, extensions_->hardlink(from, to));
    if (status == LIBSSH2_FX_OK) return {};
    // The status alone does not say whether the name was taken or links are unsupported, so a
    // lookup decides between AlreadyExists and the plain rename.
    VOG_TRY(there, alreadyThere());
    if (there) return exists();
    // A file system without links: the plain rename below.
    LogDetail("sftp hardlink({}, {}) refused: {}; renaming instead", from, to, descriptionForSFTPStatusCode(status));
  }
  // SFTP version 3 renames only where the new name is free (OpenSSH links
  // and unlinks); no flag asks later versions to replace.
  LogDebug("libssh2_sftp_rename_ex({}, {}) without replacing", from, to);
  if (libssh2_sftp_rename_ex(sftp_, from.data(), static_cast<unsigned int>(from.size()), to.data(),
                             static_cast<unsigned int>(to.size()), 0) >= 0)
    return {};
  // Built before the lookup below, whose own requests replace the session's last error.
  Error renameError = sftpError(fmt::format("sftp rename({}, {}) error", from, to));
  // Without a status the server did not answer the rename properly, so asking whether the target
  // exists would explain nothing.
  if (!renameError.userInfoInt(kLibssh2SFTPErrorKey)) return fail(renameError);
  VOG_TRY(there, alreadyThere());
  if (there) return exists();
  return fail(renameError);
}

Result<void> SFTPServer::writeDataOnce(std::span<const std::uint8_t> data, std::string_view path,
                                       DataTransferDelegate* delegate) {
  return writeDataOnce(data, path, delegate, kWriteFlags, nullptr);
}

// Makes one pass over the data: opens the file, sends it in slices and lets the guard close it.
// With empty data the loop does not run and an empty file results. A failure part way leaves a
// partial file, which the caller has to deal with.
Result<void> SFTPServer::writeDataOnce(std::span<const std::uint8_t> data, std::string_view pathArg,
                                       DataTransferDelegate* delegate, unsigned long flags, bool* opened) {
  const std::string path(pathArg);
  LogDebug("writing {} bytes to {}:{}", data.size(), hostname_, path);
  LIBSSH2_SFTP_HANDLE* handle = libssh2_sftp_open_ex(sftp_, path.data(), static_cast<unsigned int>(path.size()), flags,
                                                     kFileMode, LIBSSH2_SFTP_OPENFILE);
  if (handle == nullptr) return fail(sftpError(fmt::format("sftp open({}) for writing error", path)));
  VOG_DIRECTORY_GUARD(handle);
  // Set as soon as the file exists, so that it stays true when a later write fails and the caller
  // knows there is something to remove.
  if (opened != nullptr) *opened = true;

  std::size_t offset = 0;
  std::size_t lastCount = 0;
  std::optional<double> lastStart;
  std::int32_t throttleType = HTTPThrottle::kNone;
  std::uint64_t kbps = 0;
  std::unique_ptr<NetMonitor> monitor;
  while (offset < data.size()) {
    std::size_t chunk = data.size() - offset;
    const double now = env_.now();
    if (throttleType == HTTPThrottle::kFixed && kbps != 0) {
      // The throttle settings come from the delegate's answer to the slice before, so the first
      // slice goes out unthrottled and a changed setting applies from the next one.
      chunk = std::min<std::size_t>(chunk, kbps * 100);
      if (lastStart) {
        // `now` is read before the pause, so a pause counts as time spent in the next pass. With
        // kbps = 100, slices of 10,000 bytes and writes that take no time, the pauses alternate
        // between 0.2 and 0 seconds: 20,000 bytes per 0.2 seconds, or 100,000 a second. Reading
        // the clock after the pause would halve that rate.
        double wait = static_cast<double>(lastCount) / (static_cast<double>(kbps) * 500.0) - (now - *lastStart);
        if (wait > 0) env_.sleep(wait);
      }
    } else if (throttleType == HTTPThrottle::kAutomatic && lastCount > 0 && lastStart) {
      if (!monitor) monitor = NetMonitor::create(env_);
      // The floor of a microsecond keeps the rate below from being divided by zero when two clock
      // readings are equal.
      const double elapsed = std::max(now - *lastStart, 1e-6);
      const double factor = monitor ? monitor->sample(static_cast<double>(lastCount) / elapsed) : 1.0;
      if (factor < 1) LogDebug("throttle = {:f}", factor);
      // Stretches the last slice's time to what the factor asks for: 0.2 seconds at a factor of
      // 0.5 should have been 0.4, so the pause is 0.2. A factor of 1 gives no pause, 0 would
      // divide by zero and takes 0.5 seconds, and no pause is longer than that.
      double d = factor != 0 ? elapsed / factor - elapsed : 0.5;
      if (d > 0) {
        double pause = std::min(0.5, d);
        LogDebug("auto-throttle: sleeping {:f} seconds", pause);
        env_.sleep(pause);
      }
    }
    chunk = std::min(chunk, kMaxWriteSlice);
    LogDebug("attempting to SFTP write bytes {} to {} to {}", offset, offset + chunk, path);
    // libssh2 may accept fewer bytes than it is offered, so the offset moves on by what it reports
    // and the next slice begins there.
    ssize_t written = libssh2_sftp_write(handle, reinterpret_cast<const char*>(data.data() + offset), chunk);
    if (written < 0) return fail(sftpError(fmt::format("sftp write({}) error", path)));
    if (delegate != nullptr) {
      std::optional<HTTPThrottle> throttle;
      std::optional<Error> error;
      if (!delegate->dataTransferDidUploadBytes(static_cast<std::uint64_t>(written), throttle, error))
        return fail(error.value_or(plainError(ErrorCode::AbortRequested, "abort requested")));
      throttleType = throttle ? throttle->throttleType() : HTTPThrottle::kNone;
      kbps = throttle ? throttle->throttleKBPS() : 0;
    }
    offset += static_cast<std::size_t>(written);
    lastCount = static_cast<std::size_t>(written);
    lastStart = now;
  }
  LogDebug("wrote {} bytes to {}:{}", data.size(), hostname_, path);
  return {};
}

// The flags ask for an atomic overwrite, but libssh2 sends them only from protocol version 5 on. A
// version 3 server may refuse an existing target, which is why replaceItemAtPath() moves the old
// file out of the way first.
Result<void> SFTPServer::renameItemAtPath(std::string_view from, std::string_view to) {
  LogDebug("libssh2_sftp_rename_ex({}, {})", from, to);
  if (libssh2_sftp_rename_ex(sftp_, from.data(), static_cast<unsigned int>(from.size()), to.data(),
                             static_cast<unsigned int>(to.size()),
                             LIBSSH2_SFTP_RENAME_OVERWRITE | LIBSSH2_SFTP_RENAME_ATOMIC |
                                 LIBSSH2_SFTP_RENAME_NATIVE) < 0)
    return fail(sftpError(fmt::format("sftp rename({}, {}) error", from, to)));
  return {};
}

// Turns "no such file" into false, so callers can move a file that may not exist without a lookup
// beforehand. Every other failure stays an error.
Result<bool> SFTPServer::renameIfPresent(const std::string& from, const std::string& to) {
  auto renamed = renameItemAtPath(from, to);
  if (renamed) return true;
  if (renamed.error().userInfoInt(kLibssh2SFTPErrorKey) == LIBSSH2_FX_NO_SUCH_FILE) return false;
  return fail(renamed.error());
}

// Opens the extension channel on the first call and keeps the answer for the life of the
// connection, a refusal included, so a server without such a channel is asked only once. A
// transport failure is not kept.
Result<bool> SFTPServer::offersAtomicReplace() {
  if (offersAtomicReplace_) return *offersAtomicReplace_;
  // The callback below goes through sessionError(), which marks the transport as broken for
  // channel errors too. Once it is clear that only this channel was refused, the earlier value is
  // put back; otherwise a working connection would be treated as dead.
  const bool wasBroken = transportBroken_;
  auto opened = SFTPExtensionChannel::open(session_, [this](std::string_view prefix) { return sessionError(prefix); });
  if (!opened) {
    // A broken transport is the caller's failure; a server that only refuses
    // a second channel (or answers it strangely) gets the rename aside.
    const auto code = opened.error().userInfoInt(kLibssh2SessionErrorKey);
    // An error without a session code did not come from libssh2's transport, so it counts as a
    // refusal, as do the channel errors listed.
    const bool refused = !code || *code == LIBSSH2_ERROR_CHANNEL_FAILURE ||
                         *code == LIBSSH2_ERROR_CHANNEL_REQUEST_DENIED || *code == LIBSSH2_ERROR_CHANNEL_CLOSED ||
                         *code == LIBSSH2_ERROR_CHANNEL_EOF_SENT;
    if (!refused) return fail(opened.error());
    transportBroken_ = wasBroken;
    LogDetail("SFTP server {}:{} gives no extension channel ({}); replacing files by renaming them aside", hostname_,
              port_, opened.error().localizedDescription());
    offersAtomicReplace_ = false;
    return false;
  }
  extensions_ = std::move(*opened);
  offersAtomicReplace_ = extensions_->offers(SFTPExtensionChannel::kPosixRename);
  if (!*offersAtomicReplace_)
    LogDetail("SFTP server {}:{} offers no atomic rename; replacing files by renaming them aside", hostname_, port_);
  return *offersAtomicReplace_;
}

Result<void> SFTPServer::replaceItemAtPath(std::string_view fromArg, std::string_view toArg) {
  const std::string from(fromArg);
  const std::string to = StringExtra::stringByDeletingTrailingSlash(toArg);
  VOG_TRY(atomic, offersAtomicReplace());
  if (atomic) {
    LogDebug("posix-rename({}, {})", from, to);
    VOG_TRY(status, extensions_->posixRename(from, to));
    if (status == LIBSSH2_FX_OK) return {};
    // This status came over the extension channel, where libssh2's SFTP state knows nothing of it.
    // The error is therefore put together by hand in the shape sessionError() gives, so that
    // callers find the same keys.
    errorOccurred_ = true;
    return fail(Error(kErrorDomain, status,
                      fmt::format("sftp posix-rename({}, {}) error: {}", from, to, descriptionForSFTPStatusCode(status)))
                    .withUserInfo(kLibssh2SessionErrorKey, std::int64_t{LIBSSH2_ERROR_SFTP_PROTOCOL})
                    .withUserInfo(kLibssh2SFTPErrorKey, static_cast<std::int64_t>(status)));
  }
  // The old file waits beside the new name until the new one is in place: at
  // every moment one of the two holds a whole file.
  const std::string aside = to + std::string(kAsideSuffix);
  // An aside copy left by an earlier run would occupy the name, and a server that does not rename
  // over existing files would then refuse the next step.
  VOG_TRYV(removeAsideCopy(to));
  VOG_TRY(hadOld, renameIfPresent(to, aside));
  if (auto renamed = renameItemAtPath(from, to); !renamed) {
    // The old file goes back to its name, and the caller gets the error of the failed rename, not
    // that of a failed attempt to restore. If putting it back fails, recoverAsideCopy() can still
    // find the old contents under the aside name.
    if (hadOld) {
      if (auto back = renameItemAtPath(aside, to); !back)
        LogError("failed to put {} back: {}", to, back.error().localizedDescription());
    }
    return renamed;
  }
  if (hadOld) {
    // The new file is already in place, so a copy that cannot be removed is only logged. The next
    // replace of the same path removes it.
    if (auto removed = removeFileAtPath(aside); !removed)
      LogError("failed to remove {}: {}", aside, removed.error().localizedDescription());
  }
  return {};
}

// Undoes a replace that stopped between its two renames, when the path is free and the old file
// lies under the aside name. Returns true only if a file was put back. False means either that the
// path is there, and any aside copy is out of date, or that neither name exists.
Result<bool> SFTPServer::recoverAsideCopy(std::string_view pathArg) {
  const std::string path = StringExtra::stringByDeletingTrailingSlash(pathArg);
  const std::string aside = path + std::string(kAsideSuffix);
  VOG_TRY(present, fileExistsAtPath(path, nullptr, nullptr, nullptr));
  if (present) return false;
  VOG_TRY(recovered, renameIfPresent(aside, path));
  if (recovered) LogWarn("recovered {} from {}, left by an interrupted replace", path, aside);
  return recovered;
}

Result<void> SFTPServer::removeAsideCopy(std::string_view pathArg) {
  const std::string aside = StringExtra::stringByDeletingTrailingSlash(pathArg) + std::string(kAsideSuffix);
  if (auto removed = removeFileAtPath(aside); !removed) {
    // No aside copy is the usual case and counts as success.
    if (removed.error().userInfoInt(kLibssh2SFTPErrorKey) != LIBSSH2_FX_NO_SUCH_FILE) return removed;
  }
  return {};
}

Result<void> SFTPServer::makeDirectoryPrivate(std::string_view pathArg) {
  const std::string path = StringExtra::stringByDeletingTrailingSlash(pathArg);
  LIBSSH2_SFTP_ATTRIBUTES attrs{};
  if (libssh2_sftp_stat_ex(sftp_, path.data(), static_cast<unsigned int>(path.size()), LIBSSH2_SFTP_LSTAT, &attrs) !=
      0) {
    auto status = lastSFTPStatus();
    if (status && *status == LIBSSH2_FX_NO_SUCH_FILE) return {};
    return fail(sftpError(fmt::format("sftp lstat({}) error", path)));
  }
  // Does nothing, and succeeds, when the mode is not given, the path is not a folder, or group and
  // others have no rights already. Because of the last case, repeated calls send no change.
  if (!(attrs.flags & LIBSSH2_SFTP_ATTR_PERMISSIONS) || !isDirectoryMode(attrs.permissions) ||
      (attrs.permissions & 077) == 0)
    return {};
  LIBSSH2_SFTP_ATTRIBUTES changed{};
  changed.flags = LIBSSH2_SFTP_ATTR_PERMISSIONS;
  // Keeps the owner's rights and the setuid, setgid and sticky bits and drops the rest with the
  // file type: 040755 becomes 0700, and 042775 becomes 02700.
  changed.permissions = attrs.permissions & 07700;
  LogDetail("making {} private (mode 0{:o} to 0{:o})", path, attrs.permissions & 07777, changed.permissions);
  if (libssh2_sftp_stat_ex(sftp_, path.data(), static_cast<unsigned int>(path.size()), LIBSSH2_SFTP_SETSTAT,
                           &changed) != 0)
    return fail(sftpError(fmt::format("sftp setstat({}) error", path)));
  return {};
}

Result<void> SFTPServer::removeItemAtPath(std::string_view pathArg) {
  const std::string path = StringExtra::stringByDeletingTrailingSlash(pathArg);
  bool isDirectory = false;
  VOG_TRY(exists, fileExistsAtPathIsDirectory(path, &isDirectory));
  // Nothing to remove is a success, so a removal can be repeated after it was cut short.
  if (!exists) return {};
  if (isDirectory) {
    auto removed = removeDirectoryAtPath(path);
    // The walk can also stop on an error that does not set the flag itself, such as an entry
    // without permissions, so it is set here for all of them.
    if (!removed) errorOccurred_ = true;
    return removed;
  }
  return removeFileAtPath(path);
}

Result<void> SFTPServer::removeFileAtPath(std::string_view path) {
  LogDebug("libssh2_sftp_unlink_ex({})", path);
  if (libssh2_sftp_unlink_ex(sftp_, path.data(), static_cast<unsigned int>(path.size())) != 0)
    return fail(sftpError(fmt::format("sftp unlink({}) error", path)));
  return {};
}

// Files are unlinked as they are listed, and a folder is removed once its own listing has ended
// and been closed, because rmdir needs it empty. Links reach the file callback, so the link goes
// and its target stays.
Result<void> SFTPServer::removeDirectoryAtPath(std::string_view pathArg) {
  return walkDirectory(
      std::string(pathArg),
      [this](const std::string& child, const LIBSSH2_SFTP_ATTRIBUTES&) { return removeFileAtPath(child); },
      [this](const std::string& folder) -> Result<void> {
        LogDebug("libssh2_sftp_rmdir_ex({})", folder);
        if (libssh2_sftp_rmdir_ex(sftp_, folder.data(), static_cast<unsigned int>(folder.size())) != 0)
          return fail(sftpError(fmt::format("sftp rmdir({}) error", folder)));
        return {};
      },
      WalkKind::kRemoval);
}

Result<void> SFTPServer::createDirectoryAtPath(std::string_view pathArg, bool withIntermediateDirectories) {
  const std::string path = StringExtra::stringByDeletingTrailingSlash(pathArg);
  if (!path.starts_with('/'))
    return fail(plainError(-1, fmt::format("can't create directory (doesn't begin with a slash): {}", path)));
  // Makes missing parents from the top down by calling itself: for "/a/b/c" with only "/a" there,
  // it makes "/a/b" and then "/a/b/c". The test for "/" ends the climb, since the root's parent is
  // the root again.
  if (withIntermediateDirectories && path != "/") {
    const std::string parent = parentOfSFTPPath(path);
    bool isDirectory = false;
    VOG_TRY(exists, fileExistsAtPathIsDirectory(parent, &isDirectory));
    if (exists && !isDirectory) return fail(plainError(-1, fmt::format("{} exists and is not a directory", parent)));
    if (!exists) {
      VOG_TRYV(createDirectoryAtPath(parent, true));
    }
  }
  LogDebug("libssh2_sftp_mkdir_ex({})", path);
  // A folder that exists already makes this fail, so callers that allow for one have to look
  // first, as ensureParentPathExistsForPath() does.
  if (libssh2_sftp_mkdir_ex(sftp_, path.data(), static_cast<unsigned int>(path.size()), kDirectoryMode) != 0)
    return fail(sftpError(fmt::format("sftp mkdir({}) error", path)));
  return {};
}

Result<void> SFTPServer::ensureParentPathExistsForPath(std::string_view pathArg) {
  const std::string parent = parentOfSFTPPath(StringExtra::stringByDeletingTrailingSlash(pathArg));
  // A bare name without a slash has no parent to make, and createDirectoryAtPath() would refuse
  // the empty path.
  if (parent.empty()) return {};
  bool isDirectory = false;
  VOG_TRY(exists, fileExistsAtPathIsDirectory(parent, &isDirectory));
  if (exists && isDirectory) return {};
  if (exists) return fail(plainError(-1, fmt::format("Parent path {} exists and is not a directory", parent)));
  return createDirectoryAtPath(parent, true);
}

Result<std::uint64_t> SFTPServer::sizeOfItemAtPath(std::string_view pathArg) {
  const std::string path = StringExtra::stringByDeletingTrailingSlash(pathArg);
  bool isDirectory = false;
  std::uint64_t size = 0;
  VOG_TRY(exists, fileExistsAtPath(path, &isDirectory, &size, nullptr));
  // A path that is not there has size 0 and is no error, so callers cannot tell it from an empty
  // file by this result.
  if (!exists) {
    LogDebug("path {} does not exist; returning size = 0", path);
    return 0;
  }
  if (isDirectory) return sizeOfDirectoryAtPath(path);
  return size;
}

Result<std::uint64_t> SFTPServer::sizeOfDirectoryAtPath(std::string_view pathArg) {
  std::uint64_t total = 0;
  VOG_TRYV(walkDirectory(
      std::string(pathArg),
      [&](const std::string& child, const LIBSSH2_SFTP_ATTRIBUTES& attrs) -> Result<void> {
        VOG_TRY(size, fileSize(child, attrs));
        // Compares by subtraction, because total + size could wrap around. The total never exceeds
        // INT64_MAX, so the difference cannot go below zero.
        if (size > static_cast<std::uint64_t>(INT64_MAX) - total) {
          errorOccurred_ = true;
          return fail(plainError(kSizeMismatch, fmt::format("the sizes the server gives below {} add up to more "
                                                            "than {} bytes",
                                                            pathArg, INT64_MAX)));
        }
        total += size;
        return {};
      },
      nullptr, WalkKind::kListing));
  return total;
}

// Calls `fn` once for a single file, once for each file in the tree for a folder, and not at all,
// with success, when the path is absent. An error from `fn` ends the walk and is returned.
Result<void> SFTPServer::objectsAtPath(std::string_view pathArg, const ObjectFn& fn) {
  const std::string path = StringExtra::stringByDeletingTrailingSlash(pathArg);
  bool isDirectory = false;
  std::uint64_t size = 0;
  Date modified;
  VOG_TRY(exists, fileExistsAtPath(path, &isDirectory, &size, &modified));
  if (!exists) return {};
  if (isDirectory) return objectsInDirectory(path, fn);
  return fn(ObjectMetadata(path, modified, static_cast<std::int64_t>(size), "STANDARD", std::nullopt));
}

Result<void> SFTPServer::objectsInDirectory(std::string_view pathArg, const ObjectFn& fn) {
  return walkDirectory(
      std::string(pathArg),
      [&](const std::string& child, const LIBSSH2_SFTP_ATTRIBUTES& attrs) -> Result<void> {
        // Size and time come from the attributes sent with the listing, so no further request is
        // made per file. An entry without either of them fails the listing, as a record cannot be
        // built from it.
        VOG_TRY(size, fileSize(child, attrs));
        if (!(attrs.flags & LIBSSH2_SFTP_ATTR_ACMODTIME))
          return fail(plainError(-1, "Mod time attribute not available"));
        return fn(ObjectMetadata(child, Date::fromMillis(static_cast<std::int64_t>(attrs.mtime) * 1000),
                                 static_cast<std::int64_t>(size), "STANDARD", std::nullopt));
      },
      nullptr, WalkKind::kListing);
}

// Visits a tree depth first: onFile for each entry that is no folder, and onLeave, when given, for
// a folder after everything in it. kRemoval hands links to onFile and passes over folders it
// cannot open; kListing fails on both, so that an incomplete listing is never taken for a whole
// one.
Result<void> SFTPServer::walkDirectory(const std::string& top, const EntryFn& onFile, const FolderFn& onLeave,
                                       WalkKind kind) {
  // One open listing per folder level, innermost last: a tree as deep as the
  // server likes costs this list, never the call stack.
  struct Level {
    std::string path;
    SFTPHandleGuard handle;
    ListingBudget budget;
  };
  std::vector<Level> levels;
  WalkBudget walk{top};
  auto enter = [&](const std::string& path) -> Result<void> {
    // Checked before the folder is opened, so the limit on depth also limits how many handles the
    // server has to keep open at once.
    if (levels.size() >= kMaximumWalkDepth)
      return fail(beyondBounds(
          fmt::format("the server lists folders more than {} levels deep below {}, deeper than any repository: {}",
                      kMaximumWalkDepth, top, path)));
    if (++walk.folders > gWalkFolders.load())
      return fail(
          beyondBounds(fmt::format("the server lists more than {} folders below {}, more than any "
                                   "repository has",
                                   gWalkFolders.load(), top)));
    auto opened = openDirectory(path);
    if (!opened) {
      // During a removal, a folder that is gone or unreadable is passed over. No level is pushed
      // for it, so onLeave does not run for it either.
      if (auto s = opened.error().userInfoInt(kLibssh2SFTPErrorKey);
          kind == WalkKind::kRemoval && s && (*s == LIBSSH2_FX_NO_SUCH_FILE || *s == LIBSSH2_FX_PERMISSION_DENIED))
        return {};
      return fail(opened.error());
    }
    levels.push_back(
        Level{path, SFTPHandleGuard(*opened, [this](LIBSSH2_SFTP_HANDLE* h) { closeHandle(h); }), ListingBudget{}});
    return {};
  };
  VOG_TRYV(enter(top));
  std::string name;
  LIBSSH2_SFTP_ATTRIBUTES attrs{};
  while (!levels.empty()) {
    // This reference is invalid once enter() has grown the vector, so nothing may use `level`
    // after that call.
    Level& level = levels.back();
    VOG_TRY(more, readEntry(level.handle.get(), level.path, name, attrs, level.budget, &walk));
    if (!more) {
      // The path is taken out before pop_back() destroys the level that holds it.
      const std::string folder = std::move(level.path);
      levels.pop_back();  // closes the listing before the folder is left
      if (onLeave) VOG_TRYV(onLeave(folder));
      continue;
    }
    // The mode is the only thing that tells a folder from a file here, and a wrong guess would
    // unlink a folder or leave a subtree out.
    if (!(attrs.flags & LIBSSH2_SFTP_ATTR_PERMISSIONS))
      return fail(plainError(-1, "Permissions attribute not available"));
    const std::string child = SlashPath::child(level.path, name);
    if (isLinkMode(attrs.permissions) && kind == WalkKind::kListing)
      return fail(beyondBounds(fmt::format(
          "the server lists {} as a link, which no repository holds; a walk does not follow links", child)));
    if (isDirectoryMode(attrs.permissions)) {
      VOG_TRYV(enter(child));
    } else {
      VOG_TRYV(onFile(child, attrs));
    }
  }
  return {};
}

Result<std::vector<std::string>> SFTPServer::pathsOfObjectsAtPath(std::string_view path) {
  std::vector<std::string> paths;
  const std::uint64_t bound = gWalkPathBytes.load();
  std::uint64_t held = 0;
  VOG_TRYV(objectsAtPath(path, [&](const ObjectMetadata& m) -> Result<void> {
    // Counts the string object as well as its characters, so many short paths add up too: where a
    // std::string takes 32 bytes, a path of 68 characters counts as 100. The check comes before
    // the path is stored, which stops memory from growing past the bound.
    held += sizeof(std::string) + m.path().size();
    if (held > bound)
      return fail(beyondBounds(fmt::format(
          "the paths the server lists below {} take more than {} bytes, more than any repository's", path, bound)));
    paths.push_back(m.path());
    return {};
  }));
  return paths;
}

}  // namespace vog
