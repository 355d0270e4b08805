// One local notification of the agent ("committerDidStart",
// "repoHeadWasModified", ...): a name and its user information, whose values
// are texts, integers, booleans or a destination. A value type; the worker
// hands them to its delegate on the main thread.
#pragma once
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "destinations/Target.h"

namespace vog {

class AgentNotification {
 public:
  using Value = std::variant<std::string, std::int64_t, bool, Target>;

  explicit AgentNotification(std::string name) : name_(std::move(name)) {}
  AgentNotification& set(std::string key, Value value) {
    userInfo_.insert_or_assign(std::move(key), std::move(value));
    return *this;
  }

  const std::string& name() const { return name_; }
  const std::map<std::string, Value, std::less<>>& userInfo() const { return userInfo_; }
  bool has(std::string_view key) const { return userInfo_.find(key) != userInfo_.end(); }
  std::optional<std::string> string(std::string_view key) const {
    auto it = userInfo_.find(key);
    if (it == userInfo_.end() || !std::holds_alternative<std::string>(it->second)) return std::nullopt;
    return std::get<std::string>(it->second);
  }
  std::optional<std::int64_t> integer(std::string_view key) const {
    auto it = userInfo_.find(key);
    if (it == userInfo_.end() || !std::holds_alternative<std::int64_t>(it->second)) return std::nullopt;
    return std::get<std::int64_t>(it->second);
  }
  std::optional<bool> boolean(std::string_view key) const {
    auto it = userInfo_.find(key);
    if (it == userInfo_.end() || !std::holds_alternative<bool>(it->second)) return std::nullopt;
    return std::get<bool>(it->second);
  }

 private:
  std::string name_;
  std::map<std::string, Value, std::less<>> userInfo_;
};

}  // namespace vog
