// UserAndComputer is the computer information stored beside a computer's
// folders at a destination: the login name of the user and the computer's
// name, as an XML property list with the keys "userName" and "computerName".
// A value; copy it freely between threads.
#pragma once
#include <optional>
#include <string>

#include "groundwork/shared/Bytes.h"
#include "groundwork/shared/Error.h"

namespace vog {

class UserAndComputer {
 public:
  // The user running the process and this computer's name.
  UserAndComputer();
  UserAndComputer(std::optional<std::string> userName, std::optional<std::string> computerName)
      : userName_(std::move(userName)), computerName_(std::move(computerName)) {}
  // A missing key, or a value that is not a string, reads as absent; data
  // that is not an XML property-list dictionary fails with the parser's error.
  [[nodiscard]] static Result<UserAndComputer> createWithXMLData(const Bytes& data);

  const std::optional<std::string>& userName() const { return userName_; }
  const std::optional<std::string>& computerName() const { return computerName_; }
  // "userName" then "computerName"; an absent value leaves its key out.
  Bytes toXMLData() const;
  // "<UserAndComputer: userName={} computerName={}>".
  std::string description() const;
  bool operator==(const UserAndComputer&) const = default;

 private:
  std::optional<std::string> userName_;
  std::optional<std::string> computerName_;
};

}  // namespace vog
