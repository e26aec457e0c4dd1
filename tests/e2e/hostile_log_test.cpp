// What reaches the log, and what the log can do to the program: a standard error that nobody
// reads or whose reader went away, a broker whose Reason String tries to forge log lines, and
// proxy URLs that cannot be used or that carry credentials.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "backend_harness.hpp"
#include "support/fake_socks.hpp"

namespace fixture {
namespace {

using namespace std::chrono_literals;

class HostileLogTest : public BackendTest {
 protected:
  // Takes the first attempt up when the log cannot be read: CONNACK, then the PINGREQ at once.
  // Gives the connection and what it has received so far.
  std::pair<std::shared_ptr<FakeConnection>, Bytes> bringUpUnseen() {
    auto conn = acceptAttempt(0xC2);
    if (!conn) return {nullptr, {}};
    EXPECT_TRUE(conn->send("20 03 00 00 00"));
    auto ping = conn->readPacket(kQuick);
    EXPECT_TRUE(ping);
    if (!ping) return {nullptr, {}};
    EXPECT_EQ(toHex(ping->bytes()), "c0 00");
    Bytes sent = expectedConnect(0xC2);
    sent.insert(sent.end(), {0xC0, 0x00});
    return {conn, sent};
  }
};

// Standard error is a full pipe nobody reads: the connection still comes up, and SIGINT still
// sends the DISCONNECT and ends the process with status 0 at once.
TEST_F(HostileLogTest, FullStandardErrorHoldsUpNeitherTheConnectionNorTheShutdown) {
  broker_ = std::make_unique<FakeBroker>(kPort);
  start(credentials(), false, StandardError::fullUnread);
  auto [conn, sent] = bringUpUnseen();
  ASSERT_TRUE(conn);
  std::this_thread::sleep_for(300ms);  // the connection-up and ready lines find the pipe full
  expectCleanShutdown(*conn, sent, {SIGINT});
}

// The reader of standard error goes away after two lines (`backend 2>&1 | head -2`): the
// program keeps running, reconnects after a loss, and leaves cleanly on SIGINT.
TEST_F(HostileLogTest, ReaderGoneAfterTwoLinesNeitherKillsNorStopsTheProgram) {
  broker_ = std::make_unique<FakeBroker>(kPort);
  start(credentials(), false, StandardError::readThenClose, 2);
  auto conn = bringUp();
  ASSERT_TRUE(conn);
  EXPECT_EQ(messages().size(), 2u);
  conn->close();  // the loss: its client-error and connection-down lines find no reader
  auto next = acceptAttempt(0xC0);
  ASSERT_TRUE(next) << "no reconnection after the loss";
  EXPECT_FALSE(backend_->waitExit(0ms)) << "the program ended on a log write";
  ASSERT_TRUE(next->send("20 03 00 00 00"));
  auto ping = next->readPacket(kQuick);
  ASSERT_TRUE(ping);
  EXPECT_EQ(toHex(ping->bytes()), "c0 00");
  Bytes sent = expectedConnect(0xC0);
  sent.insert(sent.end(), {0xC0, 0x00});
  expectCleanShutdown(*next, sent, {SIGINT});
}

// A refusal whose Reason String holds a line feed and a forged ready line, terminal escapes,
// CR, NUL, a C1 control, a line separator, invalid UTF-8 and a trailing line feed: exactly one
// connect-failure line, with all of it escaped, and no forged line.
TEST_F(HostileLogTest, ReasonStringCannotForgeLogLines) {
  broker_ = std::make_unique<FakeBroker>(kPort);
  start();
  const std::string reason = "busy\n2025/01/01 00:00:00 " + kReady + "\x1b[2J\r" + std::string(1, '\0') +
                             "\xff\xc2\x85\xe2\x80\xa8 ok\\n\n";
  const std::string escaped =
      "busy\\n2025/01/01 00:00:00 " + kReady + "\\x1b[2J\\r\\x00\\xff\\xc2\\x85\\xe2\\x80\\xa8 ok\\n\\n";
  Bytes props = {0x1F, 0x00, static_cast<std::uint8_t>(reason.size())};
  props.insert(props.end(), reason.begin(), reason.end());
  auto conn = acceptAttempt(0xC2);
  ASSERT_TRUE(conn);
  ASSERT_TRUE(conn->sendConnack(false, 0x87, props));
  const std::string failure =
      "connect attempt failed: server denied connect (reason: 135): failed to connect to server: " + escaped;
  ASSERT_TRUE(waitMessageStarting("connect attempt failed: "));
  ASSERT_TRUE(backend_->signal(SIGINT));
  auto status = backend_->waitExit(kQuick);
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, ExitStatus::exitCode(1));
  EXPECT_EQ(messages(), (std::vector<std::string>{failure, kCanceled}));
}

struct ProxyCase {
  const char* name;
  std::string url;      // "PORT" is replaced by the fake SOCKS server's port
  std::string failure;  // the attempt's error after the common prefix
  bool reachesProxy;    // the fake SOCKS server is contacted
};

class HostileProxyUrlTest : public BackendTest, public ::testing::WithParamInterface<ProxyCase> {};

// A proxy URL that cannot be used fails the attempt with a text naming the problem, contacts
// neither the proxy nor the broker, and shows no part of the user information; a well-formed
// one with a path after it is used, with the percent-decoded credentials sent to the proxy only.
TEST_P(HostileProxyUrlTest, NamesTheProblemNeverTheCredentials) {
  const ProxyCase& c = GetParam();
  FakeSocks socks({FakeSocks::expect("05 02 00 02"), FakeSocks::send("05 02"),
                   FakeSocks::expect("01 05 61 6c 69 63 65 0b 32 30 32 34 23 53 70 72 69 6e 67"),
                   FakeSocks::send("01 01")});
  broker_ = std::make_unique<FakeBroker>(kPort);
  std::string url = c.url;
  url.replace(url.find("PORT"), 4, std::to_string(socks.port()));
  auto env = credentials();
  env["all_proxy"] = url;
  secrets_ = {"alice", "Spring", "2024"};
  start(env);
  const std::string line = kAttemptFailedToConnect +
                           (c.reachesProxy ? "socks connect tcp 127.0.0.1:" + std::to_string(socks.port()) +
                                                 "->127.0.0.1:18883: " + c.failure
                                           : c.failure);
  ASSERT_TRUE(waitMessage(line)) << "lines: " << testing::PrintToString(messages());
  if (c.reachesProxy) {
    auto record = socks.waitDone(0, kQuick);
    EXPECT_EQ(record.mismatch, "");
  } else {
    EXPECT_EQ(socks.accepted(), 0u);
  }
  EXPECT_EQ(broker_->acceptedCount(), 0u) << "connected direct";
  ASSERT_TRUE(backend_->signal(SIGINT));
  auto status = backend_->waitExit(kQuick);
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, ExitStatus::exitCode(1));
  EXPECT_EQ(messages(), (std::vector<std::string>{line, kCanceled}));
}

