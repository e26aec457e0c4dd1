// The built program against the real broker (Debian's mosquitto), started by the test inside
// its private network namespace on 127.0.0.1:18883. The broker's own log shows what it saw.
#include "support/real_broker.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <map>
#include <memory>
#include <string>

#include "support/backend_texts.hpp"
#include "support/process.hpp"

namespace fixture {
namespace {

using namespace std::chrono_literals;

const std::string kUser = "lab-user";
const std::string kPass = "pw-7Xq!secret";
constexpr milliseconds kQuick = 5s;

class RealBrokerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    FIXTURE_REQUIRE_MOSQUITTO();
    broker_ = std::make_unique<RealBroker>(kUser, kPass);
    ASSERT_TRUE(broker_->start());
    backend_ = startBackend(
        BACKEND_BINARY, {.env = {{"TEST_MQTT5_MQTT_USERNAME", kUser}, {"TEST_MQTT5_MQTT_PASSWORD", kPass}}});
  }

  void TearDown() override {
    if (!backend_) return;
    for (const auto& line : backend_->lines()) {
      EXPECT_TRUE(logMessage(line.text)) << "not a log line: " << line.text;
      EXPECT_EQ(line.text.find(kPass), std::string::npos) << "the password is in a log line: " << line.text;
    }
  }

  std::optional<Line> waitMessage(const std::string& exact, milliseconds timeout = kQuick,
                                  std::size_t from = 0) {
    return backend_->waitForLineWhere([&](const std::string& l) { return logMessage(l) == exact; }, timeout,
                                      from);
  }

  std::string connectedLog(const char* cleanStart) const {
    return std::string(" as lab-backend (p5, ") + cleanStart + ", k20, u'" + kUser + "').";
  }

  void expectCleanShutdown() {
    ASSERT_TRUE(backend_->signal(SIGINT));
    EXPECT_TRUE(broker_->waitForLog("Received DISCONNECT from lab-backend", kQuick));
    auto status = backend_->waitExit(kQuick);
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, ExitStatus::exitCode(0));
  }

  std::unique_ptr<RealBroker> broker_;
  std::unique_ptr<Process> backend_;
};

TEST_F(RealBrokerTest, ConnectsWithCleanStartAndDisconnectsOnSigint) {
  ASSERT_TRUE(waitMessage(kReady));
  ASSERT_TRUE(waitMessage(kUpFresh));
  auto connected = broker_->waitForLog(connectedLog("c1"), kQuick);
  ASSERT_TRUE(connected) << "mosquitto did not log the client as expected";
  EXPECT_NE(connected->find("New client connected from 127.0.0.1:"), std::string::npos) << *connected;
  expectCleanShutdown();
  EXPECT_EQ(backend_->lines().size(), 2u);
}

TEST_F(RealBrokerTest, ReconnectsWithoutCleanStartWhenTheBrokerComesBack) {
  ASSERT_TRUE(waitMessage(kReady));
  ASSERT_TRUE(broker_->waitForLog(connectedLog("c1"), kQuick));
  // Stopped only once it has read the first PINGREQ: with it still unread, closing the socket
  // resets the connection instead of closing it.
  ASSERT_TRUE(broker_->waitForLog("Received PINGREQ from lab-backend", kQuick));
  broker_->stop();
  // mosquitto closes the connection without DISCONNECT; the immediate new attempt fails (nothing
  // listens any more, or the broker closes it on its way out), and the next one is due 10 s later.
  EXPECT_TRUE(waitMessage("client error: EOF"));
  auto refused = backend_->waitForLineWhere(
      [](const std::string& l) { return logMessage(l).value_or("").starts_with("connect attempt failed: "); },
      kQuick);
  ASSERT_TRUE(refused);
  ASSERT_TRUE(broker_->start());
  auto back = waitMessage(kUpFresh, 15s, 2);
  ASSERT_TRUE(back);
  auto gap = back->at - refused->at;
  EXPECT_GT(gap, 8500ms);
  EXPECT_LT(gap, 11500ms);
  EXPECT_TRUE(broker_->waitForLog(connectedLog("c0"), kQuick)) << "no reconnection with clean start 0";
  expectCleanShutdown();
  auto lines = backend_->lines();
  std::size_t ready = 0;
  for (const auto& l : lines) ready += logMessage(l.text) == kReady;
  EXPECT_EQ(ready, 1u);
}

}  // namespace
}  // namespace fixture
