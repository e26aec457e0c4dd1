// The shared harness of the end-to-end tests: the built program started with exactly the
// environment a test gives, the scripted fake broker on 127.0.0.1:18883 of the test's private
// network namespace, the exact texts the program logs and the exact CONNECT it sends.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "support/backend_texts.hpp"
#include "support/fake_broker.hpp"
#include "support/process.hpp"

namespace fixture {

using namespace std::chrono_literals;

inline constexpr std::uint16_t kPort = 18883;
inline const std::string kUser = "lab-user";
inline const std::string kPass = "pw-7Xq!secret";

// Waits for things that happen at once; "immediate" is asserted separately, well under a second.
inline constexpr milliseconds kQuick = 5s;
inline constexpr auto kImmediate = 1s;
// The program's attempt deadline, wait between cycles and start-up deadline, with a margin.
inline constexpr auto kTenSecondsMin = 8500ms;
inline constexpr auto kTenSecondsMax = 11500ms;

// The CONNECT every attempt must send, byte for byte.
inline Bytes expectedConnect(std::uint8_t flags) {
  Bytes body = hex("00 04 4d 51 54 54 05");
  body.push_back(flags);
  for (std::uint8_t b : hex("00 14 00 00 0b")) body.push_back(b);
  for (const std::string& field : {std::string("lab-backend"), kUser, kPass}) {
    if (field != "lab-backend") {
      body.push_back(static_cast<std::uint8_t>(field.size() >> 8));
      body.push_back(static_cast<std::uint8_t>(field.size()));
    }
    body.insert(body.end(), field.begin(), field.end());
  }
  return RawPacket{0x10, body, {}}.bytes();
}

inline std::map<std::string, std::string> credentials() {
  return {{"TEST_MQTT5_MQTT_USERNAME", kUser}, {"TEST_MQTT5_MQTT_PASSWORD", kPass}};
}

inline double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

inline std::vector<std::string> sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

// Test cases print as their names. In the unnamed namespace that holds each test file's cases,
// where the printer's argument-dependent lookup finds it.
namespace {
template <class Case>
requires requires(const Case& c) { c.name; }
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }
}  // namespace

// Names the instances of a parameterized test after their cases.
inline constexpr auto caseName = [](const auto& info) { return std::string(info.param.name); };

class BackendTest : public ::testing::Test {
 protected:
  void start(std::map<std::string, std::string> env = credentials(), bool ignoreSigint = false,
             StandardError standardError = StandardError::read, std::size_t closeStandardErrorAfter = 0) {
    backend_ = startBackend(BACKEND_BINARY, {.env = std::move(env),
                                             .ignoreSigint = ignoreSigint,
                                             .standardError = standardError,
                                             .closeStandardErrorAfter = closeStandardErrorAfter});
  }

  // Every line so far as its message; a line without the time stamp fails the test.
  std::vector<std::string> messages() const {
    std::vector<std::string> out;
    for (const auto& line : backend_->lines()) {
      auto m = logMessage(line.text);
      if (!m) ADD_FAILURE() << "not a log line: \"" << line.text << "\"";
      out.push_back(m.value_or(line.text));
    }
    return out;
  }

  std::optional<Line> waitMessage(const std::string& exact, milliseconds timeout = kQuick,
                                  std::size_t from = 0) {
    return backend_->waitForLineWhere([&](const std::string& l) { return logMessage(l) == exact; }, timeout,
                                      from);
  }
  std::optional<Line> waitMessageStarting(const std::string& prefix, milliseconds timeout = kQuick) {
    return backend_->waitForLineWhere(
        [&](const std::string& l) {
          auto m = logMessage(l);
          return m && m->starts_with(prefix);
        },
        timeout);
  }
  // How many messages so far match, equal `exact`, or start with `prefix`.
  std::size_t count(const std::function<bool(const std::string&)>& match) const {
    auto all = messages();
    return static_cast<std::size_t>(std::count_if(all.begin(), all.end(), match));
  }
  std::size_t countExact(const std::string& exact) const {
    return count([&](const std::string& m) { return m == exact; });
  }
  std::size_t countPrefix(const std::string& prefix) const {
    return count([&](const std::string& m) { return m.starts_with(prefix); });
  }

  // Accepts the next attempt and checks its CONNECT byte for byte.
  std::shared_ptr<FakeConnection> acceptAttempt(std::uint8_t flags, milliseconds timeout = kQuick) {
    auto conn = broker_->accept(timeout);
    if (!conn) {
      ADD_FAILURE() << "no connection attempt within " << timeout.count() << " ms";
      return nullptr;
    }
    auto connect = conn->expectConnect(kQuick);
    if (!connect) return nullptr;
    EXPECT_EQ(toHex(connect->raw.bytes()), toHex(expectedConnect(flags)));
    connectAt_ = connect->raw.arrivedAt;
    return conn;
  }

