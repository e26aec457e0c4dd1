#include "mqtt/socks/socks5.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <regex>
#include <string>
#include <thread>

#include "support/fake_socks.hpp"

namespace mqtt::socks {
namespace {

using fixture::FakeSocks;
using std::chrono::milliseconds;
using Steps = std::vector<FakeSocks::Step>;

constexpr const char* kGreeting = "05 01 00";
constexpr const char* kGreetingAuth = "05 02 00 02";
constexpr const char* kRequest = "05 01 00 01 7F 00 00 01 49 C3";  // 127.0.0.1:18883
constexpr const char* kSuccess = "05 00 00 01 00 00 00 00 00 00";
constexpr milliseconds kWait{10000};  // generous bound for the fake to see the end

ProxySettings proxyAt(const FakeSocks& fake) {
  return ProxySettings{"127.0.0.1", fake.port(), {}, {}, {}, {}};
}

ProxySettings proxyWithCredentials(const FakeSocks& fake, std::string user, std::string pass) {
  ProxySettings p = proxyAt(fake);
  p.username = std::move(user);
  p.password = std::move(pass);
  return p;
}

std::string prefixFor(const FakeSocks& fake) {
  return "socks connect tcp 127.0.0.1:" + std::to_string(fake.port()) + "->127.0.0.1:18883: ";
}

Bytes cat(std::initializer_list<std::string_view> hexes) {
  Bytes out;
  for (auto h : hexes) {
    Bytes b = fixture::hex(h);
    out.insert(out.end(), b.begin(), b.end());
  }
  return out;
}

// Bytes of "01 len user len pass" for the given credentials.
std::string authHex(std::string_view user, std::string_view pass) {
  Bytes b = {0x01, static_cast<std::uint8_t>(user.size())};
  b.insert(b.end(), user.begin(), user.end());
  b.push_back(static_cast<std::uint8_t>(pass.size()));
  b.insert(b.end(), pass.begin(), pass.end());
  return fixture::toHex(b);
}

// The negotiation without a socket, fed the proxy's answers one byte at a time: what it writes,
// its errors, and that it never asks for a byte past the final reply (a CONNACK follows there).
TEST(Socks5Negotiation, StepsAndNothingReadPastTheReply) {
  struct Case {
    const char* name;
    bool withCredentials;
    Bytes answers;      // everything the proxy sends, in order
    Bytes written;      // everything the negotiation writes
    std::string error;  // empty: done
  };
  const std::string auth = authHex("alice", "pw");
  const Case cases[] = {
      {"no credentials", false, cat({"05 00", "05 00 00 01 0A 00 00 01 04 38"}), cat({kGreeting, kRequest}),
       ""},
      {"user name and password, a name as bound address", true,
       cat({"05 02", "01 00", "05 00 00 03 04 68 6F 73 74 00 50"}), cat({kGreetingAuth, auth, kRequest}), ""},
      {"credentials offered, none asked for", true, cat({"05 00", kSuccess}), cat({kGreetingAuth, kRequest}),
       ""},
      {"credentials refused", true, cat({"05 02", "01 01"}), cat({kGreetingAuth, auth}),
       "username/password authentication failed"},
      {"target refused", false, cat({"05 00", "05 05 00 01"}), cat({kGreeting, kRequest}),
       "unknown error connection refused"},
  };
  const Bytes connack = fixture::hex("20 03 00 00 00");
  for (const Case& c : cases) {
    ProxySettings proxy{"127.0.0.1", 1080, {}, {}, {}, {}};
    if (c.withCredentials) {
      proxy.username = "alice";
      proxy.password = "pw";
    }
    Negotiation n(proxy, "127.0.0.1", 18883);
    Bytes answers = c.answers;
    answers.insert(answers.end(), connack.begin(), connack.end());
    Bytes written;
    std::size_t used = 0;
    while (!n.done() && !n.error()) {
      if (auto out = n.output(); !out.empty()) {
        EXPECT_EQ(n.wanted(), 0u) << c.name;
        written.insert(written.end(), out.begin(), out.end());
        n.written(out.size());
        continue;
      }
      ASSERT_GT(n.wanted(), 0u) << c.name;
      ASSERT_LE(n.wanted(), c.answers.size() - used) << c.name << ": asks past the proxy's answers";
      (void)n.feed(std::span(answers).subspan(used++, 1));
    }
    EXPECT_EQ(fixture::toHex(written), fixture::toHex(c.written)) << c.name;
    EXPECT_EQ(n.error().text(), c.error) << c.name;
    EXPECT_EQ(n.done(), c.error.empty()) << c.name;
    EXPECT_EQ(used, c.answers.size()) << c.name;
  }
}

// Sends `text` on the connected socket and reads the same number of bytes back.
std::string roundTrip(int fd, std::string_view text) {
  auto [ctx, cancel] = base::Context::withTimeout(base::Context(), std::chrono::seconds(10));
  Bytes out(text.begin(), text.end()), in(text.size());
  base::Error err = base::writeAll(fd, out, ctx);
  if (!err) err = base::readFull(fd, in, ctx);
  cancel();
  if (err) return "error: " + err.text();
  return std::string(in.begin(), in.end());
}

TEST(Socks5Request, Forms) {
  const std::pair<std::string, const char*> cases[] = {
      {"127.0.0.1", "05 01 00 01 7f 00 00 01 49 c3"},
      {"::ffff:127.0.0.1", "05 01 00 01 7f 00 00 01 49 c3"},
      {"::1", "05 01 00 04 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 01 49 c3"},
      {"localhost", "05 01 00 03 09 6c 6f 63 61 6c 68 6f 73 74 49 c3"},
      {"", "05 01 00 03 00 49 c3"},
  };
  for (const auto& [host, hex] : cases) {
    SCOPED_TRACE(host);
    auto [bytes, err] = connectRequest(host, 18883);
    ASSERT_FALSE(err) << err.text();
    EXPECT_EQ(fixture::toHex(bytes), hex);
  }
  auto [longest, okErr] = connectRequest(std::string(255, 'a'), 1);
  EXPECT_FALSE(okErr);
  EXPECT_EQ(longest.size(), 3u + 2 + 255 + 2);
  auto [tooLong, err] = connectRequest(std::string(256, 'a'), 1);
  EXPECT_EQ(err.text(), "FQDN too long");
  auto [zero, zeroErr] = connectRequest("127.0.0.1", 0);
  EXPECT_EQ(zeroErr.text(), "port number out of range 0");
}

TEST(Socks5Request, ReplyCodeTexts) {
  const std::pair<int, const char*> cases[] = {
      {1, "general SOCKS server failure"},
      {2, "connection not allowed by ruleset"},
      {3, "network unreachable"},
      {4, "host unreachable"},
      {5, "connection refused"},
      {6, "TTL expired"},
      {7, "command not supported"},
      {8, "address type not supported"},
      {9, "unknown code: 9"},
      {255, "unknown code: 255"},
  };
  for (const auto& [code, text] : cases) EXPECT_EQ(replyCodeText(static_cast<std::uint8_t>(code)), text);
}

// A successful negotiation: the exact bytes on the wire, the bound address consumed whole
// whatever its type, and a socket that then carries bytes both ways.
TEST(Socks5Connect, SuccessCarriesBytesBothWays) {
  struct Case {
    const char* what;
    bool credentials;
    Steps script;
    Bytes sent;  // what the proxy must have received before the payload
  };
  const std::string auth = authHex("user", "s3cret");
  const Case cases[] = {
      {"no credentials, IPv4 bound address",
       false,
       {FakeSocks::expect(kGreeting), FakeSocks::send("05 00"), FakeSocks::expect(kRequest),
        FakeSocks::send(kSuccess), FakeSocks::echo()},
       cat({kGreeting, kRequest})},
      {"credentials, name bound address",
       true,
       {FakeSocks::expect(kGreetingAuth), FakeSocks::send("05 02"), FakeSocks::expect(auth),
        FakeSocks::send("01 00"), FakeSocks::expect(kRequest),
        FakeSocks::send("05 00 00 03 07 62 6f 75 6e 64 2e 78 04 d2"), FakeSocks::echo()},
       cat({kGreetingAuth, auth, kRequest})},
      {"credentials, proxy picks no authentication, IPv6 bound address",
       true,
       {FakeSocks::expect(kGreetingAuth), FakeSocks::send("05 00"), FakeSocks::expect(kRequest),
        FakeSocks::send("05 00 00 04 20 01 0d b8 00 00 00 00 00 00 00 00 00 00 00 01 04 d2"),
        FakeSocks::echo()},
       cat({kGreetingAuth, kRequest})},
      {"no credentials, proxy picks user name and password anyway",
       false,
       {FakeSocks::expect(kGreeting), FakeSocks::send("05 02"), FakeSocks::expect(kRequest),
        FakeSocks::send(kSuccess), FakeSocks::echo()},
       cat({kGreeting, kRequest})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FakeSocks fake(c.script);
    auto proxy = c.credentials ? proxyWithCredentials(fake, "user", "s3cret") : proxyAt(fake);
    auto [ctx, cancel] = base::Context::withTimeout(base::Context(), std::chrono::seconds(10));
    auto [fd, err] = connect(ctx, proxy, "127.0.0.1", 18883);
    cancel();
    ASSERT_FALSE(err) << err.text();
    ASSERT_TRUE(fd);
    EXPECT_EQ(roundTrip(fd.get(), "PINGREQ"), "PINGREQ");
    fd.reset();
    auto record = fake.waitDone(0, kWait);
    ASSERT_TRUE(record.done);
    EXPECT_EQ(record.mismatch, "");
    Bytes expected = c.sent;
    expected.insert(expected.end(), {'P', 'I', 'N', 'G', 'R', 'E', 'Q'});
    EXPECT_EQ(fixture::toHex(record.received), fixture::toHex(expected));
    EXPECT_TRUE(record.clientClosed);
  }
}

// Every negotiation failure: its text, what reached the proxy, and the proxy socket closed.
TEST(Socks5Connect, FailureTexts) {
  struct Case {
    bool credentials;
    Steps script;
    Bytes sent;
    std::string cause;
  };
  const std::string auth = authHex("user", "s3cret");
  std::vector<Case> cases = {
      {false,
       {FakeSocks::expect(kGreeting), FakeSocks::send("04 00")},
       cat({kGreeting}),
       "unexpected protocol version 4"},
      {false,
       {FakeSocks::expect(kGreeting), FakeSocks::send("05 ff")},
       cat({kGreeting}),
       "no acceptable authentication methods"},
      {true,
       {FakeSocks::expect(kGreetingAuth), FakeSocks::send("05 ff")},
       cat({kGreetingAuth}),
       "no acceptable authentication methods"},
      {true,
       {FakeSocks::expect(kGreetingAuth), FakeSocks::send("05 03")},
       cat({kGreetingAuth}),
       "unsupported authentication method 3"},
      {true,
       {FakeSocks::expect(kGreetingAuth), FakeSocks::send("05 01")},
       cat({kGreetingAuth}),
       "unsupported authentication method 1"},
      {true,
       {FakeSocks::expect(kGreetingAuth), FakeSocks::send("05 02"), FakeSocks::expect(auth),
        FakeSocks::send("05 00")},
       cat({kGreetingAuth, auth}),
       "invalid username/password version"},
      {true,
       {FakeSocks::expect(kGreetingAuth), FakeSocks::send("05 02"), FakeSocks::expect(auth),
        FakeSocks::send("01 01")},
       cat({kGreetingAuth, auth}),
       "username/password authentication failed"},
      {true,
       {FakeSocks::expect(kGreetingAuth), FakeSocks::send("05 02"), FakeSocks::expect(auth),
        FakeSocks::send("01 02"), FakeSocks::close()},
       cat({kGreetingAuth, auth}),
       "username/password authentication failed"},
      {false,
       {FakeSocks::expect(kGreeting), FakeSocks::send("05 00"), FakeSocks::expect(kRequest),
        FakeSocks::send("04 00 00 01")},
       cat({kGreeting, kRequest}),
       "unexpected protocol version 4"},
      {false,
       {FakeSocks::expect(kGreeting), FakeSocks::send("05 00"), FakeSocks::expect(kRequest),
        FakeSocks::send("05 00 01 01")},
       cat({kGreeting, kRequest}),
       "non-zero reserved field"},
      {false,
       {FakeSocks::expect(kGreeting), FakeSocks::send("05 00"), FakeSocks::expect(kRequest),
        FakeSocks::send("05 00 00 02")},
       cat({kGreeting, kRequest}),
       "unknown address type 2"},
      {false,
       {FakeSocks::expect(kGreeting), FakeSocks::send("05 00"), FakeSocks::expect(kRequest),
        FakeSocks::send("05 00 00 ff")},
       cat({kGreeting, kRequest}),
       "unknown address type 255"},
      // A bound address cut short, and proxies that hang up.
      {false,
       {FakeSocks::expect(kGreeting), FakeSocks::send("05 00"), FakeSocks::expect(kRequest),
        FakeSocks::send("05 00 00 03 05 61 62"), FakeSocks::close()},
       cat({kGreeting, kRequest}),
       "EOF"},
      {false,
       {FakeSocks::expect(kGreeting), FakeSocks::send("05"), FakeSocks::close()},
       cat({kGreeting}),
       "EOF"},
      {false, {FakeSocks::close()}, {}, "EOF"},
  };
  for (int code = 1; code <= 9; ++code) {
    char reply[16];
    std::snprintf(reply, sizeof reply, "05 %02x 00 01", code);
    cases.push_back({false,
                     {FakeSocks::expect(kGreeting), FakeSocks::send("05 00"), FakeSocks::expect(kRequest),
                      FakeSocks::send(reply)},
                     cat({kGreeting, kRequest}),
                     "unknown error " + replyCodeText(static_cast<std::uint8_t>(code))});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cause + " after " + fixture::toHex(c.sent));
    FakeSocks fake(c.script);
    auto proxy = c.credentials ? proxyWithCredentials(fake, "user", "s3cret") : proxyAt(fake);
    auto [ctx, cancel] = base::Context::withTimeout(base::Context(), std::chrono::seconds(10));
    auto [fd, err] = connect(ctx, proxy, "127.0.0.1", 18883);
    cancel();
    EXPECT_FALSE(fd);
    EXPECT_EQ(err.text(), prefixFor(fake) + c.cause);
    EXPECT_EQ(err.cause().text(), c.cause);
    auto record = fake.waitDone(0, kWait);
    ASSERT_TRUE(record.done);
    EXPECT_EQ(record.mismatch, "");
    EXPECT_EQ(fixture::toHex(record.received), fixture::toHex(c.sent));
    if (c.script.back().kind != FakeSocks::Step::Kind::kClose) {
      EXPECT_TRUE(record.clientClosed);
    }
  }
}

// Credentials out of bounds fail after the greeting and before anything else is sent; with a
// proxy that wants no authentication they are never checked.
TEST(Socks5Connect, CredentialBoundsCheckedBeforeSending) {
  struct Case {
    std::string user, pass;
    const char* method;
    bool ok;
  };
  const Case cases[] = {
      {std::string(256, 'u'), "p", "05 02", false},
      {"", "p", "05 02", false},
      {"u", std::string(256, 'p'), "05 02", false},
      {std::string(256, 'u'), "p", "05 00", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.user.size()) + "/" + std::to_string(c.pass.size()) + " " + c.method);
    Steps script = {FakeSocks::expect(kGreetingAuth), FakeSocks::send(c.method)};
    if (c.ok) script.insert(script.end(), {FakeSocks::expect(kRequest), FakeSocks::send(kSuccess)});
    FakeSocks fake(script);
    auto [ctx, cancel] = base::Context::withTimeout(base::Context(), std::chrono::seconds(10));
    auto [fd, err] = connect(ctx, proxyWithCredentials(fake, c.user, c.pass), "127.0.0.1", 18883);
    cancel();
    if (c.ok) {
      EXPECT_FALSE(err) << err.text();
      fd.reset();
    } else {
      EXPECT_EQ(err.text(), prefixFor(fake) + "invalid username/password");
    }
    auto record = fake.waitDone(0, kWait);
    ASSERT_TRUE(record.done);
    EXPECT_TRUE(record.clientClosed);
    EXPECT_EQ(fixture::toHex(record.received),
              fixture::toHex(c.ok ? cat({kGreetingAuth, kRequest}) : cat({kGreetingAuth})));
  }
}

TEST(Socks5Connect, ErrorTextsNameAddressesOnly) {
  FakeSocks fake({FakeSocks::expect(kGreetingAuth), FakeSocks::send("05 02"),
                  FakeSocks::expect(authHex("mqtt-user", "hunter2-pw")), FakeSocks::send("01 01")});
  ProxySettings proxy = proxyWithCredentials(fake, "mqtt-user", "hunter2-pw");
  auto [fd, err] = connect(base::Context(), proxy, "broker.example", 18883);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text(), "socks connect tcp 127.0.0.1:" + std::to_string(fake.port()) +
                            "->broker.example:18883: username/password authentication failed");
  EXPECT_EQ(err.text().find("hunter2"), std::string::npos);
}

