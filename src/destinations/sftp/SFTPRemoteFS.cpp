/*
 * Carries out file operations on an SFTP server over one session that is made when first needed
 * and kept between calls. Operations pass their work to run, which connects, does the work and,
 * after a transient failure, may repeat it from the start on a new session; work given to it must
 * therefore bear repeating. New content goes to a temporary file first and reaches its final path
 * in a later step. Lookups and reads that find nothing also try to recover the aside copy of an
 * interrupted replace. The session and the pause length are shared without a lock.
 */
#include "destinations/sftp/SFTPRemoteFS.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "destinations/UUIDShape.h"
#include "groundwork/shared/Log.h"
#include "groundwork/shared/StringExtra.h"
#include "groundwork/shared/Try.h"

namespace vog {

// A root path becomes an empty prefix, so that adding "/name" gives "/name" and not "//name". The
// prefix is read from target_, since the parameter has already been moved from.
SFTPRemoteFS::SFTPRemoteFS(Target target, std::string tempDir)
    : target_(std::move(target)),
      pathPrefix_(target_.endpoint().path() == "/" ? "" : target_.endpoint().path()),
      tempDir_(std::move(tempDir)),
      sleeper_([](double seconds) { std::this_thread::sleep_for(std::chrono::duration<double>(seconds)); }) {}

SFTPRemoteFS::~SFTPRemoteFS() = default;

// The next operation finds no session and makes a new one.
void SFTPRemoteFS::disconnect() { sftpServer_.reset(); }

void SFTPRemoteFS::sleepBeforeRetry() {
  LogDebug("sleeping for {:.1f} seconds", sleepTime_);
  sleeper_(sleepTime_);
  // Pauses in a row last 0.5, 0.75, 1.125, about 1.7, 2.5 and 3.8 seconds, then 5 seconds each.
  sleepTime_ = std::min(5.0, sleepTime_ * 1.5);
}

Result<void> SFTPRemoteFS::connect(bool updateFingerprint) {
  // An open session is reused as it is; the secret and passphrase are read only when a new one is
  // needed.
  if (sftpServer_) return {};
  VOG_TRY(secret, target_.secret());
  std::optional<std::string> password;
  std::optional<std::string> privateKeyPath;
  struct stat st{};
  // The stored secret can be either kind: if it names something that exists on this machine it is
  // taken as the private key's path, otherwise it is the password. An empty secret is an empty
  // password.
  if (!secret.empty() && ::stat(secret.c_str(), &st) == 0)
    privateKeyPath = secret;
  else
    password = secret;
  std::optional<std::string> passphrase;
  // Having no passphrase is normal and leaves it unset. Another error stops the connection, so
  // that a keychain failure is not mistaken for a key without a passphrase.
  auto storedPassphrase = target_.passphrase();
  if (storedPassphrase) {
    passphrase = *storedPassphrase;
  } else if (storedPassphrase.error().code() != ErrorCode::NotFound) {
    return fail(storedPassphrase.error());
  }
  VOG_TRY(server, SFTPServer::create(target_.endpoint(), std::move(password), std::move(privateKeyPath),
                                     std::move(passphrase), updateFingerprint));
  sftpServer_ = std::move(server);
  return {};
}

// Without a delegate the first failure is final. With one, it is asked before the error's kind and
// the attempt count are looked at, so it hears of permanent failures and of the last attempt too,
// and its yes alone does not bring a retry.
Result<void> SFTPRemoteFS::connectWithTargetConnectionDelegate(TargetConnectionDelegate* delegate,
                                                               bool updateFingerprint) {
  sleepTime_ = 0.5;
  for (int attempt = 1;; ++attempt) {
    auto connected = connect(updateFingerprint);
    if (connected) return {};
    Error error = connected.error();
    if (delegate == nullptr || !delegate->targetConnectionShouldRetryOnTransientError(error)) return fail(error);
    if (!error.isTransientError() || attempt >= kMaxAttempts) return fail(error);
    LogDetail("SFTP error (retrying): {}", error.localizedDescription());
    sleepBeforeRetry();
  }
}

// Connecting has its own retries inside each pass, and when those fail the operation ends without
// another pass. The work is called again as a whole, so anything it changes outside itself must
// stand a second run. An empty retryable sets no further limit; a given one is asked after a
// failure that could otherwise be retried and can forbid the repeat.
template <class T>
Result<T> SFTPRemoteFS::run(TargetConnectionDelegate* delegate, const std::function<Result<T>(SFTPServer&)>& work,
                            const std::function<bool()>& retryable) {
  sleepTime_ = 0.5;
  for (int attempt = 1;; ++attempt) {
    VOG_TRYV(connectWithTargetConnectionDelegate(delegate));
    auto result = work(*sftpServer_);
    if (result) return result;
    Error error = result.error();
    // A session whose transport failed cannot serve another request: keeping
    // it would only make the next operation wait for the same time-out.
    if (sftpServer_->transportBroken()) disconnect();
    if (delegate == nullptr || !delegate->targetConnectionShouldRetryOnTransientError(error)) return fail(error);
    if (!error.isTransientError() || attempt >= kMaxAttempts || (retryable && !retryable())) return fail(error);
    LogDetail("SFTP error (retrying): {}", error.localizedDescription());
    // The repeat starts on a new session even if the transport still seemed sound.
    disconnect();
    sleepBeforeRetry();
  }
}

// Connecting is the whole operation: the flag goes through to SFTPServer::create and no file is
// touched.
Result<void> SFTPRemoteFS::updateFingerprintWithTargetConnectionDelegate(TargetConnectionDelegate* delegate) {
  return connectWithTargetConnectionDelegate(delegate, true);
}

// A missing path may be a file whose replacement was interrupted, so the aside copy is tried
// before answering no. After a recovery the server is asked again, which also fills in isDirectory
// for the file now in place.
Result<bool> SFTPRemoteFS::fileExistsAtPathIsDirectory(std::string_view path, bool* isDirectory,
                                                       TargetConnectionDelegate* delegate) {
  return run<bool>(delegate, [&](SFTPServer& s) -> Result<bool> {
    VOG_TRY(exists, s.fileExistsAtPathIsDirectory(path, isDirectory));
    if (exists) return true;
    VOG_TRY(recovered, s.recoverAsideCopy(path));
    if (!recovered) return false;
    return s.fileExistsAtPathIsDirectory(path, isDirectory);
  });
}

// Recovers an aside copy like the directory check above; the second lookup sets dataSize from the
// recovered file.
Result<bool> SFTPRemoteFS::fileExistsAtPath(std::string_view path, std::uint64_t* dataSize,
                                            TargetConnectionDelegate* delegate) {
  return run<bool>(delegate, [&](SFTPServer& s) -> Result<bool> {
    VOG_TRY(exists, s.fileExistsAtPathDataSize(path, dataSize));
    if (exists) return true;
    VOG_TRY(recovered, s.recoverAsideCopy(path));
    if (!recovered) return false;
    return s.fileExistsAtPathDataSize(path, dataSize);
  });
}

Result<std::vector<std::string>> SFTPRemoteFS::contentsOfDirectoryAtPath(std::string_view path,
                                                                         TargetConnectionDelegate* delegate) {
  return run<std::vector<std::string>>(delegate, [&](SFTPServer& s) { return s.contentsOfDirectoryAtPath(path); });
}

// Limits how much a read may take in, judged by the path's form alone. "/b/refs/heads/master" gets
// the small ceiling, "/b/buckets/x" and "/b/refs/logs/master/1" the record ceiling, and an
// unmatched path the server's maximum. For heads the file itself is called master, while for logs
// master is the folder. A new kind of record larger than its ceiling needs a change here.
std::uint64_t SFTPRemoteFS::readCeilingForPath(std::string_view pathArg) {
  const std::string path = StringExtra::stringByDeletingTrailingSlash(pathArg);
  const std::string_view p(path);
  const std::size_t slash = p.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? p : p.substr(slash + 1);
  const std::string_view parent = slash == std::string_view::npos ? std::string_view() : p.substr(0, slash);
  // When the parent has no slash of its own, it is the name itself, so a relative "buckets/x"
  // matches as well.
  const std::string_view parentName = parent.substr(parent.rfind('/') == std::string_view::npos ? 0 : parent.rfind('/') + 1);
  if (name == "salt" || p.ends_with("/refs/heads/master")) return kSmallRecordCeiling;
  if (name == "computerinfo" || name == "objectsversion.json" || parentName == "buckets" ||
      parentName == "deletedbuckets" || parent.ends_with("/refs/logs/master"))
    return kRecordCeiling;
  return SFTPServer::kMaximumReadLength;
}

Result<Bytes> SFTPRemoteFS::contentsOfFileAtPath(std::string_view path, DataTransferDelegate* dataTransferDelegate,
                                                 TargetConnectionDelegate* delegate) {
  const std::uint64_t ceiling = readCeilingForPath(path);
  return run<Bytes>(delegate, [&](SFTPServer& s) -> Result<Bytes> {
    auto data = s.contentsOfFileAtPath(path, dataTransferDelegate, ceiling);
    // Only a missing file leads to the aside copy; other errors go back to run, which decides on a
    // retry. If nothing is recovered, the first NotFound error is returned unchanged.
    if (data || data.error().code() != ErrorCode::NotFound) return data;
    VOG_TRY(recovered, s.recoverAsideCopy(path));
    if (!recovered) return data;
    return s.contentsOfFileAtPath(path, dataTransferDelegate, ceiling);
  });
}

// Puts the computer's UUID in front of the random name so that cleanUpForComputer can find its
// leftovers; the two must agree on this form. With the prefix "/backup" and a UUID U,
// "/backup/U/salt" gives "U." and a random UUID, while "/backup/notes" gives the random UUID
// alone.
std::string SFTPRemoteFS::temporaryPathFor(std::string_view path) const {
  // The computer's folder is the first component below the endpoint's path.
  std::string_view rest = path;
  std::string owner;
  if (rest.starts_with(pathPrefix_ + "/")) {
    rest.remove_prefix(pathPrefix_.size() + 1);
    const std::string_view first = rest.substr(0, rest.find('/'));
    // The size test asks for something below the folder: a path that ends at the first component
    // gets no owner.
    if (first.size() < rest.size() && UUIDShape::isUUID(first)) owner = std::string(first) + ".";
  }
  return tempDir_ + "/" + owner + StringExtra::stringWithRandomUUID();
}

WriteProof::Answer SFTPRemoteFS::answerForStoredSize(std::optional<std::uint64_t> storedSize) {
  // The SSH transport's MAC guards the bytes on the way: only a server that
  // stores other bytes than it took can damage them, and the size of what
  // it holds shows one that stored fewer or more. OpenSSH's server offers
  // no digest of a file.
  WriteProof::Answer answer;
  answer.storedSize = storedSize;
  answer.guardedOnTheWay = true;
  return answer;
}

Result<void> SFTPRemoteFS::writeData(std::span<const std::uint8_t> data, std::string_view pathArg,
                                     DataTransferDelegate* dataTransferDelegate, TargetConnectionDelegate* delegate) {
  const std::string path = StringExtra::stringByDeletingTrailingSlash(pathArg);
  // One temporary name for every pass: a retried upload overwrites its own
  // earlier attempt instead of leaving another file behind. It is moved into
  // place only once what the server holds there is shown whole.
  const std::string tempPath = temporaryPathFor(path);
  WriteProof::Steps steps;
  // Upload and size query share one run, so a retry after either fails sends the data again and
  // measures the new file.
  steps.write = [&](WriteProof::Sent&) -> Result<WriteProof::Answer> {
    return run<WriteProof::Answer>(delegate, [&](SFTPServer& s) -> Result<WriteProof::Answer> {
      VOG_TRYV(s.writeData(data, tempPath, dataTransferDelegate));
      VOG_TRY(size, s.sizeOfFileAtPath(tempPath));
      return answerForStoredSize(size);
    });
  };
  // The move has a run of its own, so a transient failure here repeats the move and not the
  // upload. The parent folders are also made only now.
  steps.commit = [&]() -> Result<void> {
    return run<void>(delegate, [&](SFTPServer& s) -> Result<void> {
      VOG_TRYV(s.ensureParentPathExistsForPath(path));
      return s.replaceItemAtPath(tempPath, path);
    });
  };
  auto written = WriteProof::write(kErrorDomain, path, data, steps, dataTransferDelegate, delegate);
  // After other failures, such as a lost connection, the temporary stays for cleanUpForComputer.
  // The outcome of the removal is ignored so that the caller gets the damage error and not one
  // from tidying up.
  if (!written && written.error().code() == ErrorCode::DamagedWrite) {
    // What the server stored never reached the path; the temporary goes too.
    (void)run<void>(delegate, [&](SFTPServer& s) { return s.removeItemAtPath(tempPath); });
  }
  if (!written) return fail(written.error());
  return {};
}

Result<void> SFTPRemoteFS::createData(std::span<const std::uint8_t> data, std::string_view pathArg,
                                      TargetConnectionDelegate* delegate) {
  const std::string path = StringExtra::stringByDeletingTrailingSlash(pathArg);
  // Made once, outside the work, so that repeated attempts are checked against the same record of
  // the data.
  WriteProof::Sent sent(data);
  return run<void>(delegate, [&](SFTPServer& s) -> Result<void> {
    VOG_TRYV(s.ensureParentPathExistsForPath(path));
    // A new temporary for every attempt: an earlier attempt's may already be
    // linked to the final path, and writing it would write the file itself.
    auto created =
        s.createData(data, path, temporaryPathFor(path), [&](std::optional<std::uint64_t> storedSize) -> Result<void> {
          VOG_TRYV(WriteProof::check(kErrorDomain, path, sent, answerForStoredSize(storedSize), {}, delegate));
          return {};
        });
    // An existing file is reported in this class's own domain, whatever domain the server's error
    // had; the other errors pass unchanged.
    if (created || created.error().code() != ErrorCode::AlreadyExists) return created;
    return fail(kErrorDomain, ErrorCode::AlreadyExists, created.error().description());
  });
}

// An item already at the new path is replaced, by the same call that writeData uses to commit.
Result<void> SFTPRemoteFS::renameObjectAtPath(std::string_view from, std::string_view to,
                                              TargetConnectionDelegate* delegate) {
  return run<void>(delegate, [&](SFTPServer& s) -> Result<void> {
    VOG_TRYV(s.ensureParentPathExistsForPath(to));
    return s.replaceItemAtPath(from, to);
  });
}

// Must not run while this computer is uploading: a temporary still in use has the same prefix as a
// leftover and would be removed. A retry lists the folder afresh, so files removed in an earlier
// pass are not tried again.
Result<void> SFTPRemoteFS::cleanUpForComputer(std::string_view computerUUID, TargetConnectionDelegate* delegate) {
  // Checked first because the value becomes a name prefix and part of a path: an empty one would
  // select names starting with "." and make the prefix folder itself private.
  VOG_TRYV(UUIDShape::check(computerUUID, "computer UUID", kErrorDomain));
  const std::string mine = std::string(computerUUID) + ".";
  return run<void>(delegate, [&](SFTPServer& s) -> Result<void> {
    // Only this computer's leftovers are held: the folder may list far more.
    VOG_TRY(names,
            s.contentsOfDirectoryAtPath(tempDir_, [&](std::string_view name) { return name.starts_with(mine); }));
    for (const std::string& name : names) {
      LogDetail("removing temporary file {}/{} of an earlier run", tempDir_, name);
      VOG_TRYV(s.removeItemAtPath(tempDir_ + "/" + name));
    }
    // Reached only when the leftovers are gone, since a failed removal ends the pass above.
    VOG_TRYV(s.makeDirectoryPrivate(pathPrefix_ + "/" + std::string(computerUUID)));
    return s.makeDirectoryPrivate(tempDir_);
  });
}

Result<void> SFTPRemoteFS::removeItemAtPath(std::string_view path, TargetConnectionDelegate* delegate) {
  // A removed file must not come back from an aside copy of an interrupted replace.
  return run<void>(delegate, [&](SFTPServer& s) -> Result<void> {
    VOG_TRYV(s.removeItemAtPath(path));
    return s.removeAsideCopy(path);
  });
}

Result<void> SFTPRemoteFS::createDirectoryAtPath(std::string_view path, bool withIntermediateDirectories,
                                                 TargetConnectionDelegate* delegate) {
  return run<void>(delegate,
                   [&](SFTPServer& s) { return s.createDirectoryAtPath(path, withIntermediateDirectories); });
}

Result<std::uint64_t> SFTPRemoteFS::sizeOfItemAtPath(std::string_view path, TargetConnectionDelegate* delegate) {
  return run<std::uint64_t>(delegate, [&](SFTPServer& s) { return s.sizeOfItemAtPath(path); });
}

Result<void> SFTPRemoteFS::listObjectsAtPath(std::string_view pathPrefix, ObjectReceiver& receiver,
                                             TargetConnectionDelegate* delegate) {
  // A receiver cannot take back what it was given, so the listing may be repeated only until the
  // first object is handed over. If the connection drops after three objects the error is
  // returned, because starting again would deliver those three twice.
  bool handedOver = false;
  std::optional<Error> receiverError;
  auto result = run<void>(
      delegate,
      [&](SFTPServer& s) {
        return s.objectsAtPath(pathPrefix, [&](const ObjectMetadata& metadata) -> Result<void> {
          // Set before the call, so a receiver that fails on the very first object is not called
          // again either.
          handedOver = true;
          auto taken = receiver.receiveObjectMetadata(metadata);
          if (!taken) receiverError = taken.error();
          return taken;
        });
      },
      [&] { return !handedOver; });
  // The receiver's own error is returned in place of the one that came back through the server's
  // listing, so the caller sees it as the receiver gave it.
  if (!result && receiverError) return fail(*receiverError);
  return result;
}

// Needs no guard against repeats, unlike listObjectsAtPath: the paths come back in one result, and
// a failed pass hands nothing over.
Result<std::vector<std::string>> SFTPRemoteFS::pathsOfObjectsAtPath(std::string_view pathPrefix,
                                                                    TargetConnectionDelegate* delegate) {
  return run<std::vector<std::string>>(delegate, [&](SFTPServer& s) { return s.pathsOfObjectsAtPath(pathPrefix); });
}

// Fails without connecting, and so without asking the delegate; restoreObjectAtPath does the same.
Result<bool> SFTPRemoteFS::isObjectRestoredAtPath(std::string_view, TargetConnectionDelegate*) {
  return fail(kErrorDomain, -1, "isObjectRestoredAtPath is not supported by SFTPRemoteFS");
}

Result<void> SFTPRemoteFS::restoreObjectAtPath(std::string_view, std::uint64_t, bool*, TargetConnectionDelegate*) {
  return fail(kErrorDomain, -1, "restoreObjectAtPath is not supported by SFTPRemoteFS");
}

Result<std::uint64_t> SFTPRemoteFS::freeBytesAtPath(std::string_view path, TargetConnectionDelegate* delegate) {
  return run<std::uint64_t>(delegate, [&](SFTPServer& s) { return s.freeBytesAtPath(path); });
}

}  // namespace vog
