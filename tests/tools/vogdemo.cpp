// vogdemo: runs one backup job of a destination as the agent would, and
// shows it: the job's owner (a CommitterDelegate) prints the status and the
// progress (a bar on a terminal, plain lines otherwise) and a summary at the
// end. For the demo and the end-to-end benchmark; not part of the product.
//
//   vogdemo --endpoint URL --target-uuid UUID --computer-uuid UUID
//           (--helper PATH | --local ROOT --password-env VAR) [--log-level N]
//           [--log FILE] [--not-backed-up FILE] [--folder UUID=PATH]...
//
// With --helper the job runs in the real helper program at PATH, launched and
// served over its pipe by VogCommitterExecutor; the destination secret and
// the encryption password come from the user's keyring. With --local the job
// runs in this process against the local-directory destination double at
// ROOT (the helper program only knows real destinations); the encryption
// password is then read from the environment variable VAR.
//
// With --log the job's log lines (this program's and the helper's) go to FILE
// instead of the terminal, which then shows only the progress, the summary
// and what the user must act on. With --not-backed-up the paths the job
// named as not backed up are written to FILE, each ended by a NUL, after
// the count of such items (which can be larger than the number named).
// --folder gives the path on this computer of the folder with that UUID, by
// which a folder without a name is told (a first backup has none yet);
// otherwise its path is asked of the destination, which a first backup whose
// server stopped cannot answer.
//
// Exit status: 0 when the job and every folder succeeded with every item, 1
// when the job or a folder failed, 2 for a usage error, 3 when the job
// succeeded but some items could not be backed up (unreadable files, files
// that kept changing while they were read; the summary names the first few).
#include <fcntl.h>
#include <malloc.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "agent/BackupWorker.h"
#include "agent/VogCommitterExecutor.h"
#include "destinations/EndpointURL.h"
#include "destinations/TargetSchedule.h"
#include "engine/BackedUpFolders.h"
#include "engine/BackupParamSet.h"
#include "engine/Committer.h"
#include "engine/CommitterDelegate.h"
#include "engine/FilesReadAgain.h"
#include "groundwork/io/BufferedInputStream.h"
#include "groundwork/io/FileInputStream.h"
#include "groundwork/io/IntegerIO.h"
#include "groundwork/io/StringIO.h"
#include "groundwork/keychain/AppKeychain.h"
#include "groundwork/keychain/InMemoryKeychain.h"
#include "groundwork/keychain/KeychainFactory.h"
#include "groundwork/remote/ObjectReceiver.h"
#include "groundwork/s3/S3Service.h"
#include "groundwork/shared/CacheOwnership.h"
#include "groundwork/shared/Log.h"
#include "groundwork/shared/UserLibrary.h"
#include "repository/Bucket.h"
#include "support/LocalRemoteFS.h"
#include "support/LocalTargetConnection.h"

using namespace vog;
namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

// The job succeeded, but some items could not be backed up.
constexpr int kExitItemsNotBackedUp = 3;

std::string humanBytes(std::uint64_t n) {
  const char* units[] = {"B", "kB", "MB", "GB", "TB"};
  double v = static_cast<double>(n);
  int u = 0;
  while (v >= 1000 && u < 4) {
    v /= 1000;
    ++u;
  }
  return u == 0 ? fmt::format("{} B", n) : fmt::format("{:.1f} {}", v, units[u]);
}

// Prints what the job tells its owner: a redrawn bar when standard output is
// a terminal, otherwise one line per status and a progress line every few
// seconds, so that logs of a non-interactive run stay readable.
class ProgressPrinter {
 public:
  ProgressPrinter() : tty_(::isatty(STDOUT_FILENO) == 1) {}

