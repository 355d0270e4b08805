// One open SSH-2 connection with the SFTP subsystem started, to the server an
// SFTP destination's endpoint names, and the file operations on that server's
// file system. The server's host key is pinned on first use: its SHA-256
// fingerprint ("SHA256:" and unpadded Base64, as OpenSSH prints it) is kept
// in "<user library>/fingerprints/<host>" ("[host]:port" when the port is not
// 22); a pin that differs, or a pin file that cannot be read or parsed, is
// refused (fail closed) until the caller asks to update the pin, with an
// error that names host:port, both fingerprints and the pin file. Login is by
// password (keyboard-interactive, then password) or by private key file and
// passphrase. Every libssh2 call blocks for at most the session time-out, so a
// stalled server ends in libssh2's time-out error, never a hang. Files are
// created 0600 and folders 0700 (the server's umask may only narrow that).
// A read takes at most the size the server gives for the open file, and
// never more than the caller's ceiling: a server that serves more fails with
// a size-mismatch error. A folder's listing is bounded in names, name bytes
// and time, and a walk through a tree in depth (the listing bounds below),
// so that a server that lists without end can neither stall nor grow the
// helper; walks keep their open folders in a list, not on the call stack.
// Replacing a file uses the server's "posix-rename@openssh.com" extension
// when it offers it (one atomic step); otherwise the old file is first
// renamed aside to "<path>.replaced", which recoverAsideCopy() puts back
// when a run ended between the two renames, whatever a later connection
// offers. The object has no reconnect logic: every failure goes to the
// caller. Used by one thread at a time; takes no locks.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "destinations/EndpointURL.h"
#include "destinations/sftp/SFTPExtensionChannel.h"
#include "groundwork/http/DataTransferDelegate.h"
#include "groundwork/http/ThrottleEnvironment.h"
#include "groundwork/remote/ObjectMetadata.h"
#include "groundwork/shared/Bytes.h"
#include "groundwork/shared/Date.h"
#include "groundwork/shared/Error.h"
#include "groundwork/shared/UniqueFd.h"

struct _LIBSSH2_SESSION;
struct _LIBSSH2_SFTP;
struct _LIBSSH2_SFTP_HANDLE;
struct _LIBSSH2_SFTP_ATTRIBUTES;

