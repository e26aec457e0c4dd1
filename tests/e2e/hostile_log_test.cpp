// What reaches the log, and what the log can do to the program: a standard error that nobody
// reads, whose reader went away or that is closed, and a broker whose Reason String tries to
// forge log lines.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "backend_harness.hpp"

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
  const std::string failure = deniedLine(135) + escaped;
  ASSERT_TRUE(waitMessageStarting(kAttemptFailedPrefix));
  ASSERT_TRUE(backend_->signal(SIGINT));
  auto status = backend_->waitExit(kQuick);
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, ExitStatus::exitCode(1));
  EXPECT_EQ(messages(), (std::vector<std::string>{failure, kCanceled}));
}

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