TEST(Socks5Connect, ProxyNotListening) {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&addr), len), 0);
  ASSERT_EQ(::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  ::close(s);  // bound, never listened: nothing accepts on this port now
  std::string port = std::to_string(ntohs(addr.sin_port));
  ProxySettings proxy{"127.0.0.1", ntohs(addr.sin_port), {}, {}, {}, {}};
  auto [fd, err] = connect(base::Context(), proxy, "127.0.0.1", 18883);
  EXPECT_FALSE(fd);
  EXPECT_EQ(err.text(), "socks connect tcp 127.0.0.1:" + port + "->127.0.0.1:18883: dial tcp 127.0.0.1:" +
                            port + ": connect: connection refused");
  EXPECT_EQ(err.cause().text(), "dial tcp 127.0.0.1:" + port + ": connect: connection refused");
}

TEST(Socks5Connect, PortOutOfRange) {
  FakeSocks fake({});
  ProxySettings proxy = proxyAt(fake);
  proxy.badPort = "70000";
  auto [fd, err] = connect(base::Context(), proxy, "127.0.0.1", 18883);
  EXPECT_EQ(err.text(), "socks connect tcp 127.0.0.1:70000->127.0.0.1:18883: port number out of range 70000");
  auto [fd2, err2] = connect(base::Context(), proxyAt(fake), "127.0.0.1", 0);
  EXPECT_EQ(err2.text(),
            prefixFor(fake).replace(prefixFor(fake).find(":18883"), 6, ":0") + "port number out of range 0");
  EXPECT_EQ(fake.accepted(), 0u);
}

