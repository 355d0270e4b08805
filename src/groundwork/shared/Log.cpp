/*
 * Builds the text of a log line and sends it to standard error, syslog and, when one is set, a
 * test sink. The logging macros compare levels before they call writeLogLine, which adds the kind
 * and the kernel's thread id and passes the line to emit. The level and the sink are atomics, so
 * both can change while other threads log.
 */
#include "groundwork/shared/Log.h"

#include <sys/syscall.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>

namespace vog {

namespace {

std::atomic<LogSink> gSink{nullptr};

void emit(const std::string& line) {
  std::fprintf(stderr, "%s\n", line.c_str());
  // The line is an argument of "%s" and never the format itself, because a logged path or message
  // may contain percent signs.
  syslog(LOG_USER | LOG_NOTICE, "%s", line.c_str());
  // Loaded once into a local, so a sink removed by another thread after the test cannot turn this
  // into a call through null.
  if (LogSink sink = gSink.load(std::memory_order_acquire)) sink(line);
}

const char* baseName(const char* path) {
  const char* slash = std::strrchr(path, '/');
  return slash ? slash + 1 : path;
}

}  // namespace

void setLogSinkForTesting(LogSink sink) { gSink.store(sink, std::memory_order_release); }

void setLogLevel(std::uint32_t level) {
  auto newLevel = static_cast<std::int32_t>(level);
  if (detail::gCurrentLogLevel.load(std::memory_order_relaxed) == newLevel) return;
  detail::gCurrentLogLevel.store(newLevel, std::memory_order_relaxed);
  // Goes straight to emit, so the change is reported even when the new level is 0 and the macros
  // write nothing.
  emit(fmt::format("set log level to {}", nameForLogLevel(newLevel)));
}

std::string nameForLogLevel(std::int64_t level) {
  switch (level) {
    case 1: return "Error";
    case 2: return "Warn";
    case 3: return "Info";
    case 4: return "Detail";
    case 5: return "Debug";
    case 6: return "Trace";
    default: return "none";
  }
}

int logLevelForName(std::string_view name) {
  std::string lower(name);
  // tolower needs a value in the range of unsigned char; a plain char can be negative.
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  static constexpr std::string_view names[] = {"error", "warn", "info", "detail", "debug", "trace"};
  for (int i = 0; i < 6; ++i) {
    if (lower == names[i]) return i + 1;
  }
  // An unknown name gives 0, below LOG_LEVEL_ERROR; a known one gives its index plus one, so
  // "detail" at index 3 gives 4.
  return 0;
}

namespace detail {

void writeLogLine(int level, const void* object, const char* file, int line, const std::string& message) {
  const auto tid = static_cast<unsigned long>(::syscall(SYS_gettid));
  std::string text;
  switch (level) {
    case LOG_LEVEL_ERROR: text = fmt::format("ERROR [thread {:x}] {}", tid, message); break;
    case LOG_LEVEL_WARN: text = fmt::format("WARN [thread {:x}]  {}", tid, message); break;
    case LOG_LEVEL_INFO: text = fmt::format("INFO [thread {:x}]  {}", tid, message); break;
    case LOG_LEVEL_DETAIL: text = fmt::format("DETAIL [thread {:x}]  {}", tid, message); break;
    case LOG_LEVEL_DEBUG:
      text = fmt::format("DEBUG [thread {:x}] {} {}:{} {}", tid, fmt::ptr(object), baseName(file), line, message);
      break;
    default:
      text = fmt::format("TRACE [thread {:x}] {} {}:{} {}", tid, fmt::ptr(object), baseName(file), line, message);
      break;
  }
  emit(text);
}

}  // namespace detail
}  // namespace vog
