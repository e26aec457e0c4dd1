// The SOCKS5 client negotiation (CONNECT command, no authentication or user name and
// password) and the byte-level pieces it is made of. The pieces are pure: bytes in, bytes or an
// error out, no I/O; connect() strings them together on a socket.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/net.hpp"
#include "base/wait.hpp"
#include "mqtt/socks/proxy.hpp"

namespace mqtt::socks {

using Bytes = std::vector<std::uint8_t>;

// Dials the proxy and negotiates a CONNECT to brokerHost:brokerPort, all waiting in `waiter`
// (or within a context): a
// cancellation ends it at once with the cancellation as the cause; a deadline that passes
// gives the i/o timeout of the read or write in progress. On success the returned socket is
// non-blocking and carries the broker's bytes. On failure the proxy socket is closed and the
// error reads "socks connect tcp PROXY->BROKER: " + cause, the cause wrapped. No error text
// shows the credentials.
[[nodiscard]] std::pair<base::Fd, base::Error> connect(const base::Waiter& waiter, const ProxySettings& proxy,
                                                       std::string_view brokerHost, std::uint16_t brokerPort);

// 05 01 00 without credentials, 05 02 00 02 with them.
[[nodiscard]] Bytes greeting(bool withCredentials);

// The method the proxy chose, from its two-byte answer to the greeting.
[[nodiscard]] std::pair<std::uint8_t, base::Error> parseMethodSelection(std::span<const std::uint8_t> reply,
                                                                        bool withCredentials);

// 01 ulen user plen password; "invalid username/password" unless 1..255 and 0..255 bytes.
[[nodiscard]] std::pair<Bytes, base::Error> authRequest(std::string_view username, std::string_view password);

// Checks the two-byte answer to the user name and password request.
[[nodiscard]] base::Error parseAuthStatus(std::span<const std::uint8_t> reply);

// 05 01 00 ATYP ADDR PORT for host:port; an IP literal is sent as an address, anything else as
// a name ("FQDN too long" above 255 bytes).
[[nodiscard]] std::pair<Bytes, base::Error> connectRequest(std::string_view host, std::uint16_t port);

// The size of the whole CONNECT reply as far as its first bytes tell: 4 until the header is
// there, the header plus the name length byte for a name until that byte is there, then the
// full size. An error for a header that is not a success.
[[nodiscard]] std::pair<std::size_t, base::Error> replySize(std::span<const std::uint8_t> head);

// The text of a reply code: "general SOCKS server failure", ..., "unknown code: N".
[[nodiscard]] std::string replyCodeText(std::uint8_t code);

}  // namespace mqtt::socks