  void status(const std::string& message) {
    status_ = message;
    if (tty_) {
      // A status that the bar's line would cut (a long path, a narrow
      // terminal) is shown whole on a line of its own first (once, when
      // the job says it again).
      if (static_cast<int>(message.size()) > roomBesideBar() && message != lastStatusLine_) {
        line(message);
        lastStatusLine_ = message;
      }
      draw(true);
    } else {
      fmt::print("{}\n", message);
      std::fflush(stdout);
    }
  }
  void progress(std::uint64_t transferred, std::uint64_t total, bool now) {
    transferred_ = transferred;
    total_ = total;
    const auto t = Clock::now();
    const auto gap = tty_ ? std::chrono::milliseconds(100) : std::chrono::milliseconds(5000);
    if (!now && t - lastDraw_ < gap) return;
    lastDraw_ = t;
    if (tty_) {
      draw(false);
    } else {
      fmt::print("progress: {} of {}\n", humanBytes(transferred_), humanBytes(total_));
      std::fflush(stdout);
    }
  }
  // Any line of its own ends the bar's line first.
  void line(const std::string& text) {
    if (tty_ && drawn_) fmt::print("\n");
    drawn_ = false;
    fmt::print("{}\n", text);
    std::fflush(stdout);
  }
  void finish() {
    if (tty_ && drawn_) {
      draw(true);
      fmt::print("\n");
      drawn_ = false;
    }
  }

 private:
  static constexpr int kBarWidth = 30;
  static int columns() {
    int columns = 80;
    winsize ws{};
    if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 20) columns = ws.ws_col;
    return columns;
  }
  std::string bar() const {
    // Uploaded bytes are compressed, so the count can stay below the
    // estimate of file bytes; the bar never runs past full.
    const double fraction =
        total_ == 0 ? 0.0 : std::min(1.0, static_cast<double>(transferred_) / static_cast<double>(total_));
    const int filled = static_cast<int>(fraction * kBarWidth);
    return fmt::format("[{}{}] {:3.0f}% {} / {}  ", std::string(filled, '#'), std::string(kBarWidth - filled, '-'),
                       fraction * 100, humanBytes(transferred_), humanBytes(total_));
  }
  // What the bar's line leaves for the status whatever the counts: the
  // bar at its widest ("999.9 MB" twice).
  static int roomBesideBar() {
    constexpr int kWidestBar = 1 + kBarWidth + 2 + 4 + 1 + 8 + 3 + 8 + 2;
    return columns() - 1 - kWidestBar;
  }
  void draw(bool force) {
    (void)force;
    std::string text = bar();
    const int room = columns() - 1 - static_cast<int>(text.size());
    if (room > 3) text += status_.size() <= static_cast<std::size_t>(room) ? status_ : status_.substr(0, room - 3) + "...";
    fmt::print("\r\033[K{}", text);
    std::fflush(stdout);
    drawn_ = true;
  }

  bool tty_;
  bool drawn_ = false;
  std::string status_;
  std::string lastStatusLine_;
  std::uint64_t transferred_ = 0;
  std::uint64_t total_ = 0;
  Clock::time_point lastDraw_{};
};

// Folder UUID -> the folder's path, from the folders' configurations at the
// destination.
using FolderPaths = std::function<std::map<std::string, std::string>()>;

// The job's owner: never pauses, lets transient failures be retried, and
// remembers what each folder reported.
class DemoDelegate final : public CommitterDelegate {
 public:
  // names: folder UUID -> name, as far as known before the job; localPaths:
  // folder UUID -> its path, as this computer knows it; paths: asked once,
  // for a folder known by neither (a first backup has no record yet).
  DemoDelegate(ProgressPrinter& printer, std::map<std::string, std::string> names,
               std::map<std::string, std::string> localPaths, FolderPaths paths)
      : printer_(printer),
        names_(std::move(names)),
        localPaths_(std::move(localPaths)),
        pathsSource_(std::move(paths)) {}

  // A folder by its name where it is known, else by its path, else by its UUID.
  std::string folder(const std::string& bucketUUID) {
    auto found = names_.find(bucketUUID);
    if (found != names_.end() && !found->second.empty()) return found->second;
    auto local = localPaths_.find(bucketUUID);
    if (local != localPaths_.end() && !local->second.empty()) return local->second;
    if (!paths_) paths_ = pathsSource_ ? pathsSource_() : std::map<std::string, std::string>{};
    auto path = paths_->find(bucketUUID);
    return path != paths_->end() && !path->second.empty() ? path->second : bucketUUID;
  }

