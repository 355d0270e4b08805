/*
 * Appends one escaped, time-stamped line per changed or missing object to a log file. The event
 * methods wrap their paths and hand them to one batch routine, which opens the file on first need,
 * writes the lines and flushes. A single mutex covers the descriptor and the stream on top of it,
 * and on closing the stream goes first.
 */
#include "groundwork/s3/S3WriteLog.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include "groundwork/io/BufferedOutputStream.h"
#include "groundwork/shared/CacheOwnership.h"
#include "groundwork/shared/Date.h"
#include "groundwork/shared/FileManagerAdditions.h"
#include "groundwork/shared/Log.h"
#include "groundwork/shared/UserLibrary.h"

namespace vog {

namespace {

// The platform's standard date description: "2015-01-02 03:04:05 +0000".
std::string nowText() {
  std::time_t seconds = static_cast<std::time_t>(Date::now().millisSince1970() / 1000);
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  char text[40];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S +0000", &utc);
  return text;
}

}  // namespace

S3WriteLog& S3WriteLog::sharedS3WriteLog() {
  // Never deleted, so code that still logs while the process exits finds a live object; the flush
  // in each batch stands in for the one in the destructor.
  static S3WriteLog* shared = new S3WriteLog(UserLibrary::vogUserLibraryPath() + "/writelog.txt");
  return *shared;
}

S3WriteLog::S3WriteLog(std::string logPath) : logPath_(std::move(logPath)) {}

S3WriteLog::~S3WriteLog() {
  std::lock_guard<std::mutex> guard(lock_);
  if (bos_) (void)bos_->flush();
  bos_.reset();
}

std::string S3WriteLog::escapedPath(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  // Unsigned bytes keep UTF-8 intact: values from 0x80 up pass as they are instead of testing as
  // negative and so below 0x20. An escape character, 0x1b, turns into "\x1b".
  for (unsigned char c : path) {
    switch (c) {
      // Escaping the backslash itself keeps a real line break, written \n, distinct from a
      // backslash followed by the letter n, written \\n.
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7f)
          out += fmt::format("\\x{:02x}", c);
        else
          out += static_cast<char>(c);
    }
  }
  return out;
}

void S3WriteLog::didPutPath(std::string_view path) {
  std::string_view paths[] = {path};
  did("PUT", paths);
}

void S3WriteLog::didDeletePath(std::string_view path) {
  std::string_view paths[] = {path};
  did("DELETE", paths);
}

void S3WriteLog::didDeletePaths(std::span<const std::string> paths) {
  // The views borrow the caller's strings, which outlive this synchronous call.
  std::vector<std::string_view> views(paths.begin(), paths.end());
  did("DELETE", views);
}

void S3WriteLog::didLosePath(std::string_view path) {
  std::string_view paths[] = {path};
  did("MISSING", paths);
}

void S3WriteLog::did(std::string_view action, std::span<const std::string_view> paths) {
  std::lock_guard<std::mutex> guard(lock_);
  // A failed open leaves bos_ null, so the next batch tries again.
  if (!bos_) {
    // The user library folder may not exist yet on a first run.
    const auto& owner = CacheOwnership::shared();
    if (auto made = FileManagerAdditions::ensureParentPathExistsForPath(logPath_, owner.uid(), owner.gid()); !made) {
      LogError("error writing to {}: {}", logPath_, made.error().localizedDescription());
      return;
    }
    // Never through a link put in its place, and private: the paths name
    // the user's objects.
    fd_.reset(::open(logPath_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd_) {
      // Saved at once, since logging may itself change errno.
      int errnum = errno;
      LogError("error writing to {}: open: {}", logPath_, std::strerror(errnum));
      return;
    }
    bos_ = std::make_unique<BufferedOutputStream>(fd_.get());
  }
  for (std::string_view path : paths) {
    std::string line = fmt::format("{} {} {}\n", nowText(), action, escapedPath(path));
    if (auto written = bos_->writeFully(reinterpret_cast<const std::uint8_t*>(line.data()), line.size());
        !written) {
      LogError("error writing to {}: {}", logPath_, written.error().localizedDescription());
      // The rest of the batch is dropped, but the flush below still runs for the lines before it.
      break;
    }
  }
  if (auto flushed = bos_->flush(); !flushed)
    LogError("error writing to {}: {}", logPath_, flushed.error().localizedDescription());
}

void S3WriteLog::deleteLog() {
  std::lock_guard<std::mutex> guard(lock_);
  // Lines already taken are flushed before the file goes, and the stream is
  // closed so that later lines land in a fresh file, not the removed one.
  if (bos_) {
    (void)bos_->flush();
    bos_.reset();
  }
  // The descriptor closes after the stream that writes to it; the removal follows even when this
  // process never opened the log.
  fd_.reset();
  ::unlink(logPath_.c_str());
}

}  // namespace vog