namespace vog {

class SFTPServer {
 public:
  static constexpr std::string_view kErrorDomain = "SFTPServerErrorDomain";
  static constexpr std::int64_t kFingerprintChanged = -30;
  // A file that holds more bytes than the server gave as its size, or more
  // than its kind may have; or a size that no file of a repository has (more
  // than kMaximumReadLength), which is refused wherever the server gives it
  // so that no lie wraps a sum or turns negative on its way to a total.
  static constexpr std::int64_t kSizeMismatch = -33;
  // A listing or walk past the bounds below, a listed name longer than a
  // name may be, or a link listed inside a tree that a walk goes through (a
  // repository holds none, and a server that reports a link's target could
  // lead a walk in circles). Not transient: the same server answers the same
  // again.
  static constexpr std::int64_t kListingBeyondBounds = -34;
  static constexpr long kFileMode = 0600;
  static constexpr long kDirectoryMode = 0700;
  // The most any read returns, whatever the server says.
  static constexpr std::uint64_t kMaximumReadLength = 256ull * 1024 * 1024;
  // The bounds of one folder's listing. The largest folders a repository
  // makes are object folders: standalone objects are the large chunks
  // (chunks under 64 KiB go into packs), the current layout spreads them
  // over 256 folders, and even the oldest, flat layout would need a
  // terabyte of such chunks in one folder to list 16 million names. Names of the layout are
  // at most 73 bytes, so 1 GiB of names is reached only by a server that
  // sends names no repository has. Four hours is far longer than the
  // largest such listing takes over a slow link, and short enough that a
  // server answering every request with a trickle of names cannot hold a
  // job forever.
  static constexpr std::uint64_t kMaximumListingNames = 1ull << 24;
  static constexpr std::uint64_t kMaximumListingBytes = 1ull << 30;
  static constexpr double kMaximumListingSeconds = 4 * 3600.0;
  // The most folder levels a walk opens, its starting folder included. The
  // deepest file of the layout, a reflog entry, lies in the seventh level of
  // a walk from the endpoint's folder.
  static constexpr std::size_t kMaximumWalkDepth = 32;
  // The bounds of one whole walk (objects, sizes, removal), over all the
  // folders it opens; each listing keeps its own bounds too. The largest walk
  // a repository makes goes through one computer's folder: its objects in the
  // oldest sharded layout lie in 1 + 256 + 65,536 folders, and the folders
  // of pack sets and of the backed-up folders' records are a few per
  // backed-up folder, so twice the object folders is ample. Standalone
  // objects hold at least 64 KiB each, so 2^26 names are 4 TiB of the
  // smallest of them (and far more at the chunker's usual sizes); the object
  // set a job builds from such a walk already takes gigabytes of memory. A
  // server answers up to about 100 names per request, so 2^26 names take
  // some 670,000 requests: nine hours at a 50 ms round trip. Twelve hours of
  // the walk's own reads therefore leave room for the largest repository on
  // a slow link, and end a walk whose server trickles its names, however
  // many folders it has.
  static constexpr std::uint64_t kMaximumWalkNames = 1ull << 26;
  static constexpr std::uint64_t kMaximumWalkFolders = 1ull << 17;
  static constexpr double kMaximumWalkSeconds = 12 * 3600.0;
  // The most a walk that collects paths (pathsOfObjectsAtPath) holds: each
  // path's bytes and its string. Such walks go through a pack set's folder
  // or the folders' records (packs and their indexes, heads and reflog
  // entries), a few million paths of at most 150 bytes at the very most;
  // the name budget above, sized for objects that are handed on one by one
  // and never held as paths, would let a server fill eight gigabytes here.
  static constexpr std::uint64_t kMaximumWalkPathBytes = 1ull << 30;
  // Where a replaced file waits while its successor is renamed into place
  // on a server without an atomic replace.
  static constexpr std::string_view kAsideSuffix = ".replaced";
  static constexpr int kDefaultSessionTimeoutMilliseconds = 30'000;
  static constexpr std::uint64_t kFreeBytes = UINT64_MAX;

  // Connects, checks the host key and logs in; the endpoint's user, host and
  // port are used, not its path. updateFingerprint replaces the stored pin
  // with the server's current key before the check.
  [[nodiscard]] static Result<std::unique_ptr<SFTPServer>> create(const EndpointURL& url,
                                                                  std::optional<std::string> password,
                                                                  std::optional<std::string> privateKeyPath,
                                                                  std::optional<std::string> passphrase,
                                                                  bool updateFingerprint);
  ~SFTPServer();
  SFTPServer(const SFTPServer&) = delete;
  SFTPServer& operator=(const SFTPServer&) = delete;

  static std::string errorDomain() { return std::string(kErrorDomain); }
  // The text of an SFTP status code.
  static std::string descriptionForSFTPStatusCode(std::uint64_t status);
  // "SHA256:" and the unpadded Base64 of a SHA-256 digest.
  static std::string fingerprintText(std::span<const std::uint8_t> sha256);
  // The store file of a host and port; -1 for a host name that cannot be a file name.
  [[nodiscard]] static Result<std::string> fingerprintPathForHost(std::string_view hostname, std::int32_t port);

  // Tests: the per-call time-out of sessions made from now on (0 restores the default).
  static void setSessionTimeoutForTesting(int milliseconds);
  // Tests: the name and byte bounds of every listing from now on (0 restores
  // the default).
  static void setListingBoundsForTesting(std::uint64_t names, std::uint64_t bytes);
  // Tests: the name and folder bounds of every walk from now on (0 restores
  // the default).
  static void setWalkBoundsForTesting(std::uint64_t names, std::uint64_t folders);
  // Tests: the bytes a walk that collects paths holds at most, from now on
  // (0 restores the default).
  static void setWalkPathBytesForTesting(std::uint64_t bytes);
  // Tests: the clock and sleeper of paced uploads, and the clock of listings.
  void setThrottleEnvironmentForTesting(ThrottleEnvironment env) { env_ = std::move(env); }