  // Each retry goes to the job's log, not to the terminal: a head read
  // damaged is read again up to nine times before the folder's own warning,
  // which says what happened, and a retried request ends on its own.
  bool committerShouldRetryOnTransientError(Error& error) override {
    LogWarn("retrying after: {}", error.localizedDescription());
    return true;
  }
  Result<PauseAnswer> committerPauseRequested() override { return PauseAnswer{}; }
  Result<void> committerAddedToTotal(std::uint64_t bytes) override {
    total_ += bytes;
    printer_.progress(transferred_, total_, bytes == 0);
    return {};
  }
  Result<void> committerStatusMessageDidChange(const std::string& message) override {
    printer_.status(message);
    return {};
  }
  Result<void> committerAddedToTransferred(std::uint64_t bytes, bool notifyImmediate,
                                           std::optional<HTTPThrottle>*) override {
    transferred_ += bytes;
    printer_.progress(transferred_, total_, notifyImmediate);
    return {};
  }
  void committerSubtractedFromTransferred(std::uint64_t bytes) override {
    transferred_ -= std::min(bytes, transferred_);
  }
  void headBlobKeyForBucket(const Bucket& bucket, const std::optional<BlobKey>&, const BlobKey&,
                            bool rewrite) override {
    ++headChanges_;
    if (bucket.bucketUUID() && bucket.bucketName()) names_[*bucket.bucketUUID()] = *bucket.bucketName();
    // Thinning drops older backups of the folder; say which ones stay.
    if (rewrite) {
      printer_.line(
          fmt::format("folder {}: older backups thinned out (kept: all of this hour, the newest of each hour "
                      "for a day, of each day for 30 days and of each week before)",
                      bucket.bucketName().value_or(bucket.bucketUUID().value_or("?"))));
    }
  }
  void headBlobKeyWasDeletedForBucket(const Bucket&) override {}
  void bucketCommitterDidSucceedForBucketUUID(const std::string& bucketUUID) override {
    results_[bucketUUID] = std::nullopt;
  }
  void bucketCommitterDidFailForBucketUUID(const std::string& bucketUUID, const Error& error) override {
    results_[bucketUUID] = error;
    printer_.line(fmt::format("folder {} failed: {}", folder(bucketUUID), error.localizedDescription()));
  }
  void bucketCommitterCouldNotBackUpItemsForBucketUUID(const std::string& bucketUUID, std::uint64_t count,
                                                       const std::vector<std::string>& firstPaths,
                                                       const std::vector<std::string>& firstReasons) override {
    itemsNotBackedUp_ += count;
    reportedItemPaths_.insert(firstPaths.begin(), firstPaths.end());
    for (std::size_t i = 0; i < firstPaths.size(); ++i) {
      if (firstItemPaths_.size() >= kItemPathsShown) break;
      firstItemPaths_.push_back(firstPaths[i]);
      // Beside its path in the summary: why it was not backed up.
      firstItems_.push_back(
          CommitterDelegate::itemWithReason(firstPaths[i], i < firstReasons.size() ? firstReasons[i] : ""));
    }
    printer_.line(fmt::format("folder {}: {}", folder(bucketUUID), BackupWorker::itemsNotBackedUpDescription(count)));
  }
  // A folder backed up all the same (its head repaired): the summary says so.
  void bucketCommitterDidWarnForBucketUUID(const std::string& bucketUUID, const std::string& warning) override {
    warnings_.push_back(fmt::format("folder {}: {}", folder(bucketUUID), warning));
    printer_.line(fmt::format("folder {}: warning: {}", folder(bucketUUID), warning));
  }
  void bucketCommitterWillReadAgainForBucketUUID(const std::string& uuid, const FilesReadAgain& files) override {
    filesReadAgain_.insert_or_assign(uuid, files);
  }
  // What a folder's backup found of them: it stands for the estimate's.
  void bucketCommitterDidReadAgainForBucketUUID(const std::string& uuid, const FilesReadAgain& files) override {
    filesReadAgain_.insert_or_assign(uuid, files);
  }
  // The unchanged files the job reads again, and why; once read, those
  // whose data had changed are counted apart.
  FilesReadAgain filesReadAgain() const {
    FilesReadAgain all;
    for (const auto& [uuid, files] : filesReadAgain_) all.add(files);
    return all;
  }
  static constexpr std::size_t kItemPathsShown = 5;
  std::uint64_t itemsNotBackedUp() const { return itemsNotBackedUp_; }
  const std::vector<std::string>& firstItemPaths() const { return firstItemPaths_; }
  // The same items, each with its reason.
  const std::vector<std::string>& firstItems() const { return firstItems_; }
  // Every path the job named as not backed up (the first few of each folder).
  const std::set<std::string>& reportedItemPaths() const { return reportedItemPaths_; }

