// The result of one system-log search, read forward once. It owns the open
// journal handle; messages it hands out are copies and outlive it safely.
#pragma once
#include <memory>
#include <optional>

#include "groundwork/journal/ASLMessage.h"
#include "groundwork/journal/ASLQuery.h"

struct sd_journal;

namespace vog {

class ASLResponse {
 public:
  // Takes over an open journal positioned before its first entry.
  ASLResponse(sd_journal* journal, ASLQuery query);
  ~ASLResponse();
  ASLResponse(const ASLResponse&) = delete;
  ASLResponse& operator=(const ASLResponse&) = delete;

  // The next matching message, or nullopt at the end.
  std::optional<ASLMessage> nextMessage();

 private:
  sd_journal* journal_;
  ASLQuery query_;
};

}  // namespace vog
