/*
 * Finds out who runs the process and on which computer, and carries the two names to and from a
 * property list. Either name may be absent, and absence survives a round trip because an absent
 * name writes no key.
 */
#include "repository/UserAndComputer.h"

#include <pwd.h>
#include <unistd.h>

#include <vector>

#include "groundwork/plist/DictNode.h"
#include "groundwork/shared/Computer.h"
#include "groundwork/shared/Try.h"

namespace vog {

namespace {
std::optional<std::string> loginName() {
  std::vector<char> buf(16384);
  struct passwd pw {};
  struct passwd* found = nullptr;
  // getpwuid_r returns 0 with found null when the user has no entry, so both are tested before
  // falling back to getlogin. The name points into buf and is copied before buf goes.
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found && found->pw_name) {
    return std::string(found->pw_name);
  }
  if (const char* login = ::getlogin()) return std::string(login);
  return std::nullopt;
}
}  // namespace

UserAndComputer::UserAndComputer() : userName_(loginName()), computerName_(Computer::name()) {}

Result<UserAndComputer> UserAndComputer::createWithXMLData(const Bytes& data) {
  VOG_TRY(plist, DictNode::dictNodeWithXMLData(data));
  return UserAndComputer(plist.stringValueForKey("userName"), plist.stringValueForKey("computerName"));
}

Bytes UserAndComputer::toXMLData() const {
  DictNode plist;
  if (userName_) plist.putString(*userName_, "userName");
  if (computerName_) plist.putString(*computerName_, "computerName");
  return plist.XMLData();
}

std::string UserAndComputer::description() const {
  return "<UserAndComputer: userName=" + userName_.value_or("(null)") +
         " computerName=" + computerName_.value_or("(null)") + ">";
}

}  // namespace vog
