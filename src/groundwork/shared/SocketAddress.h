// Reading socket addresses held as raw bytes (a struct sockaddr as the kernel
// wrote it): the address family and the printable IP address. Stateless; safe
// on any thread.
#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace vog {

class SocketAddress {
 public:
  // At least a sockaddr_in's 16 bytes with the IPv4 family.
  static bool isIPv4(std::span<const std::uint8_t> address);
  // inet_ntop of an IPv4 (16+ bytes) or IPv6 (28+ bytes) address; nullopt
  // for any other family or a shorter value.
  static std::optional<std::string> ntop(std::span<const std::uint8_t> address);
};

}  // namespace vog