  // Takes the first attempt up with `connack`: the PINGREQ at once, the connection-up line
  // `upLine` and the ready line.
  std::shared_ptr<FakeConnection> bringUp(const std::string& connack = "20 03 00 00 00",
                                          const std::string& upLine = kUpFresh) {
    auto conn = acceptAttempt(0xC2);
    if (!conn) return nullptr;
    auto sentAt = Clock::now();
    EXPECT_TRUE(conn->send(connack));
    auto ping = conn->readPacket(kQuick);
    EXPECT_TRUE(ping);
    if (ping) {
      EXPECT_EQ(toHex(ping->bytes()), "c0 00");
      EXPECT_LT(ping->arrivedAt - sentAt, kImmediate);
      firstPingAt_ = ping->arrivedAt;
    }
    EXPECT_TRUE(waitMessage(upLine));
    EXPECT_TRUE(waitMessage(kReady));
    return conn;
  }

  // A signal while connected: the fake gets exactly DISCONNECT 00 and then the close; exit 0.
  void expectCleanShutdown(FakeConnection& conn, const Bytes& receivedBefore, const std::vector<int>& signals,
                           bool freeze = false) {
    if (freeze) backend_->signal(SIGSTOP);  // both signals then arrive before any of the shutdown
    for (int sig : signals) ASSERT_TRUE(backend_->signal(sig));
    auto signaledAt = Clock::now();
    if (freeze) backend_->signal(SIGCONT);
    auto disconnect = conn.readPacket(kQuick);
    ASSERT_TRUE(disconnect) << "no DISCONNECT after the signal";
    EXPECT_EQ(toHex(disconnect->bytes()), "e0 02 00 00");
    EXPECT_TRUE(conn.waitPeerClosed(kQuick));
    Bytes all = receivedBefore;
    all.insert(all.end(), {0xE0, 0x02, 0x00, 0x00});
    EXPECT_EQ(toHex(conn.received()), toHex(all));
    auto status = backend_->waitExit(kQuick);
    ASSERT_TRUE(status) << "still running after the signal";
    EXPECT_EQ(*status, ExitStatus::exitCode(0));
    EXPECT_LT(Clock::now() - signaledAt, 2s);
  }

  // Takes the reconnection `next` up after the connection-down line `down`: the PINGREQ at once
  // and the connection-up line, logged no earlier than `down`, and the one ready line (which
  // may come after the loss when the first connection was lost at once); then the clean
  // shutdown on SIGINT.
  void expectReconnectionThenCleanShutdown(FakeConnection& next, const Line& down) {
    ASSERT_TRUE(next.send("20 03 00 00 00"));
    auto ping = next.readPacket(kQuick);
    ASSERT_TRUE(ping);
    EXPECT_EQ(toHex(ping->bytes()), "c0 00");
    auto up = waitMessage(kUpFresh, kQuick, 2);
    ASSERT_TRUE(up);
    EXPECT_GE(up->at, down.at) << "the reconnection was logged before the loss";
    EXPECT_TRUE(waitMessage(kReady)) << "no ready line";
    Bytes sent = expectedConnect(0xC0);
    sent.insert(sent.end(), {0xC0, 0x00});
    expectCleanShutdown(next, sent, {SIGINT});
  }

  // The run ends with exit 1 at the start-up deadline, ten seconds after the start.
  void expectStartupDeadlineExit() {
    auto status = backend_->waitExit(15s);
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, ExitStatus::exitCode(1));
    auto took = Clock::now() - backend_->startedAt();
    EXPECT_GT(took, kTenSecondsMin) << seconds(took);
    EXPECT_LT(took, kTenSecondsMax) << seconds(took);
  }

  void TearDown() override {
    if (!backend_) return;
    if (HasFailure()) {
      std::string all;
      for (const auto& line : backend_->lines()) all += "\n  " + line.text;
      std::cerr << "the program's log:" << all << "\n";
    }
    for (const auto& line : backend_->lines()) {
      EXPECT_EQ(line.text.find(kPass), std::string::npos) << "the password is in a log line: " << line.text;
      for (const auto& secret : secrets_) {
        EXPECT_EQ(line.text.find(secret), std::string::npos) << "a secret is in a log line: " << line.text;
      }
    }
    EXPECT_EQ(backend_->standardOutput(), "");
  }

  std::unique_ptr<FakeBroker> broker_;
  std::unique_ptr<Process> backend_;
  Clock::time_point connectAt_;       // the arrival of the last CONNECT acceptAttempt took
  Clock::time_point firstPingAt_;     // the arrival of the PINGREQ bringUp read
  std::vector<std::string> secrets_;  // besides the password: texts no line may contain
};

}  // namespace fixture