  const std::string& hostname() const { return hostname_; }
  std::int32_t port() const { return port_; }
  Date dateCreated() const { return dateCreated_; }
  bool errorOccurred() const { return errorOccurred_; }
  const std::optional<std::string>& password() const { return password_; }
  // True once a transport failure (time-out, socket) left the session unusable.
  bool transportBroken() const { return transportBroken_; }
  std::string fingerprintPath() const;

  // Checks the fingerprint against the store, pinning it when the host has no
  // store file yet. A stored pin that differs or cannot be read or parsed is
  // code -30 "host fingerprint for <host> has changed".
  [[nodiscard]] Result<void> fingerprintOK(const std::string& fingerprint);
  // Writes the fingerprint into the store, whatever it held.
  [[nodiscard]] Result<void> updateFingerprint(const std::string& fingerprint);

  // ---- file operations; paths are absolute server paths ----
  [[nodiscard]] Result<bool> fileExistsAtPath(std::string_view path, bool* isDirectory, std::uint64_t* dataSize,
                                              Date* lastModifiedDate);
  [[nodiscard]] Result<bool> fileExistsAtPathIsDirectory(std::string_view path, bool* isDirectory) {
    return fileExistsAtPath(path, isDirectory, nullptr, nullptr);
  }
  [[nodiscard]] Result<bool> fileExistsAtPathDataSize(std::string_view path, std::uint64_t* dataSize) {
    return fileExistsAtPath(path, nullptr, dataSize, nullptr);
  }
  // The size the server gives the file at the path; none where it gives
  // none. A missing file: code -2.
  [[nodiscard]] Result<std::optional<std::uint64_t>> sizeOfFileAtPath(std::string_view path);
  // The names in the folder, in the server's order. While the listing runs
  // they are held packed (their bytes and an offset each), so that a listing
  // that runs to its bounds costs a fraction of what a string per name
  // would; with `keep`, only the names it keeps are held at all.
  using NameFilter = std::function<bool(std::string_view name)>;
  [[nodiscard]] Result<std::vector<std::string>> contentsOfDirectoryAtPath(std::string_view path,
                                                                           const NameFilter& keep = nullptr);
  // The whole file, which must be a regular file of at most `ceiling` bytes
  // and of no more bytes than the server's size of the open file (or of the
  // path, when the handle has none).
  [[nodiscard]] Result<Bytes> contentsOfFileAtPath(std::string_view path, DataTransferDelegate* delegate,
                                                   std::uint64_t ceiling = kMaximumReadLength);
  // Writes the whole file; when a write fails on an SFTP status (for example
  // a missing folder), makes the parent folders and writes once more.
  [[nodiscard]] Result<void> writeData(std::span<const std::uint8_t> data, std::string_view path,
                                       DataTransferDelegate* delegate);
  // One paced write attempt.
  [[nodiscard]] Result<void> writeDataOnce(std::span<const std::uint8_t> data, std::string_view path,
                                           DataTransferDelegate* delegate);
  // Writes a new file where none is: the whole file goes under `tempPath`
  // first and is then moved into place by a step that fails where the path
  // exists (hardlink@openssh.com where offered, else the plain SFTP rename,
  // which never replaces), so a cut create leaves nothing at the path, and a
  // file already there is left alone and answers -35
  // (ErrorCode::AlreadyExists). The temporary file is removed afterwards.
  // `tempPath` must be a name no earlier attempt used: it is opened
  // create-exclusive, and once the move was sent it is only removed.
  // `checkStored` (when given) is asked with the size the server gives the
  // written temporary (none where it gives none) before the move; its
  // failure removes the temporary and ends the create, nothing moved.
  [[nodiscard]] Result<void> createData(
      std::span<const std::uint8_t> data, std::string_view path, std::string_view tempPath,
      const std::function<Result<void>(std::optional<std::uint64_t> storedSize)>& checkStored = {});
  // The same with the open's flags; *opened says whether the open succeeded.
  [[nodiscard]] Result<void> writeDataOnce(std::span<const std::uint8_t> data, std::string_view path,
                                           DataTransferDelegate* delegate, unsigned long flags, bool* opened);
  // Renames with overwrite where the server supports it (SFTP version 5 and later).
  [[nodiscard]] Result<void> renameItemAtPath(std::string_view from, std::string_view to);
  // Moves `from` to `to` only where nothing is at `to`: -35 when something is.
  [[nodiscard]] Result<void> moveWithoutReplacing(const std::string& from, const std::string& to);
  // Whether the server offers "hardlink@openssh.com" (on the extension channel).
  [[nodiscard]] Result<bool> offersHardlink();
  // Whether the server offers "posix-rename@openssh.com"; asked once per
  // connection, over a channel of its own. A server that refuses the
  // channel counts as not offering it.
  [[nodiscard]] Result<bool> offersAtomicReplace();
  // Moves the file `from` onto `to`, replacing the file there: atomically
  // where the server allows; otherwise by the rename aside (a failed last
  // rename puts the old file back at once).
  [[nodiscard]] Result<void> replaceItemAtPath(std::string_view from, std::string_view to);
  // When `path` is missing but its aside copy is there, renames the copy
  // back; true when it did. Whatever this connection offers: the replace
  // that was cut may have run over a connection without the atomic rename.
  [[nodiscard]] Result<bool> recoverAsideCopy(std::string_view path);
  // Removes the aside copy of `path`, if any, so that no later recovery
  // brings back a removed file.
  [[nodiscard]] Result<void> removeAsideCopy(std::string_view path);
  // Takes the group's and others' rights off an existing folder; a missing one is fine.
  [[nodiscard]] Result<void> makeDirectoryPrivate(std::string_view path);
  // A file or a whole directory tree; an absent path counts as removed.
  [[nodiscard]] Result<void> removeItemAtPath(std::string_view path);
  [[nodiscard]] Result<void> removeFileAtPath(std::string_view path);
  [[nodiscard]] Result<void> removeDirectoryAtPath(std::string_view path);
  [[nodiscard]] Result<void> createDirectoryAtPath(std::string_view path, bool withIntermediateDirectories);
  [[nodiscard]] Result<void> ensureParentPathExistsForPath(std::string_view path);
  // Bytes at and below the path; 0 when it is missing.
  [[nodiscard]] Result<std::uint64_t> sizeOfItemAtPath(std::string_view path);
  [[nodiscard]] Result<std::uint64_t> sizeOfDirectoryAtPath(std::string_view path);
  // Every file at or below the path, depth first in the server's order, handed
  // to fn as the walk goes; an error from fn stops the walk with it. A missing
  // path has none.
  using ObjectFn = std::function<Result<void>(const ObjectMetadata&)>;
  [[nodiscard]] Result<void> objectsAtPath(std::string_view path, const ObjectFn& fn);
  [[nodiscard]] Result<void> objectsInDirectory(std::string_view path, const ObjectFn& fn);
  // The paths of every file at or below the path; past kMaximumWalkPathBytes
  // held, kListingBeyondBounds.
  [[nodiscard]] Result<std::vector<std::string>> pathsOfObjectsAtPath(std::string_view path);
  // Free space at an SFTP destination counts as unlimited.
  [[nodiscard]] Result<std::uint64_t> freeBytesAtPath(std::string_view) { return kFreeBytes; }

