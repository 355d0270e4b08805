// Process-wide logging: one atomic level word and six line kinds. A disabled
// statement costs one relaxed load and one comparison and evaluates none of
// its arguments. Lines go to standard error and to syslog.
#pragma once
#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace vog {

enum LogLevel : std::int32_t {
  LOG_LEVEL_ERROR = 1,
  LOG_LEVEL_WARN = 2,
  LOG_LEVEL_INFO = 3,
  LOG_LEVEL_DETAIL = 4,
  LOG_LEVEL_DEBUG = 5,
  LOG_LEVEL_TRACE = 6,
};

namespace detail {
inline std::atomic<std::int32_t> gCurrentLogLevel{-1};
void writeLogLine(int level, const void* object, const char* file, int line, const std::string& message);
}  // namespace detail

inline std::int32_t currentLogLevel() { return detail::gCurrentLogLevel.load(std::memory_order_relaxed); }
void setLogLevel(std::uint32_t level);
std::string nameForLogLevel(std::int64_t level);
int logLevelForName(std::string_view name);

// Test hook: receives every formatted line (kind prefix included) in addition
// to the normal sinks; pass nullptr to remove.
using LogSink = void (*)(const std::string& line);
void setLogSinkForTesting(LogSink sink);

}  // namespace vog

#define VOG_LOG_AT(level, object, ...)                                                        \
  do {                                                                                        \
    if (::vog::currentLogLevel() >= (level))                                                  \
      ::vog::detail::writeLogLine((level), (object), __FILE__, __LINE__, fmt::format(__VA_ARGS__)); \
  } while (0)

#define LogError(...) VOG_LOG_AT(::vog::LOG_LEVEL_ERROR, nullptr, __VA_ARGS__)
#define LogWarn(...) VOG_LOG_AT(::vog::LOG_LEVEL_WARN, nullptr, __VA_ARGS__)
#define LogInfo(...) VOG_LOG_AT(::vog::LOG_LEVEL_INFO, nullptr, __VA_ARGS__)
#define LogDetail(...) VOG_LOG_AT(::vog::LOG_LEVEL_DETAIL, nullptr, __VA_ARGS__)
// The debug kinds print the address of the object the line is written for;
// free functions and static members use the *Obj forms with nullptr or omit it.
#define LogDebug(...) VOG_LOG_AT(::vog::LOG_LEVEL_DEBUG, nullptr, __VA_ARGS__)
#define LogTrace(...) VOG_LOG_AT(::vog::LOG_LEVEL_TRACE, nullptr, __VA_ARGS__)
#define LogDebugObj(obj, ...) VOG_LOG_AT(::vog::LOG_LEVEL_DEBUG, (obj), __VA_ARGS__)
#define LogTraceObj(obj, ...) VOG_LOG_AT(::vog::LOG_LEVEL_TRACE, (obj), __VA_ARGS__)
