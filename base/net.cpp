/*
 * Opens TCP connections and moves bytes over them with non-blocking sockets, turning each failure
 * into an error text. dialTcp turns the host into socket addresses, tries them in order and hands
 * the first connected descriptor to the caller as an Fd. readFull and writeAll then work on the
 * raw descriptor: they try the system call first and go to the Waiter only when the socket isn't
 * ready, so the waiter's context bounds the blocking. A caller that wants both addresses in later
 * errors takes socketAddresses while the connection still stands and passes the text along.
 */
#include "base/net.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <vector>

#include "base/ascii.hpp"
#include "base/resolver.hpp"

namespace base {

Fd& Fd::operator=(Fd&& other) noexcept {
  // release() empties `other` before reset() closes the descriptor held here, so the moved one has
  // a single owner throughout.
  if (this != &other) reset(other.release());
  return *this;
}

int Fd::release() {
  int fd = fd_;
  fd_ = -1;
  return fd;
}

// The old descriptor is closed before the new one is stored, so `fd` must not be the one already
// held.
void Fd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

std::string errnoText(int e) {
  char buf[128];
  // This variant may return a pointer to a constant string and leave `buf` untouched, so only
  // `text` is read.
  const char* text = ::strerror_r(e, buf, sizeof buf);  // GNU variant
  std::string out = text ? text : "";
  // Tested before lower-casing, because the match is on the capital "U".
  if (out.empty() || out.rfind("Unknown error", 0) == 0) return "errno " + std::to_string(e);
  std::transform(out.begin(), out.end(), out.begin(), ascii::toLower);
  return out;
}

namespace {

std::string addressText(const sockaddr_storage& ss) {
  char host[INET6_ADDRSTRLEN] = "";
  if (ss.ss_family == AF_INET) {  // by hand: inet_ntop would format it through sprintf
    const auto& sin = reinterpret_cast<const sockaddr_in&>(ss);
    // The address is stored in network byte order, so bytes[0] is the leftmost number on any
    // machine.
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(&sin.sin_addr);
    char* p = host;
    for (int i = 0; i < 4; ++i) {
      if (i > 0) *p++ = '.';
      p = std::to_chars(p, host + sizeof host, bytes[i]).ptr;
    }
    // No terminating null was written after the last number, so `p` marks the end of the text.
    return joinHostPort(std::string_view(host, p), ntohs(sin.sin_port));
  }
  if (ss.ss_family == AF_INET6) {
    const auto& sin6 = reinterpret_cast<const sockaddr_in6&>(ss);
    ::inet_ntop(AF_INET6, &sin6.sin6_addr, host, sizeof host);
    return joinHostPort(host, ntohs(sin6.sin6_port));
  }
  return "";
}

std::string opPrefix(std::string_view op, int fd, std::string_view addresses) {
  std::string out(op);
  out.append(" tcp ").append(addresses.empty() ? socketAddresses(fd) : std::string(addresses)).append(": ");
  return out;
}

}  // namespace

std::optional<std::array<std::uint8_t, 4>> parseIpv4(std::string_view text) {
  std::array<std::uint8_t, 4> out{};
  const char* p = text.data();
  const char* const end = p + text.size();
  for (size_t i = 0; i < out.size(); ++i) {
    if (i > 0 && (p == end || *p++ != '.')) return std::nullopt;
    if (p == end || !ascii::isDigit(*p) || (*p == '0' && p + 1 != end && ascii::isDigit(p[1])))
      return std::nullopt;  // a number must start here, and "0" alone may start with a zero
    unsigned value = 0;
    // Takes at most three digits, so `value` cannot overflow. "256" fails the range check; "1234"
    // stops after "123" and fails because the next character is still a digit.
    const auto [next, ec] = std::from_chars(p, std::min(p + 3, end), value);
    if (ec != std::errc() || value > 255 || (next != end && ascii::isDigit(*next))) return std::nullopt;
    out[i] = static_cast<std::uint8_t>(value);
    p = next;
  }
  if (p != end) return std::nullopt;
  return out;
}

std::string socketAddresses(int fd) {
  sockaddr_storage local{}, remote{};
  socklen_t len = sizeof local;
  std::string out;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) == 0) out = addressText(local);
  // getsockname has overwritten `len` with the size of the local address, so it must be set again.
  len = sizeof remote;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&remote), &len) == 0) {
    out.append("->").append(addressText(remote));
  }
  return out;
}

Error socketError(std::string_view op, int fd, int errnum, std::string_view addresses) {
  std::string text = opPrefix(op, fd, addresses);
  text.append(op).append(": ").append(errnoText(errnum));
  return Error(std::move(text));
}

Error socketTimeout(std::string_view op, int fd, std::string_view addresses) {
  return Error(opPrefix(op, fd, addresses) + "i/o timeout");
}

const Error& eof() {
  static const Error kEof("EOF");
  return kEof;
}

Error readFull(int fd, std::span<std::uint8_t> buf, const Waiter& waiter, std::string_view addresses) {
  size_t got = 0;
  while (got < buf.size()) {
    ssize_t n = ::recv(fd, buf.data() + got, buf.size() - got, 0);
    if (n > 0) {
      got += static_cast<size_t>(n);
      continue;
    }
    // Also the result when the peer closes partway; the bytes received so far stay in `buf`, but
    // their number isn't reported.
    if (n == 0) return eof();
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return socketError("read", fd, errno, addresses);
    if (Error e = waiter.wait(fd, POLLIN)) return e;
  }
  return {};
}

