// The proxy route end to end: the built program through Debian's microsocks, started by the test
// inside its private network namespace, to the fake broker and to the real broker. Which process
// holds the client end of the broker's connection (the program itself, or a microsocks) tells a
// direct connection from a proxied one and names the proxy used.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "backend_harness.hpp"
#include "support/fake_socks.hpp"
#include "support/microsocks.hpp"
#include "support/real_broker.hpp"

namespace fixture {
namespace {

using namespace std::chrono_literals;

constexpr std::uint16_t kProxyPort = 10800;
constexpr std::uint16_t kDefaultProxyPort = 1080;
const std::string kProxyUser = "proxy-user";
const std::string kProxyPass = "pa@ss";
const std::string kOther = "socks5://127.0.0.1:10800";

std::string socksPrefix(std::uint16_t proxyPort) {
  return "socks connect tcp 127.0.0.1:" + std::to_string(proxyPort) + "->127.0.0.1:18883: ";
}

// The inode of the TCP socket on 127.0.0.1:localPort connected to port 18883, or 0.
unsigned long brokerSocketInode(std::uint16_t localPort) {
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);  // header
  while (std::getline(table, line)) {
    unsigned localAddr = 0, lport = 0, remoteAddr = 0, rport = 0;
    unsigned long inode = 0;
    if (std::sscanf(line.c_str(), " %*d: %8X:%4X %8X:%4X %*X %*X:%*X %*X:%*X %*X %*u %*u %lu", &localAddr,
                    &lport, &remoteAddr, &rport, &inode) == 5 &&
        lport == localPort && rport == kPort) {
      return inode;
    }
  }
  return 0;
}

bool holdsSocket(pid_t pid, unsigned long inode) {
  const std::string target = "socket:[" + std::to_string(inode) + "]";
  std::error_code ec;
  for (const auto& fd : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    if (std::filesystem::read_symlink(fd.path(), ec) == target) return true;
  }
  return false;
}

class ProxyTest : public BackendTest {
 protected:
  void SetUp() override {
    FIXTURE_REQUIRE_MICROSOCKS();
    secrets_ = {kProxyPass, "pa%40ss"};
  }

  std::map<std::string, std::string> env(const std::map<std::string, std::string>& proxyVars) const {
    auto e = credentials();
    e.insert(proxyVars.begin(), proxyVars.end());
    return e;
  }

  Microsocks& startProxy(std::uint16_t port, const std::string& user = "", const std::string& pass = "") {
    proxies_.push_back(std::make_unique<Microsocks>(port, user, pass));
    EXPECT_TRUE(proxies_.back()->start());
    return *proxies_.back();
  }

  // The process that holds the client end of a broker connection whose client port is `port`:
  // the program or one of the proxies; -1 when none does.
  pid_t holderOf(std::uint16_t port) const {
    unsigned long inode = brokerSocketInode(port);
    if (inode == 0) {
      ADD_FAILURE() << "no socket 127.0.0.1:" << port << " -> 18883";
      return -1;
    }
    if (holdsSocket(backend_->pid(), inode)) return backend_->pid();
    for (const auto& p : proxies_) {
      if (holdsSocket(p->pid(), inode)) return p->pid();
    }
    return -1;
  }