  const std::vector<std::string>& warnings() const { return warnings_; }
  std::uint64_t headChanges() const { return headChanges_; }
  const std::map<std::string, std::optional<Error>>& results() const { return results_; }

 private:
  ProgressPrinter& printer_;
  std::uint64_t total_ = 0;
  std::uint64_t transferred_ = 0;
  std::uint64_t headChanges_ = 0;
  std::map<std::string, std::optional<Error>> results_;
  std::map<std::string, std::string> names_;
  std::map<std::string, std::string> localPaths_;
  FolderPaths pathsSource_;
  std::optional<std::map<std::string, std::string>> paths_;
  std::uint64_t itemsNotBackedUp_ = 0;
  std::vector<std::string> firstItemPaths_;
  std::vector<std::string> firstItems_;
  std::set<std::string> reportedItemPaths_;
  // By folder.
  std::map<std::string, FilesReadAgain> filesReadAgain_;
  std::vector<std::string> warnings_;
};

// Sums the sizes of the listed objects.
class SizeReceiver final : public ObjectReceiver {
 public:
  Result<void> receiveObjectMetadata(const ObjectMetadata& metadata) override {
    bytes += static_cast<std::uint64_t>(std::max<std::int64_t>(metadata.size(), 0));
    return {};
  }
  std::uint64_t bytes = 0;
};

// Everything the computer has at the destination, in bytes.
Result<std::uint64_t> storedBytes(const Target& target, const std::string& computerUUID,
                                  const std::optional<fs::path>& localRoot) {
  std::string prefix = target.endpoint().path();
  if (prefix == "/") prefix.clear();
  prefix += "/" + computerUUID + "/";
  if (localRoot) {
    test::LocalRemoteFS remote(*localRoot);
    SizeReceiver sizes;
    if (auto ok = remote.listObjectsAtPath(prefix, sizes, nullptr); !ok) return fail(ok.error());
    return sizes.bytes;
  }
  auto s3 = target.s3();
  if (!s3) return fail(s3.error());
  SizeReceiver sizes;
  if (auto ok = (*s3)->listObjectsWithPrefix(prefix, sizes, nullptr); !ok) return fail(ok.error());
  return sizes.bytes;
}

// The job's main to-do list: one record (path, size) per file the estimate
// expected to read and store. The files the job named as not backed up are
// left out; `failedUnnamed` of them were not named, so the counts may
// include that many files that were not backed up either.
struct ToDoSummary {
  std::uint64_t files = 0;
  std::uint64_t bytes = 0;
  std::uint64_t failedUnnamed = 0;
  // Files that had not changed, read again because their data had been read
  // while they might still have been written (the job says why).
  std::uint64_t rereadFiles = 0;
  std::uint64_t rereadBytes = 0;
};

// None when there is no list: the job removes a list that cannot be
// complete (a write failed, or a folder's estimate did not finish).
std::optional<ToDoSummary> readToDoList(const std::set<std::string>& failedPaths, std::uint64_t failedCount) {
  ToDoSummary summary;
  const std::string path = UserLibrary::vogCachePath() + "/todo.txt";
  const std::string rereadPath = UserLibrary::vogCachePath() + "/reread.txt";
  if (!fs::exists(path)) return std::nullopt;
  auto read = [&](const std::string& list, std::uint64_t& files, std::uint64_t& bytes) {
    if (!fs::exists(list)) return;
    BufferedInputStream is(std::make_unique<FileInputStream>(list, 0, FileInputStream::kToEnd));
    while (true) {
      auto name = StringIO::readBytes(is);
      if (!name) break;
      auto size = IntegerIO::readUInt64(is);
      if (!size) break;
      if (failedPaths.contains(name->value_or(""))) continue;
      ++files;
      bytes += *size;
    }
  };
  read(path, summary.files, summary.bytes);
  read(rereadPath, summary.rereadFiles, summary.rereadBytes);
  summary.failedUnnamed = failedCount - std::min(failedCount, static_cast<std::uint64_t>(failedPaths.size()));
  return summary;
}

