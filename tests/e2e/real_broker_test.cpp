// The built program against the real broker (Debian's mosquitto), started by the test inside
// its private network namespace on 127.0.0.1:18883: the connection, the keep-alive across the
// broker's own limit, a frozen broker and a restarted one. The broker's own log shows what it saw.
#include "support/real_broker.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "backend_harness.hpp"

namespace fixture {
namespace {

using namespace std::chrono_literals;

class RealBrokerTest : public BackendTest {
 protected:
  void SetUp() override { FIXTURE_REQUIRE_MOSQUITTO(); }

  std::size_t brokerLogCount(const std::string& needle) const {
    std::size_t n = 0;
    for (const auto& l : real_->log()) n += l.find(needle) != std::string::npos;
    return n;
  }

  // What mosquitto logs for the program's CONNECT with Clean Start 1 ("c1") or 0 ("c0").
  static std::string connectedLog(const char* cleanStart) {
    return std::string(" as lab-backend (p5, ") + cleanStart + ", k20, u'" + kUser + "').";
  }

  // SIGINT: the broker gets the DISCONNECT and the program exits 0.
  void expectDisconnectAndExitZero() {
    ASSERT_TRUE(backend_->signal(SIGINT));
    EXPECT_TRUE(real_->waitForLog("Received DISCONNECT from lab-backend", kQuick));
    auto status = backend_->waitExit(kQuick);
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, ExitStatus::exitCode(0));
  }

  std::unique_ptr<RealBroker> real_;
};

TEST_F(RealBrokerTest, ConnectsWithCleanStartAndDisconnectsOnSigint) {
  real_ = std::make_unique<RealBroker>(kUser, kPass, kPort);
  ASSERT_TRUE(real_->start());
  start();
  ASSERT_TRUE(waitMessage(kReady));
  ASSERT_TRUE(waitMessage(kUpFresh));
  auto connected = real_->waitForLog(connectedLog("c1"), kQuick);
  ASSERT_TRUE(connected) << "mosquitto did not log the client as expected";
  EXPECT_NE(connected->find("New client connected from 127.0.0.1:"), std::string::npos) << *connected;
  ASSERT_NO_FATAL_FAILURE(expectDisconnectAndExitZero());
  EXPECT_EQ(sorted(messages()), sorted({kUpFresh, kReady}));
}

// mosquitto's max_keepalive (10 s at the least) makes it send that Server Keep Alive in its
// CONNACK; without PINGREQs it would drop the client after about 15 s.
TEST_F(RealBrokerTest, StaysUpAcrossPingsAndFindsAFrozenBrokerOut) {
  constexpr auto kInterval = 10s;
  const std::string kPingLog = "Received PINGREQ from lab-backend";
  real_ = std::make_unique<RealBroker>(kUser, kPass, kPort, std::vector<std::string>{"max_keepalive 10"});
  ASSERT_TRUE(real_->start());
  start();
  ASSERT_TRUE(waitMessage(kUpFresh));
  ASSERT_TRUE(waitMessage(kReady));
  auto firstPing = real_->waitForLog(kPingLog, kQuick);
  ASSERT_TRUE(firstPing) << "no PINGREQ at connection start";

  // The second exchange, one interval later; then freeze the broker right after it answered,
  // so the next PINGREQ goes unanswered and is found out one interval after that.
  auto logged = real_->logLines().size();
  ASSERT_TRUE(real_->waitForLog(kPingLog, kInterval + 5s, logged));
  ASSERT_TRUE(real_->waitForLog("Sending PINGRESP to lab-backend", kQuick, logged));
  // The broker logs the PINGRESP before it writes it; a loaded machine can stop it in between,
  // and then the second PINGREQ, not the third, would be the one left unanswered.
  std::this_thread::sleep_for(300ms);
  real_->freeze();
  auto frozenAt = Clock::now();
  auto lines = real_->logLines();
  std::vector<Clock::time_point> pings;
  for (const auto& l : lines) {
    if (l.text.find(kPingLog) != std::string::npos) pings.push_back(l.at);
  }
  ASSERT_EQ(pings.size(), 2u);
  auto period = pings[1] - pings[0];
  EXPECT_GT(period, kInterval - 1500ms) << seconds(period);
  EXPECT_LT(period, kInterval + 1500ms) << seconds(period);
  EXPECT_LT(frozenAt - pings[1], 1000ms) << "frozen too late to know which PINGREQ went unanswered";
  EXPECT_EQ(messages().size(), 2u) << "a line while the connection should have stayed up";

  auto line = waitMessage(kPingTimedOut, 2 * kInterval + 5s);
  ASSERT_TRUE(line);
  auto after = line->at - pings[1];
  EXPECT_GT(after, 2 * kInterval - 1500ms) << seconds(after);
  EXPECT_LT(after, 2 * kInterval + 1500ms) << seconds(after);
  ASSERT_TRUE(waitMessage(kDown));

  // The new attempt's CONNECT waits in the frozen broker's socket and is answered once it thaws.
  real_->thaw();
  EXPECT_TRUE(waitMessage(kUpFresh, kQuick, 2));
  EXPECT_TRUE(real_->waitForLog(connectedLog("c0"), kQuick)) << "no reconnection with clean start 0";
  ASSERT_NO_FATAL_FAILURE(expectDisconnectAndExitZero());
  EXPECT_EQ(countPrefix(kClientErrorPrefix), 1u);
}

TEST_F(RealBrokerTest, RestartReconnectsAtOnceThenTenSecondsLater) {
  real_ = std::make_unique<RealBroker>(kUser, kPass, kPort);
  ASSERT_TRUE(real_->start());
  start();
  ASSERT_TRUE(waitMessage(kUpFresh));
  ASSERT_TRUE(waitMessage(kReady));
  ASSERT_TRUE(real_->waitForLog(connectedLog("c1"), kQuick));
  // Stopped once it has read the first PINGREQ: closing with it unread would be a reset.
  ASSERT_TRUE(real_->waitForLog("Received PINGREQ from lab-backend", kQuick));
  real_->stop();
  auto eof = waitMessage(kClientEof);
  ASSERT_TRUE(eof);
  ASSERT_TRUE(waitMessage(kDown));
  // The broker is still down: the immediate attempt fails.
  auto failed = waitMessageStarting(kAttemptFailedToConnect);
  ASSERT_TRUE(failed);
  EXPECT_LT(failed->at - eof->at, kImmediate) << seconds(failed->at - eof->at);
  ASSERT_TRUE(real_->start());
  auto back = waitMessage(kUpFresh, 15s, 2);
  ASSERT_TRUE(back);
  auto gap = back->at - failed->at;
  EXPECT_GT(gap, kTenSecondsMin) << seconds(gap);
  EXPECT_LT(gap, kTenSecondsMax) << seconds(gap);
  EXPECT_TRUE(real_->waitForLog(connectedLog("c0"), kQuick)) << "no reconnection with clean start 0";
  ASSERT_NO_FATAL_FAILURE(expectDisconnectAndExitZero());
  EXPECT_EQ(sorted(messages()),
            sorted({kUpFresh, kReady, kClientEof, kDown, *logMessage(failed->text), kUpFresh}));
  EXPECT_EQ(brokerLogCount("New client connected"), 1u) << "more than one attempt on the restarted broker";
}

}  // namespace
}  // namespace fixture
