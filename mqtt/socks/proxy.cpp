#include "mqtt/socks/proxy.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "base/ascii.hpp"
#include "base/net.hpp"
#include "base/url.hpp"

namespace mqtt::socks {
namespace {

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return base::ascii::toLower(x) == base::ascii::toLower(y);
         });
}

// An IP address in its 16-byte form; IPv4 addresses (also written IPv4-mapped) are mapped.
struct Ip {
  std::array<std::uint8_t, 16> bytes{};
  bool v4 = false;
};

constexpr std::array<std::uint8_t, 12> kV4Prefix = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

std::optional<Ip> parseIp(std::string_view text) {
  if (text.empty() || text.size() > 64) return std::nullopt;
  std::string s(text);
  Ip ip;
  if (auto v4 = base::parseIpv4(text)) {
    std::copy(kV4Prefix.begin(), kV4Prefix.end(), ip.bytes.begin());
    std::copy(v4->begin(), v4->end(), ip.bytes.begin() + 12);
    ip.v4 = true;
    return ip;
  }
  if (::inet_pton(AF_INET6, s.c_str(), ip.bytes.data()) == 1) {
    ip.v4 = std::equal(kV4Prefix.begin(), kV4Prefix.end(), ip.bytes.begin());
    return ip;
  }
  return std::nullopt;
}

struct Network {
  Ip base;
  std::size_t bits = 0;  // prefix length within the address's own family (32 or 128 bits)
  bool v4Text = false;

  bool contains(const Ip& ip) const {
    // An IPv4 network holds IPv4 hosts only, an IPv6 network the other hosts only; a network
    // written in IPv4-mapped form ("::ffff:127.0.0.0/104") also holds the IPv4 hosts it maps.
    bool mappedForm = !v4Text && base.v4;
    if (ip.v4 != v4Text && !(ip.v4 && mappedForm)) return false;
    const std::size_t offset = v4Text ? 96 : 0;
    for (std::size_t i = 0; i < bits; ++i) {
      const std::size_t bit = offset + i;
      int mask = 0x80 >> (bit % 8);
      if ((ip.bytes[bit / 8] & mask) != (base.bytes[bit / 8] & mask)) return false;
    }
    return true;
  }
};

std::optional<Network> parseCidr(std::string_view text) {
  size_t slash = text.find('/');
  std::string_view addr = text.substr(0, slash), len = text.substr(slash + 1);
  if (len.empty() || len.size() > 3) return std::nullopt;
  if (!std::all_of(len.begin(), len.end(), base::ascii::isDigit)) return std::nullopt;
  Network net;
  auto ip = parseIp(addr);
  if (!ip) return std::nullopt;
  net.base = *ip;
  net.v4Text = addr.find(':') == std::string_view::npos;
  std::from_chars(len.data(), len.data() + len.size(), net.bits);  // at most three digits: no overflow
  if (net.bits > (net.v4Text ? 32 : 128)) return std::nullopt;
  return net;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && base::ascii::isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && base::ascii::isSpace(s.back())) s.remove_suffix(1);
  return s;
}

std::string_view dropTrailingDot(std::string_view s) {
  if (!s.empty() && s.back() == '.') s.remove_suffix(1);
  return s;
}

// The list taken apart into its four kinds of entry.
struct ExceptionList {
  std::vector<Network> networks;
  std::vector<Ip> addresses;
  std::vector<std::string_view> suffixes;  // ".example.com"; may be empty, matching every name
  std::vector<std::string_view> names;
};

// The suffixes and names are views into `list`, so the result must not outlive that text.
ExceptionList splitList(std::string_view list) {
  ExceptionList out;
  while (!list.empty()) {
    size_t comma = list.find(',');
    std::string_view entry = trim(list.substr(0, comma));
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    if (entry.empty()) continue;
    if (entry.find('/') != std::string_view::npos) {
      // An entry with a '/' that fails to parse is dropped, not tried as a name.
      if (auto net = parseCidr(entry)) out.networks.push_back(*net);
    } else if (auto ip = parseIp(entry)) {
      out.addresses.push_back(*ip);
    } else if (entry.substr(0, 2) == "*.") {
      // The dot stays: "*.example.com" is stored as ".example.com", while "*." shrinks to the
      // empty suffix.
      out.suffixes.push_back(dropTrailingDot(entry.substr(1)));
    } else {
      out.names.push_back(dropTrailingDot(entry));
    }
  }
  return out;
}

bool matchesSuffix(std::string_view suffix, std::string_view host) {
  if (suffix.empty()) return true;
  // ".example.com" matches "a.example.com" and the bare "example.com", but not "badexample.com",
  // since the dot takes part in the comparison.
  return host.ends_with(suffix) || host == suffix.substr(1);
}

// The port digits of a URL as a number in 1..65535, or the canonical decimal text of the port.
std::pair<std::uint16_t, std::string> parsePort(std::string_view digits) {
  while (digits.size() > 1 && digits.front() == '0') digits.remove_prefix(1);
  // Without leading zeros, more than five digits cannot be a valid port, and the length test keeps
  // atol from overflowing. "01080" gives {1080, ""}, "70000" gives {0, "70000"} and "0" gives {0,
  // "0"}.
  if (digits.size() <= 5) {
    long value = std::atol(std::string(digits).c_str());
    if (value >= 1 && value <= UINT16_MAX) return {static_cast<std::uint16_t>(value), {}};
  }
  return {0, std::string(digits)};
}