  std::vector<std::unique_ptr<Microsocks>> proxies_;
};

// --- Failures on the proxy route: one exact line at once, nothing reaches the broker, and no part
// of the credentials in the log; SIGINT then ends the start-up with exit 1 ---

enum class Peer {
  kNone,        // nothing listens on the proxy's port
  kMicrosocks,  // microsocks, with user name and password
  kFakeSocks,   // the scripted fake SOCKS5 server
};

struct ProxyFailureCase {
  const char* name;
  Peer peer;
  std::string url;    // "PORT" is replaced by the proxy's port
  std::string cause;  // after the proxy's "socks connect tcp ...: " prefix
  std::vector<FakeSocks::Step> script = {};
  bool reachesProxy = true;  // false: the URL is refused before any contact, `cause` is the whole error
};

class ProxyFailureTest : public BackendTest, public ::testing::WithParamInterface<ProxyFailureCase> {};

TEST_P(ProxyFailureTest, IsReportedWithTheProxyAndTheBroker) {
  const ProxyFailureCase& c = GetParam();
  std::optional<Microsocks> microsocks;
  std::optional<FakeSocks> fake;
  std::uint16_t proxyPort = kProxyPort;
  if (c.peer == Peer::kMicrosocks) {
    FIXTURE_REQUIRE_MICROSOCKS();
    microsocks.emplace(kProxyPort, kProxyUser, kProxyPass);
    ASSERT_TRUE(microsocks->start());
  }
  if (c.peer == Peer::kFakeSocks) {
    fake.emplace(c.script);
    proxyPort = fake->port();
  }
  secrets_ = {kProxyPass, "wrong-pw", "alice", "Spring", "2024"};
  broker_ = std::make_unique<FakeBroker>(kPort);
  std::string url = c.url;
  url.replace(url.find("PORT"), 4, std::to_string(proxyPort));
  auto env = credentials();
  env["all_proxy"] = url;
  start(env);
  const std::string expected =
      kAttemptFailedToConnect + (c.reachesProxy ? socksPrefix(proxyPort) : "") + c.cause;
  auto line = waitMessage(expected);
  ASSERT_TRUE(line) << "no line \"" << expected << "\"";
  EXPECT_LT(line->at - backend_->startedAt(), kImmediate + 500ms);
  if (fake) {
    if (c.reachesProxy) {
      auto record = fake->waitDone(0, kQuick);
      EXPECT_TRUE(record.done) << "the proxy connection stayed open";  // closed, or reset with bytes unread
      EXPECT_EQ(record.mismatch, "");
    }
    EXPECT_EQ(fake->accepted(), c.reachesProxy ? 1u : 0u);
  }
  ASSERT_TRUE(backend_->signal(SIGINT));
  auto status = backend_->waitExit(kQuick);
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, ExitStatus::exitCode(1));
  EXPECT_EQ(messages(), (std::vector<std::string>{expected, kCanceled}));
  EXPECT_EQ(broker_->acceptedCount(), 0u) << "connected direct";
}

using S = FakeSocks;
const char* kGreeting = "05 01 00";
const char* kRequest = "05 01 00 01 7f 00 00 01 49 c3";
const std::string kNoAuth = "socks5://127.0.0.1:PORT";
// Offers no authentication and user name and password; fails the user "alice", password "2024#Spring".
const std::vector<FakeSocks::Step> kRejectsAlice = {
    S::expect("05 02 00 02"), S::send("05 02"),
    S::expect("01 05 61 6c 69 63 65 0b 32 30 32 34 23 53 70 72 69 6e 67"), S::send("01 01")};
const std::string kUserInfo = kInvalidProxyUrlPrefix + "user information holds an unescaped '#', '?' or '/'";

