/*
 * Cuts an address text into host and port and accepts the port only as a plain decimal number in
 * range. server_address splits first and then checks the port with a minimum of 1, so a missing
 * port and a bad one fail with different errors.
 */
#include "core/net/address.h"

namespace orvalin::tls {

std::optional<HostPort> split_host_port(std::string_view text) {
  std::string_view host;
  std::string_view rest;
  if (!text.empty() && text.front() == '[') {
    const size_t close = text.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = text.substr(1, close - 1);
    rest = text.substr(close + 1);
  } else {
    const size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    host = text.substr(0, colon);
    rest = text.substr(colon);
  }
  if (rest.size() < 2 || rest.front() != ':') return std::nullopt;
  return HostPort{std::string(host), std::string(rest.substr(1))};
}

Result<uint16_t> check_port(std::string_view addr, std::string_view port, uint16_t min) {
  uint32_t n = 0;
  // Five digits reach at most 99999, which fits in n. A longer text is already refused here, so it
  // does no harm that n may wrap in the loop.
  bool ok = !port.empty() && port.size() <= 5;
  for (char c : port) {
    if (c < '0' || c > '9') {
      ok = false;
      break;
    }
    n = n * 10 + static_cast<uint32_t>(c - '0');
  }
  if (!ok || n < min || n > 65535)
    return fail(error::Error::msg("INVALID.port", {{"addr", std::string(addr)}, {"min", std::to_string(min)}}));
  return static_cast<uint16_t>(n);
}

Result<HostPort> server_address(std::string_view addr) {
  std::optional<HostPort> hp = split_host_port(addr);
  if (!hp)
    return fail(error::Error::msg("INVALID.server_address", {{"addr", std::string(addr)}, {"detail", "no port given"}}));
  ORV_TRY(check_port(addr, hp->port, 1));
  return std::move(*hp);
}

}  // namespace orvalin::tls
