// The SOCKS5 client negotiation (CONNECT command, no authentication or user name and
// password): the byte-level pieces, the negotiation as a state machine made of them, and
// connect(), which drives that machine on a socket. The pieces and the machine are pure: bytes
// in, bytes or an error out, no I/O.
#pragma once

#include <cstdint>
#include <span>
#include <string>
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

// Dials the proxy (its socket with `options`) and negotiates a CONNECT to brokerHost:brokerPort,
// all waiting in `waiter` (or within a context): a cancellation ends it at once with the cancellation as the
// cause; a deadline that passes gives the i/o timeout of the read or write in progress. On success the
// returned socket is non-blocking and carries the broker's bytes. On failure the proxy socket is closed and
// the error reads "socks connect tcp PROXY->BROKER: " + cause, the cause wrapped. No error text shows the
// credentials.
[[nodiscard]] std::pair<base::Fd, base::Error> connect(const base::Waiter& waiter, const ProxySettings& proxy,
                                                       std::string_view brokerHost, std::uint16_t brokerPort,
                                                       const base::SocketOptions& options = {});

// The negotiation without I/O. It answers what to write next (output(), then written()) or,
// with nothing to write, how many more bytes of the proxy's answer it needs (wanted(); never
// more than the answer in progress holds, so no byte after the final reply is consumed), and
// is fed exactly those bytes or fewer. After an error it stays failed; done() once the CONNECT
// reply was whole and a success. The error texts are those of the pieces below.
class Negotiation {
 public:
  Negotiation(const ProxySettings& proxy, std::string_view brokerHost, std::uint16_t brokerPort);

  [[nodiscard]] std::span<const std::uint8_t> output() const { return std::span(out_).subspan(outStart_); }
  void written(std::size_t count);
  [[nodiscard]] std::size_t wanted() const;
  [[nodiscard]] base::Error feed(std::span<const std::uint8_t> bytes);

  bool done() const { return step_ == Step::kDone; }
  const base::Error& error() const { return error_; }

 private:
  enum class Step { kMethodSelection, kAuthStatus, kReply, kDone, kFailed };
  void queue(Bytes bytes);
  base::Error fail(base::Error e);
  base::Error onAnswer();
  base::Error sendRequest();

  ProxySettings proxy_;
  std::string brokerHost_;
  std::uint16_t brokerPort_;
  Step step_ = Step::kMethodSelection;
  Bytes out_;
  std::size_t outStart_ = 0;
  Bytes in_;
  std::size_t need_ = 2;  // the size in_ must reach for the step to go on
  base::Error error_;
};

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