// The summary's line of unchanged files read again, with why, and the
// first few of them each with its reason.
void printReadAgain(const std::string& line, std::uint64_t count, const FilesReadAgain& files) {
  if (count == 0) return;
  if (files.empty()) {
    fmt::print("                {}\n", line);
    return;
  }
  fmt::print("                {} ({})\n", line, files.reasonsText());
  for (const auto& item : files.firstItems()) fmt::print("                  {}\n", FilesReadAgain::itemText(item));
  if (files.count() > files.firstItems().size()) fmt::print("                  ...\n");
}

// Every folder's path by its UUID, as its configuration at the destination
// says; empty when it cannot be read.
std::map<std::string, std::string> folderPaths(const Target& target, const std::string& computerUUID) {
  std::map<std::string, std::string> paths;
  auto buckets = Bucket::bucketsWithTarget(target, computerUUID, false, nullptr);
  if (!buckets) {
    LogWarn("cannot read the folders' configurations: {}", buckets.error().description());
    return paths;
  }
  for (const Bucket& bucket : buckets->buckets) {
    if (bucket.bucketUUID() && bucket.localPath()) paths[*bucket.bucketUUID()] = *bucket.localPath();
  }
  return paths;
}

// The job's own error in the demo's words. The engine sums up failed folders
// for the agent's user, pointing to the main application; the demo's user
// has none, and the folders were each named above.
std::string jobErrorWords(const Error& error) {
  std::string text = error.localizedDescription();
  if (!error.isErrorWithDomain(Committer::errorDomain(), Committer::kErrorFoldersFailed)) return text;
  constexpr std::string_view kAgentsPointer = "; Open Vog to view";
  if (text.ends_with(kAgentsPointer)) text.resize(text.size() - kAgentsPointer.size());
  // "N error(s)" alone, or after the folders told by name: "...; N other error(s)".
  static const std::regex count(R"((^|; )([0-9]+) (other )?errors?$)");
  std::smatch m;
  if (std::regex_search(text, m, count)) {
    const bool one = m[2] == "1";
    text = fmt::format("{}{}{} {}folder{} failed, as told above", m.prefix().str(), m[1].str(), m[2].str(),
                       m[3].matched ? "other " : "", one ? "" : "s");
  }
  return text;
}

// Whether the log holds more than the lines every run writes at its start
// (the log level, the helper's priority) and information: a warning, an
// error, or anything else a program wrote there (a crash, a sanitizer).
bool logHasNews(const std::string& path) {
  std::ifstream log(path);
  std::string line;
  while (std::getline(log, line)) {
    if (line.empty() || line.starts_with("set log level to ") || line.starts_with("setting process priority to ") ||
        line.starts_with("keeping process priority ")) {
      continue;
    }
    if (line.starts_with("INFO [") || line.starts_with("DETAIL [") || line.starts_with("DEBUG [") ||
        line.starts_with("TRACE [")) {
      continue;
    }
    return true;
  }
  return false;
}

