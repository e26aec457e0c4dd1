// The proxy route: whether a connection attempt goes through a SOCKS5 proxy, and which one.
//
// all_proxy switches the route and is read at every attempt; only the lower-case name does.
// On the route, the proxy URL is ALL_PROXY when non-empty, else all_proxy, and the exception
// list is NO_PROXY when non-empty, else no_proxy. proxyFor() reads those two once, at the
// first proxied call, and keeps them for the life of the process.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace mqtt::socks {

// The port of a socks5:// or socks5h:// URL that names none.
inline constexpr std::uint16_t kDefaultPort = 1080;

struct ProxySettings {
  std::string host;  // without brackets
  std::uint16_t port = kDefaultPort;
  // Present when the URL carries user information; then the greeting offers user name and
  // password authentication. password is empty, not absent, when the URL gives none.
  std::optional<std::string> username;
  std::optional<std::string> password;
  // The decimal port of a URL whose port is outside 1..65535, else empty. Such a proxy is still
  // the route; connecting through it fails with "port number out of range N".
  std::string badPort;
  // Non-empty for a socks5/socks5h URL that names a proxy which cannot be used: the clear
  // reason, never a part of the user information. Such a proxy is still the route; every
  // attempt through it fails at once with this text.
  std::string unusable;

  // "host:port" with an IPv6 host in brackets, for error texts. Never shows the credentials.
  std::string address() const;
};

// The settings of a socks5:// or socks5h:// URL (scheme case-insensitive, kDefaultPort when none,
// user information percent-decoded); nullopt for any other URL and for one that does not parse,
// which means a direct connection. A socks5/socks5h URL with an empty host, in opaque form
// ("socks5:host:port") or with an '@' after the end of its authority (user information holding
// an unescaped '#', '?' or '/') gives settings with only `unusable` set. A path, query or
// fragment after a well-formed authority is ignored.
[[nodiscard]] std::optional<ProxySettings> parseProxyUrl(std::string_view url);

// True when the comma-separated exception list `list` matches `host`: CIDR networks and
// exact addresses for an IP literal host, "*.domain" suffixes and exact names for a name.
[[nodiscard]] bool noProxyMatches(std::string_view list, std::string_view host);

// Looks up one environment variable; nullopt when unset.
using EnvLookup = std::function<std::optional<std::string>(const char* name)>;

// The values the route needs beside the switch, read from the environment.
struct ProxyEnvironment {
  std::string proxyUrl;  // ALL_PROXY, else all_proxy
  std::string noProxy;   // NO_PROXY, else no_proxy
};
[[nodiscard]] ProxyEnvironment readProxyEnvironment(const EnvLookup& env);

// The route for one attempt, given the switch (all_proxy) and the kept values: nullopt means
// direct. Pure; no environment access.
[[nodiscard]] std::optional<ProxySettings> chooseRoute(std::string_view allProxySwitch,
                                                       const ProxyEnvironment& kept,
                                                       std::string_view brokerHost);

// The whole rule over `env`, read at once: what the first attempt of a process would do.
[[nodiscard]] std::optional<ProxySettings> routeFromEnvironment(const EnvLookup& env,
                                                                std::string_view brokerHost);

// The process's route for one attempt to brokerHost. Thread-safe.
[[nodiscard]] std::optional<ProxySettings> proxyFor(std::string_view brokerHost);

}  // namespace mqtt::socks
