// The SOCKS5 negotiation against a real SOCKS5 server (Debian's microsocks), started by the
// test on 127.0.0.1 inside the test's private network namespace, in front of an echo listener.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "mqtt/socks/socks5.hpp"
#include "support/microsocks.hpp"

namespace mqtt::socks {
namespace {

// A free port on 127.0.0.1 at the time of the call.
std::uint16_t freePort() {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  // The port stays 0, so the kernel picks an unused one at bind and getsockname reads it back.
  // Once the socket is closed, nothing reserves that port any longer.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(s, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
      ::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    ADD_FAILURE() << "no free port: " << std::strerror(errno);
  ::close(s);
  return ntohs(addr.sin_port);
}

// Accepts connections on 127.0.0.1 and sends back whatever each one sends.
class EchoListener {
 public:
  EchoListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd_, 8) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
      ADD_FAILURE() << "the echo listener cannot listen: " << std::strerror(errno);
    port_ = ntohs(addr.sin_port);
    // Started last, once the socket listens: a client that connects before the first accept waits
    // in the backlog. Connections are served one after another, and a failing accept ends the
    // thread.
    thread_ = std::thread([this] {
      for (int c; (c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC)) >= 0;) {
        char buf[1024];
        for (ssize_t n; (n = ::recv(c, buf, sizeof buf, 0)) > 0;) {
          // MSG_NOSIGNAL turns a vanished peer into an error here instead of a SIGPIPE that would
          // kill the test process.
          if (::send(c, buf, static_cast<size_t>(n), MSG_NOSIGNAL) != n) break;
        }
        ::close(c);
      }
    });
  }
  ~EchoListener() {
    ::shutdown(fd_, SHUT_RDWR);  // ends the blocked accept
    // The thread uses fd_ until it returns, so the descriptor is closed only after the join.
    thread_.join();
    ::close(fd_);
  }
  std::uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

// Sends the text and reads back exactly as many bytes, both within one limit of 10 s. A failure
// comes back as "error: ..." text, so the caller's comparison fails and prints the cause.
std::string roundTrip(int fd, std::string_view text) {
  auto [ctx, cancel] = base::Context::withTimeout(base::Context(), std::chrono::seconds(10));
  std::vector<std::uint8_t> out(text.begin(), text.end()), in(text.size());
  base::Error err = base::writeAll(fd, out, ctx);
  if (!err) err = base::readFull(fd, in, ctx);
  cancel();
  if (err) return "error: " + err.text();
  return std::string(in.begin(), in.end());
}

TEST(Microsocks, ThroughTheRealServer) {
  FIXTURE_REQUIRE_MICROSOCKS();
  struct Case {
    const char* what;
    std::string serverUser, serverPass;
    // Unset means no credentials, which is not the same as empty ones.
    std::optional<std::string> user, pass;
    bool targetListening;
    const char* cause;  // empty for success
  };
  const Case cases[] = {
      {"no authentication", "", "", {}, {}, true, ""},
      {"right password", "backend", "pa:ss w@rd", "backend", "pa:ss w@rd", true, ""},
      {"wrong password", "backend", "pa:ss w@rd", "backend", "wrong", true,
       "username/password authentication failed"},
      {"wrong user", "backend", "pa:ss w@rd", "other", "pa:ss w@rd", true,
       "username/password authentication failed"},
      {"no credentials offered",
       "backend",
       "pa:ss w@rd",
       {},
       {},
       true,
       "no acceptable authentication methods"},
      {"target refuses", "", "", {}, {}, false, "unknown error connection refused"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Declared before the server and the connection, so destroyed after them: its destructor joins
    // a thread that may sit in recv until the proxied connection has ended.
    EchoListener echo;
    fixture::Microsocks server(freePort(), c.serverUser, c.serverPass);
    ASSERT_TRUE(server.start());
    // For the refused case, a port that was free a moment ago and has no listener, so the proxy's
    // own connection attempt is refused.
    std::uint16_t target = c.targetListening ? echo.port() : freePort();
    ProxySettings proxy{"127.0.0.1", server.port(), c.user, c.pass, {}, {}};
    auto [ctx, cancel] = base::Context::withTimeout(base::Context(), std::chrono::seconds(10));
    auto [fd, err] = connect(ctx, proxy, "127.0.0.1", target);
    cancel();
    if (*c.cause == '\0') {
      ASSERT_FALSE(err) << err.text();
      EXPECT_EQ(roundTrip(fd.get(), "hello through the proxy"), "hello through the proxy");
    } else {
      EXPECT_FALSE(fd);
      EXPECT_EQ(err.text(), "socks connect tcp 127.0.0.1:" + std::to_string(server.port()) +
                                "->127.0.0.1:" + std::to_string(target) + ": " + c.cause);
    }
  }
}

}  // namespace
}  // namespace mqtt::socks
