/*
 * Answers each prompt at once without a window, writing what would have been shown to standard
 * error and the system log and returning the cancelling answer where one is due.
 */
#include "agent/ui/HeadlessPrompts.h"

#include <syslog.h>

#include <cstdio>

namespace vog {

namespace {

void tell(const std::string& line) {
  std::fprintf(stderr, "VogAgent: %s\n", line.c_str());
  // The line is an argument, not the format, so that a percent sign in a message is printed as it
  // is.
  syslog(LOG_WARNING, "%s", line.c_str());
}

}  // namespace

void HeadlessPrompts::showAlert(const std::string& message, const std::string& informativeText,
                                const std::string&) {
  tell(informativeText.empty() ? message : message + ": " + informativeText);
}

ChooserPrompts::Answer HeadlessPrompts::confirm(const std::string& message, const std::string&, const std::string&,
                                                const std::string&) {
  tell("no display to ask \"" + message + "\"; cancelled");
  return Answer::Dismissed;
}

std::optional<std::size_t> HeadlessPrompts::pick(const std::string& windowTitle, const std::string&,
                                                 const std::vector<std::string>&) {
  tell("no display to ask \"" + windowTitle + "\"; cancelled");
  return std::nullopt;
}

}  // namespace vog
