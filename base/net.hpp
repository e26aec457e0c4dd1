// Socket helpers shared by the TCP dial, the SOCKS5 negotiation and the CONNECT exchange:
// an owned descriptor, error texts in the program's style, and reads and writes on a
// non-blocking socket that end early when a context ends.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/wait.hpp"

namespace base {

// An owned file descriptor, closed exactly once, by its destructor or reset().
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(other.release()) {}
  Fd& operator=(Fd&& other) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release();
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

// The payload of an error that a lack of descriptors caused (EMFILE, ENFILE): closing one of
// the caller's own may cure it.
struct OutOfDescriptors {};

// The system's text for error number `e` in lower case ("connection refused"); "errno N" when
// the system has no text for it.
std::string errnoText(int e);

// The four bytes of a dotted-quad IPv4 address ("127.0.0.1": four decimal numbers up to 255, no
// leading zeros), exactly what inet_pton(AF_INET) takes; read here because that function pulls in
// resolver code that an idle program would otherwise map for this alone.
std::optional<std::array<std::uint8_t, 4>> parseIpv4(std::string_view text);

// "LOCAL->REMOTE" addresses of a connected TCP socket, e.g. "127.0.0.1:40000->127.0.0.1:18883".
std::string socketAddresses(int fd);

// "OP tcp LOCAL->REMOTE: OP: TEXT", e.g. "read tcp 127.0.0.1:40000->127.0.0.1:18883: read:
// connection reset by peer".
//
// `addresses` are those socketAddresses() gave when the connection was made, since a socket
// that was reset has no remote address any more; empty: taken from `fd` now.
Error socketError(std::string_view op, int fd, int errnum, std::string_view addresses = {});
// "OP tcp LOCAL->REMOTE: i/o timeout".
Error socketTimeout(std::string_view op, int fd, std::string_view addresses = {});

// The error every read reports when the peer closed the connection before the data was whole.
const Error& eof();  // "EOF"

// Read exactly buf.size() bytes from / write all of buf to the non-blocking socket `fd`,
// waiting in `waiter` (or a context: bounded by it alone). A peer that closes first gives eof();
// a socket failure gives socketError("read"/"write") with `addresses`; a wait that ends first
// gives its error.
Error readFull(int fd, std::span<std::uint8_t> buf, const Waiter& waiter, std::string_view addresses = {});
Error writeAll(int fd, std::span<const std::uint8_t> buf, const Waiter& waiter,
               std::string_view addresses = {});

// The options a TCP socket gets before it connects; each left at its zero value is not set.
struct SocketOptions {
  bool noDelay = false;  // TCP_NODELAY
  // TCP keep-alive, on when keepAliveIdle is above 0: the first probe after that much idle time,
  // then one every keepAliveInterval, the connection given up after keepAliveCount unanswered.
  std::chrono::seconds keepAliveIdle{0};
  std::chrono::seconds keepAliveInterval{0};
  int keepAliveCount = 0;
};

// Opens a TCP connection to host:port within the waiter's context (deadline and cancellation). An IP literal
// is used as it is, with no lookup; a name is looked up first (base::lookupHost, which the same deadline and
// cancellation end). The socket is non-blocking and close-on-exec, with `options` set before the connect; a
// failure to set an option is ignored. Errors: "dial tcp HOST:PORT: connect: connection refused", "dial tcp
// HOST:PORT: i/o timeout" when the deadline passes, "dial tcp HOST:PORT: operation was canceled" on
// cancellation, "dial tcp HOST:PORT: socket: too many open files";
// for the lookup "dial tcp: lookup HOST: no such host" (or the resolver's text), "... : i/o timeout" and
// "... : operation was canceled".
std::pair<Fd, Error> dialTcp(const Waiter& waiter, std::string_view host, std::uint16_t port,
                             const SocketOptions& options = {});

// `host` as it goes before ":port": in brackets when it holds a ':' (an IPv6 address, with its
// zone as given), as it is otherwise.
std::string bracketHost(std::string_view host);

// host:port with an IPv6 host in brackets.
std::string joinHostPort(std::string_view host, std::uint16_t port);

}  // namespace base
