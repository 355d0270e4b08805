/*
 * Steps through an open journal, turns each entry into fields under the standard keys and returns
 * the first that the query accepts. The journal's own matches have already thinned the entries;
 * the full query is applied here.
 */
#include "groundwork/journal/ASLResponse.h"

#include <systemd/sd-journal.h>

#include <string_view>

namespace vog {

namespace {

// The journal returns "PRIORITY=6" and the part after the first '=' is kept, so values may contain
// '='. The text is copied because the journal's buffer lasts only until a later call on the
// handle.
std::optional<std::string> fieldValue(sd_journal* j, const char* field) {
  const void* data = nullptr;
  size_t length = 0;
  if (sd_journal_get_data(j, field, &data, &length) < 0) return std::nullopt;
  std::string_view entry(static_cast<const char*>(data), length);
  auto eq = entry.find('=');
  if (eq == std::string_view::npos) return std::nullopt;
  return std::string(entry.substr(eq + 1));
}

ASLFields fieldsOfCurrentEntry(sd_journal* j) {
  ASLFields fields;
  std::uint64_t usec = 0;
  // Microseconds become whole seconds, the unit ASLMessage::description expects: 2500000 gives
  // "2".
  if (sd_journal_get_realtime_usec(j, &usec) >= 0) fields[std::string(ASLQuery::timeKey())] = std::to_string(usec / 1000000);
  static constexpr std::pair<std::string_view, const char*> map[] = {
      {ASLQuery::hostKey(), "_HOSTNAME"},       {ASLQuery::senderKey(), "SYSLOG_IDENTIFIER"},
      {ASLQuery::facilityKey(), "SYSLOG_FACILITY"}, {ASLQuery::pidKey(), "_PID"},
      {ASLQuery::uidKey(), "_UID"},             {ASLQuery::gidKey(), "_GID"},
      {ASLQuery::levelKey(), "PRIORITY"},       {ASLQuery::messageKey(), "MESSAGE"},
  };
  for (const auto& [key, field] : map) {
    if (auto v = fieldValue(j, field)) fields[std::string(key)] = std::move(*v);
  }
  // Entries without a syslog identifier take the process's command name as sender; this must
  // precede the call to matches.
  if (!fields.contains(ASLQuery::senderKey())) {
    if (auto comm = fieldValue(j, "_COMM")) fields[std::string(ASLQuery::senderKey())] = std::move(*comm);
  }
  return fields;
}

}  // namespace

ASLResponse::ASLResponse(sd_journal* journal, ASLQuery query) : journal_(journal), query_(std::move(query)) {}

ASLResponse::~ASLResponse() {
  if (journal_) sd_journal_close(journal_);
}

std::optional<ASLMessage> ASLResponse::nextMessage() {
  // Zero means the end and a negative value an error; both finish the loop with nullopt.
  while (journal_ && sd_journal_next(journal_) > 0) {
    ASLFields fields = fieldsOfCurrentEntry(journal_);
    if (query_.matches(fields)) return ASLMessage(std::move(fields));
  }
  return std::nullopt;
}

}  // namespace vog
