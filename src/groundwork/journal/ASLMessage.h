// One system-log message as its standard key/value texts. A plain value.
#pragma once
#include <string>

#include "groundwork/journal/ASLQuery.h"

namespace vog {

class ASLMessage {
 public:
  explicit ASLMessage(ASLFields fields) : fields_(std::move(fields)) {}

  const ASLFields& fields() const { return fields_; }
  std::string valueForKey(std::string_view key) const;

  // "<ctime of Time> <Host> <Sender>[<PID>]: <Message>", the time in the
  // local time zone without ctime's final line feed.
  std::string description() const;

 private:
  ASLFields fields_;
};

}  // namespace vog
