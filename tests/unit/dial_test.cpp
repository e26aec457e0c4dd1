// The socket options of a dialled TCP connection: base::dialTcp sets exactly those it is given,
// and the library's dial of a broker gives the TCP_NODELAY and keep-alive policy of the program.
#include "mqtt/dial.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>

#include "base/context.hpp"
#include "base/net.hpp"
#include "base/url.hpp"

namespace {

using namespace std::chrono_literals;

// A failed query gives -1, which matches none of the idle, interval or count values expected
// below, so it shows up there as a mismatch.
int intOption(int fd, int level, int name) {
  int value = -1;
  socklen_t length = sizeof value;
  if (::getsockopt(fd, level, name, &value, &length) != 0) return -1;
  return value;
}

// A loopback TCP listener that never accepts: the kernel completes the handshake from the backlog,
// which is enough for a dial to succeed and its socket to be inspected.
struct Listener {
  base::Fd fd{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
  std::uint16_t port = 0;
  Listener() {
    // Zero-initialising leaves sin_port at 0, so bind picks a free port and getsockname below
    // reads back which one.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof addr;
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(fd.get(), 4) != 0 ||
        ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &length) != 0) {
      // A constructor has no result to return, so an empty fd is how the test learns that the
      // setup failed.
      fd.reset();
      return;
    }
    port = ntohs(addr.sin_port);
  }
};

// The port is an argument of dial because it is known only once the case's listener is bound.
struct Case {
  const char* name;
  std::function<std::pair<base::Fd, base::Error>(std::uint16_t port)> dial;
  bool noDelay;
  bool keepAlive;
  int idle, interval, count;  // looked at only with keepAlive
};

TEST(Dial, SocketGetsTheOptionsOfItsCaller) {
  // The route is direct whatever the test's environment says.
  for (const char* name : {"all_proxy", "ALL_PROXY"}) ::unsetenv(name);
  const Case cases[] = {
      {"base: no options, none set",
       [](std::uint16_t port) { return base::dialTcp(base::Context(), "127.0.0.1", port); }, false, false, 0,
       0, 0},
      {"base: the options given",
       [](std::uint16_t port) {
         return base::dialTcp(
             base::Context(), "127.0.0.1", port,
             {.noDelay = true, .keepAliveIdle = 7s, .keepAliveInterval = 3s, .keepAliveCount = 4});
       },
       true, true, 7, 3, 4},
      {"base: keep-alive without Nagle's switch",
       [](std::uint16_t port) {
         // noDelay is left out here, so the case also checks that turning keep-alive on does not
         // bring TCP_NODELAY with it.
         return base::dialTcp(base::Context(), "127.0.0.1", port,
                              {.keepAliveIdle = 30s, .keepAliveInterval = 5s, .keepAliveCount = 2});
       },
       false, true, 30, 5, 2},
      {"mqtt: a broker, first probe after 15 s idle, then every 15 s, 9 probes",
       [](std::uint16_t port) {
         auto [url, err] = base::Url::parse("mqtt://127.0.0.1:" + std::to_string(port));
         EXPECT_FALSE(err) << err.text();
         return mqtt::dialBroker(base::Context(), url);
       },
       true, true, 15, 15, 9},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Listener listener;
    ASSERT_TRUE(listener.fd);
    auto [fd, err] = c.dial(listener.port);
    ASSERT_FALSE(err) << err.text();
    EXPECT_EQ(intOption(fd.get(), IPPROTO_TCP, TCP_NODELAY) != 0, c.noDelay);
    EXPECT_EQ(intOption(fd.get(), SOL_SOCKET, SO_KEEPALIVE) != 0, c.keepAlive);
    // Without keep-alive the table's zeros are only placeholders; the socket would still report
    // the system's default timings.
    if (!c.keepAlive) continue;
    // The kernel reports idle and interval in whole seconds, so 7s given to the dial reads back as
    // 7.
    EXPECT_EQ(intOption(fd.get(), IPPROTO_TCP, TCP_KEEPIDLE), c.idle);
    EXPECT_EQ(intOption(fd.get(), IPPROTO_TCP, TCP_KEEPINTVL), c.interval);
    EXPECT_EQ(intOption(fd.get(), IPPROTO_TCP, TCP_KEEPCNT), c.count);
  }
}

// The program reads IPv4 literals itself: it must take exactly what inet_pton(AF_INET) takes,
// with the same bytes, and the text of a connected socket's addresses must be the usual one.
TEST(Dial, Ipv4LiteralsAreReadAsInetPtonReadsThem) {
  const char* const cases[] = {
      "127.0.0.1", "0.0.0.0", "255.255.255.255", "1.2.3.4", "10.0.200.99", "199.199.199.199",
      // not an address
      "", ".", "1.2.3", "1.2.3.4.5", "1.2.3.", ".1.2.3", "1..2.3", "256.0.0.1", "1.2.3.256", "1234.1.1.1",
      "1.2.3.2555", "01.2.3.4", "1.2.3.04", "00.0.0.0", "0.0.0.00", "1.2.3.4 ", " 1.2.3.4", "+1.2.3.4",
      "1.2.3.-4", "1.2.3.4a", "0x7f.0.0.1", "1.2.3.4/8", "::1", "::ffff:1.2.3.4", "localhost", "1.2.3.4:80"};
  for (const char* text : cases) {
    SCOPED_TRACE(std::string("\"") + text + "\"");
    std::array<std::uint8_t, 4> expected{};
    const bool valid = ::inet_pton(AF_INET, text, expected.data()) == 1;
    const auto got = base::parseIpv4(text);
    ASSERT_EQ(got.has_value(), valid);
    if (valid) {
      EXPECT_EQ(*got, expected);
    }
  }
  // A literal with a stray byte after it: the view ends before the NUL that inet_pton needs.
  EXPECT_EQ(base::parseIpv4(std::string_view("1.2.3.45", 7)), (std::array<std::uint8_t, 4>{1, 2, 3, 4}));

  Listener listener;
  ASSERT_TRUE(listener.fd);
  auto [fd, err] = base::dialTcp(base::Context(), "127.0.0.1", listener.port);
  ASSERT_FALSE(err) << err.text();
  sockaddr_in local{};
  socklen_t length = sizeof local;
  ASSERT_EQ(::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&local), &length), 0);
  EXPECT_EQ(base::socketAddresses(fd.get()), "127.0.0.1:" + std::to_string(ntohs(local.sin_port)) +
                                                 "->127.0.0.1:" + std::to_string(listener.port));
}

}  // namespace