// A proxy that stops answering: the attempt's deadline ends the negotiation with the i/o
// timeout of the read in progress.
TEST(Socks5Connect, DeadlineWhileProxyIsSilent) {
  const Steps scripts[] = {
      {FakeSocks::stall()},
      {FakeSocks::expect(kGreeting), FakeSocks::send("05 00"), FakeSocks::expect(kRequest),
       FakeSocks::send("05 00"), FakeSocks::stall()},
  };
  for (const auto& script : scripts) {
    FakeSocks fake(script);
    auto start = std::chrono::steady_clock::now();
    auto [ctx, cancel] = base::Context::withTimeout(base::Context(), milliseconds(200));
    auto [fd, err] = connect(ctx, proxyAt(fake), "127.0.0.1", 18883);
    auto took = std::chrono::steady_clock::now() - start;
    cancel();
    EXPECT_FALSE(fd);
    std::regex expected(prefixFor(fake) + R"(read tcp 127\.0\.0\.1:\d+->127\.0\.0\.1:)" +
                        std::to_string(fake.port()) + ": i/o timeout");
    EXPECT_TRUE(std::regex_match(err.text(), expected)) << err.text();
    EXPECT_GE(took, milliseconds(190));
    EXPECT_LT(took, milliseconds(5000));
    auto record = fake.waitDone(0, kWait);
    EXPECT_TRUE(record.clientClosed);
  }
}

