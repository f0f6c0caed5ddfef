// Listen addresses: where a server accepts connections.
//
// Accepted forms: "8080" and ":8080" (every address of the machine, IPv6 and IPv4 where the
// system allows both on one socket), "127.0.0.1:8080", "localhost:8080" and "[::1]:8080". A host
// name is resolved when the server starts, not here. The port is 0..65535; 0 lets the system
// pick one (Server::Port() tells which). Pure functions, thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/base/result.h"

namespace http {

struct ListenAddress {
  std::string host;  // empty: every address; an IPv6 literal is kept without its brackets
  uint16_t port = 0;
};

// Parses `text`. Errors name the text and what is wrong with it ("listen address \"x:y\": the
// port \"y\" is not a number from 0 to 65535").
base::Result<ListenAddress> ParseListenAddress(std::string_view text);

// The text form: "8080" with no host, "127.0.0.1:8080", "[::1]:8080".
std::string FormatListenAddress(const ListenAddress& address);

}  // namespace http