 private:
  SFTPServer(const EndpointURL& url, std::optional<std::string> password, std::optional<std::string> privateKeyPath,
             std::optional<std::string> passphrase);
  Result<void> connect(bool updateFingerprint);
  Result<void> authenticate();
  // The error of the session's last failure, "<prefix>: <status text or libssh2 message>".
  Error sessionError(std::string_view prefix);
  // A failed SFTP request: the session error, with errorOccurred set.
  Error sftpError(std::string_view prefix);
  Result<_LIBSSH2_SFTP_HANDLE*> openDirectory(const std::string& path);
  void closeHandle(_LIBSSH2_SFTP_HANDLE* handle);
  // The SFTP status of the last failed request, when it failed on one.
  std::optional<std::uint64_t> lastSFTPStatus() const;
  // The size the attributes give for the file at `path`: code -1 when they
  // give none, kSizeMismatch when it is more than kMaximumReadLength.
  Result<std::uint64_t> fileSize(const std::string& path, const _LIBSSH2_SFTP_ATTRIBUTES& attrs);
  // What one folder's listing has taken so far, held against the listing
  // bounds. The time is that of the reads alone: a walk works through a
  // folder's subfolders, and a caller through its names, between two reads.
  struct ListingBudget {
    std::uint64_t names = 0;
    std::uint64_t bytes = 0;
    double seconds = 0;
  };
  // What a whole walk has taken so far, held against the walk bounds: the
  // names and read time of all its listings and the folders it opened.
  struct WalkBudget {
    std::string top;
    std::uint64_t names = 0;
    std::uint64_t folders = 0;
    double seconds = 0;
  };
  // One directory entry: true with the name and attributes, false at the
  // end; fails past the listing's bounds, and past the walk's when `walk`
  // is given.
  Result<bool> readEntry(_LIBSSH2_SFTP_HANDLE* handle, const std::string& path, std::string& name,
                         _LIBSSH2_SFTP_ATTRIBUTES& attrs, ListingBudget& budget, WalkBudget* walk = nullptr);
  // A listing or walk past a bound: logged, errorOccurred set, code -34.
  Error beyondBounds(const std::string& message);
  // Walks the tree below the folder `top` depth first in the server's order,
  // one open listing per level: `onFile` gets every entry that is not a
  // folder, `onLeave` (when set) every folder once its listing ended and its
  // handle is closed. An entry without permissions, a tree deeper than
  // kMaximumWalkDepth, a walk past its bounds and the first failure of a
  // callback end the walk.
  // kListing: a listed link ends the walk.
  // kRemoval: a folder that is missing or may not be read is passed over,
  // neither listed nor left; a link goes to `onFile` (removing a link never
  // follows it).
  enum class WalkKind { kListing, kRemoval };
  using EntryFn = std::function<Result<void>(const std::string& child, const _LIBSSH2_SFTP_ATTRIBUTES& attrs)>;
  using FolderFn = std::function<Result<void>(const std::string& folder)>;
  Result<void> walkDirectory(const std::string& top, const EntryFn& onFile, const FolderFn& onLeave, WalkKind kind);
  // The most bytes a read of the open file may return.
  // sizeGiven: whether the server gave a size (else the limit is the ceiling).
  Result<std::uint64_t> readLimit(_LIBSSH2_SFTP_HANDLE* handle, const std::string& path, std::uint64_t ceiling,
                                  bool* sizeGiven);
  // Renames, answering false when the source is missing.
  Result<bool> renameIfPresent(const std::string& from, const std::string& to);

  Date dateCreated_;
  bool errorOccurred_ = false;
  std::int32_t port_ = 0;
  std::string username_;
  std::optional<std::string> password_;
  std::optional<std::string> privateKeyPath_;
  std::optional<std::string> passphrase_;
  std::string hostname_;
  UniqueFd sock_;  // closed after the session is freed (member order)
  _LIBSSH2_SESSION* session_ = nullptr;
  _LIBSSH2_SFTP* sftp_ = nullptr;
  // Opened on the first question about the extensions; freed before the session.
  std::unique_ptr<SFTPExtensionChannel> extensions_;
  std::optional<bool> offersAtomicReplace_;
  // Set once a transport failure (time-out, socket) left the session unusable:
  // the teardown then closes the socket first, so that nothing waits on it.
  bool transportBroken_ = false;
  ThrottleEnvironment env_;
};

}  // namespace vog
