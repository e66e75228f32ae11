// The "host:port" texts of servers and listeners ("[v6]:port" for IPv6):
// one split and one port check for every address the program reads, so
// that a port the system would cut to 16 bits (99999 to 34463) is refused
// instead of reaching another port.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/store/error.h"

namespace orvalin::tls {

struct HostPort {
  std::string host;  // without brackets; empty when the text starts with ":"
  std::string port;  // the text after the last colon (after "]" for "[v6]")
};

// nullopt when the text has no port part (no colon, or nothing after it).
std::optional<HostPort> split_host_port(std::string_view text);

// The port of `addr` when `port` is decimal digits of a number from `min`
// (0 for a listener, 1 for a server to reach) to 65535; else INVALID.port
// {addr, min}.
Result<uint16_t> check_port(std::string_view addr, std::string_view port, uint16_t min);

// A server to connect to: INVALID.server_address {addr, detail} when the
// port is missing, INVALID.port {addr, min} when it is not from 1 to 65535.
Result<HostPort> server_address(std::string_view addr);

}  // namespace orvalin::tls
