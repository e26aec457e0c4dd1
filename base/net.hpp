// Socket helpers shared by the TCP dial, the SOCKS5 negotiation and the CONNECT exchange:
// an owned descriptor, error texts in the program's style, and reads and writes on a
// non-blocking socket that end early when a context ends.
#pragma once

#include <poll.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "base/context.hpp"
#include "base/error.hpp"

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

// The system's text for error number `e` in lower case ("connection refused"); "errno N" when
// the system has no text for it.
std::string errnoText(int e);

// "LOCAL->REMOTE" addresses of a connected TCP socket, e.g. "127.0.0.1:40000->127.0.0.1:18883".
std::string socketAddresses(int fd);

// "OP tcp LOCAL->REMOTE: OP: TEXT", e.g. "read tcp 127.0.0.1:40000->127.0.0.1:18883: read:
// connection reset by peer".
Error socketError(std::string_view op, int fd, int errnum);
// "OP tcp LOCAL->REMOTE: i/o timeout".
Error socketTimeout(std::string_view op, int fd);

// The error every read reports when the peer closed the connection before the data was whole.
const Error& eof();  // "EOF"

// ppoll() until `deadline` (none: no limit), to the nanosecond; descriptors below 0 are ignored.
// Returns ppoll's result.
int pollUntil(std::span<pollfd> fds, std::optional<Clock::time_point> deadline);

// Waits until `fd` reports one of `events` (POLLIN, POLLOUT) or an error, or `ctx` ends; then
// returns ctx.err(). Wakes on cancellation at once and on the deadline to the nanosecond.
Error waitFd(int fd, short events, const Context& ctx);

// Read exactly buf.size() bytes from / write all of buf to the non-blocking socket `fd`.
// A peer that closes first gives eof(); a socket failure gives socketError("read"/"write");
// a context that ends first gives its error.
Error readFull(int fd, std::span<std::uint8_t> buf, const Context& ctx);
Error writeAll(int fd, std::span<const std::uint8_t> buf, const Context& ctx);

// Opens a TCP connection to host:port within ctx (deadline and cancellation). An IP literal is
// used as it is, with no lookup; a name is looked up first. The socket is non-blocking and
// close-on-exec, with TCP_NODELAY and TCP keep-alive (first probe after 15 s idle, then every
// 15 s, 9 probes); a failure to set an option is ignored.
// Errors: "dial tcp HOST:PORT: connect: connection refused", "dial tcp HOST:PORT: i/o timeout"
// when the deadline passes, "dial tcp HOST:PORT: operation was canceled" on cancellation.
std::pair<Fd, Error> dialTcp(const Context& ctx, std::string_view host, std::uint16_t port);

// host:port with an IPv6 host in brackets.
std::string joinHostPort(std::string_view host, std::uint16_t port);

}  // namespace base