INSTANTIATE_TEST_SUITE_P(
    Table, ProxyFailureTest,
    ::testing::Values(
        ProxyFailureCase{"WrongPassword", Peer::kMicrosocks, "socks5://proxy-user:wrong-pw@127.0.0.1:PORT",
                         "username/password authentication failed"},
        ProxyFailureCase{"ProxyNotListening", Peer::kNone, kNoAuth,
                         "dial tcp 127.0.0.1:10800: connect: connection refused"},
        ProxyFailureCase{
            "ClosesAfterTheGreeting", Peer::kFakeSocks, kNoAuth, "EOF", {S::expect(kGreeting), S::close()}},
        ProxyFailureCase{"HalfMethodSelectionThenClose",
                         Peer::kFakeSocks,
                         kNoAuth,
                         "EOF",
                         {S::expect(kGreeting), S::send("05"), S::close()}},
        ProxyFailureCase{"NoAcceptableMethod",
                         Peer::kFakeSocks,
                         kNoAuth,
                         "no acceptable authentication methods",
                         {S::expect(kGreeting), S::send("05 ff")}},
        ProxyFailureCase{"WrongVersion",
                         Peer::kFakeSocks,
                         kNoAuth,
                         "unexpected protocol version 4",
                         {S::expect(kGreeting), S::send("04 00")}},
        ProxyFailureCase{"TargetRefused",
                         Peer::kFakeSocks,
                         kNoAuth,
                         "unknown error connection refused",
                         {S::expect(kGreeting), S::send("05 00"), S::expect(kRequest),
                          S::send("05 05 00 01 00 00 00 00 00 00")}},
        ProxyFailureCase{"UnknownReplyCode",
                         Peer::kFakeSocks,
                         kNoAuth,
                         "unknown error unknown code: 42",
                         {S::expect(kGreeting), S::send("05 00"), S::expect(kRequest),
                          S::send("05 2a 00 01 00 00 00 00 00 00")}},
        ProxyFailureCase{"ReservedByteSet",
                         Peer::kFakeSocks,
                         kNoAuth,
                         "non-zero reserved field",
                         {S::expect(kGreeting), S::send("05 00"), S::expect(kRequest),
                          S::send("05 00 07 01 00 00 00 00 00 00")}},
        ProxyFailureCase{
            "UnknownAddressType",
            Peer::kFakeSocks,
            kNoAuth,
            "unknown address type 2",
            {S::expect(kGreeting), S::send("05 00"), S::expect(kRequest), S::send("05 00 00 02 00 00")}},
        ProxyFailureCase{"BoundAddressCutShort",
                         Peer::kFakeSocks,
                         kNoAuth,
                         "EOF",
                         {S::expect(kGreeting), S::send("05 00"), S::expect(kRequest),
                          S::send("05 00 00 01 7f 00"), S::close()}},
        // A URL that cannot be used names the problem and contacts nobody; a well-formed one with a
        // path after it is used, with the percent-decoded credentials sent to the proxy only.
        ProxyFailureCase{"PasswordWithHash", Peer::kFakeSocks, "socks5://alice:2024#Spring@127.0.0.1:PORT",
                         kUserInfo, kRejectsAlice, false},
        ProxyFailureCase{"PasswordWithQuestionMark", Peer::kFakeSocks, "socks5h://alice:20?24@127.0.0.1:PORT",
                         kUserInfo, kRejectsAlice, false},
        ProxyFailureCase{"PasswordWithSlash", Peer::kFakeSocks, "socks5://alice:Spring/2024@127.0.0.1:PORT",
                         kUserInfo, kRejectsAlice, false},
        ProxyFailureCase{"EmptyHost", Peer::kFakeSocks, "socks5://:PORT",
                         kInvalidProxyUrlPrefix + "empty host", kRejectsAlice, false},
        ProxyFailureCase{"OpaqueForm", Peer::kFakeSocks, "socks5:127.0.0.1:PORT",
                         kInvalidProxyUrlPrefix + "opaque form", kRejectsAlice, false},
        ProxyFailureCase{"EscapedPasswordAndATrailingPath", Peer::kFakeSocks,
                         "socks5://alice:2024%23Spring@127.0.0.1:PORT/",
                         "username/password authentication failed", kRejectsAlice}),
    caseName);

// --- Through the scripted proxy ---

// The proxy's success reply and the broker's CONNACK in one write: nothing of the CONNACK is lost.
TEST_F(ProxyTest, ReplyAndConnackInOneWrite) {
  FakeSocks socks({S::expect(kGreeting), S::send("05 00"), S::expect(kRequest),
                   S::send("05 00 00 01 7f 00 00 01 49 c3 20 03 00 00 00")});
  start(env({{"all_proxy", "socks5://127.0.0.1:" + std::to_string(socks.port())}}));
  ASSERT_TRUE(waitMessage(kUpFresh)) << "the CONNACK that came with the reply was lost";
  ASSERT_TRUE(waitMessage(kReady));
  ASSERT_TRUE(backend_->signal(SIGINT));
  auto status = backend_->waitExit(kQuick);
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, ExitStatus::exitCode(0));
  auto record = socks.waitDone(0, kQuick);
  EXPECT_TRUE(record.clientClosed);
  Bytes expected = hex(std::string(kGreeting) + " " + kRequest);
  for (std::uint8_t b : expectedConnect(0xC2)) expected.push_back(b);
  for (std::uint8_t b : hex("c0 00 e0 02 00 00")) expected.push_back(b);
  EXPECT_EQ(toHex(record.received), toHex(expected));
}

// --- The switch: which variables choose which route ---

enum class Route { kDirect, kDefaultPortProxy, kProxy };

struct SwitchCase {
  const char* name;
  std::map<std::string, std::string> vars;
  Route route;
};

class ProxySwitchTest : public ProxyTest, public ::testing::WithParamInterface<SwitchCase> {};