int usage(const std::string& why) {
  std::fprintf(stderr, "vogdemo: %s\n(see the comment at the top of tests/tools/vogdemo.cpp)\n", why.c_str());
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  // As the helper program does: in local mode the job runs in this process.
  ::mallopt(M_ARENA_MAX, 2);
  // The caches belong to whoever runs the demo, as the agent's do to its user.
  CacheOwnership::shared().setUID(::getuid(), ::getgid());
  std::string endpoint, targetUUID, computerUUID, helper, passwordEnv, logPath, notBackedUpPath;
  std::optional<fs::path> localRoot;
  std::map<std::string, std::string> localPaths;
  std::int32_t logLevel = LOG_LEVEL_WARN;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (i + 1 >= argc) return usage("missing value after " + arg);
    const std::string v = argv[++i];
    if (arg == "--endpoint") endpoint = v;
    else if (arg == "--target-uuid") targetUUID = v;
    else if (arg == "--computer-uuid") computerUUID = v;
    else if (arg == "--helper") helper = v;
    else if (arg == "--local") localRoot = fs::path(v);
    else if (arg == "--password-env") passwordEnv = v;
    else if (arg == "--log-level") logLevel = static_cast<std::int32_t>(std::strtol(v.c_str(), nullptr, 10));
    else if (arg == "--log") logPath = v;
    else if (arg == "--not-backed-up") notBackedUpPath = v;
    else if (arg == "--folder") {
      const auto equals = v.find('=');
      if (equals == std::string::npos) return usage("--folder wants UUID=PATH");
      localPaths[v.substr(0, equals)] = v.substr(equals + 1);
    } else
      return usage("unknown argument " + arg);
  }
  if (endpoint.empty() || targetUUID.empty() || computerUUID.empty())
    return usage("--endpoint, --target-uuid and --computer-uuid are required");
  if (helper.empty() == !localRoot) return usage("give exactly one of --helper and --local");
  if (localRoot && passwordEnv.empty()) return usage("--local needs --password-env");
  auto url = EndpointURL::createWithString(endpoint);
  if (!url) return usage(url.error().localizedDescription());
  // The log goes to its file from here to the end of the job (the helper
  // inherits it); the terminal keeps standard error for what follows.
  int terminalError = -1;
  if (!logPath.empty()) {
    const int log = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (log < 0) return usage(fmt::format("cannot write the log {}: {}", logPath, std::strerror(errno)));
    std::fflush(stderr);
    terminalError = ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    ::dup2(log, STDERR_FILENO);
    ::close(log);
  }
  auto logToTerminal = [&] {
    if (terminalError < 0) return;
    std::fflush(stderr);
    ::dup2(terminalError, STDERR_FILENO);
    ::close(terminalError);
    terminalError = -1;
  };
  setLogLevel(static_cast<std::uint32_t>(logLevel));
  const Target target(targetUUID, *url, TargetSchedule(), false);

  if (localRoot) {
    // The double keeps the destination in a folder; the password lives only
    // in this process.
    const char* password = std::getenv(passwordEnv.c_str());
    if (!password || !*password) {
      logToTerminal();
      return usage("environment variable " + passwordEnv + " is empty");
    }
    static InMemoryKeychain keychain;
    KeychainFactory::setKeychainMakerForTesting([] { return std::make_unique<InMemoryKeychain>(keychain); });
    if (auto ok = AppKeychain::shared().setEncryptionKeyInKeychain(
            password, Bucket::encryptionPasswordNameForTarget(target), computerUUID, {});
        !ok) {
      logToTerminal();
      std::fprintf(stderr, "vogdemo: %s\n", ok.error().localizedDescription().c_str());
      return 1;
    }
    test::LocalTargetConnection::installAsConnectionMaker(std::make_shared<test::LocalRemoteFS>(*localRoot));
  }

  auto before = storedBytes(target, computerUUID, localRoot);
  if (!before) {
    logToTerminal();
    std::fprintf(stderr, "vogdemo: cannot list the destination: %s\n", before.error().localizedDescription().c_str());
    return 1;
  }

  // Folder names from the record of earlier backups; the job adds the rest.
  BackedUpFolders known(targetUUID, computerUUID);
  if (auto loaded = known.load(); !loaded) {
    logToTerminal();
    std::fprintf(stderr, "vogdemo: %s\n", loaded.error().localizedDescription().c_str());
    return 1;
  }
  ProgressPrinter printer;
  DemoDelegate delegate(printer, known.names(), localPaths, [&] { return folderPaths(target, computerUUID); });
  BackupParamSet bps(logLevel, target, computerUUID, false, true);
  const auto started = Clock::now();
  Result<void> job;
  if (localRoot) {
    Committer committer(std::move(bps), delegate);
    job = committer.commit();
  } else {
    VogCommitterExecutor executor(std::move(bps), delegate, helper);
    auto ran = executor.commit();
    // The helper may report a failure without an error.
    if (!ran) job = fail(ran.error().value_or(Error("VogDemoErrorDomain", -1, "the job failed without an error")));
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
  printer.finish();
  logToTerminal();

  if (!notBackedUpPath.empty()) {
    std::string list = fmt::format("{}", delegate.itemsNotBackedUp());
    list.push_back('\0');
    for (const auto& path : delegate.reportedItemPaths()) {
      list += path;
      list.push_back('\0');
    }
    std::FILE* f = std::fopen(notBackedUpPath.c_str(), "we");
    if (!f || std::fwrite(list.data(), 1, list.size(), f) != list.size() || std::fclose(f) != 0) {
      std::fprintf(stderr, "vogdemo: cannot write %s\n", notBackedUpPath.c_str());
      return 1;
    }
  }

  auto todo = readToDoList(delegate.reportedItemPaths(), delegate.itemsNotBackedUp());
  const FilesReadAgain readAgain = delegate.filesReadAgain();
  if (todo) {
    // Listed as unchanged, but its data had changed when it was read (a
    // write through a mapping that moved no time): a changed file.
    const std::uint64_t changed = std::min(readAgain.changedCount(), todo->rereadFiles);
    const std::uint64_t changedBytes = std::min(readAgain.changedBytes(), todo->rereadBytes);
    todo->files += changed;
    todo->bytes += changedBytes;
    todo->rereadFiles -= changed;
    todo->rereadBytes -= changedBytes;
  }
  auto after = storedBytes(target, computerUUID, localRoot);
  std::size_t failed = 0;
  for (const auto& [uuid, error] : delegate.results())
    if (error) ++failed;

  fmt::print("\n{} of {}\n", job ? "backup" : "FAILED backup", target.endpointDisplayName());
  fmt::print("  folders:      {} backed up, {} failed\n", delegate.results().size() - failed, failed);
  if (delegate.itemsNotBackedUp() > 0) {
    fmt::print("  missing:      {}\n", BackupWorker::itemsNotBackedUpDescription(delegate.itemsNotBackedUp()));
    for (const auto& item : delegate.firstItems()) fmt::print("                {}\n", item);
    if (delegate.itemsNotBackedUp() > delegate.firstItemPaths().size()) fmt::print("                ...\n");
  }
  for (std::size_t i = 0; i < delegate.warnings().size(); ++i) {
    fmt::print("  {}{}\n", i == 0 ? "warning:      " : "              ", delegate.warnings()[i]);
  }
  // A failed job's list is what it set out to read, not what it stored.
  const bool jobFailed = !job || failed != 0;
  if (!todo) {
    fmt::print("  files:        not known (the job kept no complete list of new or changed files)\n");
  } else if (jobFailed) {
    fmt::print("  files:        {} new or changed, to be read\n", todo->files);
    printReadAgain(fmt::format("{} unchanged, to be read again", todo->rereadFiles), todo->rereadFiles, readAgain);
    const std::uint64_t bytesToRead = todo->bytes + todo->rereadBytes;
    fmt::print("  to be read:   {} ({} bytes)\n", humanBytes(bytesToRead), bytesToRead);
  } else {
    // Unnamed failed items may be among the listed files: then the numbers
    // are upper bounds. Read, the files listed as unchanged whose data was
    // the same are those the backup names below; every other file read was
    // new or changed (one changed after the estimate listed it too).
    const char* bound = todo->failedUnnamed > 0 ? "at most " : "";
    const std::uint64_t read = todo->files + todo->rereadFiles;
    const std::uint64_t unchanged = std::min(readAgain.count(), read);
    fmt::print("  files:        {}{} new or changed, backed up\n", bound, read - unchanged);
    printReadAgain(fmt::format("{}{} unchanged, read again", bound, unchanged), unchanged, readAgain);
    const std::uint64_t bytesRead = todo->bytes + todo->rereadBytes;
    fmt::print("  bytes read:   {}{} ({} bytes)\n", bound, humanBytes(bytesRead), bytesRead);
  }
  if (after) {
    const std::uint64_t grown = *after >= *before ? *after - *before : 0;
    fmt::print("  bytes stored: {} ({} bytes; {} in all at the destination)\n", humanBytes(grown), grown,
               humanBytes(*after));
  } else {
    fmt::print("  bytes stored: unknown ({})\n", after.error().localizedDescription());
  }
  fmt::print("  time:         {:.2f} s\n", seconds);
  if (!logPath.empty() && logHasNews(logPath)) fmt::print("  log:          {}\n", logPath);
  std::fflush(stdout);
  if (!job) {
    std::fprintf(stderr, "vogdemo: the job failed: %s\n", jobErrorWords(job.error()).c_str());
    return 1;
  }
  if (failed != 0) return 1;
  return delegate.itemsNotBackedUp() == 0 ? 0 : kExitItemsNotBackedUp;
}
