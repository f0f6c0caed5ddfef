/*
 * Converts listen addresses between text and ListenAddress. ParseListenAddress separates host and
 * port by the form of the text, checks the host's characters and leaves the number to ParsePort;
 * FormatListenAddress writes the result back, with brackets where the host holds a colon.
 */
#include "platform/http/address.h"

#include <charconv>

#include "platform/base/format.h"

namespace http {
namespace {

base::Result<uint16_t> ParsePort(std::string_view whole, std::string_view port) {
  unsigned value = 0;
  const char* end = port.data() + port.size();
  auto [at, ec] = std::from_chars(port.data(), end, value);
  // from_chars stops at the first character that is not a digit, so at != end refuses "80x"; an
  // unsigned target also refuses a sign. The length limit turns away padded forms such as
  // "000080".
  if (port.empty() || port.size() > 5 || ec != std::errc() || at != end || value > 65535) {
    return base::Errorf("listen address %q: the port %q is not a number from 0 to 65535", whole, port);
  }
  return static_cast<uint16_t>(value);
}

// A host name or an IPv4 literal: letters, digits, '-', '.', '_'.
bool PlainHost(std::string_view host) {
  for (char c : host) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '.' || c == '_';
    if (!ok) return false;
  }
  return !host.empty() && host.size() <= 253;
}

bool Ipv6Literal(std::string_view host) {
  for (char c : host) {
    const bool ok = (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || (c >= '0' && c <= '9') || c == ':' ||
                    c == '.' || c == '%';
    if (!ok) return false;
  }
  return host.find(':') != std::string_view::npos && host.size() <= 64;
}

}  // namespace

base::Result<ListenAddress> ParseListenAddress(std::string_view text) {
  if (text.empty()) return base::Errorf("listen address is empty; want a port, \":port\" or \"host:port\"");
  ListenAddress out;
  std::string_view port = text;
  if (text.front() == '[') {
    const size_t close = text.find(']');
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') {
      return base::Errorf("listen address %q: want \"[IPv6]:port\"", text);
    }
    // For "[::1]:8080" close is 4: the host is the 3 characters from 1, and the port starts at 6.
    out.host = std::string(text.substr(1, close - 1));
    if (!Ipv6Literal(out.host)) return base::Errorf("listen address %q: %q is not an IPv6 address", text, out.host);
    port = text.substr(close + 2);
  } else if (const size_t colon = text.rfind(':'); colon != std::string_view::npos) {
    const std::string_view host = text.substr(0, colon);
    // The split is at the last colon, so a colon left in the host means an unbracketed IPv6
    // address, whose last group could be mistaken for a port.
    if (host.find(':') != std::string_view::npos) {
      return base::Errorf("listen address %q: an IPv6 address goes in brackets, as \"[::1]:8080\"", text);
    }
    // An empty host, as in ":8080", passes and stands for every address.
    if (!host.empty() && !PlainHost(host)) return base::Errorf("listen address %q: %q is not a host name", text, host);
    out.host = std::string(host);
    port = text.substr(colon + 1);
  }
  auto parsed = ParsePort(text, port);
  if (!parsed.ok()) return parsed.error();
  out.port = *parsed;
  return out;
}

std::string FormatListenAddress(const ListenAddress& address) {
  const std::string port = std::to_string(address.port);
  if (address.host.empty()) return port;
  if (address.host.find(':') != std::string::npos) return "[" + address.host + "]:" + port;
  return address.host + ":" + port;
}

}  // namespace http
