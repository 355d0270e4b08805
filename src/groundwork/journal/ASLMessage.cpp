/*
 * Looks up message fields and formats them as one log line, with absent fields left empty.
 */
#include "groundwork/journal/ASLMessage.h"

#include <cstdlib>
#include <ctime>

#include <fmt/format.h>

namespace vog {

// An absent key and an empty value look the same to the caller.
std::string ASLMessage::valueForKey(std::string_view key) const {
  auto it = fields_.find(key);
  return it == fields_.end() ? std::string() : it->second;
}

std::string ASLMessage::description() const {
  const std::string timeText = valueForKey(ASLQuery::timeKey());
  // A missing Time parses as 0, so the line shows the epoch.
  std::time_t t = static_cast<std::time_t>(std::strtoll(timeText.c_str(), nullptr, 10));
  char buf[64] = {0};
  std::string when = ctime_r(&t, buf) ? std::string(buf) : std::string();
  if (!when.empty() && when.back() == '\n') when.pop_back();
  return fmt::format("{} {} {}[{}]: {}", when, valueForKey(ASLQuery::hostKey()), valueForKey(ASLQuery::senderKey()),
                     valueForKey(ASLQuery::pidKey()), valueForKey(ASLQuery::messageKey()));
}

}  // namespace vog
