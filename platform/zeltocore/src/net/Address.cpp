// Address.cpp: address, Host and Origin checks.
#include "net/Address.h"

#include <arpa/inet.h>

#include <cstring>

#include "zelto/server.h"

namespace zelto {

// Parses and checks host addresses as text, without any name lookup. ParseHostPort splits an
// authority into host and port; IsOriginAllowed uses it to check a request's Host header, and
// ParseServerUrl uses it to build a connection target from what a user typed. IsLoopbackAddress
// stands apart and accepts "localhost" and numeric loopback addresses, with or without brackets.
bool IsLoopbackAddress(const std::string& address) {
  std::string a = address;
  if (a.size() >= 2 && a.front() == '[' && a.back() == ']') a = a.substr(1, a.size() - 2);
  for (char& c : a) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  if (a == "localhost") return true;
  in_addr v4{};
  if (inet_pton(AF_INET, a.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (inet_pton(AF_INET6, a.c_str(), &v6) == 1) {
    static const unsigned char kLoopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    static const unsigned char kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::memcmp(v6.s6_addr, kLoopback, 16) == 0) return true;
    return std::memcmp(v6.s6_addr, kMappedPrefix, 12) == 0 && v6.s6_addr[12] == 127;
  }
  return false;
}

}  // namespace zelto

namespace zelto::net {

namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return out;
}

bool IsIpLiteral(const std::string& host) {
  in_addr v4{};
  in6_addr v6{};
  return inet_pton(AF_INET, host.c_str(), &v4) == 1 || inet_pton(AF_INET6, host.c_str(), &v6) == 1;
}

bool AllDigits(std::string_view s) {
  return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
}

// Why a host may not go to the resolver, or nothing. The resolver reads a
// number it is given as an IPv4 address in shorthand ("5810" is 0.0.22.178,
// "1.2" is 1.0.0.2, "0x7f.1" and "0127.0.0.1" in hex and octal): a mistyped
// port or address would connect to another machine. Only a whole dotted quad
// is taken as an address; a DNS name never is all digits and dots.
std::optional<std::string> NumericHostProblem(const std::string& host, bool bracketed) {
  in_addr v4{};
  in6_addr v6{};
  if (bracketed) {
    if (inet_pton(AF_INET6, host.c_str(), &v6) == 1) return std::nullopt;
    return "\"[" + host + "]\" is not an IPv6 address";
  }
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return std::nullopt;
  if (AllDigits(host))
    return "\"" + host + "\" is a number, not a host; a port on this machine is written alone (" + host + ")";
  if (host.find_first_not_of("0123456789.") == std::string::npos || inet_aton(host.c_str(), &v4) != 0)
    return "\"" + host + "\" is not a whole IPv4 address (four numbers 0 to 255, as 127.0.0.1)";
  return std::nullopt;
}

// The host and the port's text of "host:port", "[host]:port" or "host". A
// host in brackets ends at the bracket; else at the first colon, or at the
// last one when colonsInHost (a bare IPv6 address may then hold colons).
struct HostPortText {
  std::string_view host;
  std::optional<std::string_view> port;  // none when no colon follows the host
};
std::optional<HostPortText> SplitHostPort(std::string_view text, bool colonsInHost) {
  HostPortText out;
  std::string_view rest;
  if (!text.empty() && text.front() == '[') {
    const size_t close = text.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    out.host = text.substr(1, close - 1);
    rest = text.substr(close + 1);
    if (!rest.empty() && rest.front() != ':') return std::nullopt;
  } else {
    const size_t colon = colonsInHost ? text.rfind(':') : text.find(':');
    out.host = text.substr(0, colon);
    rest = colon == std::string_view::npos ? std::string_view() : text.substr(colon);
  }
  if (!rest.empty()) out.port = rest.substr(1);
  return out;
}

}  // namespace