const std::string kUserInfo = "invalid proxy url: user information holds an unescaped '#', '?' or '/'";

INSTANTIATE_TEST_SUITE_P(
    Table, HostileProxyUrlTest,
    ::testing::Values(
        ProxyCase{"PasswordWithHash", "socks5://alice:2024#Spring@127.0.0.1:PORT", kUserInfo, false},
        ProxyCase{"PasswordWithQuestionMark", "socks5h://alice:20?24@127.0.0.1:PORT", kUserInfo, false},
        ProxyCase{"PasswordWithSlash", "socks5://alice:Spring/2024@127.0.0.1:PORT", kUserInfo, false},
        ProxyCase{"EmptyHost", "socks5://:PORT", "invalid proxy url: empty host", false},
        ProxyCase{"OpaqueForm", "socks5:127.0.0.1:PORT", "invalid proxy url: opaque form", false},
        ProxyCase{"EscapedPasswordAndATrailingPath", "socks5://alice:2024%23Spring@127.0.0.1:PORT/",
                  "username/password authentication failed", true}),
    caseName);

// Started with standard input, output and error closed (`backend <&- >&- 2>&-`): the three
// descriptors are taken by /dev/null before anything else, so no socket or other descriptor of
// the program can become standard error and receive log lines; the run is otherwise the same.
TEST_F(HostileLogTest, ClosedStandardDescriptorsAreTakenByDevNull) {
  broker_ = std::make_unique<FakeBroker>(kPort);
  backend_ = startBackend(BACKEND_BINARY,
                          {.env = credentials(), .launcher = {"/bin/sh", "-c", "exec \"$0\" <&- >&- 2>&-"}});
  auto [conn, sent] = bringUpUnseen();
  ASSERT_TRUE(conn);
  for (int fd = 0; fd <= 2; ++fd) {
    std::string link = "/proc/" + std::to_string(backend_->pid()) + "/fd/" + std::to_string(fd);
    EXPECT_EQ(std::filesystem::read_symlink(link).string(), "/dev/null") << "descriptor " << fd;
  }
  expectCleanShutdown(*conn, sent, {SIGINT});
}

}  // namespace
}  // namespace fixture
