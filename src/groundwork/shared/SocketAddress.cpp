#include "groundwork/shared/SocketAddress.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>

namespace vog {

namespace {

// On Linux the family is the first field, a host-order 16-bit value (the
// address length byte of other systems does not exist here).
std::optional<sa_family_t> familyOf(std::span<const std::uint8_t> address) {
  if (address.size() < sizeof(sa_family_t)) return std::nullopt;
  sa_family_t family;
  std::memcpy(&family, address.data(), sizeof family);
  return family;
}

}  // namespace

bool SocketAddress::isIPv4(std::span<const std::uint8_t> address) {
  return address.size() >= sizeof(sockaddr_in) && familyOf(address) == AF_INET;
}

std::optional<std::string> SocketAddress::ntop(std::span<const std::uint8_t> address) {
  const auto family = familyOf(address);
  char text[INET6_ADDRSTRLEN] = {};
  if (family == AF_INET && address.size() >= sizeof(sockaddr_in)) {
    sockaddr_in sin;
    std::memcpy(&sin, address.data(), sizeof sin);
    if (inet_ntop(AF_INET, &sin.sin_addr, text, sizeof text)) return std::string(text);
  } else if (family == AF_INET6 && address.size() >= sizeof(sockaddr_in6)) {
    sockaddr_in6 sin6;
    std::memcpy(&sin6, address.data(), sizeof sin6);
    if (inet_ntop(AF_INET6, &sin6.sin6_addr, text, sizeof text)) return std::string(text);
  }
  return std::nullopt;
}

}  // namespace vog
