// Address.h: checks on addresses and on the Host and Origin of HTTP requests.
//
// Pure functions; any thread may call them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zelto::net {

// A port's digits: one to five of them, up to 65535 (0 included: a caller
// that listens takes it for "pick a free one"); null for anything else.
constexpr std::optional<uint16_t> ParsePort(std::string_view digits) {
  if (digits.empty() || digits.size() > 5) return std::nullopt;
  unsigned port = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    port = port * 10 + static_cast<unsigned>(c - '0');
  }
  if (port > 65535) return std::nullopt;
  return static_cast<uint16_t>(port);
}

// "host:port", "[v6]:port" or "host" (port defaultPort) split apart, for a
// client or a Host header. The host keeps its brackets off; null when the
// text is not of that form, the port is 0 or the host holds a space, a
// control character or any of "/@?#".
struct HostPort {
  std::string host;
  uint16_t port = 0;
};
std::optional<HostPort> ParseHostPort(std::string_view text, uint16_t defaultPort);

// True when a browser page of that Origin may open a WebSocket to this
// server: the Origin must be "http://" followed by exactly the Host header
// the browser sent (letter case aside), that Host must name this server's
// port (80 when it names none), and its host must
// be an IP literal or "localhost". A DNS name is refused because a page could
// otherwise rebind its own name to this machine and pass as same-origin.
bool IsOriginAllowed(std::string_view origin, std::string_view hostHeader, uint16_t serverPort);

// Where a client connects: the server's WebSocket endpoint.
struct WsUrl {
  std::string host;  // without brackets
  uint16_t port = 80;
  std::string target;      // path and query
  std::string hostHeader;  // host[:port] as it goes in the Host header
};
// Any way a user names a server, as the endpoint meant:
//   http://HOST[:PORT][/...]   the page's URL, as the host prints it: its
//                              endpoint, whatever the path (port 80 default)
//   ws://HOST[:PORT][/PATH]    PATH as given; none, or "/", is the endpoint
//   HOST[:PORT][/PATH]         as ws://, the port defaulting to kDefaultPort
//   PORT[/PATH]                a number alone: that port on 127.0.0.1
// A fragment is dropped. A host of digits and dots must be a whole dotted
// quad (the resolver would read "5810" or "1.2" as shorthand for another
// machine's address), and one in brackets an IPv6 address. Null, with *why
// (when why is not null), for anything else (wss:// and https:// included:
// the server speaks neither).
std::optional<WsUrl> ParseServerUrl(std::string_view url, std::string* why);

}  // namespace zelto::net