// Treats an empty variable as unset, so that an empty ALL_PROXY falls through to all_proxy.
std::optional<std::string> lookupNonEmpty(const EnvLookup& env, const char* name) {
  auto value = env(name);
  if (value && value->empty()) return std::nullopt;
  return value;
}

std::optional<std::string> processEnv(const char* name) {
  const char* value = std::getenv(name);  // NOLINT(concurrency-mt-unsafe): nothing sets the environment
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

constexpr const char* kUnescapedUserInfo =
    "invalid proxy url: user information holds an unescaped '#', '?' or '/'";
constexpr const char* kOpaqueForm = "invalid proxy url: opaque form";
constexpr const char* kEmptyHost = "invalid proxy url: empty host";

}  // namespace

std::string ProxySettings::address() const {
  if (badPort.empty()) return base::joinHostPort(host, port);
  return base::bracketHost(host) + ":" + badPort;
}

std::optional<ProxySettings> parseProxyUrl(std::string_view text) {
  auto unusable = [](const char* why) {
    ProxySettings proxy;
    proxy.unusable = why;
    return proxy;
  };
  size_t colon = text.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view scheme = text.substr(0, colon);
  if (!equalsIgnoreCase(scheme, "socks5") && !equalsIgnoreCase(scheme, "socks5h")) return std::nullopt;
  // Checked on the raw text, before parsing: a '#', '?' or '/' in a password ends the authority
  // early, and what is left before it may even parse as a host and port made of the credentials.
  std::string_view rest = text.substr(colon + 1);
  if (rest.starts_with("//")) {
    std::string_view afterSlashes = rest.substr(2);
    size_t end = afterSlashes.find_first_of("/?#");
    if (end != std::string_view::npos && afterSlashes.find('@', end) != std::string_view::npos)
      return unusable(kUnescapedUserInfo);
  }
  auto [url, err] = base::Url::parse(text);
  if (err) return std::nullopt;
  if (!url.opaque.empty()) return unusable(kOpaqueForm);
  if (url.host.empty()) return unusable(kEmptyHost);
  ProxySettings proxy;
  proxy.host = url.host;
  if (!url.port.empty()) {
    auto [port, bad] = parsePort(url.port);
    proxy.port = port;
    proxy.badPort = std::move(bad);
  }
  if (url.user) {
    proxy.username = url.user->name;
    proxy.password = url.user->password.value_or("");
  }
  return proxy;
}

bool noProxyMatches(std::string_view list, std::string_view host) {
  ExceptionList entries = splitList(list);
  // An IP host is compared with networks and addresses only, so even the suffix that matches every
  // name does not exempt it.
  if (auto ip = parseIp(host)) {
    for (const auto& net : entries.networks) {
      if (net.contains(*ip)) return true;
    }
    for (const auto& addr : entries.addresses) {
      if (addr.bytes == ip->bytes) return true;
    }
    return false;
  }
  for (auto suffix : entries.suffixes) {
    if (matchesSuffix(suffix, host)) return true;
  }
  return std::find(entries.names.begin(), entries.names.end(), host) != entries.names.end();
}

ProxyEnvironment readProxyEnvironment(const EnvLookup& env) {
  ProxyEnvironment out;
  auto url = lookupNonEmpty(env, "ALL_PROXY");
  if (!url) url = env("all_proxy");
  out.proxyUrl = url.value_or("");
  auto list = lookupNonEmpty(env, "NO_PROXY");
  if (!list) list = env("no_proxy");
  out.noProxy = list.value_or("");
  return out;
}

std::optional<ProxySettings> chooseRoute(std::string_view allProxySwitch, const ProxyEnvironment& kept,
                                         std::string_view brokerHost) {
  if (allProxySwitch.empty()) return std::nullopt;
  auto proxy = parseProxyUrl(kept.proxyUrl);
  if (!proxy) return std::nullopt;
  // Tested after the URL but before its settings are used, so a listed host goes direct even when
  // the proxy is marked unusable.
  if (!kept.noProxy.empty() && noProxyMatches(kept.noProxy, brokerHost)) return std::nullopt;
  return proxy;
}

std::optional<ProxySettings> routeFromEnvironment(const EnvLookup& env, std::string_view brokerHost) {
  return chooseRoute(env("all_proxy").value_or(""), readProxyEnvironment(env), brokerHost);
}

std::optional<ProxySettings> proxyFor(std::string_view brokerHost) {
  std::string allProxy = processEnv("all_proxy").value_or("");
  // Returns before the snapshot is taken: calls made while all_proxy is empty do not freeze the
  // other variables. call_once makes concurrent first callers wait until `kept` is filled, and it
  // is only read after that.
  if (allProxy.empty()) return std::nullopt;
  static std::once_flag once;
  static ProxyEnvironment kept;
  std::call_once(once, [] { kept = readProxyEnvironment(processEnv); });
  return chooseRoute(allProxy, kept, brokerHost);
}

}  // namespace mqtt::socks
