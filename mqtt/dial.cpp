/*
 * Settles the port first, so a malformed one fails before the proxy lookup or any connection, then
 * dials through the proxy if one applies and directly otherwise.
 */
#include "mqtt/dial.hpp"

#include <charconv>
#include <cstdint>

#include "mqtt/defaults.hpp"
#include "mqtt/socks/proxy.hpp"
#include "mqtt/socks/socks5.hpp"

namespace mqtt {

std::pair<base::Fd, base::Error> dialBroker(const base::Waiter& waiter, const base::Url& url) {
  std::uint32_t port = protocol::kDefaultPort;
  if (!url.port.empty()) {
    auto [ptr, ec] = std::from_chars(url.port.data(), url.port.data() + url.port.size(), port);
    // Parsing into 32 bits lets 70000 be read and then refused by range; the ptr check refuses
    // trailing text such as "1883x".
    if (ec != std::errc() || ptr != url.port.data() + url.port.size() || port == 0 || port > UINT16_MAX) {
      return {base::Fd(), base::Error("dial tcp " + url.hostPort() + ": invalid port")};
    }
  }
  // The environment's switch is read anew for every attempt.
  if (auto proxy = socks::proxyFor(url.host)) {
    // An unusable proxy fails the attempt instead of falling back to a direct connection.
    if (!proxy->unusable.empty()) return {base::Fd(), base::Error(proxy->unusable)};
    return socks::connect(waiter, *proxy, url.host, static_cast<std::uint16_t>(port),
                          defaults::kSocketOptions);
  }
  return base::dialTcp(waiter, url.host, static_cast<std::uint16_t>(port), defaults::kSocketOptions);
}

}  // namespace mqtt