std::optional<HostPort> ParseHostPort(std::string_view text, uint16_t defaultPort) {
  const std::optional<HostPortText> split = SplitHostPort(text, /*colonsInHost=*/false);
  if (!split || split->host.empty()) return std::nullopt;
  for (char c : split->host) {
    auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u == 0x7F || c == '/' || c == '@' || c == '?' || c == '#') return std::nullopt;
  }
  HostPort hp;
  hp.host = std::string(split->host);
  if (!split->port) {
    hp.port = defaultPort;
    return hp;
  }
  const std::optional<uint16_t> port = ParsePort(*split->port);
  if (!port || *port == 0) return std::nullopt;
  hp.port = *port;
  return hp;
}

bool IsOriginAllowed(std::string_view origin, std::string_view hostHeader, uint16_t serverPort) {
  constexpr std::string_view kScheme = "http://";
  std::string o = Lower(origin);
  std::string h = Lower(hostHeader);
  if (o.compare(0, kScheme.size(), kScheme) != 0) return false;
  if (o.substr(kScheme.size()) != h) return false;
  auto hp = ParseHostPort(h, 80);
  if (!hp || hp->port != serverPort) return false;
  // Other names fail even when both headers agree, because a foreign name can be made to resolve
  // to this server (DNS rebinding).
  return hp->host == "localhost" || IsIpLiteral(hp->host);
}

std::optional<WsUrl> ParseServerUrl(std::string_view url, std::string* why) {
  auto fail = [why](std::string text) {
    if (why) *why = std::move(text);
    return std::nullopt;
  };
  const size_t hash = url.find('#');
  if (hash != std::string_view::npos) url = url.substr(0, hash);
  std::string scheme;
  const size_t sep = url.find("://");
  if (sep != std::string_view::npos) {
    scheme = Lower(url.substr(0, sep));
    url.remove_prefix(sep + 3);
  }
  if (scheme == "wss" || scheme == "https")
    return fail("the server speaks plain ws:// and http:// only, not " + scheme + "://");
  if (!scheme.empty() && scheme != "ws" && scheme != "http")
    return fail("expected http://HOST:PORT/, ws://HOST:PORT" + std::string(kWebSocketPath) + " or HOST:PORT");
  const size_t slash = url.find_first_of("/?");
  std::string_view authority = url.substr(0, slash);
  // A number alone is a port on this machine, never a host.
  std::string loopback;
  if (scheme.empty() && AllDigits(authority)) {
    const std::optional<uint16_t> port = ParsePort(authority);
    if (!port || *port == 0) return fail("bad port \"" + std::string(authority) + "\" (1 to 65535)");
    loopback = "127.0.0.1:" + std::to_string(*port);
    authority = loopback;
  }
  auto hp = ParseHostPort(authority, scheme.empty() ? kDefaultPort : 80);
  if (!hp) return fail("bad host or port \"" + std::string(authority) + "\"");
  if (auto problem = NumericHostProblem(hp->host, authority.front() == '[')) return fail(*problem);
  WsUrl u;
  u.host = hp->host;
  u.port = hp->port;
  // Without a scheme the port is the server's default, which the Host header
  // must then name.
  const size_t hostEnd = authority.front() == '[' ? authority.find(']') : 0;
  u.hostHeader = std::string(authority);
  if (scheme.empty() && authority.find(':', hostEnd) == std::string_view::npos)
    u.hostHeader += ":" + std::to_string(u.port);
  const std::string_view path = slash == std::string_view::npos ? std::string_view() : url.substr(slash);
  // The page's address is never the endpoint itself; a ws:// path is taken at
  // its word, so that a wrong one gets the server's answer naming the right one.
  if (scheme == "http" || path.empty() || path == "/")
    u.target = kWebSocketPath;
  else
    u.target = path.front() == '?' ? kWebSocketPath + std::string(path) : std::string(path);
  return u;
}

}  // namespace zelto::net

namespace zelto {

bool ParseListenAddress(std::string_view text, std::string* address, uint16_t* port) {
  const std::optional<net::HostPortText> split = net::SplitHostPort(text, /*colonsInHost=*/true);
  if (!split || !split->port) return false;
  const std::optional<uint16_t> parsed = net::ParsePort(*split->port);
  if (!parsed) return false;
  *address = split->host.empty() ? "127.0.0.1" : std::string(split->host);
  *port = *parsed;
  return true;
}

}  // namespace zelto