TEST_P(ProxySwitchTest, ChoosesTheRoute) {
  Microsocks& atDefault = startProxy(kDefaultProxyPort);
  Microsocks& atOther = startProxy(kProxyPort);
  broker_ = std::make_unique<FakeBroker>(kPort);
  start(env(GetParam().vars));
  auto conn = bringUp();
  ASSERT_TRUE(conn);
  pid_t expected = GetParam().route == Route::kDirect             ? backend_->pid()
                   : GetParam().route == Route::kDefaultPortProxy ? atDefault.pid()
                                                                  : atOther.pid();
  EXPECT_EQ(holderOf(conn->peerPort()), expected);
  Bytes sent = expectedConnect(0xC2);
  sent.insert(sent.end(), {0xC0, 0x00});
  expectCleanShutdown(*conn, sent, {SIGINT});
  EXPECT_EQ(sorted(messages()), sorted({kUpFresh, kReady}));
}

INSTANTIATE_TEST_SUITE_P(
    Table, ProxySwitchTest,
    ::testing::Values(
        SwitchCase{"AllProxy", {{"all_proxy", kOther}}, Route::kProxy},
        SwitchCase{"OnlyUpperCaseAllProxyIsIgnored", {{"ALL_PROXY", kOther}}, Route::kDirect},
        SwitchCase{"UpperCaseNamesTheProxyOnceSwitchedOn",
                   {{"all_proxy", "socks5://127.0.0.1:1"}, {"ALL_PROXY", kOther}},
                   Route::kProxy},
        SwitchCase{"HttpProxyIsIgnored", {{"all_proxy", "http://127.0.0.1:10800"}}, Route::kDirect},
        SwitchCase{
            "NoProxyLoopbackAddress", {{"all_proxy", kOther}, {"NO_PROXY", "127.0.0.1"}}, Route::kDirect},
        SwitchCase{"NoProxyLoopbackNetwork",
                   {{"all_proxy", kOther}, {"NO_PROXY", "example.org, 127.0.0.0/8"}},
                   Route::kDirect},
        SwitchCase{
            "NoProxyLocalhostByName", {{"all_proxy", kOther}, {"no_proxy", "localhost"}}, Route::kProxy},
        SwitchCase{"SchemeWithoutRegardToCase", {{"all_proxy", "SOCKS5H://127.0.0.1:10800"}}, Route::kProxy},
        SwitchCase{"NoPortMeans1080", {{"all_proxy", "socks5://127.0.0.1"}}, Route::kDefaultPortProxy}),
    caseName);

// --- A proxy that takes the connection and never answers ---

TEST_F(ProxyTest, SilentProxyRunsIntoTheAttemptDeadline) {
  FakeSocks silent({FakeSocks::expect("05 01 00"), FakeSocks::stall()});
  broker_ = std::make_unique<FakeBroker>(kPort);
  start(env({{"all_proxy", "socks5://127.0.0.1:" + std::to_string(silent.port())}}));
  ASSERT_NO_FATAL_FAILURE(expectStartupDeadlineExit());
  auto record = silent.waitDone(0, kQuick);
  EXPECT_TRUE(record.done);
  EXPECT_TRUE(record.clientClosed) << "the attempt left the proxy connection open";
  EXPECT_EQ(record.mismatch, "");
  EXPECT_EQ(fixture::toHex(record.received), "05 01 00");
  EXPECT_EQ(silent.accepted(), 1u);
  EXPECT_EQ(broker_->acceptedCount(), 0u);
  // The attempt's deadline and the start-up deadline both run 10 s from the start: the attempt's
  // failure line, when it makes it before the shutdown, names the proxy and the broker.
  auto all = messages();
  ASSERT_FALSE(all.empty());
  EXPECT_EQ(all.back(), kDeadline);
  for (std::size_t i = 0; i + 1 < all.size(); ++i) {
    EXPECT_TRUE(all[i].starts_with(kAttemptFailedToConnect + socksPrefix(silent.port()))) << all[i];
  }
  EXPECT_LE(all.size(), 2u);
}

