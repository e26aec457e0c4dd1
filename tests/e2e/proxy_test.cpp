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

// --- Failures on the proxy route: the exact line, nothing reaches the broker ---

struct ProxyFailureCase {
  const char* name;
  bool proxyRunning;
  const char* url;
  const char* cause;
};

class ProxyFailureTest : public ProxyTest, public ::testing::WithParamInterface<ProxyFailureCase> {};

TEST_P(ProxyFailureTest, IsReportedWithTheProxyAndTheBroker) {
  const ProxyFailureCase& c = GetParam();
  if (c.proxyRunning) startProxy(kProxyPort, kProxyUser, kProxyPass);
  secrets_.push_back("wrong-pw");
  broker_ = std::make_unique<FakeBroker>(kPort);
  start(env({{"all_proxy", c.url}}));
  const std::string expected = kAttemptFailedToConnect + socksPrefix(kProxyPort) + c.cause;
  auto line = waitMessage(expected);
  ASSERT_TRUE(line) << "no line \"" << expected << "\"";
  EXPECT_LT(line->at - backend_->startedAt(), kImmediate + 500ms);
  ASSERT_TRUE(backend_->signal(SIGINT));
  auto status = backend_->waitExit(kQuick);
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, ExitStatus::exitCode(1));
  EXPECT_EQ(messages(), (std::vector<std::string>{expected, kCanceled}));
  EXPECT_EQ(broker_->acceptedCount(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ProxyFailureTest,
    ::testing::Values(ProxyFailureCase{"WrongPassword", true, "socks5://proxy-user:wrong-pw@127.0.0.1:10800",
                                       "username/password authentication failed"},
                      ProxyFailureCase{"ProxyNotListening", false, "socks5://127.0.0.1:10800",
                                       "dial tcp 127.0.0.1:10800: connect: connection refused"}),
    caseName);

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
  ::kill(proxy.pid(), SIGSTOP);  // its listener still completes TCP handshakes, nothing answers
  const std::string pingTimedOut = "client error: ping handler error: PINGRESP timed out";
  auto lost = waitMessage(pingTimedOut);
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
  ::kill(proxy.pid(), SIGCONT);
  ASSERT_TRUE(backend_->signal(SIGINT));
  auto status = backend_->waitExit(kQuick);
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, ExitStatus::exitCode(0));
  EXPECT_EQ(sorted(messages()),
            sorted({kUpFresh, kReady, pingTimedOut, down->text.substr(20), failed->text.substr(20)}));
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
  ASSERT_TRUE(waitMessage("client error: EOF"));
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
