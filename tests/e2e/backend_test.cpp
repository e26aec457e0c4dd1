// The built program end to end against the scripted fake broker on 127.0.0.1:18883. Each test
// runs in a private network namespace, so the port is its own. The checks are the exact log
// messages (after the time stamp), the exact bytes on the wire, the exit status and the timing
// of attempts, bounded generously.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "backend_harness.hpp"

namespace fixture {
namespace {

using namespace std::chrono_literals;

// --- Start-up failures ---

struct CredentialCase {
  const char* name;
  std::map<std::string, std::string> env;
};

class MissingCredentialsTest : public BackendTest, public ::testing::WithParamInterface<CredentialCase> {};

TEST_P(MissingCredentialsTest, ExitsWithTheNotSetLineAndMakesNoAttempt) {
  broker_ = std::make_unique<FakeBroker>(kPort);
  start(GetParam().env);
  auto status = backend_->waitExit(kQuick);
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, ExitStatus::exitCode(1));
  EXPECT_EQ(messages(), std::vector<std::string>{kNotSet});
  EXPECT_EQ(broker_->accept(200ms), nullptr);
  EXPECT_EQ(broker_->acceptedCount(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Table, MissingCredentialsTest,
    ::testing::Values(
        CredentialCase{"UnsetUser", {{"TEST_MQTT5_MQTT_PASSWORD", kPass}}},
        CredentialCase{"UnsetPassword", {{"TEST_MQTT5_MQTT_USERNAME", kUser}}},
        CredentialCase{"EmptyUser", {{"TEST_MQTT5_MQTT_USERNAME", ""}, {"TEST_MQTT5_MQTT_PASSWORD", kPass}}},
        CredentialCase{"EmptyPassword",
                       {{"TEST_MQTT5_MQTT_USERNAME", kUser}, {"TEST_MQTT5_MQTT_PASSWORD", ""}}}),
    caseName);

TEST_F(BackendTest, BrokerNotListeningFailsAfterTheStartupDeadline) {
  start();
  auto first = waitMessage(kRefused);
  ASSERT_TRUE(first);
  EXPECT_LT(first->at - backend_->startedAt(), kImmediate + 500ms);
  ASSERT_NO_FATAL_FAILURE(expectStartupDeadlineExit());
  // One connect-failure line, maybe a second one just before the deadline, then the fatal line.
  auto all = messages();
  ASSERT_GE(all.size(), 2u);
  EXPECT_LE(all.size(), 3u);
  EXPECT_EQ(all.back(), kDeadline);
  for (std::size_t i = 0; i + 1 < all.size(); ++i) EXPECT_EQ(all[i], kRefused);
}

TEST_F(BackendTest, RefusalFailsTheStartupAndIsRetriedWithCleanStart) {
  broker_ = std::make_unique<FakeBroker>(kPort);
  start();
  auto conn = acceptAttempt(0xC2);
  ASSERT_TRUE(conn);
  ASSERT_TRUE(conn->send("20 03 00 86 00"));
  auto refusedAt = Clock::now();
  const std::string refusal = deniedLine(134);
  EXPECT_TRUE(waitMessage(refusal));
  EXPECT_TRUE(conn->waitPeerClosed(kQuick)) << "the refused connection was not closed";
  ASSERT_NO_FATAL_FAILURE(expectStartupDeadlineExit());
  // The retry is due 10 s after the refusal, the start-up deadline 10 s after the start: the
  // retry may come just before the end, and then it still asks for a clean start.
  if (auto retry = broker_->accept(0ms)) {
    if (auto connect = retry->readPacket(500ms)) {
      EXPECT_EQ(toHex(connect->bytes()), toHex(expectedConnect(0xC2)));
      EXPECT_GT(connect->arrivedAt - refusedAt, kTenSecondsMin);
    }
  }
  auto all = messages();
  ASSERT_GE(all.size(), 2u);
  EXPECT_EQ(all.back(), kDeadline);
  for (std::size_t i = 0; i + 1 < all.size(); ++i) EXPECT_EQ(all[i], refusal);
  EXPECT_LE(broker_->acceptedCount(), 2u);
}

struct StartupSignalCase {
  const char* name;
  bool brokerAnswersNothing;  // false: nothing listens; true: the attempt hangs without CONNACK
};

class SignalDuringStartupTest : public BackendTest,
                                public ::testing::WithParamInterface<StartupSignalCase> {};

TEST_P(SignalDuringStartupTest, ExitsAtOnceWithContextCanceled) {
  if (GetParam().brokerAnswersNothing) broker_ = std::make_unique<FakeBroker>(kPort);
  start();
  std::shared_ptr<FakeConnection> conn;
  std::vector<std::string> expected;
  if (GetParam().brokerAnswersNothing) {
    conn = acceptAttempt(0xC2);
    ASSERT_TRUE(conn);
  } else {
    ASSERT_TRUE(waitMessage(kRefused));
    expected.push_back(kRefused);
  }
  ASSERT_TRUE(backend_->signal(SIGINT));
  auto signaledAt = Clock::now();
  auto status = backend_->waitExit(kQuick);
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, ExitStatus::exitCode(1));
  EXPECT_LT(Clock::now() - signaledAt, kImmediate);
  expected.push_back(kCanceled);  // an abandoned attempt is not reported
  EXPECT_EQ(messages(), expected);
  if (conn) {
    EXPECT_TRUE(conn->waitPeerClosed(kQuick));
    EXPECT_EQ(toHex(conn->received()), toHex(expectedConnect(0xC2)));  // and nothing after it
  }
}

INSTANTIATE_TEST_SUITE_P(Table, SignalDuringStartupTest,
                         ::testing::Values(StartupSignalCase{"WaitingBetweenAttempts", false},
                                           StartupSignalCase{"AttemptInProgress", true}),
                         caseName);

// --- Connected, then a signal ---

struct ShutdownCase {
  const char* name;
  std::vector<int> signals;
  bool startWithSigintIgnored;
  bool freeze;  // the signals all arrive while the program is stopped, so the later ones meet the shutdown
};

class SignalWhileConnectedTest : public BackendTest, public ::testing::WithParamInterface<ShutdownCase> {};

TEST_P(SignalWhileConnectedTest, SendsDisconnectAndExitsZero) {
  broker_ = std::make_unique<FakeBroker>(kPort);
  start(credentials(), GetParam().startWithSigintIgnored);
  auto conn = bringUp();
  ASSERT_TRUE(conn);
  auto before = sorted(messages());
  EXPECT_EQ(before, sorted({kUpFresh, kReady}));
  Bytes sent = expectedConnect(0xC2);
  sent.insert(sent.end(), {0xC0, 0x00});
  expectCleanShutdown(*conn, sent, GetParam().signals, GetParam().freeze);
  EXPECT_EQ(sorted(messages()), before) << "lines after the signal";
  EXPECT_EQ(broker_->acceptedCount(), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Table, SignalWhileConnectedTest,
    ::testing::Values(ShutdownCase{"Sigint", {SIGINT}, false, false},
                      ShutdownCase{"Sigterm", {SIGTERM}, false, false},
                      ShutdownCase{"SigintStartedIgnored", {SIGINT}, true, false},
                      ShutdownCase{"SecondSignalDuringShutdown", {SIGINT, SIGTERM}, false, true},
                      ShutdownCase{
                          "SecondSignalDuringShutdownStartedIgnored", {SIGINT, SIGTERM}, true, true}),
    caseName);

struct ConnackCase {
  const char* name;
  const char* connack;
  std::string upText;  // its connection-up line
};

class AcceptedConnackTest : public BackendTest, public ::testing::WithParamInterface<ConnackCase> {};

TEST_P(AcceptedConnackTest, LogsSessionPresentAndReason) {
  broker_ = std::make_unique<FakeBroker>(kPort);
  start();
  auto conn = bringUp(GetParam().connack, GetParam().upText);
  ASSERT_TRUE(conn);
  Bytes sent = expectedConnect(0xC2);
  sent.insert(sent.end(), {0xC0, 0x00});
  expectCleanShutdown(*conn, sent, {SIGINT});
  EXPECT_EQ(sorted(messages()), sorted({GetParam().upText, kReady}));
}

INSTANTIATE_TEST_SUITE_P(
    Table, AcceptedConnackTest,
    ::testing::Values(ConnackCase{"SessionPresent", "20 03 01 00 00", kUpResumed},
                      ConnackCase{"OtherAcknowledgeFlagBitsIgnored", "20 03 fe 00 00", kUpFresh},
                      ConnackCase{"AnyReasonBelow0x80Succeeds", "20 03 00 7f 00", upLine(false, 0x7f)},
                      ConnackCase{"BrokerLimitsAsMosquittoSends", "20 09 00 00 06 22 00 0a 21 00 14",
                                  kUpFresh}),
    caseName);

}  // namespace
}  // namespace fixture