// A cancellation mid-negotiation ends it at once, with the cancellation as the cause.
TEST(Socks5Connect, CancellationEndsAtOnce) {
  FakeSocks fake({FakeSocks::expect(kGreeting), FakeSocks::stall()});
  auto [ctx, cancel] = base::Context::withCancel(base::Context());
  auto [deadlineCtx, release] = base::Context::withTimeout(ctx, std::chrono::seconds(60));
  std::thread canceller([&, cancelFn = cancel] {
    std::this_thread::sleep_for(milliseconds(100));
    cancelFn();
  });
  auto start = std::chrono::steady_clock::now();
  auto [fd, err] = connect(deadlineCtx, proxyAt(fake), "127.0.0.1", 18883);
  auto took = std::chrono::steady_clock::now() - start;
  canceller.join();
  release();
  EXPECT_FALSE(fd);
  EXPECT_EQ(err.text(), prefixFor(fake) + "context canceled");
  EXPECT_TRUE(err.is(base::canceled()));
  EXPECT_LT(took, milliseconds(3000));
  auto record = fake.waitDone(0, kWait);
  EXPECT_TRUE(record.clientClosed);
  EXPECT_EQ(fixture::toHex(record.received), kGreeting);
}

}  // namespace
}  // namespace mqtt::socks