Error writeAll(int fd, std::span<const std::uint8_t> buf, const Waiter& waiter, std::string_view addresses) {
  size_t sent = 0;
  while (sent < buf.size()) {
    // With MSG_NOSIGNAL a write to a closed connection fails with EPIPE instead of raising
    // SIGPIPE, which by default ends the process.
    ssize_t n = ::send(fd, buf.data() + sent, buf.size() - sent, MSG_NOSIGNAL);
    if (n >= 0) {
      sent += static_cast<size_t>(n);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return socketError("write", fd, errno, addresses);
    if (Error e = waiter.wait(fd, POLLOUT)) return e;
  }
  return {};
}

namespace {

void setIntOption(int fd, int level, int name, int value) {
  // Zero means "leave the system's default", so noDelay = false never switches TCP_NODELAY off
  // explicitly.
  if (value > 0) ::setsockopt(fd, level, name, &value, sizeof value);
}

int wholeSeconds(std::chrono::seconds s) { return static_cast<int>(s.count()); }

void setSocketOptions(int fd, const SocketOptions& options) {
  setIntOption(fd, IPPROTO_TCP, TCP_NODELAY, options.noDelay ? 1 : 0);
  if (options.keepAliveIdle.count() <= 0) return;
  setIntOption(fd, SOL_SOCKET, SO_KEEPALIVE, 1);
  setIntOption(fd, IPPROTO_TCP, TCP_KEEPIDLE, wholeSeconds(options.keepAliveIdle));
  setIntOption(fd, IPPROTO_TCP, TCP_KEEPINTVL, wholeSeconds(options.keepAliveInterval));
  setIntOption(fd, IPPROTO_TCP, TCP_KEEPCNT, options.keepAliveCount);
}

// How a dial step that a wait ended reports it: "i/o timeout" at the deadline, "operation was
// canceled" on cancellation, any other error as it is.
Error dialCause(const Error& e) {
  if (e.is(deadlineExceeded())) return Error("i/o timeout");
  if (e.is(canceled())) return Error("operation was canceled");
  return e;
}

// Addresses for host:port: the literal itself, or the results of a lookup in `waiter`.
std::pair<std::vector<sockaddr_storage>, Error> resolve(const Waiter& waiter, std::string_view host,
                                                        std::uint16_t port) {
  std::string h(host);
  sockaddr_storage ss{};
  auto* sin = reinterpret_cast<sockaddr_in*>(&ss);
  auto* sin6 = reinterpret_cast<sockaddr_in6*>(&ss);
  if (auto v4 = parseIpv4(host)) {
    // parseIpv4 gives the bytes in network order already; only the port needs converting.
    std::memcpy(&sin->sin_addr, v4->data(), v4->size());
    sin->sin_family = AF_INET;
    sin->sin_port = htons(port);
    return {{ss}, {}};
  }
  if (::inet_pton(AF_INET6, h.c_str(), &sin6->sin6_addr) == 1) {
    sin6->sin6_family = AF_INET6;
    sin6->sin6_port = htons(port);
    return {{ss}, {}};
  }
  auto [addrs, err] = lookupHost(waiter, h, port);
  if (!err) return {std::move(addrs), Error()};
  // This text carries its own "dial tcp" prefix, so dialTcp returns it unchanged.
  return {{}, Error::wrap("dial tcp: lookup " + h + ": ", dialCause(err))};
}

}  // namespace

std::string bracketHost(std::string_view host) {
  // The host must come without brackets: "::1" becomes "[::1]", but "[::1]" would be bracketed
  // twice.
  if (host.find(':') == std::string_view::npos) return std::string(host);
  std::string out = "[";
  out.append(host).append("]");
  return out;
}

std::string joinHostPort(std::string_view host, std::uint16_t port) {
  return bracketHost(host) + ":" + std::to_string(port);
}

std::pair<Fd, Error> dialTcp(const Waiter& waiter, std::string_view host, std::uint16_t port,
                             const SocketOptions& options) {
  const std::string prefix = "dial tcp " + joinHostPort(host, port) + ": ";
  auto ctxError = [&](const Error& e) { return Error::wrap(prefix, dialCause(e)); };
  // A context that has already ended stops the dial before any lookup or socket.
  if (Error e = waiter.err()) return {Fd(), ctxError(e)};
  auto [addrs, err] = resolve(waiter, host, port);
  if (err) return {Fd(), err};

  Error last;
  for (const auto& addr : addrs) {
    // Each address gets a fresh socket, which closes at the end of its round unless it is
    // returned.
    Fd fd(::socket(addr.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!fd) {
      // Saved at once, since building the text may change errno.
      const int e = errno;
      std::string text = prefix + "socket: " + errnoText(e);
      if (e == EMFILE || e == ENFILE) return {Fd(), Error::withPayload(std::move(text), OutOfDescriptors{})};
      return {Fd(), Error(std::move(text))};
    }
    // Set before connect, so that nothing stands between the connection and its first write;
    // the options carry over to the established connection.
    setSocketOptions(fd.get(), options);
    socklen_t len = addr.ss_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
    int rc = ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), len);
    int connectErr = rc == 0 ? 0 : errno;
    if (connectErr == EINPROGRESS) {
      // A wait that fails ends the whole dial, not just this address, because all attempts share
      // one context.
      if (Error e = waiter.wait(fd.get(), POLLOUT)) return {Fd(), ctxError(e)};
      // Writable means only that the attempt is over. SO_ERROR replaces EINPROGRESS in connectErr
      // with the outcome: 0 when connected, or for example ECONNREFUSED.
      socklen_t elen = sizeof connectErr;
      ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &connectErr, &elen);
    }
    if (connectErr == 0) return {std::move(fd), Error()};
    // A refused address leads on to the next; if none connects, only the last failure is reported.
    last = Error(prefix + "connect: " + errnoText(connectErr));
  }
  return {Fd(), last};
}

}  // namespace base