// A proxy that stops answering while connected: the keep-alive finds the silence out, and the
// immediate new attempt reaches the frozen proxy's listener and runs into its 10-second deadline.
TEST_F(ProxyTest, FrozenProxyRunsTheReconnectionIntoTheAttemptDeadline) {
  Microsocks& proxy = startProxy(kProxyPort);
  broker_ = std::make_unique<FakeBroker>(kPort);
  broker_->setAutoPingResponse(true);
  start(env({{"all_proxy", kOther}}));
  auto conn = acceptAttempt(0xC2);
  ASSERT_TRUE(conn);
  ASSERT_TRUE(conn->send("20 06 00 00 03 13 00 01"));  // Server Keep Alive 1 s
  ASSERT_TRUE(waitMessage(kUpFresh));
  ASSERT_TRUE(waitMessage(kReady));
  proxy.freeze();
  auto lost = waitMessage(kPingTimedOut);
  ASSERT_TRUE(lost);
  auto down = waitMessageStarting(kDownPrefix);
  ASSERT_TRUE(down);
  const std::string prefix = kAttemptFailedToConnect + socksPrefix(kProxyPort);
  const std::regex cause(R"(read tcp 127\.0\.0\.1:\d+->127\.0\.0\.1:10800: i/o timeout)");
  auto failed = backend_->waitForLineWhere(
      [&](const std::string& l) {
        auto m = logMessage(l);
        return m && m->starts_with(prefix) && std::regex_match(m->substr(prefix.size()), cause);
      },
      15s);
  ASSERT_TRUE(failed) << "no attempt failure through the silent proxy";
  auto took = failed->at - lost->at;
  EXPECT_GT(took, kTenSecondsMin) << seconds(took);
  EXPECT_LT(took, kTenSecondsMax) << seconds(took);
  EXPECT_EQ(broker_->acceptedCount(), 1u);
  proxy.thaw();
  ASSERT_TRUE(backend_->signal(SIGINT));
  auto status = backend_->waitExit(kQuick);
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, ExitStatus::exitCode(0));
  EXPECT_EQ(sorted(messages()),
            sorted({kUpFresh, kReady, kPingTimedOut, down->text.substr(20), failed->text.substr(20)}));
}

// --- The real broker behind the proxy ---

TEST_F(ProxyTest, RealBrokerThroughTheProxyAcrossARestart) {
  FIXTURE_REQUIRE_MOSQUITTO();
  Microsocks& proxy = startProxy(kProxyPort, kProxyUser, kProxyPass);
  RealBroker real(kUser, kPass, kPort);
  ASSERT_TRUE(real.start());
  start(env({{"all_proxy", "socks5://proxy-user:pa%40ss@127.0.0.1:10800"}}));
  ASSERT_TRUE(waitMessage(kUpFresh));
  ASSERT_TRUE(waitMessage(kReady));
  auto clientPort = [&](const std::string& cleanStart) -> std::uint16_t {
    auto line = real.waitForLog(" as lab-backend (p5, " + cleanStart + ", k20, u'" + kUser + "')", kQuick);
    if (!line) return 0;
    auto from = line->find("New client connected from 127.0.0.1:");
    if (from == std::string::npos) return 0;
    return static_cast<std::uint16_t>(std::stoi(line->substr(from + 36)));
  };
  std::uint16_t first = clientPort("c1");
  ASSERT_NE(first, 0) << "mosquitto did not log the client";
  EXPECT_EQ(holderOf(first), proxy.pid());

  real.stop();
  ASSERT_TRUE(waitMessage(kClientEof));
  ASSERT_TRUE(waitMessageStarting(kDownPrefix));
  // Through the proxy the immediate attempt fails with the proxy's refusal; the next one, 10 s
  // later, finds the broker back.
  auto failed =
      waitMessage(kAttemptFailedToConnect + socksPrefix(kProxyPort) + "unknown error connection refused");
  ASSERT_TRUE(failed);
  ASSERT_TRUE(real.start());
  ASSERT_TRUE(waitMessage(kUpFresh, 15s, 2));
  std::uint16_t second = clientPort("c0");
  ASSERT_NE(second, 0) << "no reconnection with clean start 0";
  EXPECT_EQ(holderOf(second), proxy.pid());

  ASSERT_TRUE(backend_->signal(SIGINT));
  EXPECT_TRUE(real.waitForLog("Received DISCONNECT from lab-backend", kQuick));
  auto status = backend_->waitExit(kQuick);
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, ExitStatus::exitCode(0));
}

}  // namespace
}  // namespace fixture
